// Reader of the SNP-weight file ("--snp-weight").
#pragma once

#include <string>

#include "io/plink_tables.h"

// Adds the weights of the file to `weights`: header with 3 fields (id,
// additive, dominance) when both `add` and `dom` are set, 2 fields otherwise.
// Weights must be finite numbers of at least 0. A repeated id keeps its first
// line.
void read_weight_file(const std::string& path, bool add, bool dom, SnpWeights& weights);

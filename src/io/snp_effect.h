// Reader of the SNP-effect table ("--score").
#pragma once

#include <map>
#include <string>

#include "io/records.h"

// Adds one single-marker Map per data line to `table` (id, a1, a2, freq_a1,
// then add_a1 and/or dom_a1 by `add` and `dom`); a repeated id keeps its
// first line.
void read_snpeff_file(const std::string& path, bool add, bool dom, std::map<std::string, Map>& table);

// Reader of the pedigree file (header; individual, father, mother).
#pragma once

#include <set>
#include <string>

#include "io/records.h"

// Reads the pedigree, adds the parents that have no line of their own as
// founders and orders the individuals so that every known parent comes before
// its offspring; parents are returned as 1-based positions (0 = unknown).
// "0" and the missing codes mean an unknown parent; a line whose individual
// is a missing code is skipped. A repeated individual or an individual that
// is its own ancestor ends the run with an error record.
Pedigree read_ped_file(const std::string& file, const std::set<std::string>& missing_codes);

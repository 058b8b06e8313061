// Readers of the PLINK sample (.fam) and marker (.bim) tables.
#pragma once

#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "io/records.h"

// Marker id -> {additive weight, dominance weight}.
using SnpWeights = std::map<std::string, std::array<float, 2>>;

// Keep flag of one entry under a pair of selection lists: with a non-empty
// first list, kept exactly when listed there; otherwise, with a non-empty
// second list, kept exactly when not listed there; otherwise kept.
class IdSelection {
public:
    IdSelection(const std::vector<std::string>& first, const std::vector<std::string>& second);
    bool keep(const std::string& id) const;

private:
    std::set<std::string> first_;
    std::set<std::string> second_;
};

// Replaces the content of `fam` with the .fam file at `path`, the samples
// selected by "--keep" (`keep`) or else "--remove" (`remove`). Fields are
// split on runs of blanks, tabs and commas; every line needs at least five
// fields; blank lines at the end of the file are ignored.
void read_fam_file(const std::string& path, const std::vector<std::string>& keep,
                   const std::vector<std::string>& remove, Fam& fam);

// Replaces the marker columns, `mask` and the weights of `map` with the .bim
// file at `path`, the markers selected by "--extract" (`extract`) or else
// "--exclude" (`exclude`); `freq_a1`, `add_a1` and `dom_a1` are left alone.
// Every line needs exactly six fields (split as in the .fam). When `weights`
// is not empty every kept marker must have an entry, whose additive weight
// goes to `add_weight` with `add` and dominance weight to `dom_weight` with
// `dom`.
void read_bim_file(const std::string& path, const std::vector<std::string>& extract,
                   const std::vector<std::string>& exclude, const SnpWeights& weights, bool add, bool dom,
                   Map& map);

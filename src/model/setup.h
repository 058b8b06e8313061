// Column-position checks and the record filter shared by the single- and
// multi-trait model set-ups.
#pragma once

#include <set>
#include <string>
#include <vector>

#include <armadillo>

#include "model/design.h"

// Each check ends the run with its error record at the first position that
// is not a column of a table with `ncol` columns (negative positions count as
// too large), and appends every accepted column to `used`.
void check_trait_positions(const std::vector<int>& pheno_pos, std::size_t ncol, std::vector<int>& used);
// Discrete fixed terms ("fixed effect ...") or random terms ("random effect ...").
void check_term_positions(const arma::Col<long long>& pos, std::size_t ncol, const std::string& kind,
                          std::vector<int>& used);
// Covariates: interactions are refused, then the bound is checked.
void check_covariate_positions(const arma::Col<long long>& pos, std::size_t ncol, std::vector<int>& used);
// Genotype-by-environment columns (each term's columns closed by -1).
void check_env_positions(const arma::Col<long long>& pos, std::size_t ncol, std::vector<int>& used);

// Keeps the records whose used cells hold no missing code and whose flag in
// `shared` is set; `kept` receives every column of them, in table order.
// Returns the number of kept records.
std::size_t keep_records(const PhenTable& columns, std::vector<int> used, const std::vector<bool>& shared,
                         const std::set<std::string>& missing_codes, PhenTable& kept);

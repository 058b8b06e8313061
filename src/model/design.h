// Builders of the model's response vector, fixed-effect design and
// environmental random-effect matrices from the kept phenotype table.
//
// The table is a list of columns (column 0 the individual identifiers), each
// a list of n cell texts. Column-position lists use the encoding of the
// options record: v >= 0 is column v as a term of its own; -1 opens an
// interaction; v <= -2 adds column -2 - v to the interaction opened last.
#pragma once

#include <string>
#include <vector>

#include <armadillo>

using PhenTable = std::vector<std::vector<std::string>>;

// Converts a cell to a number: the longest leading decimal or hexadecimal
// number is read and the rest ignored ("3.5kg" gives 3.5). Fails when no
// number can be read, when the value is infinite or not a number ("inf",
// "nan", "1e999"), or when it lies outside the normal range of double
// (subnormal or underflowing to zero, "1e-310"); "0" converts.
bool parse_number(const std::string& cell, double& value);

// One term of a column-position list: a main term (one column) or an
// interaction of member columns in listed order. `codes` holds the term's
// values exactly as they stand in the list (v, or -1 and the member codes).
struct ModelTerm {
    bool interaction = false;
    std::vector<int> cols;
    std::vector<long long> codes;
};

// Splits a column-position list into its terms, in list order (an
// interaction takes the place of its -1).
std::vector<ModelTerm> split_terms(const arma::Col<long long>& pos);

// Joins texts with ":"; a ":" is put before a part only when the text built
// so far is not empty.
std::string join_colon(const std::vector<std::string>& parts);

// Term name: the column's header name, or the members' names joined by ":".
std::string term_name(const ModelTerm& term, const std::vector<std::string>& header);

// Stacks the trait columns trait by trait: y[i*n + j] = trait i of record j.
// Also sets the trait names and the model identifiers (column 0).
template <typename T>
void makeY(const PhenTable& table, const std::vector<std::string>& header, const std::vector<int>& pheno_pos,
           arma::Col<T>& y, std::vector<std::string>& trait_names, std::vector<std::string>& model_ids);

// Fixed-effect design: intercept "mu", one indicator column per level of every
// discrete term (levels in byte-wise ascending order), then the covariates.
// Appends one column count and one degrees-of-freedom entry per term.
template <typename T>
void makeX(const PhenTable& table, const std::vector<std::string>& header, const arma::Col<long long>& dcovar_pos,
           const arma::Col<long long>& qcovar_pos, arma::Mat<T>& X, std::vector<std::string>& effect_names,
           std::vector<std::string>& level_names, std::vector<int>& term_ncols, std::vector<int>& term_df);

// One n x n matrix Z Z' per random term (1 where two records share the term's
// level, nothing stored elsewhere) and its name. `mats` is resized to the
// number of terms and `names` refilled.
void makeR(const PhenTable& table, const std::vector<std::string>& header, const arma::Col<long long>& rand_pos,
           std::vector<arma::SpMat<float>>& mats, std::vector<std::string>& names);

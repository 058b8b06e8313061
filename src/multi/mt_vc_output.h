// Labels of the multi-trait components and the result files of the
// estimation: <out>.vars (every variance of every trait) and <out>.covars
// (every between-trait covariance), each also shown as a table in the log.
#pragma once

#include <string>
#include <vector>

#include <armadillo>

#include "multi/mt_model.h"

// Component labels in vc and covc order.
struct MtLabels {
    std::vector<std::string> vc, covc;
};

// Log labels: trait + "_V(" + term + ") ", trait + "_V(e) ",
// trait_i + ":" + trait_j + "_COV(" + term + ") ", ... + "_COV(e) ".
// File labels (for_log false): trait + "_" + term, trait + "_e",
// trait_i + ":" + trait_j + "_" + term, ... + "_e".
MtLabels mt_labels(const MtLayout& L, const std::vector<std::string>& trait_names,
                   const std::vector<std::vector<std::string>>& rand_names_mt,
                   const std::vector<std::string>& rel_names, bool for_log);

// All labels of one kind joined into one log record (each ends with a blank).
std::string mt_joined(const std::vector<std::string>& labels);

// <out>.vars: "Item\tVar\tVar_SE\th2\th2_SE\t", then one line per variance
// "label\tVar\tVar_SE\th2\th2_SE" (no tab after the last field).
template <typename T>
void mt_write_vars(const std::string& file, const std::vector<std::string>& labels, const arma::Col<T>& vc,
                   const arma::Col<T>& vc_SE, const arma::Col<T>& h2, const arma::Col<T>& h2_SE);

// <out>.covars: "Item\tCOVar\tCOVar_SE\tr\tr_SE\t", then one line per
// covariance in the same layout.
template <typename T>
void mt_write_covars(const std::string& file, const std::vector<std::string>& labels, const arma::Col<T>& covc,
                     const arma::Col<T>& covc_SE, const arma::Col<T>& r, const arma::Col<T>& r_SE);

// The multi-trait mixed model for given variances and covariances: the
// given values arranged and checked, the generalised-least-squares solution
// without forming P, and the predicted effects of each trait.
#pragma once

#include <string>
#include <vector>

#include <armadillo>

#include "multi/mt_model.h"
#include "single/st_reml.h"


// The given components in the layout of vc and covc, with the log texts of
// their names ("<trait>_V(<term>) ", "<trait>_V(e) ", "<a>:<b>_COV(<term>) ",
// "<a>:<b>_COV(e) "). vc_priors holds one column per trait (environmental
// variances, relationship variances, residual last); covc_priors one column
// per relationship term and a last one for the residual, each with the
// trait pairs in order. Counts that do not fit the model are error records.
struct MtGiven {
    arma::vec vc, covc;
    std::string vc_names, covc_names;
};
MtGiven mt_arrange_priors(const std::vector<arma::vec>& vc_priors, const std::vector<arma::vec>& covc_priors,
                          const MtLayout& L, const std::vector<std::string>& trait_names,
                          const std::vector<std::vector<std::string>>& rand_names_mt,
                          const std::vector<std::string>& rel_names);

// Given variances must be positive and finite: otherwise the error record
// "unqualified prior variances assigned, please check.".
void mt_check_given_variances(const arma::vec& vc);

// Given covariances must be finite, and the between-trait matrix of every
// group (relationship terms named by rel_names, then the residual) positive
// semi-definite: a matrix with a negative eigenvalue describes no
// population, so it is an error record naming the group.
void mt_check_given_covariances(const arma::vec& vc, const arma::vec& covc, const MtLayout& L,
                                const std::vector<std::string>& rel_names);

// beta = (X'V^-1X)^- X'V^-1 y, beta_SE = sqrt(diag((X'V^-1X)^-)) and
// Py = V^-1 (y - X beta) for V built from vc and covc (mt_build_V), solved
// by Cholesky or, with opt.pcg, by conjugate gradients; V is the only N x N
// matrix and is released before the small products.
template <typename T>
void mt_solve_given(const arma::Mat<T>& X, const arma::Col<T>& y, const arma::Col<T>& vc, const arma::Col<T>& covc,
                    const MtLayout& L, const std::vector<std::vector<arma::SpMat<float>>>& rand_mats_mt,
                    const std::vector<StTerm>& rel, const StSolveOptions& opt, arma::Col<T>& Py,
                    arma::Col<T>& beta, arma::Col<T>& beta_SE);

// Predicted effects of trait t for every individual of pred_ids (rows; the
// first n are the model records in model order), columns: the trait's
// environmental terms, the relationship terms, the residuals. From Py:
//   environmental term k   s2_tk Z_tk Py_t
//   relationship term r    K_r sum_j G_r(t, j) Py_j   (and its extra block)
//   residual               sum_j R(t, j) Py_j
// Cells no rule fills are NaN; an extra individual missing from pred_ids
// is skipped.
template <typename T>
arma::Mat<T> mt_trait_effects(int t, const MtLayout& L, const std::vector<std::string>& pred_ids,
                              const arma::Col<T>& vc, const arma::Col<T>& covc,
                              const std::vector<arma::SpMat<float>>& env_t, const std::vector<StTerm>& rel,
                              const arma::Col<T>& Py);

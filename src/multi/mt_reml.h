// Estimation mathematics of the multi-trait mixed model (see mt_model.h for
// the model and the component layout), written as free functions over
// explicit arguments so that each can be checked against a dense
// computation:
//   - the score and average information of the components, and the EM step,
//     from P and Py,
//   - the bending of between-trait (co)variance matrices,
//   - the components as blocks of the estimation, and starting values.
//
// The parameter vector is theta = [vc, covc]. The derivative of V with
// respect to
//   a variance of trait t          is its matrix K in block (t, t),
//   a covariance of traits (i, j)  is its matrix K in blocks (i, j) and (j, i).
// So tr(P dV) is tr(P_tt K) for a variance and 2 tr(P_ji K) = 2 sum(P_ji o K)
// for a covariance: the off-diagonal block P_ji is not symmetric, so the
// second trace takes both of its triangles.
#pragma once

#include <string>
#include <vector>

#include <armadillo>

#include "multi/mt_model.h"
#include "numeric/psd_step.h"

// The model as the steps see it: layout, environmental matrices of each
// trait, relationship terms shared by all traits (xrm_types order).
struct MtModel {
    const MtLayout& L;
    const std::vector<std::vector<arma::SpMat<float>>>& env;
    const std::vector<StTerm>& rel;
};

// ---- bending -----------------------------------------------------------------

// What covc_adj did.
struct MtBendReport {
    std::vector<int> bent;       // covariance groups whose matrix was changed
    std::vector<int> floored;    // of those, groups whose bent eigenvalues were floored (no trace-keeping rescale)
};

// Bends every between-trait (co)variance matrix (one per relationship term,
// one for the residual) that has a negative eigenvalue: with s the sum of the
// negative eigenvalues and p the magnitude of the one nearest zero, each
// negative eigenvalue l becomes p (s - l)^2 / (100 s^2 + 1); then all
// eigenvalues are scaled by (mean before) / (mean after), which keeps the
// trace. When either mean is not positive (the mean before at most the
// floor sqrt(eps) times the largest eigenvalue magnitude), that scaling could
// not give a positive matrix: the bent eigenvalues are kept unscaled, every
// eigenvalue is raised to at least that floor, and the group is reported in
// `floored`. Groups without a negative eigenvalue, and environmental
// variances, are left bit for bit as they were.
template <typename T>
MtBendReport covc_adj(arma::Col<T>& vc, arma::Col<T>& covc, const MtLayout& L);

// ---- the estimation's parameters -----------------------------------------------

// theta = [vc, covc] as blocks of the estimation (numeric/psd_step.h): each
// environmental variance on its own, and one T x T block per covariance
// group (relationship terms, then the residual) holding the traits'
// variances of that group and the pair covariances. `units` holds the scale
// of each trait (its phenotypic variance).
std::vector<PsdBlock> mt_blocks(const MtLayout& L, const arma::vec& units);

// Estimates with their standard errors, heritabilities and correlations.
template <typename T>
struct MtEstimates {
    arma::Col<T> vc_new, covc_new;
    arma::Col<T> vc_SE, h2, h2_SE;       // per variance
    arma::Col<T> covc_SE, r, r_SE;       // per covariance
};

// Standard errors of e.vc_new and e.covc_new from the inverse
// average-information matrix C (parameters [vc, covc]), with h2 and r of
// those estimates and their delta-method standard errors.
template <typename T>
void mt_ratios(MtEstimates<T>& e, const arma::Mat<T>& C, const MtLayout& L);

// ---- steps -------------------------------------------------------------------

// Score and average information of theta = [vc, covc] at the point where P
// and Py were formed:
//   score_k = 0.5 (Py' dV_k Py - tr(P dV_k)),  ai_kl = 0.5 Py' dV_k P dV_l Py.
// One product of P with the columns dV_k Py serves every parameter.
template <typename T>
struct MtInfo {
    arma::Col<T> score;
    arma::Mat<T> ai;
};
template <typename T>
MtInfo<T> mt_information(const arma::Mat<T>& P, const arma::Col<T>& Py, const MtModel& M);

// Result of one multi-trait EM step.
template <typename T>
struct MtEmStep {
    arma::Col<T> vc_new, covc_new;
    MtBendReport bend;
};

// One EM-REML step from the score at [vc, covc] (n records per trait):
//   an environmental variance s becomes s + s^2 (Py_t' Z Py_t - tr(P_tt Z)) / n,
//   that is s + 2 s^2 score / n;
//   the between-trait matrix G of each relationship term K (K = I for the
//   residual) becomes G + G D G / n with D(i, j) = Py_i' K Py_j - tr(P_ij K),
//   the expectation of U'K^-1U / n given the records (U the term's effects,
//   one column per trait): D(i, i) is twice the score of the variance and
//   D(i, j) the score of the covariance.
// Taking G as a whole lets a covariance change sign or leave zero, and
// keeps G positive semi-definite; a variance at zero (with its row of G)
// stays at zero. The result is then bent (only rounding can call for it).
template <typename T>
MtEmStep<T> mt_em_step(const arma::Col<T>& vc, const arma::Col<T>& covc, const arma::Col<T>& score,
                       const MtLayout& L);

// ---- driver helpers ------------------------------------------------------------

// Default starting values: each of trait t's variances is the sample variance
// of its records divided by its number of variance components; each
// covariance of a pair is the sample covariance divided by the number of
// covariance groups. A trait whose records do not vary (or whose variance is
// not finite) is an error record.
template <typename T>
void mt_default_start(const arma::Col<T>& y, const MtLayout& L, const std::vector<std::string>& trait_names,
                      arma::Col<T>& vc, arma::Col<T>& covc);

// Ends the run when a component is not finite.
template <typename T>
void mt_require_finite(const arma::Col<T>& vc, const arma::Col<T>& covc, const std::string& where);

// Ends the run when the records of some trait leave no residual degree of
// freedom after that trait's fixed effects (columns x_col_start[t] ..
// x_col_start[t + 1] - 1 of the block-diagonal X).
template <typename T>
void mt_require_residual_df(const arma::Mat<T>& X, const std::vector<int>& x_col_start, const MtLayout& L);

// Estimation mathematics of the multi-trait mixed model (see mt_model.h for
// the model and the component layout), written as free functions over
// explicit arguments so that each can be checked against a dense
// computation:
//   - the average-information (AI) and expectation-maximisation (EM) steps
//     from P and Py,
//   - the bending of between-trait (co)variance matrices,
//   - starting values, the iteration schedule and the convergence measure.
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
//
// min_share > 0 (starting values): a group is also bent when its smallest
// eigenvalue is below min_share times the mean eigenvalue, and afterwards
// every eigenvalue is raised to at least min_share times the mean, so the
// matrix is positive definite.
template <typename T>
MtBendReport covc_adj(arma::Col<T>& vc, arma::Col<T>& covc, const MtLayout& L, T min_share = T(0));

// Smallest eigenvalue share of starting values (see covc_adj).
constexpr double MT_START_MIN_SHARE = 1e-4;

// ---- steps -------------------------------------------------------------------

// Result of one multi-trait AI step.
template <typename T>
struct MtAiStep {
    arma::Col<T> vc_new, covc_new;
    arma::Col<T> vc_SE, h2, h2_SE;       // per variance
    arma::Col<T> covc_SE, r, r_SE;       // per covariance
    arma::Col<T> score;                  // REML first derivatives at [vc, covc]
    arma::Mat<T> ai_inv;                 // inverse average-information matrix there
    std::vector<int> held;               // parameters held fixed (variances at zero pushed below it)
    int halvings = 0;                    // times the step was halved
    bool capped = false;                 // halving limit reached; negative variances were set to zero
    T ai_rcond = 0;                      // smallest over largest eigenvalue of the AI matrix
    MtBendReport bend;
};

// Largest number of step halvings of one AI step.
constexpr int MT_MAX_HALVINGS = 20;

// Largest number of times the estimation driver takes a step back halfway
// when the log-likelihood fell.
constexpr int MT_MAX_BACKTRACKS = 10;

// One AI-REML step from P and Py at [vc, covc]:
//   score_k = 0.5 (Py' dV_k Py - tr(P dV_k)),  AI_kl = 0.5 Py' dV_k P dV_l Py,
//   update = AI^-1 score.
// A variance at zero whose update points below zero is held at zero (with the
// covariances of its trait in the same group), and the update of the other
// parameters is solved again without them. The step is then halved while a
// variance would go negative, at most max_halvings times; what is still
// negative after that is set to zero. The result is bent (covc_adj), and the
// standard errors, h2 and r with their delta-method standard errors come from
// the full inverse AI matrix and the bent estimates.
// Standard errors of r.vc_new and r.covc_new from the inverse
// average-information matrix C, with h2 and r of those estimates and their
// delta-method standard errors.
template <typename T>
void mt_ratios(MtAiStep<T>& r, const arma::Mat<T>& C, const MtLayout& L);

template <typename T>
MtAiStep<T> mt_ai_step(const arma::Mat<T>& P, const arma::Col<T>& Py, const arma::Col<T>& vc,
                       const arma::Col<T>& covc, const MtModel& M, int max_halvings = MT_MAX_HALVINGS);

// Result of one multi-trait EM step.
template <typename T>
struct MtEmStep {
    arma::Col<T> vc_new, covc_new;
    MtBendReport bend;
};

// One EM-REML step (n the records per trait):
//   an environmental variance s becomes s + s^2 (Py_t' Z Py_t - tr(P_tt Z)) / n;
//   the between-trait matrix G of each relationship term K (K = I for the
//   residual) becomes G + G D G / n with D(i, j) = Py_i' K Py_j - tr(P_ij K),
//   the expectation of U'K^-1U / n given the records (U the term's effects,
//   one column per trait).
// Taking G as a whole lets a covariance change sign or leave zero; a variance
// at zero (with its row of G) stays at zero. The result is then bent.
template <typename T>
MtEmStep<T> mt_em_step(const arma::Mat<T>& P, const arma::Col<T>& Py, const arma::Col<T>& vc,
                       const arma::Col<T>& covc, const MtModel& M);

// ---- driver helpers ------------------------------------------------------------

// Default starting values: each of trait t's variances is the sample variance
// of its records divided by its number of variance components; each
// covariance of a pair is the sample covariance divided by the number of
// covariance groups. A trait whose records do not vary (or whose variance is
// not finite) is an error record.
template <typename T>
void mt_default_start(const arma::Col<T>& y, const MtLayout& L, const std::vector<std::string>& trait_names,
                      arma::Col<T>& vc, arma::Col<T>& covc);

// Relative squared change of all components between two iterations.
template <typename T>
T mt_change(const arma::Col<T>& vc, const arma::Col<T>& covc, const arma::Col<T>& vc_new,
            const arma::Col<T>& covc_new);

// Ends the run when a component is not finite.
template <typename T>
void mt_require_finite(const arma::Col<T>& vc, const arma::Col<T>& covc, const std::string& where);

// Ends the run when the records of some trait leave no residual degree of
// freedom after that trait's fixed effects (columns x_col_start[t] ..
// x_col_start[t + 1] - 1 of the block-diagonal X).
template <typename T>
void mt_require_residual_df(const arma::Mat<T>& X, const std::vector<int>& x_col_start, const MtLayout& L);

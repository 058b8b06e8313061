// Haseman-Elston regression of the multi-trait model: for every pair of
// model individuals (i, j), i < j, the products of the standardised
// fixed-effect residuals, z_t(i) z_t(j) for the variances of trait t and
// z_t(i) z_u(j) for the covariances of traits t < u, are regressed on the
// pair's elements of the model's matrices and an intercept. The pairs are
// cut into blocks; every estimate is the mean of the delete-one-block
// estimates and its standard error the jackknife's,
// sqrt((B - 1) / B * sum_b (theta_b - mean)^2).
#pragma once

#include <string>
#include <vector>

#include <armadillo>

#include "multi/mt_model.h"
#include "single/st_reml.h"

template <typename T>
struct MtHe {
    arma::Col<T> vc, vc_SE, h2, h2_SE;       // layout of vc
    arma::Col<T> covc, covc_SE, r, r_SE;     // layout of covc
    arma::Col<T> resid_var;                  // per trait, divisor n - 1
    arma::Col<T> resid_cov;                  // per trait pair, divisor n - 1
    arma::Mat<T> Jv, Jc;                     // delete-one-block estimates, one row per block
};

// Variances of trait t: its slopes on its own environmental matrices and
// the relationship matrices, each clamped into [0, 1], times the trait's
// residual variance v_t; the residual variance is v_t minus their sum.
// Covariances of traits t < u: the slopes on the relationship matrices
// times sqrt(v_t v_u) (the residuals were standardised by their standard
// deviations); the residual covariance is the residuals' covariance minus
// their sum. h2 = variance / v_t and r = covariance / sqrt(the two traits'
// variances of the same term), both formed block by block.
// Fewer than three records per trait, no relationship term, or a trait
// whose residual variance is zero or not finite is an error record.
template <typename T>
MtHe<T> mt_he_reg(const arma::Col<T>& y, const arma::Mat<T>& X, const std::vector<int>& x_col_start,
                  const MtLayout& L, const std::vector<std::vector<arma::SpMat<float>>>& rand_mats_mt,
                  const std::vector<std::vector<std::string>>& rand_names_mt, const std::vector<StTerm>& rel,
                  int blocks);

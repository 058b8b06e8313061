// The iterations of a REML estimation, shared by the single- and the
// multi-trait analyses. theta holds every (co)variance component of the
// model; its blocks (numeric/psd_step.h) say which of them form the
// matrices that must stay positive semi-definite (a variance alone is a
// 1 x 1 block).
//
// Each iteration builds V and P at one point. A point whose log-likelihood
// is not below the best one so far (up to the rounding of the precision) is
// accepted; the score and the average information there give the
// convergence test and the next point, by an EM step or by the AI (Newton)
// step restricted to the cones. A point below the best is refused, and the
// next point is a shorter step from the best one (the AI step damped, or the
// EM step halved): no step that lowers the log-likelihood is kept, and the
// estimates reported are the best point visited.
//
// Converged means that the constrained Newton step from the best point
// changes the components by a relative squared amount below tol and
// promises less than REML_GAIN of log-likelihood. At a maximum on the edge
// of the parameter space that step is zero because the scores of the
// components held there point outward, so such a maximum converges like any
// other; a step cut short, or a singular average information, does not.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <armadillo>

#include "numeric/psd_step.h"

// Log-likelihood the constrained Newton step may still promise at
// convergence.
constexpr double REML_GAIN = 1e-4;

// A block whose smallest scaled eigenvalue (numeric/psd_step.h) is above
// REML_NEAR_EDGE keeps at least REML_KEEP_SHARE of it in one step: far from
// the edge the quadratic model is not trusted to jump onto it, so the edge
// is approached in a few steps, and reached exactly from nearby.
constexpr double REML_NEAR_EDGE = 1e-2;
constexpr double REML_KEEP_SHARE = 0.1;

// Largest number of halvings of a Newton step that leaves blocks far from
// the edge (past it, the constrained step is taken).
constexpr int REML_MAX_HALVINGS = 20;

template <typename T>
struct RemlCallbacks {
    // Builds V and P at theta and sets the log-likelihood; false when V is
    // not positive definite there.
    std::function<bool(const arma::Col<T>& theta, T& logL)> evaluate;
    // Score and average-information matrix at the point last evaluated.
    std::function<void(arma::Col<T>& score, arma::Mat<T>& ai)> information;
    // The EM update of theta from the score at theta.
    std::function<arma::Col<T>(const arma::Col<T>& theta, const arma::Col<T>& score)> em_step;
    // One iteration record: the schedule entry, the iteration number, the
    // log-likelihood of the point evaluated and the point that follows.
    std::function<void(const std::string& entry, std::size_t iter, T logL, const arma::Col<T>& next)> record;
};

// What `evaluate` leaves that the effects need afterwards (Py, beta, their
// standard errors, the log-likelihood): the search keeps them of the best
// point and puts them back at the end.
template <typename T>
struct RemlEffects {
    arma::Col<T>& Py;
    arma::Col<T>& beta;
    arma::Col<T>& beta_SE;
    T& logL;
};

template <typename T>
struct RemlResult {
    arma::Col<T> theta;       // the estimates reported
    arma::Mat<T> ai;          // average information for their standard errors
    bool converged = false;
    int refused = 0;          // points refused because the log-likelihood fell
    std::vector<int> ranks;   // rank of each block's matrix at theta
};

// Runs the schedule ("AI" and "EM" entries) from `start`, which must lie in
// the cones. Logs "[Coverged?] ..." and, after a schedule ending with EM,
// "Update missing information for EM reml ..." before the closing AI step.
// Every variance that a step leaves below tol is set to zero, with its
// row of covariances in the same block.
template <typename T>
RemlResult<T> reml_search(const arma::Col<T>& start, const std::vector<std::string>& schedule,
                          const std::vector<PsdBlock>& blocks, T tol, const RemlCallbacks<T>& cb,
                          const RemlEffects<T>& effects);

// After the search: the inverse of its average information (quietly, a
// pseudo-inverse where it is singular), the information record naming the
// components at the edge of the parameter space (`edge`, nothing when
// empty), and the warning that the information is singular (`components`
// names them: "variance components" or "(co)variance components").
template <typename T>
arma::Mat<T> reml_ai_inverse(const arma::Mat<T>& ai);
void reml_log_edge(bool converged, const std::string& edge);
template <typename T>
void reml_warn_singular(const arma::Mat<T>& ai, const std::string& components);

// Relative squared change sum (b - a)^2 / sum b^2.
template <typename T>
T reml_change(const arma::Col<T>& a, const arma::Col<T>& b);

// Starting values. A block whose correlation matrix (the block's matrix
// scaled by its own diagonal) has an eigenvalue below REML_START_BEND is
// singular or nearly so, or not a covariance matrix at all: its
// covariances are shrunk towards zero, the variances kept, until the
// smallest eigenvalue of its correlation matrix is REML_START_MIN_EIG, a
// well-conditioned start whose log-likelihood is of the order of the
// maximum's. Other blocks, and blocks with a variance that is not positive,
// are left bit for bit. Returns the indices of the blocks changed.
constexpr double REML_START_BEND = 1e-4;
constexpr double REML_START_MIN_EIG = 0.1;
template <typename T>
std::vector<int> reml_condition_start(arma::Col<T>& theta, const std::vector<PsdBlock>& blocks);

// Multi-trait estimation: the thin members over mt_reml (V and P, one AI or
// EM step) and the estimation driver with its schedule, starting values,
// iteration records, convergence test and result files.
#include <algorithm>
#include <cmath>
#include <iomanip>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "app/kavrin.h"
#include "app/utils.h"
#include "logger.h"
#include "multi/mt_model.h"
#include "multi/mt_reml.h"
#include "multi/mt_vc_output.h"
#include "single/st_reml.h"

namespace {

template <typename T>
MtLayout layout_of(const kavrin<T>& a) {
    return mt_layout(static_cast<int>(a.param.pheno_pos.size()), a.y.n_elem, a.rand_mats_mt,
                     static_cast<int>(a.xrm_types.size()));
}

template <typename T>
std::string fixed(T v, int digits) {
    std::ostringstream os;
    os << std::fixed << std::setprecision(digits) << static_cast<double>(v);
    return os.str();
}

// Name of covariance group g for the log.
std::string group_name(const std::vector<std::string>& rel_names, int g) {
    return g < static_cast<int>(rel_names.size()) ? "[" + rel_names[g] + "]" : "of the residuals";
}

// Warning for starting values that had to be bent.
void warn_bent_start(const MtBendReport& b, const std::vector<std::string>& rel_names, const std::string& what) {
    for (int g : b.bent)
        LOG_WARNING << "the " << what << " of the between-trait (co)variance matrix " << group_name(rel_names, g)
                    << " are not positive definite and have been bent.";
}

// Warning for a bending step whose trace could not be kept.
void warn_floored(const MtBendReport& b, const std::vector<std::string>& rel_names) {
    for (int g : b.floored)
        LOG_WARNING << "the between-trait (co)variance matrix " << group_name(rel_names, g)
                    << " has no positive mean eigenvalue; its negative eigenvalues were set to a small positive "
                       "value instead of keeping its trace.";
}

// The results of one AI step into the analysis object.
template <typename T>
void store_ai(kavrin<T>& a, const MtAiStep<T>& s) {
    a.vc_new = s.vc_new;
    a.covc_new = s.covc_new;
    a.vc_SE = s.vc_SE;
    a.h2 = s.h2;
    a.h2_SE = s.h2_SE;
    a.covc_SE = s.covc_SE;
    a.r = s.r;
    a.r_SE = s.r_SE;
}

}  // namespace

// ---- members over the free functions ----------------------------------------

template <typename T>
void kavrin<T>::construct_P_mt() {
    const MtLayout L = layout_of(*this);
    const std::vector<StTerm> rel = mt_rel_terms(xrm_types, den_xrms, spa_xrms);
    mt_build_V<T>(P, vc, covc, L, rand_mats_mt, rel);
    LogL = st_projection<T>(P, X, y, Py, beta, beta_SE);
}

template <typename T>
void kavrin<T>::ai_reml_mt() {
    const MtLayout L = layout_of(*this);
    const std::vector<StTerm> rel = mt_rel_terms(xrm_types, den_xrms, spa_xrms);
    const MtModel M{L, rand_mats_mt, rel};
    store_ai(*this, mt_ai_step<T>(P, Py, vc, covc, M));
}

template <typename T>
void kavrin<T>::em_reml_mt() {
    const MtLayout L = layout_of(*this);
    const std::vector<StTerm> rel = mt_rel_terms(xrm_types, den_xrms, spa_xrms);
    const MtModel M{L, rand_mats_mt, rel};
    MtEmStep<T> s = mt_em_step<T>(P, Py, vc, covc, M);
    vc_new = std::move(s.vc_new);
    covc_new = std::move(s.covc_new);
}

// ---- estimation driver ------------------------------------------------------

template <typename T>
void kavrin<T>::output_vc_mt() {
    const MtLayout L = layout_of(*this);
    if (L.n_vc != n_vc || L.n_covc != n_covc)
        log_error("the (co)variance components counted by the model (" + std::to_string(n_vc) + " variances, " +
                  std::to_string(n_covc) + " covariances) do not fit its random terms.");
    const std::vector<StTerm> rel = mt_rel_terms(xrm_types, den_xrms, spa_xrms);
    const std::vector<std::string> rel_names = mt_rel_names(xrm_types, den_xrms, spa_xrms);
    const MtModel M{L, rand_mats_mt, rel};
    const arma::uword nv = static_cast<arma::uword>(n_vc), nc = static_cast<arma::uword>(n_covc);
    vc.zeros(nv);
    vc_new.zeros(nv);
    vc_SE.zeros(nv);
    h2.zeros(nv);
    h2_SE.zeros(nv);
    covc.zeros(nc);
    covc_new.zeros(nc);
    covc_SE.zeros(nc);
    r.zeros(nc);
    r_SE.zeros(nc);

    const std::string method = param.vc_method;
    std::string text;
    const std::vector<std::string> schedule = reml_schedule(method, param.em_maxit, param.ai_maxit, text);
    LOG_INFO << "";
    LOG_INFO << "Variance components estimation using: " << text;
    if (schedule.empty())
        log_error("no iteration is scheduled for '--vc-method " + method +
                  "': the number of iterations ('--em-maxit', '--ai-maxit') must be positive.");
    LOG_INFO << "Total " << (n_vc + n_covc) << " (co)variance components need to be estimated.";
    if (schedule.front() != "HE") mt_require_residual_df<T>(X, x_col_start, L);

    const MtLabels log_labels = mt_labels(L, trait_names, rand_names_mt, rel_names, true);
    const T min_share = static_cast<T>(MT_START_MIN_SHARE);
    const bool have_prior = !param.vc_priors.empty() && !param.covc_priors.empty();
    if (have_prior) {
        LOG_INFO << "Provided prior values of (co)variance components: ";
        for (int t = 0; t < L.traits; ++t) {
            if (t >= static_cast<int>(param.vc_priors.size()) ||
                param.vc_priors[t].n_elem != static_cast<arma::uword>(L.n_env[t] + L.R + 1))
                log_error("prior variance components should be provided for every trait.");
            const arma::Col<double>& p = param.vc_priors[t];
            for (int k = 0; k <= L.n_env[t] + L.R; ++k) vc[L.vc_start[t] + k] = static_cast<T>(p[k]);
        }
        if (arma::any(vc <= T(0)) || !vc.is_finite()) log_error("unqualified prior variances assigned, please check.");
        LOG_INFO << mt_joined(log_labels.vc);
        LOG_INFO << printVec(vc, " ");
        if (param.covc_priors.size() != static_cast<std::size_t>(L.R + 1))
            log_error("covariance components between traits should be provided for each relationship matrix, "
                      "including residuals.");
        for (int g = 0; g <= L.R; ++g) {
            if (param.covc_priors[g].n_elem != static_cast<arma::uword>(L.pairs))
                log_error("covariance components between traits should be provided for each relationship matrix, "
                          "including residuals.");
            for (int i = 0; i < L.traits; ++i)
                for (int j = i + 1; j < L.traits; ++j)
                    covc[L.covc_at(g, i, j)] = static_cast<T>(param.covc_priors[g][L.pair(i, j)]);
        }
        if (!covc.is_finite()) log_error("unqualified prior covariances assigned, please check.");
        LOG_INFO << mt_joined(log_labels.covc);
        LOG_INFO << printVec(covc, " ");
        warn_bent_start(covc_adj<T>(vc, covc, L, min_share), rel_names, "prior values");
    }
    if (method == "HI") {
        if (!have_prior) {
            LOG_INFO << "Calculating prior values of variance components by HE regression ...";
            he_reg_mt(100);
            if (arma::any(vc_new <= T(0)) || !vc_new.is_finite() || !covc_new.is_finite()) {
                LOG_WARNING << "bad estimations of HE regression, which will be discarded.";
            } else {
                vc = vc_new;
                covc = covc_new;
                warn_bent_start(covc_adj<T>(vc, covc, L, min_share), rel_names, "Haseman-Elston estimates");
                LOG_INFO << "Updated prior values: " << printVec(vc, " ") << printVec(covc, " ");
            }
        } else {
            LOG_WARNING << "since the prior values has been provided, 'AI' will be used directly.";
        }
    }
    if (arma::all(vc == T(0))) {
        mt_default_start<T>(y, L, trait_names, vc, covc);
        warn_bent_start(covc_adj<T>(vc, covc, L, min_share), rel_names, "default starting values");
    }
    LOG_INFO << "Running...";

    const std::string labels_text = mt_joined(log_labels.vc) + mt_joined(log_labels.covc);
    const MtLabels file_labels = mt_labels(L, trait_names, rand_names_mt, rel_names, false);
    auto write_results = [&] {
        mt_write_vars<T>(param.out + ".vars", file_labels.vc, vc_new, vc_SE, h2, h2_SE);
        mt_write_covars<T>(param.out + ".covars", file_labels.covc, covc_new, covc_SE, r, r_SE);
    };

    if (schedule.front() == "HE") {
        LOG_INFO << "Alg. " << labels_text;
        he_reg_mt(100);
        LOG_INFO << "[HE] " << printVec(vc_new, " ") << printVec(covc_new, " ");
        mt_require_finite(vc_new, covc_new, "Haseman-Elston regression");
        write_results();
        return;
    }

    LOG_INFO << "Alg. Iter. LogL. " << labels_text;
    const arma::uword N = y.n_elem;
    P.set_size(N, N);
    const T tol = static_cast<T>(param.tol);
    // An AI matrix this close to singular means that some components are
    // not identifiable (only sums of them are).
    const T rcond_floor = T(1e-3) * std::sqrt(std::numeric_limits<T>::epsilon());
    bool ai_singular = false;
    arma::Mat<T> last_ai_inv;
    auto take_ai = [&](const MtAiStep<T>& s) {
        store_ai(*this, s);
        last_ai_inv = s.ai_inv;
        ai_singular = !(s.ai_rcond > rcond_floor);
        LOG_DEBUG << "output_vc_mt | ai_rcond: " << s.ai_rcond << "\thalvings: " << s.halvings
                  << "\theld: " << s.held.size() << "\tbent groups: " << s.bend.bent.size();
        warn_floored(s.bend, rel_names);
    };
    const std::size_t steps = schedule.size();
    // A step whose point has a lower log-likelihood than the point it came
    // from (an AI step is not bound to rise, least of all after halving and
    // bending) is taken back halfway, at most MT_MAX_BACKTRACKS times; the
    // between-trait matrices stay positive semi-definite on the way, as the
    // matrices of both points are. When that does not recover the
    // likelihood, or hardly moves from the last point, the iterations have
    // stalled there.
    const T drop = std::sqrt(std::numeric_limits<T>::epsilon());
    arma::Col<T> from_vc, from_covc;
    T from_logL = 0;
    auto below = [&] { return LogL < from_logL - drop * std::max(T(1), std::abs(from_logL)); };
    std::string last_entry;
    for (std::size_t k = 1; k <= steps; ++k) {
        const std::string& entry = schedule[k - 1];
        construct_P_mt();
        int back = 0;
        while (k > 1 && below() && back < MT_MAX_BACKTRACKS) {
            vc = from_vc + T(0.5) * (vc - from_vc);
            covc = from_covc + T(0.5) * (covc - from_covc);
            ++back;
            construct_P_mt();
        }
        if (back > 0) {
            LOG_DEBUG << "output_vc_mt | log-likelihood below the last point's " << fixed(from_logL, 6)
                      << ": step taken back " << back << " times, now " << fixed(LogL, 6);
            const bool lost = below();
            if (lost || mt_change(from_vc, from_covc, vc, covc) < tol) {
                if (lost) {
                    vc = from_vc;
                    covc = from_covc;
                    construct_P_mt();
                }
                vc_new = vc;
                covc_new = covc;
                if (!last_ai_inv.is_empty()) {
                    // h2, r and the standard errors of the estimates reported,
                    // not of the step that was taken back.
                    MtAiStep<T> at;
                    at.vc_new = vc_new;
                    at.covc_new = covc_new;
                    mt_ratios<T>(at, last_ai_inv, L);
                    store_ai(*this, at);
                }
                LOG_WARNING << "no step from the last estimates raises the log-likelihood: they stand at the "
                               "boundary of the parameter space (a variance component driven to zero, or a "
                               "between-trait correlation to one) and are reported as they stand.";
                break;
            }
        }
        last_entry = entry;
        from_vc = vc;
        from_covc = covc;
        from_logL = LogL;
        bool halved = back > 0;
        if (entry == "EM") {
            MtEmStep<T> s = mt_em_step<T>(P, Py, vc, covc, M);
            vc_new = std::move(s.vc_new);
            covc_new = std::move(s.covc_new);
            warn_floored(s.bend, rel_names);
        } else {
            const MtAiStep<T> s = mt_ai_step<T>(P, Py, vc, covc, M);
            take_ai(s);
            halved = halved || s.halvings > 0 || s.capped;
        }
        for (arma::uword i = 0; i < nv; ++i)
            if (vc_new[i] < tol) vc_new[i] = 0;
        LOG_INFO << "[" << entry << "] " << k << " " << fixed(LogL, 2) << " " << printVec(vc_new, " ")
                 << printVec(covc_new, " ");
        mt_require_finite(vc_new, covc_new, "iteration " + std::to_string(k));
        const bool unchanged = arma::all(vc_new == vc) && arma::all(covc_new == covc);
        const bool converged = mt_change(vc, covc, vc_new, covc_new) < tol;
        vc = vc_new;
        covc = covc_new;
        if (unchanged || (halved && converged)) {
            // The estimates stopped moving only because the step was cut
            // short: they stand at the boundary of the parameter space, not
            // at a stationary point of the likelihood.
            LOG_WARNING << "the estimates are held at the boundary of the parameter space (a variance component "
                           "driven to zero, or a between-trait correlation to one) and have not converged; they "
                           "are reported as they stand.";
            break;
        }
        if (converged) {
            LOG_INFO << "[Coverged?] Yes!";
            break;
        }
        if (k == steps) LOG_INFO << "[Coverged?] No! More iterations are required.";
    }
    if (last_entry == "EM") {
        // Standard errors from the average information at the last EM
        // estimates: P is rebuilt there first.
        LOG_INFO << "Update missing information for EM reml ...";
        construct_P_mt();
        take_ai(mt_ai_step<T>(P, Py, vc, covc, M));
        mt_require_finite(vc_new, covc_new, "the closing AI step");
    }
    if (ai_singular)
        LOG_WARNING << "the average-information matrix is singular: these data identify only some sums of the "
                       "(co)variance components, so the estimates are one point of a flat likelihood ridge and their "
                       "standard errors are not meaningful.";
    P.reset();
    write_results();
}

#define KV_MTVC_INSTANTIATE(T)                  \
    template void kavrin<T>::construct_P_mt();  \
    template void kavrin<T>::ai_reml_mt();      \
    template void kavrin<T>::em_reml_mt();      \
    template void kavrin<T>::output_vc_mt();

KV_MTVC_INSTANTIATE(float)
KV_MTVC_INSTANTIATE(double)

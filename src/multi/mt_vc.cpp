// Multi-trait estimation: the thin members over mt_reml (V and P, one AI or
// EM step) and the estimation driver with its schedule, starting values,
// iteration records, convergence test and result files.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "app/kavrin.h"
#include "app/utils.h"
#include "logger.h"
#include "multi/mt_model.h"
#include "multi/mt_reml.h"
#include "multi/mt_vc_output.h"
#include "numeric/numeric.h"
#include "single/reml_search.h"
#include "single/st_reml.h"

namespace {

// Every member derives the layout the same way: the trait count from pheno_pos, the stacked length
// of y, the per-trait random matrices and the number of relationship terms. Vectors built from one
// layout then line up with the offsets of another.
template <typename T>
MtLayout layout_of(const kavrin<T>& a) {
    return mt_layout(static_cast<int>(a.param.pheno_pos.size()), a.y.n_elem, a.rand_mats_mt,
                     static_cast<int>(a.xrm_types.size()));
}

// Name of covariance group g for the log.
std::string group_name(const std::vector<std::string>& rel_names, int g) {
    // Groups below the count of rel_names are relationship terms and are shown in brackets; the
    // next index, R, is the residual group. For example, rel_names {"A"} gives "[A]" for g = 0 and
    // "of the residuals" for g = 1.
    return g < static_cast<int>(rel_names.size()) ? "[" + rel_names[g] + "]" : "of the residuals";
}

// Warning for a bending step whose trace could not be kept.
void warn_floored(const MtBendReport& b, const std::vector<std::string>& rel_names) {
    // b.floored holds group indices, and each one gets its own warning.
    for (int g : b.floored)
        LOG_WARNING << "the between-trait (co)variance matrix " << group_name(rel_names, g)
                    << " has no positive mean eigenvalue; its negative eigenvalues were set to a small positive "
                       "value instead of keeping its trace.";
}

// theta = [vc, covc].
template <typename T>
arma::Col<T> joined(const arma::Col<T>& vc, const arma::Col<T>& covc) {
    // vc comes first and covc after it. Every caller splits theta back with head(vc.n_elem) and
    // tail, so this order and those splits must stay in step.
    return arma::join_cols(vc, covc);
}

// Phenotypic variance of each trait, the scale of its components.
template <typename T>
arma::vec trait_units(const arma::Col<T>& y, const MtLayout& L) {
    // One phenotypic variance per trait, used to scale that trait's blocks in mt_blocks.
    arma::vec u(static_cast<arma::uword>(L.traits));
    for (int t = 0; t < L.traits; ++t) {
        // y is stacked trait by trait in blocks of L.n, so trait t occupies t*n to t*n + n - 1.
        // For example, n = 100 and t = 2 give elements 200 to 299. With one record or fewer the
        // variance is undefined, so 0 is used.
        const double v = L.n > 1 ? static_cast<double>(arma::var(y.subvec(t * L.n, t * L.n + L.n - 1))) : 0.0;
        // A zero, negative or non-finite variance becomes 1, so the unit used for scaling is never
        // zero.
        u[t] = std::isfinite(v) && v > 0 ? v : 1.0;
    }
    return u;
}

// Starting values made well-conditioned, with a warning per group changed.
template <typename T>
void condition_start(arma::Col<T>& vc, arma::Col<T>& covc, const std::vector<PsdBlock>& blocks, const MtLayout& L,
                     const std::vector<std::string>& rel_names, const std::string& what) {
    arma::Col<T> theta = joined(vc, covc);
    // The returned indices are the blocks that were changed. The blocks list holds the
    // single-variance blocks first and the R + 1 between-trait groups last.
    const std::vector<int> changed = reml_condition_start<T>(theta, blocks);
    // Subtracting first_group turns a block index into a group index. For example, 7 blocks with R
    // = 1 give first_group 5, so block 5 is relationship group 0 and block 6 is the residual.
    const int first_group = static_cast<int>(blocks.size()) - (L.R + 1);
    for (int k : changed)
        LOG_WARNING << "the " << what << " of the between-trait (co)variance matrix "
                    << group_name(rel_names, k - first_group) << " are not positive definite and have been bent.";
    // The conditioned theta is split back at the same point at which joined put it together.
    vc = theta.head(vc.n_elem);
    covc = theta.tail(covc.n_elem);
}

}  // namespace

// ---- members over the free functions ----------------------------------------

template <typename T>
bool kavrin<T>::construct_P_mt() {
    const MtLayout L = layout_of(*this);
    const std::vector<StTerm> rel = mt_rel_terms(xrm_types, den_xrms, spa_xrms);
    // V is written into the member P, so no second N x N matrix is allocated. construct_P_mt reads
    // the members vc and covc, which is why the search's evaluate callback stores theta in them
    // first.
    mt_build_V<T>(P, vc, covc, L, rand_mats_mt, rel);
    bool positive_definite = true;
    // st_projection fills Py, beta and beta_SE and returns the log-likelihood. It clears
    // positive_definite through the pointer when the matrix is not positive definite, and the
    // caller uses that result to reject the step.
    LogL = st_projection<T>(P, X, y, Py, beta, beta_SE, &positive_definite);
    return positive_definite;
}

// ---- estimation driver ------------------------------------------------------

template <typename T>
void kavrin<T>::output_vc_mt() {
    const MtLayout L = layout_of(*this);
    // All the vectors below are sized from n_vc and n_covc, while the offsets come from L. A
    // mismatch between the two ends the run here instead of indexing out of range later.
    if (L.n_vc != n_vc || L.n_covc != n_covc)
        log_error("the (co)variance components counted by the model (" + std::to_string(n_vc) + " variances, " +
                  std::to_string(n_covc) + " covariances) do not fit its random terms.");
    const std::vector<StTerm> rel = mt_rel_terms(xrm_types, den_xrms, spa_xrms);
    const std::vector<std::string> rel_names = mt_rel_names(xrm_types, den_xrms, spa_xrms);
    const MtModel M{L, rand_mats_mt, rel};
    const arma::uword nv = static_cast<arma::uword>(n_vc), nc = static_cast<arma::uword>(n_covc);
    // Everything starts at zero. The Haseman-Elston path returns early and writes these vectors,
    // and an all-zero vc later signals that no starting values were found.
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
    // The schedule is the list of algorithm steps built from the method and the iteration limits;
    // text receives its description for the log.
    const std::vector<std::string> schedule = reml_schedule(method, param.em_maxit, param.ai_maxit, text);
    LOG_INFO << "";
    LOG_INFO << "Variance components estimation using: " << text;
    if (schedule.empty())
        log_error("no iteration is scheduled for '--vc-method " + method +
                  "': the number of iterations ('--em-maxit', '--ai-maxit') must be positive.");
    LOG_INFO << "Total " << (n_vc + n_covc) << " (co)variance components need to be estimated.";
    // Only the likelihood-based schedules check the residual degrees of freedom; a schedule that
    // starts with "HE" skips the check.
    if (schedule.front() != "HE") mt_require_residual_df<T>(X, x_col_start, L);

    const MtLabels log_labels = mt_labels(L, trait_names, rand_names_mt, rel_names, true);
    const std::vector<PsdBlock> blocks = mt_blocks(L, trait_units(y, L));
    // Priors are used only when both variances and covariances are given; one kind alone counts as
    // none.
    const bool have_prior = !param.vc_priors.empty() && !param.covc_priors.empty();
    if (have_prior) {
        LOG_INFO << "Provided prior values of (co)variance components: ";
        for (int t = 0; t < L.traits; ++t) {
            // Each trait's prior column must hold n_env[t] + R + 1 values: its environmental
            // terms, then the relationship terms, then the residual. For example, 2 environmental
            // terms and R = 1 need 4 values.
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
            // Each of the R + 1 columns (relationship terms, then the residual) holds L.pairs
            // values. pair(i, j) is the position within a column and covc_at(g, i, j) the position
            // in covc. With 3 traits the loops visit (0,1), (0,2), (1,2).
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
        // Priors can still form a between-trait matrix that is not positive definite; they are
        // bent here before any likelihood is evaluated.
        condition_start(vc, covc, blocks, L, rel_names, "prior values");
    }
    if (method == "HI") {
        if (!have_prior) {
            LOG_INFO << "Calculating prior values of variance components by HE regression ...";
            he_reg_mt(100);
            // A rejected Haseman-Elston result leaves vc at zero, so the default starting values
            // below take over.
            if (arma::any(vc_new <= T(0)) || !vc_new.is_finite() || !covc_new.is_finite()) {
                LOG_WARNING << "bad estimations of HE regression, which will be discarded.";
            } else {
                vc = vc_new;
                covc = covc_new;
                condition_start(vc, covc, blocks, L, rel_names, "Haseman-Elston estimates");
                LOG_INFO << "Updated prior values: " << printVec(vc, " ") << printVec(covc, " ");
            }
        } else {
            LOG_WARNING << "since the prior values has been provided, 'AI' will be used directly.";
        }
    }
    // An all-zero vc means that neither priors nor accepted Haseman-Elston estimates were set.
    if (arma::all(vc == T(0))) {
        mt_default_start<T>(y, L, trait_names, vc, covc);
        condition_start(vc, covc, blocks, L, rel_names, "default starting values");
    }
    LOG_INFO << "Running...";

    const std::string labels_text = mt_joined(log_labels.vc) + mt_joined(log_labels.covc);
    const MtLabels file_labels = mt_labels(L, trait_names, rand_names_mt, rel_names, false);
    // The files are written from vc_new, covc_new and their companions, not from vc and covc. Each
    // path must fill those vectors before calling this.
    auto write_results = [&] {
        mt_write_vars<T>(param.out + ".vars", file_labels.vc, vc_new, vc_SE, h2, h2_SE);
        mt_write_covars<T>(param.out + ".covars", file_labels.covc, covc_new, covc_SE, r, r_SE);
    };

    // A schedule that starts with "HE" runs one regression, bends the result, writes the files and
    // returns without any likelihood iteration.
    if (schedule.front() == "HE") {
        LOG_INFO << "Alg. " << labels_text;
        he_reg_mt(100);
        LOG_INFO << "[HE] " << printVec(vc_new, " ") << printVec(covc_new, " ");
        mt_require_finite(vc_new, covc_new, "Haseman-Elston regression");
        // The regression does not keep the between-trait matrices positive
        // semi-definite; the effects need a model that is one.
        const MtBendReport bend = covc_adj<T>(vc_new, covc_new, L);
        for (int g : bend.bent) {
            LOG_WARNING << "the Haseman-Elston estimates of the between-trait (co)variance matrix "
                        << group_name(rel_names, g) << " are not positive definite and have been bent.";
            for (int i = 0; i < L.traits; ++i)
                for (int j = i + 1; j < L.traits; ++j) {
                    const int c = L.covc_at(g, i, j);
                    // The correlation of a bent group is recomputed from the bent values as cov /
                    // sqrt(var_i var_j), with 0 when a variance is zero. For example, variances 4
                    // and 9 with covariance 3 give 3 / 6 = 0.5.
                    const T root = std::sqrt(vc_new[L.vc_group(i, g)] * vc_new[L.vc_group(j, g)]);
                    r[c] = root > T(0) ? covc_new[c] / root : T(0);
                }
        }
        warn_floored(bend, rel_names);
        write_results();
        return;
    }

    LOG_INFO << "Alg. Iter. LogL. " << labels_text;
    const arma::uword N = y.n_elem;
    // P is allocated once at N x N, is reused by every evaluation, and is released only after the
    // search.
    P.set_size(N, N);
    const arma::uword nv_ = vc.n_elem;

    RemlCallbacks<T> cb;
    // theta is stored into vc and covc because construct_P_mt reads those members. The returned
    // flag tells the search whether V was positive definite at theta.
    cb.evaluate = [&](const arma::Col<T>& theta, T& logL) {
        vc = theta.head(nv_);
        covc = theta.tail(theta.n_elem - nv_);
        const bool pd = construct_P_mt();
        logL = LogL;
        return pd;
    };
    cb.information = [&](arma::Col<T>& score, arma::Mat<T>& ai) {
        // Uses the P and Py left by the latest evaluate, so the search must call information only
        // after evaluating the same theta.
        MtInfo<T> info = mt_information<T>(P, Py, M);
        score = std::move(info.score);
        ai = std::move(info.ai);
    };
    cb.em_step = [&](const arma::Col<T>& theta, const arma::Col<T>& score) {
        const MtEmStep<T> s = mt_em_step<T>(theta.head(nv_), theta.tail(theta.n_elem - nv_), score, L);
        warn_floored(s.bend, rel_names);
        return joined(s.vc_new, s.covc_new);
    };
    cb.record = [&](const std::string& entry, std::size_t k, T logL, const arma::Col<T>& next) {
        const arma::Col<T> v = next.head(nv_), c = next.tail(next.n_elem - nv_);
        LOG_INFO << "[" << entry << "] " << k << " " << fixed_text(static_cast<double>(logL), 2) << " " << printVec(v, " ") << printVec(c, " ");
        // Stops the run at the first iteration whose next values are not finite.
        mt_require_finite(v, c, "iteration " + std::to_string(k));
    };
    const RemlResult<T> res = reml_search<T>(joined(vc, covc), schedule, blocks, static_cast<T>(param.tol), cb,
                                             RemlEffects<T>{Py, beta, beta_SE, LogL});
    MtEstimates<T> est;
    est.vc_new = res.theta.head(nv_);
    est.covc_new = res.theta.tail(res.theta.n_elem - nv_);
    mt_require_finite(est.vc_new, est.covc_new, "the iterations");
    vc = est.vc_new;
    // vc and covc hold the final estimates before mt_ratios gets the inverse of the
    // average-information matrix, which it uses for the standard errors, ratios and correlations.
    covc = est.covc_new;
    mt_ratios<T>(est, reml_ai_inverse<T>(res.ai), L);
    vc_new = est.vc_new;
    covc_new = est.covc_new;
    vc_SE = est.vc_SE;
    h2 = est.h2;
    h2_SE = est.h2_SE;
    covc_SE = est.covc_SE;
    r = est.r;
    r_SE = est.r_SE;

    // Components held at the edge of the parameter space.
    std::string edge;
    auto add = [&edge](const std::string& what) { edge += (edge.empty() ? "" : "; ") + what; };
    // Log labels end with a blank, which is removed before a label is quoted in the edge report.
    auto trimmed = [](std::string label) {
        while (!label.empty() && label.back() == ' ') label.pop_back();
        return label;
    };
    const int first_group = static_cast<int>(blocks.size()) - (L.R + 1);
    for (int k = 0; k < first_group; ++k)
        if (res.ranks[k] == 0) add(trimmed(log_labels.vc[blocks[k].pos(0, 0)]) + " = 0");
    for (int g = 0; g <= L.R; ++g) {
        const int rank = res.ranks[first_group + g];
        int positive = 0;
        for (int t = 0; t < L.traits; ++t) {
            const arma::uword p = static_cast<arma::uword>(L.vc_group(t, g));
            if (vc_new[p] > T(0))
                ++positive;
            else
                add(trimmed(log_labels.vc[p]) + " = 0");
        }
        // A rank below the number of traits with a positive variance means the group's matrix is
        // singular among those traits. For example, 3 positive variances with rank 2 reports "has
        // rank 2 of 3".
        if (rank < positive)
            add("the between-trait (co)variance matrix " + group_name(rel_names, g) + " has rank " +
                std::to_string(rank) + " of " + std::to_string(positive));
    }
    reml_log_edge(res.converged, edge);
    reml_warn_singular<T>(res.ai, "(co)variance components");
    // The N x N matrix is freed before the result files are written.
    P.reset();
    write_results();
}

// The member definitions live in this file, so the float and double versions are instantiated
// here.
#define KV_MTVC_INSTANTIATE(T)                  \
    template bool kavrin<T>::construct_P_mt();  \
    template void kavrin<T>::output_vc_mt();

KV_MTVC_INSTANTIATE(float)
KV_MTVC_INSTANTIATE(double)

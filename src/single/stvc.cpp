// Single-trait workflows: "--single-trait" (estimation of the variance
// components, then the effects) and "--mme" with one trait (effects for
// given components). The members stay thin: the mathematics lives in
// st_reml.cpp, the result files in st_output.cpp.
#include <cmath>
#include <iomanip>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "app/kavrin.h"
#include "app/utils.h"
#include "logger.h"
#include "model/pipeline.h"
#include "numeric/numeric.h"
#include "single/st_output.h"
#include "single/reml_search.h"
#include "single/st_reml.h"
#include "single/stopwatch.h"

namespace {

// Hands load_model_inputs the single-trait step, which builds the model from the phenotype,
// covariate, random-term and interaction positions given in the parameters.
template <typename T>
void load_inputs(kavrin<T>& a) {
    load_model_inputs(a, [](kavrin<T>& k) {
        const parameter& par = k.param;
        k.const_yxr_st(par.pheno_pos, par.dcovar_pos, par.qcovar_pos, par.rand_pos, par.gxe_pos);
    });
}

// "V(name)\t" for every random term, then "V(e)".
std::string component_header(const std::vector<std::string>& names) {
    // With term names a and b the result is V(a), V(b) and V(e) separated by tabs; with no random
    // terms it is only V(e). The residual comes last, as in every component vector here.
    std::string s;
    for (const auto& nm : names) s += "V(" + nm + ")\t";
    return s + "V(e)";
}

template <typename T>
void require_finite(const arma::Col<T>& v, const std::string& where) {
    // Called after Haseman-Elston regression, after each logged iteration and on the final
    // estimate, so that a NaN or infinite component reaches log_error at the step that produced
    // it.
    if (!v.is_finite())
        log_error("the variance components are not finite after " + where +
                  "; the model can not be estimated from these data.");
}

}  // namespace

// ---- workflows -------------------------------------------------------------

template <typename T>
void kavrin<T>::single_trait() {
    // Effects follow estimation because output_modeleff_st reads vc_new and, after a
    // Haseman-Elston run, finds Py empty and solves for it then.
    load_inputs(*this);
    output_vc_st();
    output_modeleff_st();
}

template <typename T>
void kavrin<T>::mme_solve_st() {
    // mme_st already fills Py, beta and beta_SE from the given components, so output_modeleff_st
    // does not solve a second time.
    load_inputs(*this);
    mme_st();
    output_modeleff_st();
}

template <typename T>
void kavrin<T>::mme_st() {
    const std::vector<std::string> names = st_term_names(rand_names, xrm_types, den_xrms, spa_xrms);
    LOG_INFO << "";
    LOG_INFO << "Solve mixed model for single trait model.";
    LOG_INFO << "Summary of the provided variance components: ";
    LOG_INFO << component_header(names);
    LOG_INFO << printVec(param.vc_prior, "\t");
    LOG_INFO << "";
    // n_vc counts the random terms plus the residual, so the priors must include V(e) as their
    // last entry.
    if (param.vc_prior.n_elem != static_cast<arma::uword>(n_vc))
        log_error("the number of prior values (" + std::to_string(param.vc_prior.n_elem) +
                  ") does not match the number of variance components (" + std::to_string(n_vc) + ").");
    vc_new = arma::conv_to<arma::Col<T>>::from(param.vc_prior);
    // Every prior must be strictly positive and finite; a zero component is rejected here rather
    // than carried into V.
    if (arma::any(vc_new <= T(0)) || !vc_new.is_finite()) log_error("unqualified priors assigned, please check.");
    // Solves with the given components without forming the n x n projection P.
    cal_Py_st(vc_new);
}

// ---- estimation ------------------------------------------------------------

template <typename T>
bool kavrin<T>::construct_P_st() {
    // P first holds V = sum vc_k K_k + vc_e I, then st_projection overwrites it with the
    // projection and sets LogL, Py, beta and beta_SE. The flag reports whether V had a Cholesky
    // factor, which the search's evaluate step returns.
    const std::vector<StTerm> terms = st_terms(rand_mats, xrm_types, den_xrms, spa_xrms);
    st_build_V<T>(P, vc, terms);
    bool positive_definite = true;
    LogL = st_projection<T>(P, X, y, Py, beta, beta_SE, &positive_definite);
    return positive_definite;
}

template <typename T>
void kavrin<T>::cal_Py_st(const arma::Col<T>& v) {
    // Solves at v rather than at the member vc, so a caller can pass either the priors or the
    // estimates.
    const std::vector<StTerm> terms = st_terms(rand_mats, xrm_types, den_xrms, spa_xrms);
    StSolveOptions opt;
    opt.pcg = param.pcg;
    opt.pcg_num = param.pcg_num;
    opt.ridge = param.ridge_value;
    opt.tol = param.tol;
    st_solve_given<T>(X, y, v, terms, opt, Py, beta, beta_SE);
}

template <typename T>
void kavrin<T>::he_reg(int blocks) {
    // Only the components, their standard errors and the ratios are kept from the regression; Vp
    // and the jackknife rows are dropped.
    const std::vector<StTerm> terms = st_terms(rand_mats, xrm_types, den_xrms, spa_xrms);
    StHe<T> r = st_he_reg<T>(y, X, terms, blocks);
    vc_new = r.vc;
    vc_SE = r.vc_SE;
    h2 = r.h2;
    h2_SE = r.h2_SE;
}

template <typename T>
void kavrin<T>::output_vc_st() {
    const arma::uword m = static_cast<arma::uword>(n_vc);
    // Every result vector is reset to m zeros. An all-zero vc later marks the case with no prior
    // and no usable Haseman-Elston start.
    vc.zeros(m);
    vc_new.zeros(m);
    vc_SE.zeros(m);
    h2.zeros(m);
    h2_SE.zeros(m);

    // With only the residual there is no random term, so ordinary least squares gives beta, LogL
    // and V(e). Py stays unset, and output_modeleff_st does not solve for it when n_vc is 1.
    if (n_vc == 1) {
        LOG_INFO << "";
        const StLm<T> lm = st_linear_model<T>(X, y);
        beta = lm.beta;
        beta_SE = lm.beta_SE;
        LogL = lm.LogL;
        vc_new[0] = lm.ve;
        LOG_INFO << "Alg.\tLogL\tV(e)";
        LOG_INFO << "[lm]\t" << fixed_text(static_cast<double>(LogL), 2) << "\t" << printVec(vc_new, "\t");
        LOG_INFO << "";
        return;
    }

    const std::vector<std::string> names = st_term_names(rand_names, xrm_types, den_xrms, spa_xrms);
    const std::vector<StTerm> terms = st_terms(rand_mats, xrm_types, den_xrms, spa_xrms);
    const std::string method = param.vc_method;
    const int em = param.em_maxit, ai = param.ai_maxit;
    std::string text;
    // For example EMAI with em_maxit 3 and ai_maxit 5 gives 3 EM entries followed by 5 AI entries.
    const std::vector<std::string> schedule = reml_schedule(method, em, ai, text);
    LOG_INFO << "";
    LOG_INFO << "Variance components estimation using: " << text;
    // Only EM and AI schedules can be empty, when their iteration counts are 0 or less; any other
    // method yields the single HE entry.
    if (schedule.empty())
        log_error("no iteration is scheduled for '--vc-method " + method +
                  "': the number of iterations ('--em-maxit', '--ai-maxit') must be positive.");
    LOG_INFO << "Total " << n_vc << " variance components need to be estimated.";
    // REML needs residual degrees of freedom; Haseman-Elston regression does not, so the check is
    // skipped for it.
    if (schedule.front() != "HE") st_require_residual_df<T>(X.n_rows, X.t() * X);

    const bool have_prior = !param.vc_prior.empty();
    if (have_prior) {
        LOG_INFO << "Provided prior values of variance components: ";
        LOG_INFO << component_header(names);
        LOG_INFO << printVec(param.vc_prior, "\t");
        if (param.vc_prior.n_elem != m)
            log_error("the number of prior values (" + std::to_string(param.vc_prior.n_elem) +
                      ") does not match the number of variance components (" + std::to_string(n_vc) + ").");
        if (arma::any(param.vc_prior <= 0.0) || !param.vc_prior.is_finite())
            log_error("unqualified priors assigned, please check.");
        vc = arma::conv_to<arma::Col<T>>::from(param.vc_prior);
    }
    // With no priors, HI starts AI from Haseman-Elston estimates, but only if all of them are
    // positive and finite. Otherwise vc stays all zero and is filled below.
    if (method == "HI") {
        if (!have_prior) {
            LOG_INFO << "Calculating prior values of variance components by HE regression ...";
            he_reg(100);
            if (arma::any(vc_new <= T(0)) || !vc_new.is_finite()) {
                LOG_WARNING << "bad estimations of HE regression, which will be discarded.";
            } else {
                vc = vc_new;
                std::ostringstream os;
                os << std::fixed << std::setprecision(5);
                for (arma::uword k = 0; k < m; ++k) os << static_cast<double>(vc[k]) << " ";
                LOG_INFO << "Updated prior values: " << os.str();
            }
        } else {
            LOG_WARNING << "since the prior values has been provided, 'AI' will be used directly.";
        }
    }
    // Example: var(y) = 6 with n_vc = 3 starts every component at 2. Positive priors or accepted
    // Haseman-Elston values leave vc nonzero and skip this.
    if (arma::all(vc == T(0))) vc.fill(static_cast<T>(arma::var(y)) / static_cast<T>(n_vc));
    LOG_INFO << "Running...";

    const std::string vars_file = param.out + ".vars";
    std::vector<std::string> all_names = names;
    all_names.push_back("e");

    // The Haseman-Elston path needs no P. It writes the .vars file and returns, leaving Py empty
    // for the effects step.
    if (schedule.front() == "HE") {
        LOG_INFO << "Alg.\t" << component_header(names);
        he_reg(100);
        LOG_INFO << "[" << schedule.front() << "]\t" << printVec(vc_new, "\t");
        require_finite(vc_new, "Haseman-Elston regression");
        st_write_vars<T>(vars_file, all_names, vc_new, vc_SE, h2, h2_SE);
        return;
    }

    LOG_INFO << "Alg.\tIter.\tLogL.\t" << component_header(names);
    const arma::uword n = y.n_elem;
    // P is allocated once at n x n for all iterations and released only after the search.
    stopwatch::time("resize P", [&] { P.resize(n, n); });
    const double vy = static_cast<double>(arma::var(y));
    // The components are scaled by var(y), or by 1 when that variance is zero or not finite.
    const std::vector<PsdBlock> blocks = st_blocks(m, vy > 0 && std::isfinite(vy) ? vy : 1.0);

    RemlCallbacks<T> cb;
    // Each evaluation rebuilds P at theta. The information callback reads the P and Py left by the
    // latest evaluation, so it must follow the evaluation of the same point.
    cb.evaluate = [&](const arma::Col<T>& theta, T& logL) {
        vc = theta;
        const bool pd = construct_P_st();
        logL = LogL;
        return pd;
    };
    cb.information = [&](arma::Col<T>& score, arma::Mat<T>& ai) {
        StInfo<T> info = st_information<T>(P, Py, terms);
        score = std::move(info.score);
        ai = std::move(info.ai);
    };
    // The EM step divides by the number of records n.
    cb.em_step = [&](const arma::Col<T>& theta, const arma::Col<T>& score) {
        return st_em_step<T>(theta, score, n);
    };
    cb.record = [&](const std::string& entry, std::size_t k, T logL, const arma::Col<T>& next) {
        LOG_INFO << "[" << entry << "]\t" << k << "\t" << fixed_text(static_cast<double>(logL), 2) << "\t" << printVec(next, "\t");
        // The run stops at the first iteration that logs a non-finite component.
        require_finite(next, "iteration " + std::to_string(k));
    };
    const RemlResult<T> res =
        reml_search<T>(vc, schedule, blocks, static_cast<T>(param.tol), cb, RemlEffects<T>{Py, beta, beta_SE, LogL});
    vc_new = res.theta;
    vc = res.theta;
    require_finite(vc_new, "the iterations");
    // Standard errors and variance shares come from the inverse of the average information at the
    // final point.
    st_ratios<T>(vc_new, reml_ai_inverse<T>(res.ai), vc_SE, h2, h2_SE);

    std::string edge;
    // Components that end with rank 0 are listed. For example, ranks 1, 0, 1 over names a, b, e
    // give V(b) = 0.
    for (arma::uword k = 0; k < m; ++k)
        if (res.ranks[k] == 0) edge += (edge.empty() ? "" : ", ") + std::string("V(") + all_names[k] + ") = 0";
    reml_log_edge(res.converged, edge);
    reml_warn_singular<T>(res.ai, "variance components");
    // P is n x n, so it is freed before the result file is written and before the effects step.
    P.reset();
    st_write_vars<T>(vars_file, all_names, vc_new, vc_SE, h2, h2_SE);
}

// ---- effects and result files ---------------------------------------------

template <typename T>
void kavrin<T>::output_modeleff_st() {
    LOG_INFO << "Estimate fixed and random effects ...";
    // Py is empty here only after a Haseman-Elston estimate with random terms; the REML path and
    // mme_st have already set it.
    if (Py.is_empty() && n_vc > 1) cal_Py_st(vc_new);
    {
        std::ostringstream os;
        os << "output_modeleff_st | Py: ";
        // Traces up to the first three entries of Py.
        for (arma::uword i = 0; i < std::min<arma::uword>(3, Py.n_elem); ++i) os << (i ? "\t" : "") << Py[i];
        LOG_TRACE << os.str();
    }
    const std::vector<StTerm> terms = st_terms(rand_mats, xrm_types, den_xrms, spa_xrms);
    const arma::uword n = y.n_elem;
    arma::Mat<T> eff =
        st_predict_effects<T>(pred_ids, n, vc_new, terms, rand_mats.size(), Py, y, X, beta);
    std::vector<std::string> cols = {"ID"};
    for (const auto& nm : st_term_names(rand_names, xrm_types, den_xrms, spa_xrms)) cols.push_back(nm);
    cols.push_back("residuals");

    st_write_beta<T>(param.out + ".beta", effect_names, level_names, beta, beta_SE);
    // ANOVA is written only when X has more than one column. It uses the last component, V(e), as
    // the residual variance, and the first trait's term layout or an empty one.
    if (X.n_cols > 1) {
        const arma::Col<T> resid = y - X * beta;
        const bool mixed = n_vc > 1;
        const std::vector<int> no_terms;
        const std::vector<StAnovaRow> rows =
            st_anova<T>(X, beta, effect_names, term_ncols.empty() ? no_terms : term_ncols[0],
                        term_df.empty() ? no_terms : term_df[0], mixed, vc_new[vc_new.n_elem - 1], resid);
        st_write_anova(param.out + ".anova", rows);
    }
    const std::string rand_file = param.out + ".rand";
    fileOut(eff, rand_file, pred_ids, cols);
    LOG_INFO << "Random effects of all individuals are saved in file [" << rand_file << "].";
    // The predicted effects matrix is reused to derive SNP effects when requested.
    if (param.do_snp_effect) output_snpeff_st(eff, add_grm, dom_grm, geno_ids);
}

// Explicit instantiation for float and double, the two precisions the members are compiled for.
#define KV_STVC_INSTANTIATE(T)                                \
    template void kavrin<T>::single_trait();                  \
    template void kavrin<T>::mme_solve_st();                  \
    template void kavrin<T>::mme_st();                        \
    template bool kavrin<T>::construct_P_st();                \
    template void kavrin<T>::cal_Py_st(const arma::Col<T>&);  \
    template void kavrin<T>::he_reg(int);                     \
    template void kavrin<T>::output_vc_st();                  \
    template void kavrin<T>::output_modeleff_st();

KV_STVC_INSTANTIATE(float)
KV_STVC_INSTANTIATE(double)

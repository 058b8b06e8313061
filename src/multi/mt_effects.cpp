// Multi-trait solution with given components and the per-trait effect
// files. The members stay thin: the mathematics lives in mt_solve.cpp, the
// files in mt_output.cpp.
#include <string>
#include <vector>

#include "app/kavrin.h"
#include "app/utils.h"
#include "logger.h"
#include "multi/mt_model.h"
#include "multi/mt_output.h"
#include "multi/mt_solve.h"

namespace {

// The layout comes from the object's own state: the trait count is the number of phenotype
// positions, N is y's length and R is the number of relationship terms, so all three methods below
// share one set of checks and positions.
template <typename T>
MtLayout layout_of(const kavrin<T>& a) {
    return mt_layout(static_cast<int>(a.param.pheno_pos.size()), a.y.n_elem, a.rand_mats_mt,
                     static_cast<int>(a.xrm_types.size()));
}

}  // namespace

// The priors are used as fixed components. They are arranged into the vc and covc layouts, logged,
// and checked (variances first, then covariances against the relationship names) before the solve.
template <typename T>
void kavrin<T>::mme_mt() {
    const MtLayout L = layout_of(*this);
    const std::vector<std::string> rel_names = mt_rel_names(xrm_types, den_xrms, spa_xrms);
    LOG_INFO << "";
    LOG_INFO << "Solve mixed model for multiple traits model.";
    LOG_INFO << "Summary of provided prior values of (co)variance components: ";
    const MtGiven given = mt_arrange_priors(param.vc_priors, param.covc_priors, L, trait_names, rand_names_mt, rel_names);
    vc_new = arma::conv_to<arma::Col<T>>::from(given.vc);
    covc_new = arma::conv_to<arma::Col<T>>::from(given.covc);
    LOG_INFO << given.vc_names;
    LOG_INFO << printVec(vc_new, " ");
    mt_check_given_variances(given.vc);
    LOG_INFO << given.covc_names;
    LOG_INFO << printVec(covc_new, " ");
    LOG_INFO << "";
    mt_check_given_covariances(given.vc, given.covc, L, rel_names);
    cal_Py_mt(vc_new, covc_new);
}

// The solver settings are copied from the parameters, and mt_solve_given writes Py, beta and
// beta_SE into the members.
template <typename T>
void kavrin<T>::cal_Py_mt(const arma::Col<T>& vcs, const arma::Col<T>& covcs) {
    StSolveOptions opt;
    opt.pcg = param.pcg;
    opt.pcg_num = param.pcg_num;
    opt.ridge = param.ridge_value;
    opt.tol = param.tol;
    opt.pcg_note = "Performing preconditioned conjugate gradients ...";
    mt_solve_given<T>(X, y, vcs, covcs, layout_of(*this), rand_mats_mt, mt_rel_terms(xrm_types, den_xrms, spa_xrms),
                      opt, Py, beta, beta_SE);
}

template <typename T>
void kavrin<T>::output_modeleff_mt() {
    LOG_INFO << "Estimate fixed and random effects ...";
    // Py is solved here only when no earlier call produced it, from whatever vc_new and covc_new
    // hold at that point (set by mme_mt or he_reg_mt).
    if (Py.is_empty()) cal_Py_mt(vc_new, covc_new);
    const MtLayout L = layout_of(*this);
    const std::vector<StTerm> rel = mt_rel_terms(xrm_types, den_xrms, spa_xrms);
    const std::vector<std::string> rel_names = mt_rel_names(xrm_types, den_xrms, spa_xrms);
    // x_col_start holds T + 1 boundaries into beta: trait t owns the coefficients x_col_start[t]
    // up to x_col_start[t+1] - 1, and the last entry must equal beta's length.
    if (vc_new.n_elem != static_cast<arma::uword>(L.n_vc) || covc_new.n_elem != static_cast<arma::uword>(L.n_covc) ||
        x_col_start.size() != static_cast<std::size_t>(L.traits) + 1 ||
        beta.n_elem != static_cast<arma::uword>(x_col_start.back()))
        log_error("the estimates do not fit the multi-trait model.");

    // trait_effects is filled only when SNP effects are wanted, as input to output_snpeff_mt.
    std::vector<arma::Mat<T>> trait_effects;
    std::vector<std::string> rand_files, beta_files;
    for (int t = 0; t < L.traits; ++t) {
        const arma::Mat<T> eff = mt_trait_effects<T>(t, L, pred_ids, vc_new, covc_new, rand_mats_mt[t], rel, Py);
        // The header order is ID, the trait's environmental terms, the relationship terms shared
        // by all traits, then the residuals.
        std::vector<std::string> cols = {"ID"};
        cols.insert(cols.end(), rand_names_mt[t].begin(), rand_names_mt[t].end());
        cols.insert(cols.end(), rel_names.begin(), rel_names.end());
        cols.push_back("residuals");
        if (param.do_snp_effect) trait_effects.push_back(eff);
        rand_files.push_back(mt_trait_file(param.out, trait_names[t], "rand"));
        fileOut(eff, rand_files.back(), pred_ids, cols);
    }

    const arma::uword n = L.n;
    for (int t = 0; t < L.traits; ++t) {
        // Example: x_col_start = {0, 3, 5} gives trait 0 the coefficients 0..2 (m = 3) and trait 1
        // the coefficients 3..4 (m = 2).
        const arma::uword s = static_cast<arma::uword>(x_col_start[t]);
        const arma::uword m = static_cast<arma::uword>(x_col_start[t + 1]) - s;
        // A trait without fixed columns gets neither a coefficient file nor an ANOVA file.
        if (m == 0) continue;
        const arma::Col<T> b = beta.subvec(s, s + m - 1);
        beta_files.push_back(mt_trait_file(param.out, trait_names[t], "beta"));
        mt_write_beta<T>(beta_files.back(), trait_names[t], effect_names_mt[t], level_names_mt[t], b,
                         beta_SE.subvec(s, s + m - 1));
        // An ANOVA is written only for more than one column and at least one record. Xt is trait
        // t's own slice of X: its n stacked rows and its m columns, with the trait's residual
        // variance from vc_new.
        if (m > 1 && n > 0) {
            const arma::Mat<T> Xt = X.submat(t * n, s, t * n + n - 1, s + m - 1);
            const arma::Col<T> none;
            const std::vector<StAnovaRow> rows =
                st_anova<T>(Xt, b, effect_names_mt[t], term_ncols[t], term_df[t], true, vc_new[L.vc_res(t)], none);
            mt_write_anova(mt_trait_file(param.out, trait_names[t], "anova"), rows);
        }
    }
    LOG_INFO << mt_files_message("Coefficients of all covariates and fixed effects are saved in files [", beta_files);
    LOG_INFO << mt_files_message("Random effects of all individuals are saved in files [", rand_files);
    if (param.do_snp_effect) output_snpeff_mt(trait_effects);
}

#define KV_MT_EFFECTS_INSTANTIATE(T)                                                  \
    template void kavrin<T>::mme_mt();                                                \
    template void kavrin<T>::cal_Py_mt(const arma::Col<T>&, const arma::Col<T>&);     \
    template void kavrin<T>::output_modeleff_mt();

KV_MT_EFFECTS_INSTANTIATE(float)
KV_MT_EFFECTS_INSTANTIATE(double)

// SNP effects: the "--snp-effect" workflow from a breeding-value file, and
// the effect files after a single- or multi-trait analysis with genotypes.
// The members gather the inputs; snp_effects.cpp holds the computation.
#include <algorithm>

#include "app/kavrin.h"
#include "app/utils.h"
#include "logger.h"
#include "snp/snp_effects.h"

namespace {

// Gathers the genotype access for the effect computation from the object's backend, marker and
// sample masks, allele-1 frequencies and normalised additive and dominance weights, passing
// `all_samples` through as given. The step is checked before its cast to an unsigned 64-bit value,
// where a negative step would otherwise wrap to a huge count.
template <typename T>
SnpGenotypes genotypes_of(kavrin<T>& a, bool all_samples) {
    if (a.param.step < 1) log_error("'--step' should be at least 1.");
    return SnpGenotypes{a.backend,
                        a.snp_map.mask,
                        a.fam.mask,
                        all_samples,
                        static_cast<std::uint64_t>(a.param.step),
                        a.snp_map.freq_a1,
                        normalised_weights(a.snp_map.add_weight),
                        normalised_weights(a.snp_map.dom_weight)};
}

// Copies the PCG switch, its iteration count, the ridge value and the tolerance from the
// parameters; no other field of the options is set here.
SnpSolveOptions solve_options(const parameter& p) {
    SnpSolveOptions o;
    o.pcg = p.pcg;
    o.pcg_num = p.pcg_num;
    o.ridge = p.ridge_value;
    o.tol = p.tol;
    return o;
}

// An empty matrix stands for a term that was not requested, so it yields an empty column instead
// of indexing a column the matrix does not have.
template <typename T>
arma::Col<T> column_or_empty(const arma::Mat<T>& M, arma::uword j) {
    return M.is_empty() ? arma::Col<T>() : arma::Col<T>(M.col(j));
}

}  // namespace

// Takes one of two routes to the effects, then writes column 0 of each requested term to out +
// ".snpeff". Allele frequencies are computed first when they are missing. `bv` needs one row per
// prediction individual, and the relationship matrices follow the order of `grm_ids`.
template <typename T>
void kavrin<T>::output_snpeff_st(arma::Mat<T>& bv, arma::Mat<float>& grm_add, arma::Mat<float>& grm_dom,
                                 std::vector<std::string>& grm_ids) {
    LOG_INFO << "";
    if (snp_map.freq_a1.is_empty()) cal_freq();
    const bool add = param.add, dom = param.dom;
    arma::Mat<T> add_effects, dom_effects;
    const std::vector<bool> genotyped = str_ifin(model_ids, geno_ids);
    // std::all_of is true on an empty range, so the emptiness test keeps a model without
    // individuals off the P y route.
    const bool via_py = !model_ids.empty() && std::all_of(genotyped.begin(), genotyped.end(), [](bool b) { return b; });
    if (via_py) {
        // Every model individual is genotyped: the effects come straight from
        // the fitted model's P y and variance components.
        const std::vector<std::string> common = keepCom(geno_ids, model_ids);
        SnpGenotypes geno = genotypes_of(*this, narrow_samples(fam.mask, geno_ids, common));
        effects_from_py(geno, common, model_ids, Py, vc_new, add, dom, add_effects, dom_effects);
    } else {
        // Otherwise the genetic values are carried over to the relationship matrices: the route
        // pairs genotyped, predicted and matrix individuals, and its common identifiers later
        // narrow the genotype samples.
        const ValueRoute route = plan_value_route(geno_ids, pred_ids, grm_ids);
        if (bv.n_rows != pred_ids.size())
            log_error("the genetic values of " + std::to_string(bv.n_rows) + " rows do not match the " +
                      std::to_string(pred_ids.size()) + " individuals.");
        arma::Mat<float> values_add, values_dom;
        // Each requested term needs its matrix sized to grm_ids; value_column picks the column of
        // bv for that term, given whether both terms are fitted.
        if (add) {
            require_grm(grm_add, grm_ids.size(), "additive");
            values_add = route_values(bv, route.value_pos, value_column(bv.n_cols, add && dom, false));
        }
        if (dom) {
            require_grm(grm_dom, grm_ids.size(), "dominance");
            values_dom = route_values(bv, route.value_pos, value_column(bv.n_cols, add && dom, true));
        }
        SnpGenotypes geno = genotypes_of(*this, narrow_samples(fam.mask, geno_ids, route.common_ids));
        effects_from_values(geno, route, grm_add, grm_dom, values_add, values_dom, add, dom, solve_options(param),
                            add_effects, dom_effects);
    }
    const std::string file = param.out + ".snpeff";
    write_snpeff(file, snp_map, add, dom, column_or_empty(add_effects, 0), column_or_empty(dom_effects, 0));
    LOG_INFO << "SNP effects are saved in file [" << file << "].";
}

// Multi-trait form: one effect matrix per trait, in the order of trait_names, each with one row
// per prediction individual. All traits share one route built with geno_ids as the matrix
// identifiers and the object's own add_grm and dom_grm, so a single effects_from_values call
// solves every trait, and column t of its results goes to out + "." + trait name + ".snpeff".
template <typename T>
void kavrin<T>::output_snpeff_mt(std::vector<arma::Mat<T>>& trait_effects) {
    LOG_INFO << "";
    if (snp_map.freq_a1.is_empty()) cal_freq();
    const bool add = param.add, dom = param.dom;
    const std::size_t nt = trait_effects.size();
    // No traits, or a count that differs from the trait names, ends the run, since the names label
    // both the checks and the output files.
    if (nt == 0 || nt != trait_names.size())
        log_error("the effects of " + std::to_string(nt) + " traits do not match the " +
                  std::to_string(trait_names.size()) + " trait names.");
    const ValueRoute route = plan_value_route(geno_ids, pred_ids, geno_ids);
    if (add) require_grm(add_grm, geno_ids.size(), "additive");
    if (dom) require_grm(dom_grm, geno_ids.size(), "dominance");
    const arma::uword n = route.common_ids.size();
    // One column per trait; a term that is off gets a matrix of zero rows, and its columns are
    // then never assigned.
    arma::Mat<float> values_add(add ? n : 0, nt), values_dom(dom ? n : 0, nt);
    for (std::size_t t = 0; t < nt; ++t) {
        const arma::Mat<T>& eff = trait_effects[t];
        if (eff.n_rows != pred_ids.size())
            log_error("the effects of trait " + trait_names[t] + " have " + std::to_string(eff.n_rows) +
                      " rows for " + std::to_string(pred_ids.size()) + " individuals.");
        if (add) values_add.col(t) = route_values(eff, route.value_pos, value_column(eff.n_cols, add && dom, false));
        if (dom) values_dom.col(t) = route_values(eff, route.value_pos, value_column(eff.n_cols, add && dom, true));
    }
    SnpGenotypes geno = genotypes_of(*this, narrow_samples(fam.mask, geno_ids, route.common_ids));
    arma::Mat<T> add_effects, dom_effects;
    effects_from_values(geno, route, add_grm, dom_grm, values_add, values_dom, add, dom, solve_options(param),
                        add_effects, dom_effects);

    // With out "run" and traits y1 and y2 the message ends "[run.y1.snpeff, run.y2.snpeff]."; the
    // last name closes the bracket.
    std::string message = "SNP effects are saved in file [";
    for (std::size_t t = 0; t < nt; ++t) {
        const std::string file = param.out + "." + trait_names[t] + ".snpeff";
        message += file + (t + 1 < nt ? ", " : "].");
        write_snpeff(file, snp_map, add, dom, column_or_empty(add_effects, t), column_or_empty(dom_effects, t));
    }
    LOG_INFO << message;
}

// Entry for the "--snp-effect" workflow: the breeding-value file must have one column more than
// the number of requested terms, e.g. 3 columns with both additive and dominance. Without "--xrm"
// the matrices are built from the genotypes; with it, the given dense matrices are used and the
// genotypes are still read.
template <typename T>
void kavrin<T>::snpeff_cal() {
    arma::Mat<T> M;
    read_gebv(param.gebv, M);
    const arma::uword E = (param.add ? 1 : 0) + (param.dom ? 1 : 0);
    if (M.n_cols != E + 1) log_error("number of 'gebv' does not match to the number of genetic effect.");
    // No matrix list: makeXRM fills add_grm and dom_grm over geno_ids, which are then passed on as
    // the relationship inputs.
    if (param.xrm_list.empty()) {
        // The weights are read first: the marker table takes them for its kept markers.
        if (!param.snp_weight.empty()) read_marker_weight(param.snp_weight);
        read_bfile(param.bfile);
        makeXRM();
        output_snpeff_st(M, add_grm, dom_grm, geno_ids);
        return;
    }
    // One matrix per requested term; SNP weights are refused here, as they are only read on the
    // path that builds the matrices from genotypes.
    if (param.xrm_list.size() != E) log_error("number of 'xrm' does not match to the number of genetic effect.");
    if (!param.snp_weight.empty()) log_error("snp weights are invalid for provided 'xrm'.");
    read_XRM_ind(param.xrm_list);
    read_XRM_bin(param.xrm_list);
    // Any sparse matrix ends the run, because only den_xrms is used below.
    if (std::find(xrm_types.begin(), xrm_types.end(), 's') != xrm_types.end())
        log_error("calculating snp effect only works for dense 'xrm'.");
    LOG_WARNING << "as 'xrm' have been provided, kavrin will no longer construct 'xrm' by the provided genotype.";
    read_bfile(param.bfile);
    // Guards the indexing of den_xrms below, including the second entry when both terms are
    // fitted.
    if (den_xrms.size() < E) log_error("number of 'xrm' does not match to the number of genetic effect.");
    std::vector<std::string> ids = den_xrms[0].ids;
    // Both terms share one identifier list, so the two matrices must list the same identifiers in
    // the same order.
    if (param.add && param.dom) {
        if (den_xrms[0].ids != den_xrms[1].ids) log_error("'xrm' should have the same number and order of id.");
        LOG_WARNING << "two 'xrm' provided, kavrin will treat the first as additive term, and the second as dominant "
                       "term.";
        output_snpeff_st(M, den_xrms[0].xrm, den_xrms[1].xrm, ids);
    } else if (param.add) {
        output_snpeff_st(M, den_xrms[0].xrm, dom_grm, ids);
    } else {
        // Dominance only: the given matrix fills the dominance slot, and add_grm is passed in the
        // additive slot, which output_snpeff_st does not check while add is off.
        output_snpeff_st(M, add_grm, den_xrms[0].xrm, ids);
    }
}

// Explicit instantiations of the three members for float and double element types.
#define KV_SNPEFF_MEMBERS(T)                                                                                      \
    template void kavrin<T>::output_snpeff_st(arma::Mat<T>&, arma::Mat<float>&, arma::Mat<float>&,              \
                                              std::vector<std::string>&);                                         \
    template void kavrin<T>::output_snpeff_mt(std::vector<arma::Mat<T>>&);                                        \
    template void kavrin<T>::snpeff_cal();

KV_SNPEFF_MEMBERS(float)
KV_SNPEFF_MEMBERS(double)
#undef KV_SNPEFF_MEMBERS

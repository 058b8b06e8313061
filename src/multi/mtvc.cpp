// Multi-trait workflows: "--multi-trait" (estimation of the variances and
// between-trait covariances, then the effects) and "--mme" with several
// traits (effects for given components). The members stay thin: the
// estimation lives in the mt_vc/mt_reml files, the solution with given
// components and the effect files in mt_effects.
#include "app/kavrin.h"
#include "logger.h"

namespace {

// The input pipeline shared by both workflows: readers, alignment, the
// stacked model, relationship terms over the model records, then the
// individuals to predict.
template <typename T>
void load_inputs_mt(kavrin<T>& a) {
    const parameter& par = a.param;
    a.read_phen(par.pheno);
    if (!par.pedigree.empty()) a.read_ped(par.pedigree);
    if (!par.xrm_list.empty()) a.read_XRM_ind(par.xrm_list);
    if (!par.bfile.empty()) {
        if (!par.snp_weight.empty()) a.read_marker_weight(par.snp_weight);
        a.read_bfile(par.bfile);
    }
    a.ind_merge();
    a.const_yxr_mt(par.pheno_pos, par.qcovar_pos_mt, par.dcovar_pos_mt, par.rand_pos_mt, par.gxe_pos_mt);
    if (!par.xrm_list.empty()) a.read_XRM_bin(par.xrm_list);
    if (!par.gxe_xrm.empty()) a.const_gxe();
    if (!par.pedigree.empty() || !par.bfile.empty()) a.makeXRM();
    a.ind_union();
}

}  // namespace

template <typename T>
void kavrin<T>::multi_trait() {
    load_inputs_mt(*this);
    output_vc_mt();
    output_modeleff_mt();
}

template <typename T>
void kavrin<T>::mme_solve_mt() {
    load_inputs_mt(*this);
    mme_mt();
    output_modeleff_mt();
}

template void kavrin<float>::multi_trait();
template void kavrin<double>::multi_trait();
template void kavrin<float>::mme_solve_mt();
template void kavrin<double>::mme_solve_mt();

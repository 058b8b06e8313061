// The input pipeline of every model analysis: readers, alignment, the model
// itself (built by `build_model`, single- or multi-trait), the relationship
// terms over the model records, then the individuals to predict. The order
// matters: the records are flagged against every source of relationship
// information before the model keeps them, and the terms are built for the
// individuals the model keeps.
#pragma once

#include "app/kavrin.h"

template <typename T, typename BuildModel>
void load_model_inputs(kavrin<T>& a, BuildModel build_model) {
    const parameter& par = a.param;
    a.read_phen(par.pheno);
    if (!par.pedigree.empty()) a.read_ped(par.pedigree);
    if (!par.xrm_list.empty()) a.read_XRM_ind(par.xrm_list);
    if (!par.bfile.empty()) {
        if (!par.snp_weight.empty()) a.read_marker_weight(par.snp_weight);
        a.read_bfile(par.bfile);
    }
    a.ind_merge();
    build_model(a);
    if (!par.xrm_list.empty()) a.read_XRM_bin(par.xrm_list);
    if (!par.gxe_xrm.empty()) a.const_gxe();
    if (!par.pedigree.empty() || !par.bfile.empty()) a.makeXRM();
    a.ind_union();
}

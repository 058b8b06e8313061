// Multi-trait workflows: "--multi-trait" (estimation of the variances and
// between-trait covariances, then the effects) and "--mme" with several
// traits (effects for given components). The members stay thin: the
// estimation lives in the mt_vc files, Haseman-Elston in mt_he, the
// solution with given components and the effect files in mt_effects.
#include "app/kavrin.h"
#include "logger.h"
#include "model/pipeline.h"
#include "multi/mt_output.h"

namespace {

template <typename T>
void load_inputs_mt(kavrin<T>& a) {
    load_model_inputs(a, [](kavrin<T>& k) {
        const parameter& par = k.param;
        // Trait names become parts of the result files' names: checked
        // before anything is estimated or written.
        mt_check_traits(par.pheno_pos, k.phen_header);
        k.const_yxr_mt(par.pheno_pos, par.qcovar_pos_mt, par.dcovar_pos_mt, par.rand_pos_mt, par.gxe_pos_mt);
    });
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

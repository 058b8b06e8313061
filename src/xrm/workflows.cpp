/*
 * Drives two relationship-matrix workflows: inbreeding coefficients from a pedigree or from a
 * stored additive matrix, and conversion of matrices between text and binary files.
 */
#include "app/kavrin.h"
#include "app/utils.h"
#include "logger.h"

template <typename T>
void kavrin<T>::inbreed() {
    if (!param.pedigree.empty()) {
        // The pedigree alone: the relationship-matrix builder writes the
        // coefficients of the additive matrix; "--xrm" is not read.
        read_ped(param.pedigree);
        makeXRM();
        return;
    }
    read_XRM_ind(param.xrm_list);
    if (xrm_types.empty()) log_error("pedigree or additive matrix derived from pedigree should be provided.");
    // The type of the first listed matrix decides which list is used; its identifiers, filtered by
    // keep and then remove, become model_ids before the binaries are read.
    const bool sparse = xrm_types[0] == 's';
    model_ids = sparse ? spa_xrms[0].ids : den_xrms[0].ids;
    if (!keep_ids.empty()) model_ids = keepCom(model_ids, keep_ids);
    if (!remove_ids.empty()) model_ids = keepDiff(model_ids, remove_ids);
    read_XRM_bin(param.xrm_list);
    if (sparse) {
        write_inb_coeff(spa_xrms[0].xrm, model_ids, param.out);
    } else {
        write_inb_coeff(den_xrms[0].xrm, model_ids, param.out);
    }
}
template void kavrin<float>::inbreed();
template void kavrin<double>::inbreed();

template <typename T>
void kavrin<T>::trans_xrm() {
    if (!param.xrm_txt.empty()) {
        trans_to_XRM(param.xrm_txt, param.xrm_id, param.triangle);
    } else {
        trans_to_txt(param.xrm_list, param.triangle);
    }
}
template void kavrin<float>::trans_xrm();
template void kavrin<double>::trans_xrm();

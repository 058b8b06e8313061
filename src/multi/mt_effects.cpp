#include "app/kavrin.h"
#include "logger.h"

template <typename T>
void kavrin<T>::mme_mt() {
    log_error("the multi-trait analysis '--mme' (more than one trait in '--pheno-pos') is not available in this version.");
}
template void kavrin<float>::mme_mt();
template void kavrin<double>::mme_mt();

template <typename T>
void kavrin<T>::output_modeleff_mt() {
    log_error("the multi-trait effects are not available in this version.");
}
template void kavrin<float>::output_modeleff_mt();
template void kavrin<double>::output_modeleff_mt();

#include "app/kavrin.h"
#include "logger.h"

template <typename T>
void kavrin<T>::multi_trait() {
    log_error("the multi-trait analysis '--multi-trait' is not available in this version.");
}
template void kavrin<float>::multi_trait();
template void kavrin<double>::multi_trait();

template <typename T>
void kavrin<T>::mme_solve_mt() {
    log_error(
        "the multi-trait analysis '--mme' (more than one trait in '--pheno-pos') is not available in this version.");
}
template void kavrin<float>::mme_solve_mt();
template void kavrin<double>::mme_solve_mt();


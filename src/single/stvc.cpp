#include "app/kavrin.h"
#include "logger.h"

template <typename T>
void kavrin<T>::single_trait() {
    log_error("the analysis '--single-trait' is not available in this version.");
}
template void kavrin<float>::single_trait();
template void kavrin<double>::single_trait();

template <typename T>
void kavrin<T>::mme_solve_st() {
    log_error("the analysis '--mme' is not available in this version.");
}
template void kavrin<float>::mme_solve_st();
template void kavrin<double>::mme_solve_st();


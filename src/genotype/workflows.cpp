#include "app/kavrin.h"
#include "logger.h"

template <typename T>
void kavrin<T>::make_xrm() {
    log_error("the analysis '--make-xrm' is not available in this version.");
}
template void kavrin<float>::make_xrm();
template void kavrin<double>::make_xrm();

template <typename T>
void kavrin<T>::cal_freq() {
    log_error("the analysis '--freq' is not available in this version.");
}
template void kavrin<float>::cal_freq();
template void kavrin<double>::cal_freq();

template <typename T>
void kavrin<T>::conv_f90() {
    log_error("the analysis '--bf2f90' is not available in this version.");
}
template void kavrin<float>::conv_f90();
template void kavrin<double>::conv_f90();


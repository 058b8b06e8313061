#include "app/kavrin.h"
#include "logger.h"

template <typename T>
void kavrin<T>::inbreed() {
    log_error("the analysis '--inbreeding' is not available in this version.");
}
template void kavrin<float>::inbreed();
template void kavrin<double>::inbreed();

template <typename T>
void kavrin<T>::trans_xrm() {
    log_error("the analysis '--trans-xrm' is not available in this version.");
}
template void kavrin<float>::trans_xrm();
template void kavrin<double>::trans_xrm();


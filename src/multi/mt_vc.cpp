#include "app/kavrin.h"
#include "logger.h"

template <typename T>
void kavrin<T>::output_vc_mt() {
    log_error("the multi-trait analysis '--multi-trait' is not available in this version.");
}
template void kavrin<float>::output_vc_mt();
template void kavrin<double>::output_vc_mt();

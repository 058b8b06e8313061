#include "app/kavrin.h"
#include "logger.h"

template <typename T>
void kavrin<T>::he_reg_mt(int) {
    log_error("the multi-trait Haseman-Elston regression is not available in this version.");
}
template void kavrin<float>::he_reg_mt(int);
template void kavrin<double>::he_reg_mt(int);

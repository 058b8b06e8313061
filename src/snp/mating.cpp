#include "app/kavrin.h"
#include "logger.h"

template <typename T>
void kavrin<T>::mating() {
    log_error("the genomic mating analysis '--mating' is not available in this version.");
}
template void kavrin<float>::mating();
template void kavrin<double>::mating();

template <typename T>
void kavrin<T>::snpeff_cal() {
    log_error("the SNP-effect analysis '--snp-effect' is not available in this version.");
}
template void kavrin<float>::snpeff_cal();
template void kavrin<double>::snpeff_cal();

template <typename T>
void kavrin<T>::output_snpeff_mt(std::vector<arma::Mat<T>>&) {
    log_error("the output of SNP effects ('--snp-effect') is not available in this version.");
}
template void kavrin<float>::output_snpeff_mt(std::vector<arma::Mat<float>>&);
template void kavrin<double>::output_snpeff_mt(std::vector<arma::Mat<double>>&);

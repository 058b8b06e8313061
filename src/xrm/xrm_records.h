// One relationship term of the model, dense or sparse.
#pragma once

#include <string>
#include <vector>

#include <armadillo>

struct DenXRM {
    std::vector<std::string> ids;        // individuals of the source, source order
    std::string name;                    // term name
    arma::Mat<float> xrm;                // model individuals x model individuals, model order
    arma::Mat<float> xrm_extra;          // extra individuals (rows) x model individuals
    std::vector<std::string> extra_ids;  // one per row of xrm_extra
};

struct SpaXRM {
    std::vector<std::string> ids;
    std::string name;
    arma::SpMat<float> xrm;
    arma::SpMat<float> xrm_extra;
    std::vector<std::string> extra_ids;
};

// Placing a relationship matrix computed over its own individuals (pedigree,
// genotyped or combined) into a model term: the block over the model
// individuals in model order and the block of the source's other individuals
// against them.
#pragma once

#include <string>
#include <vector>

#include <armadillo>

#include "xrm/xrm_records.h"

// Fills rec.xrm, rec.ids and, when L holds individuals outside the model,
// rec.xrm_extra and rec.extra_ids from M, whose rows and columns follow L.
// Every model individual must occur in L; the first occurrence is used.
// Ends the run with an error record when M and L disagree in size or a model
// individual is missing from L. rec.name is only read for messages.
void place_xrm(const arma::Mat<float>& M, const std::vector<std::string>& L,
               const std::vector<std::string>& model_ids, DenXRM& rec);
void place_xrm(const arma::SpMat<float>& M, const std::vector<std::string>& L,
               const std::vector<std::string>& model_ids, SpaXRM& rec);

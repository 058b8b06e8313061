// Genotype-by-environment terms: the environment matrices Z Z' of a term's
// columns multiplied element by element with relationship matrices. Only the
// stored elements of the environment product take part: a pair of records
// that does not share the environment stays zero whatever the relationship
// file holds there, and products equal to zero are dropped.
#pragma once

#include <string>
#include <vector>

#include <armadillo>

// G <- G o K, K being the relationship matrix of `prefix` read from its own
// files (prefix + ".bin"; `ids` are the lines of prefix + ".id"). A file
// whose individuals are exactly `model_ids` in order is streamed once;
// otherwise every model individual must be in `ids` (an error record names
// the first that is not) and the file is re-indexed into model order.
void gxe_multiply_files(arma::SpMat<float>& G, const std::string& prefix, const std::vector<std::string>& ids,
                        const std::vector<std::string>& model_ids);

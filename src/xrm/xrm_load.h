// Loading relationship matrices for a model: the memory-mapped loader of
// dense files and the loading of registered terms (single and product).
#pragma once

#include <armadillo>
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "xrm/xrm_records.h"

// Passed as `n_file` when the caller does not know the number of individuals
// of the file: it is then derived from the file size, which must be a packed
// triangle.
constexpr long long XRM_N_FROM_SIZE = -1;

// Loads the block of the dense file `path` for the file positions `idx`
// (model block, n x n) and `idx_extra` (extra block, m x n, rows = extra
// individuals, columns = model individuals) through a read-only memory
// mapping that is released before returning. Each target is filled when it
// is empty and multiplied element by element otherwise (a sparse target only
// at its stored elements). An empty `idx_extra` leaves `xrm_extra` untouched.
// Errors: missing file ("could not find file [<absolute path>]."), a size that
// does not match `n_file`, a position not below the file's individuals, a
// target of the wrong shape, a mapping failure.
void load_xrm_mapped(const std::string& path, long long n_file, arma::Mat<float>& xrm, arma::Mat<float>& xrm_extra,
                     const arma::uvec& idx, const arma::uvec& idx_extra);
void load_xrm_mapped(const std::string& path, long long n_file, arma::SpMat<float>& xrm, arma::SpMat<float>& xrm_extra,
                     const arma::uvec& idx, const arma::uvec& idx_extra);

// How one source (a term or a part of a product) meets the model.
struct XrmSelection {
    bool as_stored = false;          // the source is read whole, in its own order
    arma::uvec model_pos;            // per model individual, its position in the source
    std::vector<std::string> extra;  // extra individuals (empty when as_stored)
    arma::uvec extra_pos;            // their positions in the source
};

// The model positions of `model_ids` in `ids` (every model individual must be
// there: an error record names the first that is not) and the extra list:
// the ids not in the model, kept only when in `keep` (if not empty), dropped
// when in `remove` (if not empty). As stored when `model_ids` is empty or
// equals `ids`. `source` names the id file in messages.
XrmSelection select_xrm_individuals(const std::vector<std::string>& ids, const std::vector<std::string>& model_ids,
                                    const std::vector<std::string>& keep, const std::vector<std::string>& remove,
                                    const std::string& source);

// Fills `xrm`, `xrm_extra` and `extra_ids` of a single registered term from
// the files of `prefix` (P + ".bin"; P + ".id" gave `rec.ids`).
void load_dense_term(const std::string& prefix, DenXRM& rec, const std::vector<std::string>& model_ids,
                     const std::vector<std::string>& keep, const std::vector<std::string>& remove);
void load_sparse_term(const std::string& prefix, SpaXRM& rec, const std::vector<std::string>& model_ids,
                      const std::vector<std::string>& keep, const std::vector<std::string>& remove);

// One part of a product term: either a loaded single term (registered) or
// files read here, with the identifiers of its id file.
struct ProductPart {
    std::string prefix;
    bool registered = false;
    const DenXRM* den = nullptr;   // registered dense term
    const SpaXRM* spa = nullptr;   // registered sparse term
    std::vector<std::string> ids;  // identifiers of prefix + ".id" (parts read from files)
};

// Fills a product record (registered with `ids` = the individuals shared by
// all parts) with the element-wise product of its parts over the model
// individuals, and the extra block, both divided by the mean diagonal of the
// model block. With `model_ids` empty the product is built over its own
// identifiers, in their order, without an extra block. A mean diagonal that
// is zero or not finite is an error record.
void build_product_term(DenXRM& product, const std::vector<ProductPart>& parts,
                        const std::vector<std::string>& model_ids, const std::vector<std::string>& keep,
                        const std::vector<std::string>& remove);
void build_product_term(SpaXRM& product, const std::vector<ProductPart>& parts,
                        const std::vector<std::string>& model_ids, const std::vector<std::string>& keep,
                        const std::vector<std::string>& remove);

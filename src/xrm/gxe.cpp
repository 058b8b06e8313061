/*
 * Builds genotype-by-environment random terms. const_gxe walks a list of positions for each trait:
 * a phenotype column multiplies its environment matrix into a running product G, and a -1
 * multiplies in relationship matrices from the trait's prefix list until the entry "0", which
 * closes the term and appends G and its joined name to the random-effect lists. A prefix named in
 * xrm_registry is taken from the matrices already loaded; any other prefix is read from its files.
 */
#include "xrm/gxe.h"

#include <algorithm>

#include "app/kavrin.h"
#include "app/utils.h"
#include "logger.h"
#include "model/design.h"
#include "numeric/spmat_sub.h"
#include "xrm/xrm_files.h"
#include "xrm/xrm_load.h"

// G must already be square over the model individuals. When the file lists the same individuals in
// the same order, a dense file is read straight through read_dense_xrm and a sparse one gets the
// identity index; otherwise idx(i) is the file position of model individual i.
void gxe_multiply_files(arma::SpMat<float>& G, const std::string& prefix, const std::vector<std::string>& ids,
                        const std::vector<std::string>& model_ids) {
    const std::string file = prefix + ".bin";
    const bool sparse = xrm_is_sparse(prefix);
    if (G.n_rows != model_ids.size() || G.n_cols != model_ids.size()) {
        log_error("the genotype-by-environment matrix does not match the " + std::to_string(model_ids.size()) +
                  " individuals of the model.");
    }
    arma::uvec idx(model_ids.size());
    if (ids == model_ids) {
        if (!sparse) {
            read_dense_xrm(file, ids.size(), G);
            return;
        }
        for (arma::uword i = 0; i < idx.n_elem; ++i) idx(i) = i;
    } else {
        const arma::Col<unsigned long long> found = str_match(model_ids, ids);
        for (arma::uword i = 0; i < found.n_elem; ++i) {
            if (found(i) == NOT_FOUND) {
                log_error("individual [" + model_ids[i] + "] of the model is not in the file [" + prefix + ".id].");
            }
            idx(i) = static_cast<arma::uword>(found(i));
        }
        if (!sparse) {
            load_xrm_mapped(file, static_cast<long long>(ids.size()), G, G, idx, arma::uvec());
            return;
        }
    }
    // A sparse file is read whole, cut to the model rows and columns in idx order, then multiplied
    // in.
    hadamard_into(G, SpMat_squ_sub(read_sparse_xrm(file, ids.size()), idx), "[" + file + "]");
}

template <typename T>
void kavrin<T>::gxe_multiply_prefix(arma::SpMat<float>& G, const std::string& prefix) {
    const auto reg = xrm_registry.find(prefix);
    if (reg != xrm_registry.end()) {
        // A registry entry holds the kind (0 for sparse, 1 for dense) and a position in the
        // matching list; any other kind, or a position past the list, ends the run.
        const int kind = reg->second[0];
        const std::size_t at = static_cast<std::size_t>(reg->second[1]);
        if (kind == 0 && at < spa_xrms.size()) {
            hadamard_into(G, spa_xrms[at].xrm, "[" + prefix + "]");
            return;
        }
        if (kind == 1 && at < den_xrms.size()) {
            hadamard_into(G, den_xrms[at].xrm, "[" + prefix + "]");
            return;
        }
        log_error("unknow type of xrm.");
    }
    gxe_multiply_files(G, prefix, get_id(prefix + ".id", false, 0, 0), model_ids);
    // Only matrices read from files are checked for values that are not finite.
    if (!G.is_finite())
        log_error("the relationship matrix [" + prefix + "] holds values that are not finite (nan or inf).");
}

template <typename T>
void kavrin<T>::const_gxe() {
    LOG_INFO << "Constructing G by E XRM ...";
    const auto& pos_mt = param.gxe_pos_mt;
    const auto& prefixes_mt = param.gxe_xrm;
    // A single prefix list writes to rand_mats and rand_names; with more lists each trait writes
    // to its own per-trait lists, which must already exist.
    const bool single = prefixes_mt.size() == 1;
    // Positions are checked against the shorter of the header and the kept-column list, so an
    // accepted index is valid in both.
    const std::size_t ncol = std::min(phen_header.size(), phen_columns_kept.size());
    for (std::size_t t = 0; t < prefixes_mt.size(); ++t) {
        if (t >= pos_mt.size()) break;
        if (!single && (t >= rand_mats_mt.size() || t >= rand_names_mt.size())) {
            log_error("genotype-by-environment terms are given for more traits than the model has.");
        }
        const std::vector<std::string>& prefixes = prefixes_mt[t];
        std::string name;
        arma::SpMat<float> G;
        std::size_t m = 0;
        // Example: positions {2, -1} with prefixes {"A", "0"}, column 2 being herd: G becomes the
        // herd matrix, then G o A, and the term named "herd:A" is appended when "0" is reached.
        for (const long long v : pos_mt[t]) {
            if (v >= 0) {
                if (static_cast<std::size_t>(v) >= ncol) log_error("environmental effect position is out of boundary.");
                const std::string& column = phen_header[v];
                if (!name.empty()) name += ":";
                name += column;
                const arma::SpMat<float>* R = nullptr;
                const auto reg = rand_registry.find(column);
                if (reg != rand_registry.end()) {
                    const std::size_t tr = static_cast<std::size_t>(reg->second[0]);
                    const std::size_t at = static_cast<std::size_t>(reg->second[1]);
                    if (single && at < rand_mats.size()) R = &rand_mats[at];
                    if (!single && tr < rand_mats_mt.size() && at < rand_mats_mt[tr].size()) R = &rand_mats_mt[tr][at];
                }
                // Declared inside the branch so that a matrix built by makeR, which R then points
                // into, lives through the multiplication.
                std::vector<arma::SpMat<float>> built;
                if (R == nullptr) {
                    std::vector<std::string> built_names;
                    makeR(phen_columns_kept, phen_header, arma::Col<long long>{v}, built, built_names);
                    R = &built[0];
                }
                hadamard_into(G, *R, "[" + column + "]");
            } else if (v == -1) {
                // m is kept across the -1 positions of a trait, so each -1 resumes the prefix list
                // where the previous term stopped.
                while (m < prefixes.size()) {
                    const std::string& p = prefixes[m++];
                    if (p == "0") {
                        if (single) {
                            rand_mats.push_back(G);
                            rand_names.push_back(name);
                        } else {
                            rand_mats_mt[t].push_back(G);
                            rand_names_mt[t].push_back(name);
                        }
                        // Cleared so the next term of the same trait starts from an empty product
                        // and an empty name.
                        G.reset();
                        name.clear();
                        break;
                    }
                    name += ":" + p;
                    gxe_multiply_prefix(G, p);
                }
            } else {
                log_error("environmental effect position is out of boundary.");
            }
        }
    }
}

template void kavrin<float>::gxe_multiply_prefix(arma::SpMat<float>&, const std::string&);
template void kavrin<double>::gxe_multiply_prefix(arma::SpMat<float>&, const std::string&);
template void kavrin<float>::const_gxe();
template void kavrin<double>::const_gxe();

// Members of the analysis object for relationship-matrix files: thin calls
// of the free functions of xrm/ with the object's members.
#include "app/kavrin.h"
#include "app/utils.h"
#include "logger.h"
#include "xrm/xrm_convert.h"
#include "xrm/xrm_files.h"
#include "xrm/xrm_load.h"

namespace {
// Connects the analysis object to the relationship-matrix routines: writing, mapped loading, id
// registration, binary loading and text conversion each forward to a free function along with the
// object's keep and remove lists, model ids or output prefix. Reading takes two calls in a fixed
// order. read_XRM_ind runs first and uses only the id files to fix how many dense and sparse
// records exist and their order in xrm_types. read_XRM_bin then walks the same prefixes in the
// same order to fill those records. Both put single terms before product terms. The explicit
// instantiations at the end provide every member for float and double objects.
void write_matrix(const arma::Mat<float>& m, const std::vector<std::string>& ids, const std::string& prefix) {
    write_dense_xrm(m, ids, prefix);
}
void write_matrix(const arma::SpMat<float>& m, const std::vector<std::string>& ids, const std::string& prefix) {
    write_sparse_xrm(m, ids, prefix);
}
}  // namespace

template <typename T>
template <typename M>
void kavrin<T>::write_XRM(const M& mat, const std::vector<std::string>& ids, std::string prefix) {
    // Overload resolution on the static type M picks the dense or the sparse writer at compile
    // time. Only the Mat<float> and SpMat<float> forms are instantiated below.
    write_matrix(mat, ids, prefix);
}

template <typename T>
template <typename M>
void kavrin<T>::write_inb_coeff(const M& mat, const std::vector<std::string>& ids, std::string prefix) {
    write_coefficients(mat, ids, prefix);
}

template <typename T>
template <typename M>
void kavrin<T>::Load_XRM(const std::string& path, M& xrm, M& xrm_extra, const arma::Col<arma::uword>& idx,
                         arma::Col<arma::uword> idx_extra, long long n_file) {
    // Only reorders the arguments: the file count n_file moves to second place. idx_extra is taken
    // by value, so the callee gets this call's own copy.
    load_xrm_mapped(path, n_file, xrm, xrm_extra, idx, idx_extra);
}

template <typename T>
void kavrin<T>::read_XRM_ind(const std::vector<std::string>& prefixes) {
    // All four containers are rebuilt from the prefixes alone. A second call therefore discards
    // every record, including any matrices loaded into them by read_XRM_bin.
    spa_xrms.clear();
    den_xrms.clear();
    xrm_types.clear();
    xrm_registry.clear();  // it points into the lists just emptied
    // Single terms first, in list order.
    for (const auto& P : prefixes) {
        // An entry that splits into exactly one name is a single term. Product entries wait for
        // the second loop, so that every single term gets its record and its place in xrm_types
        // first.
        if (split_xrm_entry(P).size() != 1) continue;
        const std::string id_file = P + ".id";
        // The ids come from the prefix plus ".id" and keep the file's order.
        std::vector<std::string> ids = get_id(id_file, false, 0, 0);
        check_xrm_ids(ids, id_file);
        // The count is taken here because ids is moved into the record below and must not be read
        // afterwards.
        const std::size_t k = ids.size();
        if (xrm_is_sparse(P)) {
            SpaXRM rec;
            rec.ids = std::move(ids);
            rec.name = xrm_cut_name(P);
            spa_xrms.push_back(std::move(rec));
            // The type letter is the only link between this list and the two record lists: the
            // n-th 's' is the n-th sparse record. Example: singles A (dense), B (sparse) and C
            // (dense) give xrm_types "dsd", den_xrms [A, C] and spa_xrms [B].
            xrm_types.push_back('s');
        } else {
            DenXRM rec;
            rec.ids = std::move(ids);
            rec.name = xrm_cut_name(P);
            den_xrms.push_back(std::move(rec));
            xrm_types.push_back('d');
        }
        LOG_INFO << k << " individuals have been detected in file [" << id_file << "].";
    }
    // Then the product terms, in list order.
    for (const auto& P : prefixes) {
        const auto parts = split_xrm_entry(P);
        if (parts.size() == 1) continue;
        std::vector<std::string> shared;
        std::string name, files;
        bool sparse = false;
        for (std::size_t q = 0; q < parts.size(); ++q) {
            const std::string id_file = parts[q] + ".id";
            const std::vector<std::string> ids = get_id(id_file, false, 0, 0);
            check_xrm_ids(ids, id_file);
            // The first part's ids start the set, and each later part keeps only the ids also
            // found in it. keepCom keeps the left list's order and repeats, so shared stays in the
            // first part's order.
            shared = q == 0 ? ids : keepCom(shared, ids);
            if (!files.empty()) files += ",";
            files += xrm_file_name(parts[q]);
            // A single sparse part makes the whole product sparse. Only products whose parts are
            // all dense are stored dense.
            sparse = sparse || xrm_is_sparse(parts[q]);
            if (!name.empty()) name += ":";
            // The term name joins the cut names with ':', while files joins the file names with
            // ',' for the log line.
            name += xrm_cut_name(parts[q]);
        }
        const std::size_t k = shared.size();
        if (sparse) {
            SpaXRM rec;
            rec.ids = std::move(shared);
            rec.name = name;
            spa_xrms.push_back(std::move(rec));
            xrm_types.push_back('s');
        } else {
            DenXRM rec;
            rec.ids = std::move(shared);
            rec.name = name;
            den_xrms.push_back(std::move(rec));
            xrm_types.push_back('d');
        }
        LOG_INFO << k << " shared individuals in files [" << files << "].";
    }
}

template <typename T>
void kavrin<T>::read_XRM_bin(const std::vector<std::string>& prefixes) {
    // With no prefixes this returns before the clear below, so the registry from an earlier call
    // is left as it was.
    if (prefixes.empty()) return;
    // The registry describes the terms of this call only.
    xrm_registry.clear();
    // j walks xrm_types, and d and s walk den_xrms and spa_xrms. None of them is reset between the
    // two loops, so products take the records after the single terms, as read_XRM_ind laid them
    // out. Example: A dense, B sparse, then a product with a sparse part gives "dss". The product
    // fills spa_xrms[1] because s is 1 after B.
    std::size_t j = 0, d = 0, s = 0;
    auto next_kind = [&](std::size_t at) {
        // Fails when read_XRM_ind did not register at least as many terms as these prefixes hold.
        if (at >= xrm_types.size()) log_error("the relationship matrices have not been registered.");
        return xrm_types[at];
    };
    for (const auto& P : prefixes) {
        if (split_xrm_entry(P).size() != 1) continue;
        const char kind = next_kind(j++);
        if (kind == 's') {
            if (s >= spa_xrms.size()) log_error("the relationship matrices have not been registered.");
            load_sparse_term(P, spa_xrms[s], model_ids, keep_ids, remove_ids);
            // The value holds the kind (0 sparse, 1 dense) and the index in that kind's list.
            // Products below look their parts up by the exact prefix string.
            xrm_registry.emplace(P, std::array<int, 2>{0, static_cast<int>(s)});
            ++s;
        } else if (kind == 'd') {
            if (d >= den_xrms.size()) log_error("the relationship matrices have not been registered.");
            load_dense_term(P, den_xrms[d], model_ids, keep_ids, remove_ids);
            xrm_registry.emplace(P, std::array<int, 2>{1, static_cast<int>(d)});
            ++d;
        } else {
            log_error("unknow type of xrm.");
        }
    }
    for (const auto& P : prefixes) {
        const auto names = split_xrm_entry(P);
        if (names.size() == 1) continue;
        const char kind = next_kind(j++);
        std::vector<ProductPart> parts;
        for (const auto& Q : names) {
            ProductPart part;
            part.prefix = Q;
            // A part matches only if the identical prefix was given as a single term in this call.
            // In that case the product uses the loaded record instead of the part's files.
            const auto it = xrm_registry.find(Q);
            if (it != xrm_registry.end()) {
                part.registered = true;
                if (it->second[0] == 1) {
                    // These pointers stay valid for the rest of the function because neither list
                    // grows or shrinks here.
                    part.den = &den_xrms[static_cast<std::size_t>(it->second[1])];
                } else {
                    part.spa = &spa_xrms[static_cast<std::size_t>(it->second[1])];
                }
            } else {
                // For a part that is not registered, only its ids are read here; its prefix is
                // kept in the part.
                const std::string id_file = Q + ".id";
                part.ids = get_id(id_file, false, 0, 0);
                check_xrm_ids(part.ids, id_file);
            }
            parts.push_back(std::move(part));
        }
        // The kind is the letter read_XRM_ind chose, sparse if any part was sparse.
        if (kind == 'd') {
            if (d >= den_xrms.size()) log_error("the relationship matrices have not been registered.");
            build_product_term(den_xrms[d++], parts, model_ids, keep_ids, remove_ids);
        } else if (kind == 's') {
            if (s >= spa_xrms.size()) log_error("the relationship matrices have not been registered.");
            build_product_term(spa_xrms[s++], parts, model_ids, keep_ids, remove_ids);
        } else {
            log_error("unknow type of xrm.");
        }
    }
    // A damaged file can hold "nan" or infinite values, which would make every
    // estimate and prediction of the analysis non-finite without any sign.
    auto require_finite = [](const auto& rec) {
        if (!rec.xrm.is_finite() || !rec.xrm_extra.is_finite())
            log_error("the relationship matrix [" + rec.name + "] holds values that are not finite (nan or inf).");
    };
    // Runs over every record of the current registration, singles and products, checking both the
    // model block and the extra block.
    for (const auto& rec : den_xrms) require_finite(rec);
    for (const auto& rec : spa_xrms) require_finite(rec);
}

template <typename T>
void kavrin<T>::trans_to_txt(const std::vector<std::string>& prefixes, bool triangle) {
    // Zero prefixes are rejected as well as two or more.
    if (prefixes.size() != 1) log_error("can only process one file at a time.");
    xrm_to_text(prefixes[0], keep_ids, remove_ids, triangle, param.out);
}

template <typename T>
void kavrin<T>::trans_to_XRM(const std::string& text_file, const std::string& id_file, bool triangle) {
    // Uses the same keep and remove lists and output prefix as trans_to_txt.
    text_to_xrm(text_file, id_file, keep_ids, remove_ids, triangle, param.out);
}

// The member templates are defined only in this file, so these explicit instantiations are all
// that other files can link to. For each element type T, writing and loading accept Mat<float> and
// SpMat<float>.
#define KAVRIN_XRM_MEMBERS(T)                                                                                          \
    template void kavrin<T>::write_XRM<arma::Mat<float>>(const arma::Mat<float>&, const std::vector<std::string>&,     \
                                                         std::string);                                                 \
    template void kavrin<T>::write_XRM<arma::SpMat<float>>(const arma::SpMat<float>&, const std::vector<std::string>&, \
                                                           std::string);                                               \
    template void kavrin<T>::write_inb_coeff<arma::Mat<float>>(const arma::Mat<float>&,                                \
                                                               const std::vector<std::string>&, std::string);          \
    template void kavrin<T>::write_inb_coeff<arma::SpMat<float>>(const arma::SpMat<float>&,                            \
                                                                 const std::vector<std::string>&, std::string);        \
    template void kavrin<T>::Load_XRM<arma::Mat<float>>(const std::string&, arma::Mat<float>&, arma::Mat<float>&,      \
                                                        const arma::Col<arma::uword>&, arma::Col<arma::uword>,         \
                                                        long long);                                                    \
    template void kavrin<T>::Load_XRM<arma::SpMat<float>>(const std::string&, arma::SpMat<float>&,                     \
                                                          arma::SpMat<float>&, const arma::Col<arma::uword>&,          \
                                                          arma::Col<arma::uword>, long long);                          \
    template void kavrin<T>::read_XRM_ind(const std::vector<std::string>&);                                            \
    template void kavrin<T>::read_XRM_bin(const std::vector<std::string>&);                                            \
    template void kavrin<T>::trans_to_txt(const std::vector<std::string>&, bool);                                      \
    template void kavrin<T>::trans_to_XRM(const std::string&, const std::string&, bool);

KAVRIN_XRM_MEMBERS(float)
KAVRIN_XRM_MEMBERS(double)
#undef KAVRIN_XRM_MEMBERS

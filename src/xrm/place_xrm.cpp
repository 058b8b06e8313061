/*
 * Places a relationship matrix given over its own identifier list L into a model term. After the
 * size check, a list equal to model_ids is copied as is; otherwise the block for the model
 * individuals is cut out in model order, and the source's individuals outside the model form extra
 * rows against those model columns. The dense form uses submat and the sparse form re-indexes each
 * stored element. The resize_XRM members apply this to the last dense or sparse term.
 */
#include "xrm/place_xrm.h"

#include <unordered_map>

#include "app/kavrin.h"
#include "app/utils.h"
#include "logger.h"

namespace {

// First position of every entry of `list` in L; every entry must be present.
arma::uvec first_positions(const std::vector<std::string>& list, const std::vector<std::string>& L,
                           const std::string& name) {
    // str_match gives a position in L, or a value at or past L.size() for a miss, which is what
    // the check catches.
    const arma::Col<unsigned long long> pos = str_match(list, L);
    arma::uvec out(list.size());
    for (std::size_t k = 0; k < list.size(); ++k) {
        if (pos[k] >= L.size())
            log_error("individual " + list[k] + " of the model is not among the individuals of the matrix " + name +
                      ".");
        out[k] = static_cast<arma::uword>(pos[k]);
    }
    return out;
}

void check_size(arma::uword rows, arma::uword cols, std::size_t ids, const std::string& name) {
    if (rows != cols || rows != ids)
        log_error("the matrix " + name + " of " + std::to_string(rows) + " x " + std::to_string(cols) +
                  " does not match its " + std::to_string(ids) + " individuals.");
}

}  // namespace

void place_xrm(const arma::Mat<float>& M, const std::vector<std::string>& L,
               const std::vector<std::string>& model_ids, DenXRM& rec) {
    check_size(M.n_rows, M.n_cols, L.size(), rec.name);
    if (L == model_ids) {
        // Skips the copy when M is rec.xrm itself; rec.ids keeps L here and below, not model_ids.
        if (&M != &rec.xrm) rec.xrm = M;
        rec.ids = L;
        return;
    }
    const arma::uvec p = first_positions(model_ids, L, rec.name);
    const std::vector<std::string> extra = keepDiff(L, model_ids);
    rec.xrm = M.submat(p, p);
    rec.ids = L;
    if (!extra.empty()) {
        const arma::uvec q = first_positions(extra, L, rec.name);
        rec.xrm_extra = M.submat(q, p);
        rec.extra_ids = extra;
    }
}

void place_xrm(const arma::SpMat<float>& M, const std::vector<std::string>& L,
               const std::vector<std::string>& model_ids, SpaXRM& rec) {
    check_size(M.n_rows, M.n_cols, L.size(), rec.name);
    if (L == model_ids) {
        if (&M != &rec.xrm) rec.xrm = M;
        rec.ids = L;
        return;
    }
    const arma::uvec p = first_positions(model_ids, L, rec.name);
    const std::vector<std::string> extra = keepDiff(L, model_ids);
    const arma::uvec q = first_positions(extra, L, rec.name);
    // Source position -> the model (and extra) rows it provides.
    std::vector<std::vector<arma::uword>> model_of(L.size()), extra_of(L.size());
    for (arma::uword a = 0; a < p.n_elem; ++a) model_of[p[a]].push_back(a);
    for (arma::uword r = 0; r < q.n_elem; ++r) extra_of[q[r]].push_back(r);

    std::vector<arma::uword> mi, mj, ei, ej;
    std::vector<float> mv, ev;
    // Each stored element is copied to every cell its row and column map to; elements whose row or
    // column maps nowhere are dropped. Example: L {x, y, z}, model {z, x}, extra {y}: M(0, 2) =
    // 0.3 goes to model cell (1, 0) and M(1, 2) = 0.1 to extra cell (0, 0).
    for (auto it = M.begin(); it != M.end(); ++it) {
        const arma::uword i = it.row(), j = it.col();
        const float v = *it;
        for (arma::uword b : model_of[j]) {
            for (arma::uword a : model_of[i]) {
                mi.push_back(a);
                mj.push_back(b);
                mv.push_back(v);
            }
            for (arma::uword r : extra_of[i]) {
                ei.push_back(r);
                ej.push_back(b);
                ev.push_back(v);
            }
        }
    }
    // Turns the triplets into a rows x cols sparse matrix through Armadillo's batch constructor;
    // no (row, column) pair is produced twice, since each model or extra index belongs to a single
    // source position.
    auto build = [](const std::vector<arma::uword>& I, const std::vector<arma::uword>& J,
                    const std::vector<float>& V, arma::uword rows, arma::uword cols) {
        arma::umat loc(2, I.size());
        for (std::size_t k = 0; k < I.size(); ++k) {
            loc(0, k) = I[k];
            loc(1, k) = J[k];
        }
        return arma::SpMat<float>(loc, arma::Col<float>(V), rows, cols);
    };
    rec.xrm = build(mi, mj, mv, p.n_elem, p.n_elem);
    rec.ids = L;
    if (!extra.empty()) {
        rec.xrm_extra = build(ei, ej, ev, q.n_elem, p.n_elem);
        rec.extra_ids = extra;
    }
}

// Places into the most recently added dense term, which must exist.
template <typename T>
void kavrin<T>::resize_XRM(arma::Mat<float>& M, std::vector<std::string>& ids) {
    if (den_xrms.empty()) log_error("no relationship term to place the matrix into.");
    place_xrm(M, ids, model_ids, den_xrms.back());
}
template void kavrin<float>::resize_XRM(arma::Mat<float>&, std::vector<std::string>&);
template void kavrin<double>::resize_XRM(arma::Mat<float>&, std::vector<std::string>&);

template <typename T>
void kavrin<T>::resize_XRM(arma::SpMat<float>& M, std::vector<std::string>& ids) {
    if (spa_xrms.empty()) log_error("no relationship term to place the matrix into.");
    place_xrm(M, ids, model_ids, spa_xrms.back());
}
template void kavrin<float>::resize_XRM(arma::SpMat<float>&, std::vector<std::string>&);
template void kavrin<double>::resize_XRM(arma::SpMat<float>&, std::vector<std::string>&);

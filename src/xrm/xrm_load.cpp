/*
 * Loads relationship-matrix blocks for a model's individuals and builds single and product terms
 * from them. A term first matches its id file against the model (select_xrm_individuals) and
 * empties its matrices; a file stored in model order is then read whole and sequentially, and any
 * other file is mapped read-only through MappedTriangle so that only the needed blocks are
 * gathered. Dense blocks are formed in rank space, with positions sorted so each column reads
 * forward along one file row, and are then permuted into the caller's order. An empty target is
 * filled and a non-empty one is multiplied element by element. build_product relies on this: it
 * empties the product, multiplies every part into it, then divides by the mean diagonal.
 */
#include "xrm/xrm_load.h"

#include <omp.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <boost/iostreams/device/mapped_file.hpp>
#include <cmath>
#include <exception>
#include <numeric>
#include <sstream>

#include "app/utils.h"
#include "logger.h"
#include "numeric/spmat_sub.h"
#include "numeric/team.h"
#include "numeric/triangle_copy.h"
#include "xrm/xrm_files.h"

namespace fs = boost::filesystem;
using kavrin_numeric::team_for;

namespace {

// Number of extra rows handled together in the first pass of dense_extra_block, so one walk over
// the model columns reads forward along up to 64 file rows.
constexpr arma::uword kTile = 64;

// The dense file as a read-only array of float32 values. The mapping lives
// as long as this object and is released by its destructor.
class MappedTriangle {
public:
    // n_file >= 0 must match the file size exactly; a negative n_file (XRM_N_FROM_SIZE) derives n
    // from the size, which must then be a whole packed triangle.
    MappedTriangle(const std::string& path, long long n_file) {
        boost::system::error_code ec;
        const fs::path abs = fs::absolute(fs::path(path));
        if (!fs::exists(abs, ec) || ec) log_error("could not find file [" + abs.string() + "].");
        const std::uint64_t size = xrm_file_size(path);
        if (n_file >= 0) {
            check_dense_size(path, static_cast<std::uint64_t>(n_file));
            n_ = static_cast<std::uint64_t>(n_file);
        } else {
            const std::uint64_t elems = size / sizeof(float);
            // Solves n (n + 1) / 2 = elems through the square root, and the two loops correct
            // rounding in either direction; e.g. 24 bytes gives elems = 6, sqrt(49) = 7, n = 3,
            // and 3 * 4 / 2 = 6 is accepted.
            std::uint64_t n =
                static_cast<std::uint64_t>((std::sqrt(8.0 * static_cast<double>(elems) + 1.0) - 1.0) / 2.0);
            while (n * (n + 1) / 2 < elems) ++n;
            while (n > 0 && n * (n + 1) / 2 > elems) --n;
            // A size such as 20 bytes (5 values) leaves n = 2 with 3 != 5 elements and is
            // rejected, as is any size not divisible by 4.
            if (size % sizeof(float) != 0 || n * (n + 1) / 2 != elems)
                log_error("the size of the [" + path +
                          "] file is not that of a packed lower triangle of float32 values.");
            n_ = n;
        }
        // An empty file is not mapped and data_ stays null; n is then 0, so check_positions
        // rejects every position and data_ is never read.
        if (size == 0) return;
        try {
            // The boost mapping open can throw, so the exception is turned into an error record
            // naming the file.
            file_.open(path);
        } catch (const std::exception& e) {
            log_error("can not map the file [" + path + "] to read (" + e.what() + ").");
        }
        if (!file_.is_open()) log_error("can not map the file [" + path + "] to read.");
        // The file bytes are used directly as float32 values, with row p of the triangle starting
        // at element p (p + 1) / 2.
        data_ = reinterpret_cast<const float*>(file_.data());
    }
    // Copying is disabled so that one object alone owns the mapping that data_ points into.
    MappedTriangle(const MappedTriangle&) = delete;
    MappedTriangle& operator=(const MappedTriangle&) = delete;
    ~MappedTriangle() {
        if (file_.is_open()) file_.close();
    }
    std::uint64_t n() const { return n_; }
    // Element (a, b) of the symmetric matrix.
    float at(std::uint64_t a, std::uint64_t b) const { return data_[symxy2i(a, b)]; }
    const float* data() const { return data_; }

private:
    boost::iostreams::mapped_file_source file_;
    // Points into file_'s mapping and is valid only while file_ is open, that is for the object's
    // lifetime.
    const float* data_ = nullptr;
    std::uint64_t n_ = 0;
};

// Every position must be below n, the number of individuals of the file; the first one that is not
// gives an error record.
void check_positions(const arma::uvec& pos, std::uint64_t n, const std::string& path) {
    for (arma::uword k = 0; k < pos.n_elem; ++k)
        if (pos[k] >= n)
            log_error("the position " + std::to_string(pos[k]) + " lies outside the " + std::to_string(n) +
                      " individuals of the file [" + path + "].");
}

// Having no rows or no columns is what selects fill mode over multiply mode throughout this file.
template <typename M>
bool is_empty(const M& m) {
    return m.n_rows == 0 || m.n_cols == 0;
}

// An empty target always passes, since it will be filled; a non-empty one must already be rows x
// cols.
template <typename M>
void check_target(const M& m, arma::uword rows, arma::uword cols, const std::string& path) {
    if (!is_empty(m) && (m.n_rows != rows || m.n_cols != cols))
        log_error("the matrix of the file [" + path + "] does not match the size of the matrix it multiplies.");
}

// ---- dense blocks ------------------------------------------------------------
//
// The file stores row p up to the diagonal, so the block of a set of
// positions is first formed in file order ("rank space": rows and columns
// sorted by file position), where every column is gathered forwards from one
// file row, and then permuted in place into the caller's order.

// The inverse of a permutation.
arma::uvec inverse_of(const arma::uvec& perm) {
    // inv[perm[k]] = k; e.g. perm {2, 0, 1} gives inv {1, 2, 0}.
    arma::uvec inv(perm.n_elem);
    for (arma::uword k = 0; k < perm.n_elem; ++k) inv[perm[k]] = k;
    return inv;
}

// Lets already sorted positions skip both round-trip permutations.
bool is_identity(const arma::uvec& perm) {
    for (arma::uword k = 0; k < perm.n_elem; ++k)
        if (perm[k] != k) return false;
    return true;
}

// A(:, j) <- A(:, src[j]) for a permutation src, following its cycles.
void permute_cols(arma::Mat<float>& A, const arma::uvec& src) {
    // Moves whole columns along each cycle with one column of buffer; e.g. src {1, 2, 0}: saves
    // column 0, copies 1 into 0 and 2 into 1, then the saved column into 2.
    const arma::uword n = A.n_cols, rows = A.n_rows;
    if (rows == 0) return;
    std::vector<char> done(n, 0);
    std::vector<float> tmp(rows);
    for (arma::uword j0 = 0; j0 < n; ++j0) {
        // Fixed points and columns already placed by an earlier cycle are skipped.
        if (done[j0] || src[j0] == j0) {
            done[j0] = 1;
            continue;
        }
        std::copy(A.colptr(j0), A.colptr(j0) + rows, tmp.begin());
        arma::uword j = j0;
        while (src[j] != j0) {
            std::copy(A.colptr(src[j]), A.colptr(src[j]) + rows, A.colptr(j));
            done[j] = 1;
            j = src[j];
        }
        // The cycle ends at the column whose source is j0, which takes the saved copy of the old
        // column j0.
        std::copy(tmp.begin(), tmp.end(), A.colptr(j));
        done[j] = 1;
    }
}

// A(i, :) <- A(src[i], :) for a permutation src, column by column.
void permute_rows(arma::Mat<float>& A, const arma::uvec& src) {
    const arma::uword rows = A.n_rows, n = A.n_cols;
    // One column of work space per thread, allocated before the team starts.
    const int team = team_for(static_cast<double>(rows) * static_cast<double>(n));
    // Sized for the team requested, so each thread's slice is found by its thread number and the
    // threads allocate nothing.
    std::vector<float> work(static_cast<std::size_t>(team) * rows);
#pragma omp parallel num_threads(team)
    {
        float* tmp = work.data() + static_cast<std::size_t>(omp_get_thread_num()) * rows;
#pragma omp for schedule(static)
        // Each column is gathered into its own buffer and copied back, so columns are independent
        // and run in parallel without races.
        for (arma::uword j = 0; j < n; ++j) {
            float* col = A.colptr(j);
            for (arma::uword i = 0; i < rows; ++i) tmp[i] = col[src[i]];
            std::copy(tmp, tmp + rows, col);
        }
    }
}

// Model block: Y(t, s) = F(p[s], p[t]) for sorted positions p, then
// xrm(i, j) = Y(rank[i], rank[j]). A target in multiply mode is taken into
// rank space first and multiplied there.
void dense_model_block(const MappedTriangle& F, arma::Mat<float>& xrm, const arma::uvec& idx, bool fill) {
    const arma::uword n = idx.n_elem;
    if (fill) xrm.set_size(n, n);
    if (n == 0) return;
    // The stable sort keeps repeated positions in their given order; e.g. idx {5, 2} gives ord {1,
    // 0}, p {2, 5}.
    const arma::uvec ord = arma::stable_sort_index(idx);
    const arma::uvec p = idx.elem(ord);
    const bool sorted = is_identity(ord);
    // In multiply mode the existing values are reordered to match rank space before being
    // multiplied, since the loop below works only there.
    if (!fill && !sorted) {
        permute_cols(xrm, ord);
        permute_rows(xrm, ord);
    }
    const float* data = F.data();
#pragma omp parallel for schedule(dynamic, 16) num_threads(team_for(kavrin_numeric::triangle_elements(n)))
    for (arma::uword q = 0; q < n; ++q) {
        const arma::uword s = n - 1 - q;  // the longest columns first
        // File row p[s] starts at p[s] (p[s] + 1) / 2; e.g. position 3 starts at element 6.
        const float* row = data + p[s] * (p[s] + 1) / 2;
        float* col = xrm.colptr(s);
        if (fill) {
            // Because p is sorted, t <= s gives p[t] <= p[s], so every read lies inside the stored
            // part of file row p[s].
            for (arma::uword t = 0; t <= s; ++t) col[t] = row[p[t]];
        } else {
            for (arma::uword t = 0; t <= s; ++t) col[t] *= row[p[t]];
        }
    }
    // Only rows 0..s of each column were written; the rest of the square is left to copy_triangle.
    kavrin_numeric::copy_triangle(xrm.memptr(), n, false);
    if (!sorted) {
        // rank maps each caller index to its rank-space index, so after both permutations xrm(i,
        // j) takes the rank-space element of positions idx[i] and idx[j].
        const arma::uvec rank = inverse_of(ord);
        permute_cols(xrm, rank);
        permute_rows(xrm, rank);
    }
}

// Extra block: element (e, c) = F(idx_extra[e], idx[c]). In rank space
// E'(x, y) = F(pe[x], pc[y]) for sorted extra positions pe and model
// positions pc: where pe[x] >= pc[y] the value lies in file row pe[x], taken
// for a tile of extra rows at once; elsewhere it lies in file row pc[y],
// gathered column by column.
void dense_extra_block(const MappedTriangle& F, arma::Mat<float>& xe, const arma::uvec& idx,
                       const arma::uvec& idx_extra, bool fill) {
    // The block is m x n, rows the extra individuals and columns the model ones, and it is worked
    // on sorted on both axes.
    const arma::uword n = idx.n_elem, m = idx_extra.n_elem;
    if (fill) xe.set_size(m, n);
    if (n == 0 || m == 0) return;
    const arma::uvec oc = arma::stable_sort_index(idx), oe = arma::stable_sort_index(idx_extra);
    const arma::uvec pc = idx.elem(oc), pe = idx_extra.elem(oe);
    const bool sorted_c = is_identity(oc), sorted_e = is_identity(oe);
    if (!fill) {
        if (!sorted_c) permute_cols(xe, oc);
        if (!sorted_e) permute_rows(xe, oe);
    }
    const float* data = F.data();
    // Rounds up, so 130 extra rows give 3 tiles of 64, 64 and 2.
    const arma::uword tiles = (m + kTile - 1) / kTile;
    const int team = team_for(static_cast<double>(m) * static_cast<double>(n));
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
    // Each tile owns its rows, so tiles write disjoint parts of every column.
    for (arma::uword tb = 0; tb < tiles; ++tb) {
        const arma::uword x0 = tb * kTile, x1 = std::min(m, x0 + kTile);
        // pe is sorted, so pe[x1 - 1] is the tile's largest position; once pc[y] exceeds it, no
        // row of the tile qualifies in this or any later column.
        for (arma::uword y = 0; y < n && pc[y] <= pe[x1 - 1]; ++y) {
            float* col = xe.colptr(y);
            for (arma::uword x = x0; x < x1; ++x) {
                // These elements lie above the file diagonal and are left to the second pass; each
                // element is written by exactly one pass.
                if (pe[x] < pc[y]) continue;
                const float v = data[pe[x] * (pe[x] + 1) / 2 + pc[y]];
                col[x] = fill ? v : col[x] * v;
            }
        }
    }
#pragma omp parallel for schedule(dynamic, 16) num_threads(team)
    // Takes the elements with pe[x] < pc[y] from file row pc[y]; e.g. pe {1, 4}, pc {2, 3}: (0, 0)
    // comes from row 2 here, while (1, 0) came from row 4 in the first pass.
    for (arma::uword y = 0; y < n; ++y) {
        const float* row = data + pc[y] * (pc[y] + 1) / 2;
        float* col = xe.colptr(y);
        // pe is sorted, so the loop stops at the first extra row at or beyond the column's
        // position.
        for (arma::uword x = 0; x < m && pe[x] < pc[y]; ++x) col[x] = fill ? row[pe[x]] : col[x] * row[pe[x]];
    }
    // Returns columns to model order and rows to extra order, each only when it was reordered.
    if (!sorted_c) permute_cols(xe, inverse_of(oc));
    if (!sorted_e) permute_rows(xe, inverse_of(oe));
}

// Sparse target, fill mode: column c holds F(idx[r], idx[c]) for every
// row r (pos_r = idx), non-zero values only.
arma::SpMat<float> sparse_fill(const MappedTriangle& F, const arma::uvec& rows_pos, const arma::uvec& cols_pos) {
    // rows_pos and cols_pos may differ, as they do for the extra block; at reads the symmetric
    // matrix in either order.
    const arma::uword nr = rows_pos.n_elem, nc = cols_pos.n_elem;
    // One buffer per column lets columns be filled in parallel without sharing.
    std::vector<std::vector<std::pair<arma::uword, float>>> cols(nc);
    bool failed = false;
#pragma omp parallel for schedule(dynamic, 16) num_threads(team_for(static_cast<double>(nr) * static_cast<double>(nc)))
    for (arma::uword c = 0; c < nc; ++c) {
        bool stop;
#pragma omp atomic read
        // After a failure the remaining iterations skip their work instead of allocating further.
        stop = failed;
        if (stop) continue;
        // An exception must not leave an OpenMP loop, so an allocation failure is recorded in a
        // flag and reported after the loop.
        try {
            auto& out = cols[c];
            for (arma::uword r = 0; r < nr; ++r) {
                const float v = F.at(rows_pos[r], cols_pos[c]);
                // NaN compares unequal to 0 and is stored; rows are visited in increasing order,
                // so each column's row indices come out sorted.
                if (v != 0.0f) out.emplace_back(r, v);
            }
        } catch (...) {
#pragma omp atomic write
            failed = true;
        }
    }
    if (failed) log_error("out of memory while reading a relationship matrix into sparse form.");
    // Prefix sums of the column counts; e.g. counts {2, 0, 1} give colptr {0, 2, 2, 3}.
    arma::uvec colptr(nc + 1);
    colptr[0] = 0;
    for (arma::uword c = 0; c < nc; ++c) colptr[c + 1] = colptr[c] + cols[c].size();
    arma::uvec rowind(colptr[nc]);
    arma::fvec vals(colptr[nc]);
    for (arma::uword c = 0; c < nc; ++c) {
        arma::uword k = colptr[c];
        for (const auto& rv : cols[c]) {
            rowind[k] = rv.first;
            vals[k++] = rv.second;
        }
        // Each buffer is freed as soon as it is copied, so the peak memory stays near one copy of
        // the values.
        std::vector<std::pair<arma::uword, float>>().swap(cols[c]);
    }
    return arma::SpMat<float>(rowind, colptr, vals, nr, nc);
}

// Sparse target, multiply mode: every stored element (r, c) is multiplied by
// F(rows_pos[r], cols_pos[c]); zero products vanish.
void sparse_multiply(const MappedTriangle& F, arma::SpMat<float>& S, const arma::uvec& rows_pos,
                     const arma::uvec& cols_pos) {
    // Brings the compressed arrays up to date before col_ptrs, row_indices and values are read
    // directly.
    S.sync();
    const arma::uword nc = S.n_cols;
    arma::uvec rowind(S.n_nonzero), colptr(nc + 1);
    arma::fvec vals(S.n_nonzero);
    // The structure is kept as it is: only the values change.
    for (arma::uword c = 0; c <= nc; ++c) colptr[c] = S.col_ptrs[c];
#pragma omp parallel for schedule(dynamic, 16) num_threads(team_for(static_cast<double>(S.n_nonzero)))
    for (arma::uword c = 0; c < nc; ++c)
        for (arma::uword k = colptr[c]; k < colptr[c + 1]; ++k) {
            const arma::uword r = S.row_indices[k];
            rowind[k] = r;
            // Each k is written by one iteration only, so the columns run in parallel.
            vals[k] = S.values[k] * F.at(rows_pos[r], cols_pos[c]);
        }
    S = arma::SpMat<float>(rowind, colptr, vals, S.n_rows, nc);
}

}  // namespace

void load_xrm_mapped(const std::string& path, long long n_file, arma::Mat<float>& xrm, arma::Mat<float>& xrm_extra,
                     const arma::uvec& idx, const arma::uvec& idx_extra) {
    // The mapping stays open until this function returns and is released with F.
    const MappedTriangle F(path, n_file);
    check_positions(idx, F.n(), path);
    check_positions(idx_extra, F.n(), path);
    // Decided before the target is touched; dense_model_block then reshapes an empty target.
    const bool fill = is_empty(xrm);
    check_target(xrm, idx.n_elem, idx.n_elem, path);
    dense_model_block(F, xrm, idx, fill);
    // With no extra positions the extra target is neither checked nor changed.
    if (idx_extra.n_elem > 0) {
        const bool fill_extra = is_empty(xrm_extra);
        check_target(xrm_extra, idx_extra.n_elem, idx.n_elem, path);
        dense_extra_block(F, xrm_extra, idx, idx_extra, fill_extra);
    }
}

void load_xrm_mapped(const std::string& path, long long n_file, arma::SpMat<float>& xrm, arma::SpMat<float>& xrm_extra,
                     const arma::uvec& idx, const arma::uvec& idx_extra) {
    const MappedTriangle F(path, n_file);
    check_positions(idx, F.n(), path);
    check_positions(idx_extra, F.n(), path);
    check_target(xrm, idx.n_elem, idx.n_elem, path);
    // Empty target: built anew from the file; otherwise only its stored elements are multiplied.
    if (is_empty(xrm)) {
        xrm = sparse_fill(F, idx, idx);
    } else {
        sparse_multiply(F, xrm, idx, idx);
    }
    if (idx_extra.n_elem > 0) {
        check_target(xrm_extra, idx_extra.n_elem, idx.n_elem, path);
        if (is_empty(xrm_extra)) {
            xrm_extra = sparse_fill(F, idx_extra, idx);
        } else {
            sparse_multiply(F, xrm_extra, idx_extra, idx);
        }
    }
}

// ---- terms -------------------------------------------------------------------

XrmSelection select_xrm_individuals(const std::vector<std::string>& ids, const std::vector<std::string>& model_ids,
                                    const std::vector<std::string>& keep, const std::vector<std::string>& remove,
                                    const std::string& source) {
    // The positions are indices into ids, the file's individuals in file order.
    XrmSelection sel;
    // As stored, model_pos is the identity and extra stays empty, so callers can read the file
    // whole and in file order.
    sel.as_stored = model_ids.empty() || model_ids == ids;
    if (sel.as_stored) {
        sel.model_pos.set_size(ids.size());
        for (arma::uword k = 0; k < sel.model_pos.n_elem; ++k) sel.model_pos[k] = k;
        return sel;
    }
    // str_match gives NOT_FOUND for a model identifier missing from ids, and the first one found
    // is reported.
    sel.model_pos = str_match(model_ids, ids);
    for (arma::uword k = 0; k < sel.model_pos.n_elem; ++k)
        if (sel.model_pos[k] == NOT_FOUND)
            log_error("the individual [" + model_ids[k] + "] of the model is not in the file [" + source + "].");
    // The keep filter is applied before the remove filter.
    sel.extra = keepDiff(ids, model_ids);
    if (!keep.empty()) sel.extra = keepCom(sel.extra, keep);
    if (!remove.empty()) sel.extra = keepDiff(sel.extra, remove);
    sel.extra_pos = str_match(sel.extra, ids);
    return sel;
}

namespace {

// The individuals the term's file provides; the term's matrices are emptied
// for the load that follows.
template <typename Rec>
XrmSelection start_term_load(const std::string& prefix, Rec& rec, const std::vector<std::string>& model_ids,
                             const std::vector<std::string>& keep, const std::vector<std::string>& remove) {
    // The selection comes first, so an identifier error arises before the record is changed.
    const XrmSelection sel = select_xrm_individuals(rec.ids, model_ids, keep, remove, prefix + ".id");
    LOG_INFO << "Loading XRM from file [" << prefix << ".bin] ...";
    // The matrices are emptied so that the readers that follow fill them instead of multiplying
    // into older values.
    rec.xrm.reset();
    rec.xrm_extra.reset();
    rec.extra_ids.clear();
    return sel;
}

}  // namespace

void load_dense_term(const std::string& prefix, DenXRM& rec, const std::vector<std::string>& model_ids,
                     const std::vector<std::string>& keep, const std::vector<std::string>& remove) {
    const std::string file = prefix + ".bin";
    const XrmSelection sel = start_term_load(prefix, rec, model_ids, keep, remove);
    // As stored, the whole dense file is read sequentially in file order, with no mapping.
    if (sel.as_stored) {
        read_dense_xrm(file, rec.ids.size(), rec.xrm);
        return;
    }
    // The id count is passed as n_file, so the file size is checked against the id file.
    load_xrm_mapped(file, static_cast<long long>(rec.ids.size()), rec.xrm, rec.xrm_extra, sel.model_pos, sel.extra_pos);
    if (!sel.extra.empty()) rec.extra_ids = sel.extra;
}

void load_sparse_term(const std::string& prefix, SpaXRM& rec, const std::vector<std::string>& model_ids,
                      const std::vector<std::string>& keep, const std::vector<std::string>& remove) {
    const std::string file = prefix + ".bin";
    const XrmSelection sel = start_term_load(prefix, rec, model_ids, keep, remove);
    // The whole sparse file is read in both cases; when as stored, model_pos is the identity, so
    // the cut is the whole matrix.
    const arma::SpMat<float> L = read_sparse_xrm(file, rec.ids.size());
    rec.xrm = SpMat_squ_sub(L, sel.model_pos);
    if (!sel.extra.empty()) {
        rec.xrm_extra = SpMat_squ_sub(L, sel.extra_pos, sel.model_pos);
        rec.extra_ids = sel.extra;
    }
}

// ---- product terms -------------------------------------------------------------

namespace {

void multiply_into(arma::Mat<float>& t, const arma::Mat<float>& p, const std::string& w) { hadamard_into(t, p, w); }
// No dense-target, sparse-part overload of hadamard_into exists, so the sparse part is made dense
// first.
void multiply_into(arma::Mat<float>& t, const arma::SpMat<float>& p, const std::string& w) {
    hadamard_into(t, arma::Mat<float>(p), w);
}
void multiply_into(arma::SpMat<float>& t, const arma::Mat<float>& p, const std::string& w) { hadamard_into(t, p, w); }
void multiply_into(arma::SpMat<float>& t, const arma::SpMat<float>& p, const std::string& w) { hadamard_into(t, p, w); }

// Takes the listed rows and columns in the given order, with repeats allowed.
arma::Mat<float> pick(const arma::Mat<float>& M, const arma::uvec& rows, const arma::uvec& cols) {
    return M.submat(rows, cols);
}
arma::Mat<float> pick_rows(const arma::Mat<float>& M, const arma::uvec& rows) { return M.rows(rows); }
arma::SpMat<float> pick(const arma::SpMat<float>& M, const arma::uvec& rows, const arma::uvec& cols) {
    return SpMat_gen_sub(M, rows, cols);
}
arma::SpMat<float> pick_rows(const arma::SpMat<float>& M, const arma::uvec& rows) {
    return SpMat_gen_sub(M, rows, arma::uvec());
}

// Positions of each wanted identifier in list; a missing one is an error record naming where; an
// empty wanted gives an empty result.
arma::uvec positions_in(const std::vector<std::string>& wanted, const std::vector<std::string>& list,
                        const std::string& where) {
    const arma::uvec pos = str_match(wanted, list);
    for (arma::uword k = 0; k < pos.n_elem; ++k)
        if (pos[k] == NOT_FOUND) log_error("the individual [" + wanted[k] + "] is not in [" + where + "].");
    return pos;
}

// Multiplies one loaded single term into the product.
template <typename Rec, typename Src>
void registered_part(Rec& product, const Src& R, const std::string& prefix, const std::vector<std::string>& model_ids,
                     const std::vector<std::string>& extra) {
    // Without model individuals the term was loaded as stored, so its matrix is indexed by its own
    // ids.
    if (model_ids.empty()) {
        // The term holds its whole file in its own order; take the product's
        // individuals in the product's order.
        const arma::uvec pos = positions_in(product.ids, R.ids, prefix + ".id");
        multiply_into(product.xrm, pick(R.xrm, pos, pos), product.name);
        return;
    }
    // With model individuals the term's block is already in model order, which is the product's
    // order, so it is multiplied as it is.
    multiply_into(product.xrm, R.xrm, product.name);
    if (!extra.empty()) {
        // The product's extras must be among the term's extras, and their rows are taken in the
        // product's order.
        const arma::uvec rows = positions_in(extra, R.extra_ids, "the extra individuals of " + prefix);
        multiply_into(product.xrm_extra, pick_rows(R.xrm_extra, rows), product.name);
        product.extra_ids = extra;
    }
}

// As stored means the part's ids equal the target list exactly, so a sequential whole-file read
// lines up with the target; otherwise the mapped loader gathers the positions.
void dense_file_part(arma::Mat<float>& xrm, arma::Mat<float>& xe, const std::string& file, std::uint64_t n_file,
                     const XrmSelection& sel, const arma::uvec& extra_pos) {
    if (sel.as_stored) {
        read_dense_xrm(file, n_file, xrm);
    } else {
        load_xrm_mapped(file, static_cast<long long>(n_file), xrm, xe, sel.model_pos, extra_pos);
    }
}
void dense_file_part(arma::SpMat<float>& xrm, arma::SpMat<float>& xe, const std::string& file, std::uint64_t n_file,
                     const XrmSelection& sel, const arma::uvec& extra_pos) {
    if (sel.as_stored) {
        read_dense_xrm(file, n_file, xrm);
    } else {
        load_xrm_mapped(file, static_cast<long long>(n_file), xrm, xe, sel.model_pos, extra_pos);
    }
}

float mean_diagonal(const arma::Mat<float>& M) { return arma::mean(arma::fvec(M.diag())); }
// Reads the first min(rows, cols) diagonal elements one by one; a diagonal element that is not
// stored counts as 0.
float mean_diagonal(const arma::SpMat<float>& M) {
    const arma::uword k = std::min(M.n_rows, M.n_cols);
    arma::fvec d(k);
    for (arma::uword i = 0; i < k; ++i) d[i] = M(i, i);
    return arma::mean(d);
}

template <typename Rec>
void build_product(Rec& product, const std::vector<ProductPart>& parts, const std::vector<std::string>& model_ids,
                   const std::vector<std::string>& keep, const std::vector<std::string>& remove) {
    LOG_INFO << "Constructing G by G XRM ...";
    // Emptied so that the first part is copied in and each later part is multiplied.
    product.xrm.reset();
    product.xrm_extra.reset();
    product.extra_ids.clear();
    // Without model individuals the product is formed over its own
    // individuals, without an extra block.
    const std::vector<std::string>& target = model_ids.empty() ? product.ids : model_ids;
    std::vector<std::string> extra;
    if (!model_ids.empty()) {
        extra = keepDiff(product.ids, model_ids);
        if (!keep.empty()) extra = keepCom(extra, keep);
        if (!remove.empty()) extra = keepDiff(extra, remove);
    }
    if (target.empty())
        log_error("the parts of the product relationship matrix [" + product.name + "] share no individuals.");
    for (const auto& part : parts) {
        if (part.registered) {
            if (part.den) {
                registered_part(product, *part.den, part.prefix, model_ids, extra);
            } else {
                registered_part(product, *part.spa, part.prefix, model_ids, extra);
            }
            continue;
        }
        const std::string file = part.prefix + ".bin";
        const std::string id_file = part.prefix + ".id";
        XrmSelection sel;
        // Set by comparing whole lists, so the same ids in a different order go through the mapped
        // loader.
        sel.as_stored = part.ids == target;
        sel.model_pos = positions_in(target, part.ids, id_file);
        const arma::uvec extra_pos = positions_in(extra, part.ids, id_file);
        // The kind comes from the prefix's file name alone, through xrm_is_sparse.
        if (xrm_is_sparse(part.prefix)) {
            const arma::SpMat<float> L = read_sparse_xrm(file, part.ids.size());
            multiply_into(product.xrm, SpMat_squ_sub(L, sel.model_pos), product.name);
            if (!extra.empty())
                multiply_into(product.xrm_extra, SpMat_squ_sub(L, extra_pos, sel.model_pos), product.name);
        } else {
            dense_file_part(product.xrm, product.xrm_extra, file, part.ids.size(), sel, extra_pos);
        }
        // The same list is set for every part; it stays empty when there are no model individuals.
        if (!extra.empty()) product.extra_ids = extra;
    }
    // E.g. diagonal {2, 4} gives a mean of 3, and every element of both blocks is divided by 3.
    const float mean = mean_diagonal(product.xrm);
    if (!std::isfinite(mean) || mean == 0.0f) {
        std::ostringstream v;
        v << mean;
        log_error("the mean diagonal of the product relationship matrix [" + product.name + "] is " + v.str() +
                  ", it can not be scaled.");
    }
    product.xrm /= mean;
    // The extra block is scaled by the model block's mean diagonal, not by a mean of its own.
    if (product.xrm_extra.n_elem > 0) product.xrm_extra /= mean;
}

}  // namespace

void build_product_term(DenXRM& product, const std::vector<ProductPart>& parts,
                        const std::vector<std::string>& model_ids, const std::vector<std::string>& keep,
                        const std::vector<std::string>& remove) {
    build_product(product, parts, model_ids, keep, remove);
}

void build_product_term(SpaXRM& product, const std::vector<ProductPart>& parts,
                        const std::vector<std::string>& model_ids, const std::vector<std::string>& keep,
                        const std::vector<std::string>& remove) {
    build_product(product, parts, model_ids, keep, remove);
}

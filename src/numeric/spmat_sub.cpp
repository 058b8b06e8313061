// Sparse sub-matrices.
//
// Instead of looking up every pair of listed positions, the source's stored
// elements are walked and each lands in the result's columns through an
// inverse of the position lists; each result column is then put in row
// order, which gives the result's compressed columns directly.

#include "numeric/spmat_sub.h"

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "logger.h"
#include "numeric/compressed_columns.h"
#include "numeric/team.h"

using arma::uword;
using kavrin_numeric::team_for;

namespace {

void check_positions(const arma::Col<uword>& list, uword limit, const char* kernel)
{
    for (uword v : list)
        if (v >= limit)
            log_error(std::string(kernel) + ": position " + std::to_string(v) +
                      " lies outside the matrix (size " + std::to_string(limit) + ").");
}

// For every source position, the list entries that name it, ascending.
// Entries are held in 32 bits (lists are checked against it), which keeps the
// index of a large source in cache while the source's elements are walked.
struct PositionIndex {
    std::vector<std::uint32_t> start;  // source position p: entries start[p] .. start[p+1]-1 of `entry`
    std::vector<std::uint32_t> entry;

    PositionIndex(const arma::Col<uword>& list, uword size) : start(size + 1, 0), entry(list.n_elem)
    {
        for (uword v : list) ++start[v + 1];
        for (uword p = 0; p < size; ++p) start[p + 1] += start[p];
        std::vector<std::uint32_t> next(start.begin(), start.end() - 1);
        for (uword a = 0; a < list.n_elem; ++a) entry[next[list[a]]++] = static_cast<std::uint32_t>(a);
    }
    uword count(uword p) const { return start[p + 1] - start[p]; }
    const std::uint32_t* begin(uword p) const { return entry.data() + start[p]; }
    const std::uint32_t* end(uword p) const { return entry.data() + start[p + 1]; }
};

// The result's elements, column after column: column b occupies the slots
// colstart[b] .. colstart[b+1]-1. Elements are first placed as compact
// (row, value) pairs, without a zeroing pass; `build` puts every column in
// row order and writes the compressed columns into the result.
struct Elements {
    struct Packed {
        std::uint32_t row;
        float value;
    };
    std::vector<uword> colstart;
    std::unique_ptr<Packed[]> packed;

    explicit Elements(std::vector<uword> starts)
        : colstart(std::move(starts)), packed(new Packed[colstart.back()])
    {
    }
    void put(uword slot, uword row, float value) { packed[slot] = Packed{static_cast<std::uint32_t>(row), value}; }

    arma::SpMat<float> build(uword n_rows, uword n_cols, bool sort_columns)
    {
        Packed* src = packed.get();
        arma::SpMat<float> S =
            compressed_columns(n_rows, n_cols, colstart.back(), [&](uword* colptr, uword* row, float* val) {
                std::copy(colstart.begin(), colstart.end(), colptr);
                const long long cols = static_cast<long long>(n_cols);
#pragma omp parallel for schedule(dynamic, 16) num_threads(team_for(static_cast<double>(colstart.back() + n_cols)))
                for (long long jj = 0; jj < cols; ++jj) {
                    const uword j = static_cast<uword>(jj);
                    const uword first = colstart[j], last = colstart[j + 1];
                    if (sort_columns)
                        std::sort(src + first, src + last,
                                  [](const Packed& x, const Packed& y) { return x.row < y.row; });
                    for (uword k = first; k < last; ++k) {
                        row[k] = src[k].row;
                        val[k] = src[k].value;
                    }
                }
            });
        packed.reset();
        return S;
    }
};

// Row positions and list entries are held in 32 bits while the result is
// assembled; `what` names the result's rows or columns.
void check_extent(uword count, const char* what, const char* kernel)
{
    if (count > std::numeric_limits<std::uint32_t>::max())
        log_error(std::string(kernel) + ": the result has too many " + what + " (" + std::to_string(count) + ").");
}

// Element (p, q) of the symmetric matrix that M holds by its lower
// triangle sits at (max(p, q), min(p, q)). Result element (a, b) is element
// (rows[a], cols[b]).
arma::SpMat<float> symmetric_cut(const arma::SpMat<float>& M, const arma::Col<uword>& rows,
                                 const arma::Col<uword>& cols)
{
    const uword size = std::min(M.n_rows, M.n_cols);
    check_positions(rows, size, "SpMat_squ_sub");
    check_positions(cols, size, "SpMat_squ_sub");
    const uword k = rows.n_elem, l = cols.n_elem;
    if (k == 0 || l == 0) return arma::SpMat<float>(k, l);
    check_extent(k, "rows", "SpMat_squ_sub");
    check_extent(l, "columns", "SpMat_squ_sub");
    M.sync();
    // A square cut passes the same list twice and indexes it once.
    const PositionIndex pr(rows, size);
    std::unique_ptr<PositionIndex> own_pc;
    if (&cols != &rows) own_pc = std::make_unique<PositionIndex>(cols, size);
    const PositionIndex& pc = own_pc ? *own_pc : pr;
    const uword* colptr = M.col_ptrs;
    const uword* rowidx = M.row_indices;
    const float* vals = M.values;

    // Every stored non-zero (r, c) with r >= c lands at (a, b) for a naming
    // r and b naming c, and off the diagonal also at (a, b) for a naming c
    // and b naming r. `place` receives each (a, b, value).
    auto visit = [&](uword c, auto&& place) {
        const bool c_row = pr.count(c) != 0, c_col = pc.count(c) != 0;
        if (!c_row && !c_col) return;
        const uword end = colptr[c + 1];
        const uword* first = std::lower_bound(rowidx + colptr[c], rowidx + end, c);
        for (uword e = static_cast<uword>(first - rowidx); e < end; ++e) {
            const uword r = rowidx[e];
            if (r >= size) break;
            const float v = vals[e];
            if (v == 0.0f) continue;
            if (c_col)
                for (const std::uint32_t* a = pr.begin(r); a != pr.end(r); ++a)
                    for (const std::uint32_t* b = pc.begin(c); b != pc.end(c); ++b) place(*a, *b, v);
            if (r != c && c_row)
                for (const std::uint32_t* a = pr.begin(c); a != pr.end(c); ++a)
                    for (const std::uint32_t* b = pc.begin(r); b != pc.end(r); ++b) place(*a, *b, v);
        }
    };

    // One walk in one parallel region: each thread takes chunks of source
    // columns, lists the elements it finds as (row, column, value) and counts
    // them per result column. The counts give every thread its own slots in
    // every result column, so the threads then write their elements without
    // contention or atomic operations.
    struct Found {
        std::uint32_t a, b;
        float value;
    };
    constexpr uword chunk = 64;
    const uword chunks = (size + chunk - 1) / chunk;
    // Thread t, result column b: count, then the thread's first slot within
    // the column, at t * l + b (below k, so 32 bits). Allocated before the
    // team starts, for the largest team it can have; each thread clears its
    // own part.
    const int team = team_for(static_cast<double>(size + colptr[size]));
    std::unique_ptr<std::uint32_t[]> next(new std::uint32_t[static_cast<uword>(team) * l]);
    std::vector<std::vector<Found>> found(static_cast<std::size_t>(team));
    std::unique_ptr<Elements> out;
    bool failed = false;
#pragma omp parallel num_threads(team)
    {
        const uword threads = static_cast<uword>(omp_get_num_threads());
        const uword t = static_cast<uword>(omp_get_thread_num());
        std::uint32_t* mine = next.get() + t * l;
        std::fill(mine, mine + l, std::uint32_t(0));
        std::vector<Found>& list = found[t];
        try {
            // Without repeated positions a stored element lands at most
            // twice; room for that is only address space until it is used.
            uword stored = 0;
            for (uword ch = t; ch < chunks; ch += threads)
                stored += colptr[std::min(size, (ch + 1) * chunk)] - colptr[ch * chunk];
            list.reserve(2 * stored);
            for (uword ch = t; ch < chunks; ch += threads)
                for (uword c = ch * chunk; c < std::min(size, (ch + 1) * chunk); ++c)
                    visit(c, [mine, &list](uword a, uword b, float v) {
                        ++mine[b];
                        list.push_back(Found{static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b), v});
                    });
        } catch (...) {
#pragma omp atomic write
            failed = true;
        }
#pragma omp barrier
#pragma omp single
        if (!failed) {
            try {
                std::vector<uword> colstart(l + 1, 0);
                uword slot = 0;
                for (uword b = 0; b < l; ++b) {
                    colstart[b] = slot;
                    std::uint32_t within = 0;
                    for (uword u = 0; u < threads; ++u) {
                        const std::uint32_t n = next[u * l + b];
                        next[u * l + b] = within;
                        within += n;
                    }
                    slot += within;
                }
                colstart[l] = slot;
                out = std::make_unique<Elements>(std::move(colstart));
            } catch (...) {
                failed = true;
            }
        }
        // The barrier closing `single` makes `failed` visible to every thread.
        if (!failed) {
            Elements* res = out.get();
            for (const Found& f : list) res->put(res->colstart[f.b] + mine[f.b]++, f.a, f.value);
        }
        std::vector<Found>().swap(list);
    }
    if (failed) log_error("SpMat_squ_sub: out of memory while extracting the sub-matrix.");
    return out->build(k, l, true);
}

}  // namespace

arma::SpMat<float> SpMat_squ_sub(const arma::SpMat<float>& M, const arma::Col<uword>& rows, arma::Col<uword> cols)
{
    if (cols.n_elem == 0) return symmetric_cut(M, rows, rows);
    return symmetric_cut(M, rows, cols);
}

arma::SpMat<float> SpMat_gen_sub(const arma::SpMat<float>& M, arma::Col<uword> rows, arma::Col<uword> cols)
{
    check_positions(rows, M.n_rows, "SpMat_gen_sub");
    check_positions(cols, M.n_cols, "SpMat_gen_sub");
    if (rows.n_elem == 0 && cols.n_elem == 0) return M;
    M.sync();

    const bool all_rows = rows.n_elem == 0, all_cols = cols.n_elem == 0;
    const uword k = all_rows ? M.n_rows : rows.n_elem;
    const uword l = all_cols ? M.n_cols : cols.n_elem;
    if (k == 0 || l == 0) return arma::SpMat<float>(k, l);
    check_extent(k, "rows", "SpMat_gen_sub");
    const PositionIndex pr(all_rows ? arma::Col<uword>() : rows, all_rows ? 0 : M.n_rows);
    const uword* colptr = M.col_ptrs;
    const uword* rowidx = M.row_indices;
    const float* vals = M.values;

    // Column b of the result comes from source column q alone, so each
    // result column is counted and filled by one thread.
    auto source_col = [&](uword b) { return all_cols ? b : cols[b]; };
    std::vector<uword> colstart(l + 1, 0);
    const long long out_cols = static_cast<long long>(l);
    const int team = team_for(static_cast<double>(l + M.n_nonzero));
#pragma omp parallel for schedule(dynamic, 64) num_threads(team)
    for (long long bb = 0; bb < out_cols; ++bb) {
        const uword b = static_cast<uword>(bb), q = source_col(b);
        uword n = 0;
        for (uword e = colptr[q]; e < colptr[q + 1]; ++e)
            if (vals[e] != 0.0f) n += all_rows ? 1 : pr.count(rowidx[e]);
        colstart[b + 1] = n;
    }
    for (uword b = 0; b < l; ++b) colstart[b + 1] += colstart[b];

    Elements out(std::move(colstart));
#pragma omp parallel for schedule(dynamic, 64) num_threads(team)
    for (long long bb = 0; bb < out_cols; ++bb) {
        const uword b = static_cast<uword>(bb), q = source_col(b);
        uword slot = out.colstart[b];
        for (uword e = colptr[q]; e < colptr[q + 1]; ++e) {
            const float v = vals[e];
            if (v == 0.0f) continue;
            const uword r = rowidx[e];
            if (all_rows)
                out.put(slot++, r, v);
            else
                for (const std::uint32_t* a = pr.begin(r); a != pr.end(r); ++a) out.put(slot++, *a, v);
        }
    }
    return out.build(k, l, !all_rows);
}

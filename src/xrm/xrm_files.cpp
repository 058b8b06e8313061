/*
 * Reads, writes and combines the binary relationship-matrix files. A dense file stores the lower
 * triangle row by row, row i as i+1 floats. A sparse file stores 12-byte records of int32 row,
 * int32 column and float value, written with the column never above the row. Each matrix has an id
 * file with one identifier per line. The dense readers either fill an empty target or multiply an
 * n-by-n target element-wise by the file's matrix, so reading several files into one target builds
 * their Hadamard product; the hadamard_into overloads do the same for matrices already in memory.
 */
#include "xrm/xrm_files.h"

#include <algorithm>
#include <boost/filesystem.hpp>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <numeric>
#include <unordered_set>

#include "logger.h"
#include "numeric/compressed_columns.h"
#include "numeric/triangle_copy.h"

// Records are written and read by copying host memory byte for byte, so the host byte order and
// float size must match the file layout.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "relationship-matrix files are little-endian; this build assumes a little-endian host");
static_assert(sizeof(float) == 4, "float must be IEEE 754 binary32");

namespace fs = boost::filesystem;

namespace {

// Copies the triangle above the diagonal onto the one below.
void mirror_upper_to_lower(arma::Mat<float>& A) { kavrin_numeric::copy_triangle(A.memptr(), A.n_rows, false); }

// Used after the write loop and again after close, since closing can fail to flush buffered bytes.
void write_failed(const std::string& file) { log_error("failed to write the file [" + file + "]."); }

// Opens `file` for binary reading or ends the run.
void open_for_read(std::ifstream& in, const std::string& file) {
    in.open(file, std::ios::in | std::ios::binary);
    if (!in.is_open()) log_error("can not open the file [" + file + "] to read.");
}

// Builds an nr by nc sparse matrix from the packed pairs in rc without copying the vectors; the
// Armadillo constructor sorts the locations and drops zero values. With no values it returns an
// all-zero matrix rather than wrapping an empty buffer.
arma::SpMat<float> from_triplets(std::vector<arma::uword>& rc, std::vector<float>& val, arma::uword nr,
                                 arma::uword nc) {
    if (val.empty()) return arma::SpMat<float>(nr, nc);
    // The umat views rc as 2 by nnz column-major, so rc[2k] is the row and rc[2k+1] the column of
    // val[k].
    arma::umat loc(rc.data(), 2, val.size(), false, true);
    arma::fvec v(val.data(), val.size(), false, true);
    return arma::SpMat<float>(loc, v, nr, nc, true, true);
}

}  // namespace

// ---- names -----------------------------------------------------------------

std::string xrm_file_name(const std::string& prefix) { return fs::absolute(fs::path(prefix)).filename().string(); }

// Only the last path component is searched, so ".sparse" in a directory name does not make a
// prefix sparse.
bool xrm_is_sparse(const std::string& prefix) { return xrm_file_name(prefix).find(".sparse") != std::string::npos; }

// Cuts the name at the layout marker: "dir/grm.sparse" and "grm.dense.x" both give "grm", and a
// name with neither marker is returned whole.
std::string xrm_cut_name(const std::string& prefix) {
    std::string name = xrm_file_name(prefix);
    const auto cut = name.find(xrm_is_sparse(prefix) ? ".sparse" : ".dense");
    if (cut != std::string::npos) name.erase(cut);
    return name;
}

// Splits on ':' and drops empty pieces, so "a::b:" gives {"a", "b"}; an empty entry or one made
// only of colons names no file.
std::vector<std::string> split_xrm_entry(const std::string& entry) {
    std::vector<std::string> parts;
    std::string token;
    for (char c : entry) {
        if (c == ':') {
            if (!token.empty()) parts.push_back(token);
            token.clear();
        } else {
            token.push_back(c);
        }
    }
    if (!token.empty()) parts.push_back(token);
    if (parts.empty()) log_error("the relationship matrix entry [" + entry + "] names no file.");
    return parts;
}

// Rejects an empty identifier, naming its 1-based line, and the second occurrence of any
// identifier.
void check_xrm_ids(const std::vector<std::string>& ids, const std::string& id_file) {
    std::unordered_set<std::string> seen;
    seen.reserve(ids.size() * 2);
    for (std::size_t k = 0; k < ids.size(); ++k) {
        if (ids[k].empty())
            log_error("the line " + std::to_string(k + 1) + " of the file [" + id_file + "] holds no individual id.");
        if (!seen.insert(ids[k]).second)
            log_error("the individual [" + ids[k] + "] is repeated in the file [" + id_file + "].");
    }
}

// ---- file sizes ------------------------------------------------------------

std::uint64_t xrm_file_size(const std::string& file) {
    // The error_code forms keep boost from throwing; a missing path, a directory or an unreadable
    // size are all reported as an unopenable file.
    boost::system::error_code ec;
    const auto st = fs::status(file, ec);
    if (ec || !fs::is_regular_file(st)) log_error("can not open the file [" + file + "] to read.");
    const auto size = fs::file_size(file, ec);
    if (ec) log_error("can not open the file [" + file + "] to read.");
    return size;
}

// A dense file holds exactly n(n+1)/2 floats; for n = 3 that is 6 floats, or 24 bytes. Files that
// are shorter and files that are longer are both rejected, the longer ones as a mismatch with the
// id file.
void check_dense_size(const std::string& file, std::uint64_t n) {
    const std::uint64_t size = xrm_file_size(file);
    const std::uint64_t need = n * (n + 1) / 2 * sizeof(float);
    if (size < need) log_error("the size of the [" + file + "] file is incomplete?");
    if (size > need)
        log_error("the size of the [" + file + "] file (" + std::to_string(size) + " bytes) exceeds the " +
                  std::to_string(need) + " bytes of the " + std::to_string(n) +
                  " individuals of its id file; the matrix and its id file do not belong together.");
}

// ---- writers ---------------------------------------------------------------

void write_id_file(const std::vector<std::string>& ids, const std::string& file) {
    std::ofstream out(file, std::ios::out | std::ios::trunc);
    if (!out.is_open()) log_error("can not open the file [" + file + "] to write.");
    for (const auto& id : ids) out << id << '\n';
    if (!out) write_failed(file);
    out.close();
    if (out.fail()) write_failed(file);
}

// Column i of the column-major matrix holds elements (0..i, i), which equal the file's row i, (i,
// 0)..(i, i), when the matrix is symmetric; for n = 3 the loop writes 1, 2 and then 3 floats.
void write_dense_xrm(const arma::Mat<float>& mat, const std::vector<std::string>& ids, const std::string& prefix) {
    const std::uint64_t n = ids.size();
    if (n != mat.n_rows) log_error("unmatched number of individuals for xrm and xrm_id.");
    if (mat.n_cols != mat.n_rows) log_error("the matrix to be saved as [" + prefix + "] is not square.");
    const std::string bin = prefix + ".bin", id = prefix + ".id";
    std::ofstream out(bin, std::ios::out | std::ios::binary | std::ios::trunc);
    if (!out.is_open()) log_error("can not open the file [" + bin + "] to write.");
    for (std::uint64_t i = 0; i < n && out; ++i)
        out.write(reinterpret_cast<const char*>(mat.colptr(i)), static_cast<std::streamsize>((i + 1) * sizeof(float)));
    if (!out) write_failed(bin);
    out.close();
    if (out.fail()) write_failed(bin);
    write_id_file(ids, id);
    LOG_INFO << n << " individuals has been saved in the file [" << bin << ", " << id << "].";
}

void write_sparse_xrm(const arma::SpMat<float>& mat, const std::vector<std::string>& ids, const std::string& prefix) {
    const std::uint64_t n = ids.size();
    if (n != mat.n_rows) log_error("unmatched number of individuals for xrm and xrm_id.");
    if (mat.n_cols != mat.n_rows) log_error("the matrix to be saved as [" + prefix + "] is not square.");
    // Positions are stored as int32, so a matrix with more than INT32_MAX individuals cannot be
    // written.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
        log_error("the matrix to be saved as [" + prefix + "] is too large for the sparse layout.");
    const std::string bin = prefix + ".sparse.bin", id = prefix + ".sparse.id";
    std::ofstream out(bin, std::ios::out | std::ios::binary | std::ios::trunc);
    if (!out.is_open()) log_error("can not open the file [" + bin + "] to write.");
    // Column r of the transpose is row r of the matrix, columns ascending.
    const arma::SpMat<float> rows = mat.t();
    std::vector<char> buf;
    buf.reserve(12 * 4096);
    // The transpose's column-major order visits rows in ascending order, with columns ascending
    // within each row, so the records come out already sorted, which is the fast path of
    // read_sparse_xrm.
    for (auto it = rows.begin(); it != rows.end() && out; ++it) {
        const std::int32_t r = static_cast<std::int32_t>(it.col());
        const std::int32_t c = static_cast<std::int32_t>(it.row());
        const float v = *it;
        // Keeps only the lower triangle and the diagonal, and skips stored zeros.
        if (c > r || v == 0.0f) continue;
        char rec[12];
        std::memcpy(rec, &r, 4);
        std::memcpy(rec + 4, &c, 4);
        std::memcpy(rec + 8, &v, 4);
        buf.insert(buf.end(), rec, rec + 12);
        // Records are collected in a buffer of 4096 records (49152 bytes) that is flushed when
        // full; whatever remains is written after the loop.
        if (buf.size() >= 12 * 4096) {
            out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
            buf.clear();
        }
    }
    if (!buf.empty() && out) out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (!out) write_failed(bin);
    out.close();
    if (out.fail()) write_failed(bin);
    write_id_file(ids, id);
    LOG_INFO << n << " individuals has been saved in the file [" << bin << ", " << id << "].";
}

// ---- sequential readers ----------------------------------------------------

namespace {

// Calls row(i, values) for every row i of the dense file, values[0..i] being
// the elements (i, 0) .. (i, i).
template <typename F>
void stream_dense_rows(const std::string& file, std::uint64_t n, F&& row) {
    // The size check runs before any row reaches the callback; buf holds n floats, which is enough
    // for the longest row.
    std::ifstream in;
    open_for_read(in, file);
    check_dense_size(file, n);
    std::vector<float> buf(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        if (!in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>((i + 1) * sizeof(float))))
            log_error("the size of the [" + file + "] file is incomplete?");
        row(i, buf.data());
    }
}

}  // namespace

// An empty target is filled from the file, a target that is already n by n is multiplied
// element-wise by the file's matrix, and any other size is reported.
void read_dense_xrm(const std::string& file, std::uint64_t n, arma::Mat<float>& target) {
    const bool fill = target.n_rows == 0 || target.n_cols == 0;
    if (!fill && (target.n_rows != n || target.n_cols != n))
        log_error("the matrix of the file [" + file + "] does not match the size of the matrix it multiplies.");
    if (fill) {
        std::ifstream in;
        open_for_read(in, file);
        check_dense_size(file, n);
        // set_size leaves the elements below the diagonal unset until the mirror step at the end.
        target.set_size(n, n);
        // Row i of the file is column i of the upper triangle.
        for (std::uint64_t i = 0; i < n; ++i) {
            if (!in.read(reinterpret_cast<char*>(target.colptr(i)),
                         static_cast<std::streamsize>((i + 1) * sizeof(float))))
                log_error("the size of the [" + file + "] file is incomplete?");
        }
    } else {
        // Multiplies only the upper triangle, column i over rows 0..i, by the file's row i, since
        // element (i, j) of the file stands for (j, i) as well.
        stream_dense_rows(file, n, [&](std::uint64_t i, const float* v) {
            float* col = target.colptr(i);
            for (std::uint64_t j = 0; j <= i; ++j) col[j] *= v[j];
        });
    }
    // Runs in both branches, so the result is always symmetric, with the upper triangle as its
    // source.
    mirror_upper_to_lower(target);
}

void read_dense_xrm(const std::string& file, std::uint64_t n, arma::SpMat<float>& target) {
    const bool fill = target.n_rows == 0 || target.n_cols == 0;
    if (!fill && (target.n_rows != n || target.n_cols != n))
        log_error("the matrix of the file [" + file + "] does not match the size of the matrix it multiplies.");
    if (fill) {
        std::vector<arma::uword> rc;
        std::vector<float> val;
        // Each nonzero off-diagonal element is stored at both (i, j) and (j, i), which gives the
        // full symmetric matrix; zeros are never stored.
        stream_dense_rows(file, n, [&](std::uint64_t i, const float* v) {
            for (std::uint64_t j = 0; j <= i; ++j) {
                if (v[j] == 0.0f) continue;
                rc.push_back(i);
                rc.push_back(j);
                val.push_back(v[j]);
                if (j != i) {
                    rc.push_back(j);
                    rc.push_back(i);
                    val.push_back(v[j]);
                }
            }
        });
        target = from_triplets(rc, val, n, n);
        return;
    }
    // Multiply every stored element (r, c) by the file's element at
    // (max, min): group the stored elements by their larger position.
    target.sync();
    const std::uint64_t nnz = target.n_nonzero;
    arma::uvec rowind(nnz), colptr(n + 1);
    arma::fvec vals(nnz);
    std::vector<std::uint64_t> big(nnz), small(nnz);
    // The file holds only the lower triangle, so the factor of a stored element (r, c) sits at
    // file row big and column small.
    for (std::uint64_t c = 0; c <= n; ++c) colptr[c] = target.col_ptrs[c];
    for (std::uint64_t c = 0; c < n; ++c)
        for (std::uint64_t k = colptr[c]; k < colptr[c + 1]; ++k) {
            const std::uint64_t r = target.row_indices[k];
            rowind[k] = r;
            vals[k] = target.values[k];
            big[k] = std::max(r, c);
            small[k] = std::min(r, c);
        }
    // Counting sort by big: counts land at head[big + 2], and prefix sums plus head[big + 1]++
    // leave head[i]..head[i + 1] spanning the elements whose big is i. Example: the bigs {1, 0, 1}
    // give head {0, 0, 1, 3} before placing, {0, 1, 3, 3} after, and order {1, 0, 2}.
    std::vector<std::uint64_t> head(n + 2, 0), order(nnz);
    for (std::uint64_t k = 0; k < nnz; ++k) ++head[big[k] + 2];
    for (std::uint64_t p = 2; p < head.size(); ++p) head[p] += head[p - 1];
    for (std::uint64_t k = 0; k < nnz; ++k) order[head[big[k] + 1]++] = k;
    // Only one file row is in memory at a time; when row i arrives, every element whose big is i
    // takes its factor v[small].
    stream_dense_rows(file, n, [&](std::uint64_t i, const float* v) {
        for (std::uint64_t q = head[i]; q < head[i + 1]; ++q) vals[order[q]] *= v[small[order[q]]];
    });
    target = arma::SpMat<float>(rowind, colptr, vals, n, n);
}

// Returns a matrix that stores only the lower triangle and the diagonal; n, taken from the id
// file, bounds every position.
arma::SpMat<float> read_sparse_xrm(const std::string& file, std::uint64_t n) {
    std::ifstream in;
    open_for_read(in, file);
    const std::uint64_t size = xrm_file_size(file);
    if (size % 12 != 0)
        log_error("the size of the [" + file +
                  "] file is not a multiple of 12 bytes (records of int32 row, int32 column and float32 value).");
    const std::uint64_t nrec = size / 12;
    std::vector<std::uint64_t> key(nrec);
    std::vector<float> val(nrec);
    // Reads 65536 records (786432 bytes) per call; the last chunk may be shorter.
    const std::uint64_t chunk = 1 << 16;
    std::vector<char> buf(chunk * 12);
    for (std::uint64_t k0 = 0; k0 < nrec; k0 += chunk) {
        const std::uint64_t cnt = std::min(chunk, nrec - k0);
        if (!in.read(buf.data(), static_cast<std::streamsize>(cnt * 12)))
            log_error("the size of the [" + file + "] file is incomplete?");
        for (std::uint64_t q = 0; q < cnt; ++q) {
            std::int32_t r, c;
            float v;
            std::memcpy(&r, &buf[q * 12], 4);
            std::memcpy(&c, &buf[q * 12 + 4], 4);
            std::memcpy(&v, &buf[q * 12 + 8], 4);
            if (r < 0 || c < 0 || static_cast<std::uint64_t>(r) >= n || static_cast<std::uint64_t>(c) >= n)
                log_error("the record " + std::to_string(k0 + q + 1) + " of the file [" + file +
                          "] holds the position (" + std::to_string(r) + ", " + std::to_string(c) + ") outside the " +
                          std::to_string(n) + " individuals of its id file.");
            // Both orders of a pair map to one place: (2, 5) and (5, 2) both give the key 5 << 32
            // | 2, so sorting by key orders places by lower-triangle row, then by column.
            const std::uint64_t big = static_cast<std::uint64_t>(std::max(r, c));
            const std::uint64_t small = static_cast<std::uint64_t>(std::min(r, c));
            key[k0 + q] = (big << 32) | small;
            val[k0 + q] = v;
        }
    }
    // Sort by place keeping file order among equal places; the last record
    // of a place wins. Files written here are in row order already.
    const bool in_order = std::is_sorted(key.begin(), key.end());
    std::vector<std::uint64_t> order;
    if (!in_order) {
        order.resize(nrec);
        std::iota(order.begin(), order.end(), 0);
        // The stable sort keeps records with equal keys in file order.
        std::stable_sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) { return key[a] < key[b]; });
    }
    // Calls place(row, column, value) for every place's last record that is
    // not zero, rows ascending.
    auto each_kept = [&](auto&& place) {
        for (std::uint64_t q = 0; q < nrec; ++q) {
            const std::uint64_t k = in_order ? q : order[q];
            // A record is skipped when the next record in sorted order has the same key, so only
            // the last record of each place counts; if that last record is zero, the place is left
            // out entirely.
            if (q + 1 < nrec && key[in_order ? q + 1 : order[q + 1]] == key[k]) continue;
            if (val[k] == 0.0f) continue;
            place(key[k] >> 32, key[k] & 0xffffffffULL, val[k]);
        }
    };
    // Column c of the lower triangle holds the records (r, c): count them per
    // column, then place them in row order straight into the matrix.
    std::vector<arma::uword> next(n + 1, 0);
    each_kept([&](std::uint64_t, std::uint64_t c, float) { ++next[c + 1]; });
    // Turns the counts in next[c + 1] into column starts, so next[n] becomes the number of stored
    // elements.
    for (std::uint64_t c = 0; c < n; ++c) next[c + 1] += next[c];
    return compressed_columns(n, n, next[n], [&](arma::uword* colptr, arma::uword* rowind, float* values) {
        // colptr receives the column starts before the second pass advances next[c]; keys ascend
        // by row, so row indices come out ascending within each column.
        std::copy(next.begin(), next.end(), colptr);
        each_kept([&](std::uint64_t r, std::uint64_t c, float v) {
            const arma::uword slot = next[c]++;
            rowind[slot] = r;
            values[slot] = v;
        });
    });
}

// ---- element-wise products -------------------------------------------------

namespace {
template <typename A, typename B>
void check_same_shape(const A& a, const B& b, const std::string& what) {
    if (a.n_rows != b.n_rows || a.n_cols != b.n_cols)
        log_error("the matrices multiplied into [" + what + "] differ in size (" + std::to_string(a.n_rows) + " x " +
                  std::to_string(a.n_cols) + " and " + std::to_string(b.n_rows) + " x " + std::to_string(b.n_cols) +
                  ").");
}
}  // namespace

// An empty target takes a copy of part, so the first factor of a chain needs no special case.
void hadamard_into(arma::Mat<float>& target, const arma::Mat<float>& part, const std::string& what) {
    if (target.n_rows == 0 || target.n_cols == 0) {
        target = part;
        return;
    }
    check_same_shape(target, part, what);
    target %= part;
}

void hadamard_into(arma::SpMat<float>& target, const arma::SpMat<float>& part, const std::string& what) {
    if (target.n_rows == 0 || target.n_cols == 0) {
        target = part;
        return;
    }
    check_same_shape(target, part, what);
    target = target % part;
}

void hadamard_into(arma::SpMat<float>& target, const arma::Mat<float>& part, const std::string& what) {
    if (target.n_rows == 0 || target.n_cols == 0) {
        target = arma::SpMat<float>(part);
        return;
    }
    check_same_shape(target, part, what);
    // Only the stored elements of the target take part; a zero product
    // vanishes.
    target.sync();
    // Multiplies each stored value of the target by the dense element at the same place; dense
    // entries outside the target's pattern are never read.
    arma::uvec rowind(target.n_nonzero), colptr(target.n_cols + 1);
    arma::fvec vals(target.n_nonzero);
    for (arma::uword c = 0; c <= target.n_cols; ++c) colptr[c] = target.col_ptrs[c];
    for (arma::uword c = 0; c < target.n_cols; ++c)
        for (arma::uword k = colptr[c]; k < colptr[c + 1]; ++k) {
            rowind[k] = target.row_indices[k];
            vals[k] = target.values[k] * part.at(rowind[k], c);
        }
    target = arma::SpMat<float>(rowind, colptr, vals, target.n_rows, target.n_cols);
}

/*
 * Converts relationship matrices between the binary layout and text, and writes inbreeding and
 * relationship coefficients. A dense binary file holds the lower triangle packed row by row as
 * host-order floats; the sparse files written here hold 12-byte records of two 32-bit indices and
 * a float, row at or below column, in row then column order. Both directions apply "--keep" and
 * "--remove": output indices are 1-based ranks among the kept individuals in file order, and the
 * kept identifiers go to an id file once the matrix file has closed cleanly. Output is gathered in
 * strings and written in pieces of about 1 MiB, each write checked.
 */
#include "xrm/xrm_convert.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numeric>

#include "app/utils.h"
#include "io/id_list.h"
#include "logger.h"
#include "numeric/spmat_sub.h"
#include "xrm/xrm_files.h"
#include "xrm/xrm_load.h"

namespace {

constexpr std::size_t kFlushAt = 1 << 20;

// Appends a number in the stream's default format (six significant digits).
inline void put_num(std::string& s, double v) {
    // %g gives six significant digits, e.g. 0.123456789 becomes "0.123457" and 1e-7 becomes
    // "1e-07".
    char buf[32];
    const int k = std::snprintf(buf, sizeof(buf), "%g", v);
    s.append(buf, static_cast<std::size_t>(k));
}

void write_failed(const std::string& file) { log_error("failed to write the file [" + file + "]."); }

// Writes the buffer when it is large (or `force`), checking the stream.
void drain(std::ofstream& out, std::string& buf, const std::string& file, bool force = false) {
    // Writes only from 1 MiB unless forced; the buffer is cleared before a failure is reported.
    if (buf.size() < kFlushAt && !force) return;
    out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
    buf.clear();
    if (!out) write_failed(file);
}

void close_checked(std::ofstream& out, const std::string& file) {
    // A stream that has already failed, or a failing close, ends the run with the file named.
    if (!out) write_failed(file);
    out.close();
    if (out.fail()) write_failed(file);
}

// The identifiers of `ids` kept by the "--keep" / "--remove" lists, in the
// order of `ids`.
std::vector<std::string> select_ids(const std::vector<std::string>& ids, const std::vector<std::string>& keep,
                                    const std::vector<std::string>& remove) {
    // keep is applied before remove, and an empty result ends the run. Example: ids {a, b, c},
    // keep {c, a}, remove {c} leaves {a}.
    std::vector<std::string> sel = ids;
    if (!keep.empty()) sel = keepCom(sel, keep);
    if (!remove.empty()) sel = keepDiff(sel, remove);
    if (sel.empty()) log_error("no effective genotyped individuals left.");
    return sel;
}

// ---- text matrix lines -----------------------------------------------------

// Trailing blanks, tabs, carriage returns and line feeds removed, then split
// at runs of blanks, tabs and commas; a leading run gives an empty first
// field.
std::vector<std::string> split_matrix_line(const std::string& raw) {
    // Example: " 1,2\t0.5" gives {"", "1", "2", "0.5"}; a run such as ", \t" counts as one
    // separator, and an empty line gives one empty field.
    const std::string line = del_symb(raw);
    std::vector<std::string> fields;
    std::string cur;
    bool in_sep = false;
    for (char c : line) {
        if (c == ' ' || c == '\t' || c == ',') {
            if (!in_sep) {
                fields.push_back(cur);
                cur.clear();
                in_sep = true;
            }
        } else {
            cur.push_back(c);
            in_sep = false;
        }
    }
    fields.push_back(cur);
    return fields;
}

std::string where(std::uint64_t line, const std::string& file) {
    return "in line " + std::to_string(line) + " of the file [" + file + "]";
}

float parse_value(const std::string& field, std::uint64_t line, const std::string& file) {
    const char* s = field.c_str();
    char* end = nullptr;
    errno = 0;
    // The whole field must be read as a number; ERANGE from strtof marks a value beyond single
    // precision.
    const float v = std::strtof(s, &end);
    if (field.empty() || end == s || *end != '\0')
        log_error("the value [" + field + "] " + where(line, file) + " is not a number.");
    if (errno == ERANGE)
        log_error("the value [" + field + "] " + where(line, file) + " is out of the range of single precision.");
    return v;
}

// A 1-based position in 1..n; "3" and "3.0" are accepted, "3.5" or "3x" are not.
std::uint64_t parse_index(const std::string& field, std::uint64_t n, std::uint64_t line, const std::string& file) {
    const char* s = field.c_str();
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(s, &end, 10);
    bool ok = !field.empty() && end != s && errno != ERANGE;
    // A fraction made only of zeros is skipped, so "3", "3." and "3.00" pass; the value must then
    // lie in 1..n.
    if (ok && *end == '.') {
        ++end;
        while (*end == '0') ++end;
    }
    ok = ok && *end == '\0';
    if (!ok || v < 1 || static_cast<std::uint64_t>(v) > n)
        log_error("the index [" + field + "] " + where(line, file) + " is not a position between 1 and " +
                  std::to_string(n) + ".");
    return static_cast<std::uint64_t>(v);
}

void put_record(std::string& buf, std::uint32_t r, std::uint32_t c, float v) {
    char rec[12];
    // Row and column go in as 32-bit signed integers, then the float, each 4 bytes in host byte
    // order.
    const std::int32_t ri = static_cast<std::int32_t>(r), ci = static_cast<std::int32_t>(c);
    std::memcpy(rec, &ri, 4);
    std::memcpy(rec + 4, &ci, 4);
    std::memcpy(rec + 8, &v, 4);
    buf.append(rec, 12);
}

void put_float(std::string& buf, float v) { buf.append(reinterpret_cast<const char*>(&v), sizeof(float)); }

}  // namespace

// ---- binary -> text ----------------------------------------------------------

void xrm_to_text(const std::string& prefix, const std::vector<std::string>& keep,
                 const std::vector<std::string>& remove, bool triangle, const std::string& out) {
    const bool sparse = xrm_is_sparse(prefix);
    const std::string bin = prefix + ".bin", id_file = prefix + ".id";
    const std::string txt = out + ".txt", id_txt = out + ".id.txt";
    {
        // The input is opened once before the text file is created, so a missing input ends the
        // run before any earlier output is truncated.
        std::ifstream probe(bin, std::ios::in | std::ios::binary);
        if (!probe.is_open()) log_error("can not open the file [" + bin + "] to read.");
    }
    std::ofstream os(txt, std::ios::out | std::ios::trunc);
    if (!os.is_open()) log_error("can not open the file [" + txt + "] to write.");
    LOG_INFO << "Transform XRM from BIN " << (sparse ? "(sparse) " : "") << "to TXT "
             << (triangle ? "(triangle) " : "(square) ") << "...";

    const std::vector<std::string> ids = read_id_file(id_file, false, 0, 0);
    check_xrm_ids(ids, id_file);
    const std::uint64_t n = ids.size();
    LOG_INFO << n << " individuals have been detected in file [" << id_file << "].";
    const std::vector<std::string> selected = select_ids(ids, keep, remove);
    const std::uint64_t m = selected.size();
    const std::vector<bool> flag = str_ifin(ids, selected);
    const arma::uvec pos = str_match(selected, ids);

    std::string buf;
    if (!sparse && triangle) {
        LOG_INFO << "Start writing into file ...";
        // The file size is checked against n before the rows are streamed.
        check_dense_size(bin, n);
        std::ifstream in(bin, std::ios::in | std::ios::binary);
        if (!in.is_open()) log_error("can not open the file [" + bin + "] to read.");
        std::vector<float> row(n);
        std::uint64_t r = 0;
        for (std::uint64_t i = 0; i < n; ++i) {
            // Row i of the packed triangle holds i + 1 floats, read into the front of row.
            // Example: ids {a, b, c} with b removed: row 2 (c, rank 2) writes (2, 1) for a and (2,
            // 2) for c.
            if (!in.read(reinterpret_cast<char*>(row.data()), static_cast<std::streamsize>((i + 1) * sizeof(float))))
                log_error("the size of the [" + bin + "] file is incomplete?");
            if (!flag[i]) continue;
            ++r;
            std::uint64_t c = 0;
            for (std::uint64_t j = 0; j <= i; ++j) {
                if (!flag[j]) continue;
                ++c;
                buf += std::to_string(r);
                buf += '\t';
                buf += std::to_string(c);
                buf += '\t';
                put_num(buf, row[j]);
                buf += '\n';
            }
            drain(os, buf, txt);
        }
    } else if (!sparse) {
        arma::Mat<float> M;
        LOG_INFO << "Loading XRM ...";
        // With every individual kept the whole matrix is read; otherwise load_xrm_mapped is given
        // pos, the positions of the kept individuals.
        if (m == n) {
            read_dense_xrm(bin, n, M);
        } else {
            arma::Mat<float> none;
            load_xrm_mapped(bin, static_cast<long long>(n), M, none, pos, arma::uvec());
        }
        LOG_INFO << "Start writing into file ...";
        for (std::uint64_t r = 0; r < m; ++r) {
            const float* col = M.colptr(r);  // row r of the symmetric matrix
            for (std::uint64_t c = 0; c < m; ++c) {
                put_num(buf, col[c]);
                // Every value, the last included, is followed by a tab; split_matrix_line drops
                // trailing tabs when such a file is read back, so each row still gives n fields.
                buf += '\t';
            }
            buf += '\n';
            drain(os, buf, txt);
        }
    } else {
        LOG_INFO << "Loading XRM ...";
        // The matrix is cut to the kept individuals by pos, so the indices written below are
        // already ranks among them.
        const arma::SpMat<float> B = SpMat_squ_sub(read_sparse_xrm(bin, n), pos);
        LOG_INFO << "Start writing into file ...";
        std::vector<float> row(m, 0.0f);
        for (std::uint64_t r = 0; r < m; ++r) {
            // Column r of the symmetric block is its row r.
            const auto first = B.begin_col(r), last = B.end_col(r);
            if (triangle) {
                for (auto it = first; it != last; ++it) {
                    // Row indices rise within a column, so the first row past r ends the
                    // lower-triangle part of column r.
                    if (it.row() > r) break;
                    buf += std::to_string(r + 1);
                    buf += '\t';
                    buf += std::to_string(it.row() + 1);
                    buf += '\t';
                    put_num(buf, *it);
                    buf += '\n';
                }
            } else {
                // The column is scattered into a dense row, written with exact zeros as "0", and
                // then only the touched places are reset, which leaves the row all zero for the
                // next pass.
                for (auto it = first; it != last; ++it) row[it.row()] = *it;
                for (std::uint64_t c = 0; c < m; ++c) {
                    if (c) buf += '\t';
                    if (row[c] == 0.0f) {
                        buf += '0';
                    } else {
                        put_num(buf, row[c]);
                    }
                }
                buf += '\n';
                for (auto it = first; it != last; ++it) row[it.row()] = 0.0f;
            }
            drain(os, buf, txt);
        }
    }
    // A final forced write and a checked close come before the id file is written.
    drain(os, buf, txt, true);
    close_checked(os, txt);
    write_id_file(selected, id_txt);
    LOG_INFO << m << " individuals have been saved in file [" << txt << ", " << id_txt << "].";
}

// ---- text -> binary ------------------------------------------------------------

void text_to_xrm(const std::string& text_file, const std::string& id_file, const std::vector<std::string>& keep,
                 const std::vector<std::string>& remove, bool triangle, const std::string& out) {
    LOG_INFO << "Transform XRM from TXT to BIN ...";
    const std::vector<std::string> ids = read_id_file(id_file, false, 1, 1);
    check_xrm_ids(ids, id_file);
    const std::uint64_t n = ids.size();
    // K is the line count and C the field count of the first line; together they decide the
    // layout.
    const std::uint64_t K = static_cast<std::uint64_t>(fileNrow(text_file));
    LOG_INFO << K << " lines have been detected in file [" << text_file << "].";
    std::uint64_t C = 0;
    {
        std::ifstream in(text_file);
        if (!in.is_open()) log_error("can not open the file [" + text_file + "] to read.");
        std::string first;
        std::getline(in, first);
        C = split_matrix_line(first).size();
    }
    bool sparse = false;
    if (triangle) {
        if (C != 3)
            log_error(
                "number of columns not equals to 3, indicating a non-triangle matrix, please check the input file.");
        // A full triangle has n(n + 1) / 2 lines, and fewer lines switch to sparse output.
        // Example: n = 4 gives 10, so 7 lines mean sparse.
        const double full = 0.5 * static_cast<double>(n) * (static_cast<double>(n) + 1.0);
        if (static_cast<double>(K) > full) log_error("not a triangle matrix, number of rows is out of boundary.");
        if (static_cast<double>(K) < full) {
            LOG_WARNING << "sparse matrix detected, it will be loaded by sparse strategy.";
            sparse = true;
        }
    } else {
        // A three-column file is taken as square only when there are exactly 3 individuals.
        if (C == 3 && n != 3) log_error("not a square matrix? try to add '--triangle'.");
        if (K != n || C != n)
            log_error("number of individuals not equals between [" + id_file + "] and [" + text_file + "].");
    }
    const std::vector<std::string> selected = select_ids(ids, keep, remove);
    const std::uint64_t m = selected.size();
    const std::vector<bool> flag = str_ifin(ids, selected);
    // rank[k]: 0-based position of individual k among the selected ones
    std::vector<std::uint64_t> rank(n, 0);
    // Example: flag {1, 0, 1, 1} gives rank {0, 0, 1, 2}; the rank of an individual that is not
    // kept is never read.
    for (std::uint64_t k = 0, r = 0; k < n; ++k)
        if (flag[k]) rank[k] = r++;

    std::ifstream in(text_file);
    if (!in.is_open()) log_error("can not open the file [" + text_file + "] to read.");
    const std::string data = sparse ? out + ".sparse.bin" : out + ".bin";
    const std::string idf = sparse ? out + ".sparse.id" : out + ".id";
    std::ofstream os(data, std::ios::out | std::ios::binary | std::ios::trunc);
    if (!os.is_open()) log_error("can not open the file [" + data + "] to write.");

    std::string buf, line;
    if (triangle) {
        LOG_INFO << "Loading XRM ...";
        std::vector<float> tri;           // dense layout: packed lower triangle
        std::vector<std::uint64_t> keys;  // sparse layout: (row << 32 | col) per line
        std::vector<float> vals;
        // Places that no line names stay 0 in the dense triangle, and a later line for a place
        // overwrites an earlier one.
        if (!sparse) tri.assign(n * (n + 1) / 2, 0.0f);
        std::uint64_t k = 0;
        while (std::getline(in, line)) {
            ++k;
            const auto f = split_matrix_line(line);
            if (f.size() < 3)
                log_error("the line " + std::to_string(k) + " of the file [" + text_file +
                          "] does not hold 'row column value'.");
            const std::uint64_t i = parse_index(f[0], n, k, text_file);
            const std::uint64_t j = parse_index(f[1], n, k, text_file);
            const float v = parse_value(f[2], k, text_file);
            // Either orientation lands in the lower triangle: "2 5 v" and "5 2 v" both give a = 4,
            // b = 1, packed place 4 * 5 / 2 + 1 = 11.
            const std::uint64_t a = std::max(i, j) - 1, b = std::min(i, j) - 1;
            if (sparse) {
                keys.push_back((a << 32) | b);
                vals.push_back(v);
            } else {
                tri[a * (a + 1) / 2 + b] = v;
            }
        }
        LOG_INFO << "Start writing into file ...";
        if (!sparse) {
            // With every individual kept the triangle is copied out as one block; otherwise only
            // kept rows, and within them kept columns, are written, which is the packed triangle
            // of the kept individuals.
            if (m == n) {
                buf.assign(reinterpret_cast<const char*>(tri.data()), tri.size() * sizeof(float));
            } else {
                for (std::uint64_t a = 0; a < n; ++a) {
                    if (!flag[a]) continue;
                    for (std::uint64_t b = 0; b <= a; ++b)
                        if (flag[b]) put_float(buf, tri[a * (a + 1) / 2 + b]);
                    drain(os, buf, data);
                }
            }
        } else {
            // Later lines for a place replace earlier ones; records in row,
            // then column order.
            std::vector<std::uint64_t> order(keys.size());
            std::iota(order.begin(), order.end(), 0);
            std::stable_sort(order.begin(), order.end(),
                             [&](std::uint64_t x, std::uint64_t y) { return keys[x] < keys[y]; });
            for (std::size_t q = 0; q < order.size(); ++q) {
                const std::uint64_t x = order[q];
                // stable_sort keeps file order among equal keys, so only the last line of a run of
                // equal keys is written.
                if (q + 1 < order.size() && keys[order[q + 1]] == keys[x]) continue;
                const std::uint64_t a = keys[x] >> 32, b = keys[x] & 0xffffffffULL;
                // The zero test follows the choice of the last line, so a later 0 removes an
                // earlier value; places of individuals that are not kept are dropped, and indices
                // become ranks.
                if (!flag[a] || !flag[b] || vals[x] == 0.0f) continue;
                put_record(buf, static_cast<std::uint32_t>(rank[a]), static_cast<std::uint32_t>(rank[b]), vals[x]);
                drain(os, buf, data);
            }
        }
    } else {
        LOG_INFO << "Start writing into file ...";
        // Square input: only the first n lines are read and only kept rows are parsed, each giving
        // its lower-triangle entries at kept columns, so values above the diagonal are not parsed.
        for (std::uint64_t k = 0; k < n && std::getline(in, line); ++k) {
            if (!flag[k]) continue;
            const auto f = split_matrix_line(line);
            if (f.size() != n) log_error("each row should have the same number of columns.");
            for (std::uint64_t b = 0; b <= k; ++b)
                if (flag[b]) put_float(buf, parse_value(f[b], k + 1, text_file));
            drain(os, buf, data);
        }
    }
    // The same finish as the other direction: a forced write, a checked close, then the id file of
    // the kept individuals.
    drain(os, buf, data, true);
    close_checked(os, data);
    write_id_file(selected, idf);
    LOG_INFO << m << " individuals have been saved in file [" << data << ", " << idf << "].";
}

// ---- coefficient files -----------------------------------------------------------

namespace {

// Writes both files; column(i, col) fills col[j] = A(j, i) for j >= i.
template <typename Column>
void coefficients(std::uint64_t n, const std::vector<std::string>& ids, const std::vector<float>& diag,
                  const std::string& prefix, Column&& column) {
    // Writes prefix + ".inb.coeff" with the identifier and A(i, i) - 1 for each individual, and
    // prefix + ".r.coeff" with A(i, j) / sqrt(A(i, i) A(j, j)) for every pair j >= i, diagonal
    // included, so n(n + 1) / 2 lines. Example: A(i, i) = 1.25, A(j, j) = 1 and A(i, j) = 0.5 give
    // inbreeding 0.25 and r = 0.447214.
    const std::string rpath = prefix + ".r.coeff", ipath = prefix + ".inb.coeff";
    LOG_INFO << "Writing coefficient into file ...";
    std::ofstream ro(rpath, std::ios::out | std::ios::trunc);
    if (!ro.is_open()) log_error("can not open the file [" + rpath + "] to write.");
    std::ofstream io(ipath, std::ios::out | std::ios::trunc);
    if (!io.is_open()) log_error("can not open the file [" + ipath + "] to write.");
    std::string rb, ib;
    // One reusable column; `column` must fill the places from i on, the only ones read for row i.
    std::vector<float> col(n, 0.0f);
    for (std::uint64_t i = 0; i < n; ++i) {
        ib += ids[i];
        ib += '\t';
        put_num(ib, diag[i] - 1.0f);
        ib += '\n';
        column(i, col);
        for (std::uint64_t j = i; j < n; ++j) {
            const float r = col[j] / std::sqrt(diag[i] * diag[j]);
            rb += ids[i];
            rb += '\t';
            rb += ids[j];
            rb += '\t';
            put_num(rb, r);
            rb += '\n';
        }
        drain(ro, rb, rpath);
        drain(io, ib, ipath);
    }
    drain(ro, rb, rpath, true);
    drain(io, ib, ipath, true);
    close_checked(ro, rpath);
    close_checked(io, ipath);
    LOG_INFO << "The inbreeding and relationship coefficient of " << n << " individuals have been saved in the file ["
             << ipath << ", " << rpath << "].";
}

template <typename M>
void check_coefficient_input(const M& mat, const std::vector<std::string>& ids, const std::string& prefix) {
    // The identifier count must equal the rows, and the matrix must be square, before any element
    // is read.
    if (ids.size() != mat.n_rows) log_error("unmatched number of individuals for xrm and xrm_id.");
    if (mat.n_cols != mat.n_rows) log_error("the matrix of the coefficients [" + prefix + "] is not square.");
}

}  // namespace

void write_coefficients(const arma::Mat<float>& mat, const std::vector<std::string>& ids, const std::string& prefix) {
    check_coefficient_input(mat, ids, prefix);
    const std::uint64_t n = ids.size();
    std::vector<float> diag(n);
    for (std::uint64_t i = 0; i < n; ++i) diag[i] = mat.at(i, i);
    // Symmetry lets column i stand for row i; only the places j >= i are copied.
    coefficients(n, ids, diag, prefix, [&](std::uint64_t i, std::vector<float>& col) {
        const float* c = mat.colptr(i);
        for (std::uint64_t j = i; j < n; ++j) col[j] = c[j];
    });
}

void write_coefficients(const arma::SpMat<float>& mat, const std::vector<std::string>& ids, const std::string& prefix) {
    check_coefficient_input(mat, ids, prefix);
    const std::uint64_t n = ids.size();
    std::vector<float> diag(n);
    // Element access on a sparse matrix reads a diagonal that is not stored as 0.
    for (std::uint64_t i = 0; i < n; ++i) diag[i] = mat(i, i);
    coefficients(n, ids, diag, prefix, [&](std::uint64_t i, std::vector<float>& col) {
        // Only places from i on are cleared, as the writer reads no earlier ones; stored rows
        // above the diagonal are skipped.
        std::fill(col.begin() + static_cast<std::ptrdiff_t>(i), col.end(), 0.0f);
        for (auto it = mat.begin_col(i); it != mat.end_col(i); ++it)
            if (it.row() >= i) col[it.row()] = *it;
    });
}

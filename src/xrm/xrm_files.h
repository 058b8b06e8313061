// Relationship-matrix files: naming rules, identifier checks, the binary
// writers and the sequential readers.
//
// Layouts (all fields little-endian):
//   <p>.bin         dense: the packed lower triangle of an n x n symmetric
//                   matrix, row by row, float32; exactly 2 n (n + 1) bytes.
//   <p>.sparse.bin  sparse: 12-byte records (int32 row, int32 column,
//                   float32 value) for the non-zero lower triangle, row order.
//   <p>.id / <p>.sparse.id  one identifier per line; line k names row k.
// n is always the number of lines of the id file.
#pragma once

#include <armadillo>
#include <cstdint>
#include <string>
#include <vector>

// ---- names ---------------------------------------------------------------

// The last component of `prefix` once it is made absolute against the
// working directory ("data/test.GA" -> "test.GA").
std::string xrm_file_name(const std::string& prefix);

// The one rule deciding the kind of a matrix everywhere: sparse when the file
// name (not the directory part) contains ".sparse".
bool xrm_is_sparse(const std::string& prefix);

// The term name of a prefix: the file name cut at its first ".sparse" (sparse
// prefixes) or at its first ".dense" (dense prefixes, when present).
std::string xrm_cut_name(const std::string& prefix);

// Splits a "--xrm" entry into its parts at ":" only; empty names are
// dropped. An entry that yields no part ends the run with an error record.
std::vector<std::string> split_xrm_entry(const std::string& entry);

// Ends the run with an error record when an identifier of `ids` (read from
// `id_file`) is empty or repeated.
void check_xrm_ids(const std::vector<std::string>& ids, const std::string& id_file);

// ---- file sizes ----------------------------------------------------------

// Size in bytes of a regular file that can be read; otherwise an error record
// "can not open the file [<file>] to read.".
std::uint64_t xrm_file_size(const std::string& file);

// The dense file must hold exactly n (n + 1) / 2 float32 values: a shorter
// file is "the size of the [<file>] file is incomplete?", a longer one is
// rejected as not belonging to its id file.
void check_dense_size(const std::string& file, std::uint64_t n);

// ---- writers (every write and the close are checked) ---------------------

// <prefix>.bin and <prefix>.id. The values come from the triangle on and
// above the diagonal, read column by column (= the lower triangle row by row
// for a symmetric matrix).
void write_dense_xrm(const arma::Mat<float>& mat, const std::vector<std::string>& ids, const std::string& prefix);
// <prefix>.sparse.bin and <prefix>.sparse.id: one record per element of the
// lower triangle that does not compare equal to 0 (NaN is written).
void write_sparse_xrm(const arma::SpMat<float>& mat, const std::vector<std::string>& ids, const std::string& prefix);
// One identifier per line, each followed by "\n".
void write_id_file(const std::vector<std::string>& ids, const std::string& file);

// ---- sequential readers --------------------------------------------------

// Reads the dense file of n individuals (size checked first) in file order
// into `target` (n x n, both triangles). An empty target is filled; a target
// holding a matrix (n x n) is multiplied element by element. For a sparse
// target only its stored elements are multiplied (a zero product vanishes);
// when filled, zeros are not stored.
void read_dense_xrm(const std::string& file, std::uint64_t n, arma::Mat<float>& target);
void read_dense_xrm(const std::string& file, std::uint64_t n, arma::SpMat<float>& target);

// The records of a sparse file over n individuals, checked (size a multiple
// of 12, every position in 0..n-1) and normalised into the n x n lower
// triangle: each record is placed at (larger, smaller) position and a later
// record for a place replaces an earlier one; zeros are not stored, NaN is.
// Blocks of the symmetric matrix are cut from it with `SpMat_squ_sub`.
arma::SpMat<float> read_sparse_xrm(const std::string& file, std::uint64_t n);

// Element-wise product into a target: an empty target (no rows or no
// columns) becomes a copy of `part`; otherwise target = target o part, the
// shapes being equal (an error record otherwise).
void hadamard_into(arma::Mat<float>& target, const arma::Mat<float>& part, const std::string& what);
void hadamard_into(arma::SpMat<float>& target, const arma::SpMat<float>& part, const std::string& what);
void hadamard_into(arma::SpMat<float>& target, const arma::Mat<float>& part, const std::string& what);

// Conversion of relationship matrices between the binary files and text
// ("--trans-xrm"), and the inbreeding / relationship coefficient files.
#pragma once

#include <armadillo>
#include <string>
#include <vector>

// Binary -> text: the matrix of `prefix` (dense or sparse by its file name)
// over the identifiers of prefix + ".id", restricted to `keep` (when not
// empty) and without `remove` (when not empty), written to <out>.txt
// (square, or "row col value" lines when `triangle`) and <out>.id.txt.
void xrm_to_text(const std::string& prefix, const std::vector<std::string>& keep,
                 const std::vector<std::string>& remove, bool triangle, const std::string& out);

// Text -> binary: the text matrix `text_file` over the identifiers of the
// one-column list `id_file`, square or (`triangle`) "i j value" lines,
// restricted as above, written to <out>.bin / <out>.id, or to
// <out>.sparse.bin / <out>.sparse.id when a triangle text lists fewer lines
// than a full triangle.
void text_to_xrm(const std::string& text_file, const std::string& id_file, const std::vector<std::string>& keep,
                 const std::vector<std::string>& remove, bool triangle, const std::string& out);

// <prefix>.inb.coeff (identifier, A(i,i) - 1) and <prefix>.r.coeff (every pair
// i <= j: both identifiers, A(j,i) / sqrt(A(i,i) A(j,j))), single precision.
void write_coefficients(const arma::Mat<float>& mat, const std::vector<std::string>& ids, const std::string& prefix);
void write_coefficients(const arma::SpMat<float>& mat, const std::vector<std::string>& ids, const std::string& prefix);

// Cutting single-precision sparse matrices down to listed rows and columns
// (0-based positions, any order, repeats allowed). Only non-zero elements
// are stored in the result; a stored NaN counts as non-zero. A position
// outside the source ends the run with an error record.
#pragma once

#include <armadillo>

// The source holds a symmetric matrix by its lower triangle; element (p, q)
// is read at (max(p, q), min(p, q)) and anything stored above the diagonal
// is ignored. With `cols` empty the result is the symmetric k x k matrix
// over `rows` (both triangles stored); otherwise the k x l block of `rows`
// against `cols`.
arma::SpMat<float> SpMat_squ_sub(const arma::SpMat<float>& M, const arma::Col<arma::uword>& rows,
                                 arma::Col<arma::uword> cols = arma::Col<arma::uword>());

// The source is a general matrix read where its elements stand. An empty
// list stands for all rows (all columns): both empty gives a copy of M.
arma::SpMat<float> SpMat_gen_sub(const arma::SpMat<float>& M, arma::Col<arma::uword> rows,
                                 arma::Col<arma::uword> cols);

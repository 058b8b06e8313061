// Reader of the breeding-value table ("--gebv").
#pragma once

#include <string>
#include <vector>

#include <armadillo>

// Fills `mat` with (lines - 1) rows and as many columns as the header has
// fields: value field c + 1 of data line r goes to (r, c); the last column
// stays 0. Returns the identifiers of the data lines in file order.
template <typename T>
std::vector<std::string> read_gebv_file(const std::string& file, arma::Mat<T>& mat);

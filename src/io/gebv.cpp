/*
 * Loads a gebv table: the first line is a header, and each later line holds an id and then values.
 * read_gebv_file sizes the matrix from the counted lines and columns, fills it row by row, and
 * returns the ids in file order. kavrin::read_gebv makes these ids the individuals to predict.
 */
#include "io/gebv.h"

#include <cmath>
#include <fstream>

#include "app/kavrin.h"
#include "app/utils.h"
#include "io/fields.h"
#include "logger.h"

template <typename T>
std::vector<std::string> read_gebv_file(const std::string& file, arma::Mat<T>& mat) {
    const int h = fileNrow(file);
    const int n = fileNcol(file);
    // Without a header line there is no layout to read.
    if (h == 0) log_error("the gebv file [" + file + "] is empty, a header line is required.");
    // One row per line after the header, zeroed before filling.
    mat.zeros(static_cast<arma::uword>(h - 1), static_cast<arma::uword>(n));
    LOG_INFO << "Loading gebv file ...";

    std::ifstream in(file);
    if (!in.is_open()) log_error("can not open the file [" + file + "] to read.");
    std::vector<std::string> ids;
    std::string line;
    // The header line is skipped and its fields are not checked.
    std::getline(in, line);
    long long r = 0;
    while (std::getline(in, line)) {
        // Data row r sits on file line r + 2, after the header and counting from 1, which the
        // messages report.
        const std::string row = std::to_string(r + 2);
        // The file changed between counting and reading.
        if (r >= h - 1) log_error("the gebv file [" + file + "] changed while it was read.");
        const auto fields = split_fields(line);
        if (fields.size() != static_cast<std::size_t>(n))
            log_error("line " + row + " does not have " + std::to_string(n) + " elements.");
        // The first field is the id; value field c + 1 fills matrix column c.
        ids.push_back(del_symb(fields[0]));
        for (int c = 0; c + 1 < n; ++c) {
            double v = 0;
            if (!parse_leading_double(fields[c + 1], v))
                log_error("non-digital value: \"" + fields[c + 1] + "\" at " + row + "th row " + std::to_string(c + 2) +
                          "th column.");
            // "inf", "nan" or a value beyond single precision (the values are
            // solved through single-precision relationship matrices in both
            // precisions) would turn every SNP effect into a non-finite number.
            if (!std::isfinite(static_cast<float>(v)))
                log_error("breeding values should be finite values: \"" + fields[c + 1] + "\" at " + row + "th row " +
                          std::to_string(c + 2) + "th column.");
            // Values are parsed as double, checked in float range, then stored in T.
            mat(static_cast<arma::uword>(r), static_cast<arma::uword>(c)) = static_cast<T>(v);
        }
        ++r;
    }
    // r can be below the counted rows if the file shrank; any rows not reached stay zero.
    LOG_INFO << r << " individuals with calculated GEBV have been detected in file [" << file << "].";
    return ids;
}

template std::vector<std::string> read_gebv_file<float>(const std::string&, arma::Mat<float>&);
template std::vector<std::string> read_gebv_file<double>(const std::string&, arma::Mat<double>&);

template <typename T>
void kavrin<T>::read_gebv(const std::string& file, arma::Mat<T>& mat) {
    // Replaces any earlier prediction ids with the file's ids.
    pred_ids = read_gebv_file(file, mat);
}

template void kavrin<float>::read_gebv(const std::string&, arma::Mat<float>&);
template void kavrin<double>::read_gebv(const std::string&, arma::Mat<double>&);

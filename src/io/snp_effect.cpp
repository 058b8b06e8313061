/*
 * Parses the SNP-effect table into single-marker Map records keyed by marker id, for kavrin's
 * read_snpeff. The column count from fileNcol is checked against the effects asked for (six for
 * both, five for one) before any data line is read. Each line then gives id, a1, a2, freq_a1 and
 * the requested effects as single-precision values.
 */
#include "io/snp_effect.h"

#include <cmath>
#include <fstream>

#include "app/kavrin.h"
#include "app/utils.h"
#include "io/fields.h"
#include "logger.h"

void read_snpeff_file(const std::string& path, bool add, bool dom, std::map<std::string, Map>& table) {
    const int K = fileNcol(path);
    // More than six columns is rejected even when no effect is asked for. With neither flag set,
    // any smaller count passes and the loop below reads no data line.
    if (K > 6) log_error("at most 6 columns with the order of 'id a1 a2 freq_a1 add_a1 dom_a1'.");
    if (add && dom) {
        if (K != 6) log_error("6 columns with the order of 'id a1 a2 freq_a1 add_a1 dom_a1' should be provided.");
    } else if (add) {
        if (K != 5) log_error("5 columns with the order of 'id a1 a2 freq_a1 add_a1' should be provided.");
    } else if (dom) {
        if (K != 5) log_error("5 columns with the order of 'id a1 a2 freq_a1 dom_a1' should be provided.");
    }
    LOG_INFO << "Loading SNP effect file ...";

    std::ifstream in(path);
    if (!in.is_open()) log_error("can not open the file [" + path + "] to read.");
    std::string line;
    std::getline(in, line);
    long long c = 2;
    long long n = 0;
    while ((add || dom) && std::getline(in, line)) {
        const std::string row = std::to_string(c);
        const auto fields = split_fields(line);
        if (fields.size() != static_cast<std::size_t>(K))
            log_error("line " + row + " does not have " + std::to_string(K) + " elements.");
        // number reads 1-based column col and captures row and fields, so every error names both
        // the file line and the column.
        auto number = [&](int col) {  // col is 1-based
            double v = 0;
            if (!parse_leading_double(fields[col - 1], v))
                log_error("non-digital value: \"" + fields[col - 1] + "\" at " + row + "th row " + std::to_string(col) +
                          "th column.");
            // "inf", "nan" or a value beyond single precision would make the
            // score of every pair a non-finite number.
            if (!std::isfinite(static_cast<float>(v)))
                log_error("frequencies and SNP effects should be finite values: \"" + fields[col - 1] + "\" at " + row +
                          "th row " + std::to_string(col) + "th column.");
            return static_cast<float>(v);
        };
        Map rec;
        rec.id.push_back(del_symb(fields[0]));
        rec.a1.push_back(del_symb(fields[1]));
        rec.a2.push_back(del_symb(fields[2]));
        rec.freq_a1 = arma::Row<float>{number(4)};
        if (add) rec.add_a1 = arma::Col<float>{number(5)};
        // With only dom set, the dominance value is the fifth field; with both flags set, it is
        // the sixth.
        if (dom) rec.dom_a1 = arma::Col<float>{number(add ? 6 : 5)};
        // emplace leaves an id already in table untouched, including entries present before this
        // call, yet n still counts the line.
        table.emplace(rec.id.front(), rec);
        ++n;
        ++c;
    }
    // The text is empty only when neither flag is set, and then n is 0.
    const std::string effects =
        add && dom ? "additive and dominant" : (add ? "additive" : (dom ? "dominant" : ""));
    LOG_INFO << n << " SNPs with " << effects << " effects have been detected in file [" << path << "].";
}

template <typename T>
void kavrin<T>::read_snpeff(const std::string& path, std::map<std::string, Map>& table) {
    read_snpeff_file(path, param.add, param.dom, table);
}

template void kavrin<float>::read_snpeff(const std::string&, std::map<std::string, Map>&);
template void kavrin<double>::read_snpeff(const std::string&, std::map<std::string, Map>&);

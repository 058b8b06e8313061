/*
 * Builds the component labels and writes the two result tables of multi-trait estimation.
 * mt_labels walks each trait's environmental terms, its relationship terms and its residual, then
 * each group's trait pairs, so label k names element k of vc or covc. mt_write_vars and
 * mt_write_covars hand four value columns with those labels to write_table. write_table writes the
 * tab-separated file and the same rows as a log table in a single pass. A write failure goes to
 * log_error with the file's name.
 */
#include "multi/mt_vc_output.h"

#include <fstream>

#include "app/table_steam.h"
#include "app/utils.h"
#include "logger.h"

namespace {

void write_failed(const std::string& file) { log_error("failed to write the file [" + file + "]."); }

// One result table: the file (header line, then one line per row) and the
// same numbers as an aligned table in the log.
template <typename T>
void write_table(const std::string& file, const std::string& title, const std::vector<std::string>& columns,
                 const std::vector<std::string>& labels, const std::vector<const arma::Col<T>*>& values,
                 const std::string& saved) {
    std::ofstream out = open_result_file(file);
    LOG_INFO << "";
    LOG_INFO << title;
    TableSteam table;
    // The label column takes precision 0, and the four numeric columns show 4 decimals.
    table.precisions = {0, 4, 4, 4, 4};
    // The log table's label column has a blank heading, while the file's heading is "Item".
    table << std::string(" ");
    out << "Item\t";
    for (const std::string& c : columns) {
        table << c;
        // Every column name is followed by a tab, so the header line ends with a tab while data
        // lines do not.
        out << c << "\t";
    }
    table << std::endl;
    out << "\n";
    // labels sets the number of rows, so every value column must hold at least labels.size()
    // elements.
    for (std::size_t k = 0; k < labels.size(); ++k) {
        table << labels[k];
        out << labels[k];
        for (const arma::Col<T>* v : values) {
            const double x = static_cast<double>((*v)[k]);
            table << x;
            out << "\t" << x;
        }
        table << std::endl;
        out << "\n";
        // Flushing after each row catches a stream failure at the row where it happens, not only
        // when the file is closed.
        out.flush();
        if (!out) write_failed(file);
    }
    LOG_INFO << table.str();
    table.clear();
    close_result_file(out, file);
    LOG_INFO << saved;
}

}  // namespace

MtLabels mt_labels(const MtLayout& L, const std::vector<std::string>& trait_names,
                   const std::vector<std::vector<std::string>>& rand_names_mt,
                   const std::vector<std::string>& rel_names, bool for_log) {
    // The log form ends with a blank so that labels can be joined into one record; the file form
    // has no blanks.
    auto var = [for_log](const std::string& trait, const std::string& term) {
        return for_log ? trait + "_V(" + term + ") " : trait + "_" + term;
    };
    auto cov = [for_log](const std::string& a, const std::string& b, const std::string& term) {
        return for_log ? a + ":" + b + "_COV(" + term + ") " : a + ":" + b + "_" + term;
    };
    MtLabels out;
    for (int t = 0; t < L.traits; ++t) {
        for (int k = 0; k < L.n_env[t]; ++k) out.vc.push_back(var(trait_names[t], rand_names_mt[t][k]));
        for (int r = 0; r < L.R; ++r) out.vc.push_back(var(trait_names[t], rel_names[r]));
        out.vc.push_back(var(trait_names[t], "e"));
    }
    // Group L.R is the residual and uses the term "e". The group and pair order must match covc_at
    // and the prior layout in the driver.
    for (int g = 0; g <= L.R; ++g)
        for (int i = 0; i < L.traits; ++i)
            for (int j = i + 1; j < L.traits; ++j)
                out.covc.push_back(cov(trait_names[i], trait_names[j], g < L.R ? rel_names[g] : "e"));
    return out;
}

std::string mt_joined(const std::vector<std::string>& labels) {
    std::string s;
    // No separator is added, because each log label already ends with a blank.
    for (const std::string& l : labels) s += l;
    return s;
}

template <typename T>
void mt_write_vars(const std::string& file, const std::vector<std::string>& labels, const arma::Col<T>& vc,
                   const arma::Col<T>& vc_SE, const arma::Col<T>& h2, const arma::Col<T>& h2_SE) {
    write_table<T>(file, "Summary of estimated variances and heritability for all traits:",
                   {"Var", "Var_SE", "h2", "h2_SE"}, labels, {&vc, &vc_SE, &h2, &h2_SE},
                   "Results of estimated variances have been saved in the file [" + file + "].");
}

template <typename T>
void mt_write_covars(const std::string& file, const std::vector<std::string>& labels, const arma::Col<T>& covc,
                     const arma::Col<T>& covc_SE, const arma::Col<T>& r, const arma::Col<T>& r_SE) {
    write_table<T>(file, "Summary of estimated covariances and genetic correlation between traits:",
                   {"COVar", "COVar_SE", "r", "r_SE"}, labels, {&covc, &covc_SE, &r, &r_SE},
                   "Results of estimated covariances have been saved in the file [" + file + "].");
    // The blank log line follows the covariance table, which is written after the variance table.
    LOG_INFO << "";
}

// The templates are defined here, so the float and double versions are instantiated explicitly.
#define KV_MT_OUTPUT_INSTANTIATE(T)                                                                          \
    template void mt_write_vars<T>(const std::string&, const std::vector<std::string>&, const arma::Col<T>&, \
                                   const arma::Col<T>&, const arma::Col<T>&, const arma::Col<T>&);           \
    template void mt_write_covars<T>(const std::string&, const std::vector<std::string>&,                    \
                                     const arma::Col<T>&, const arma::Col<T>&, const arma::Col<T>&,          \
                                     const arma::Col<T>&);

KV_MT_OUTPUT_INSTANTIATE(float)
KV_MT_OUTPUT_INSTANTIATE(double)

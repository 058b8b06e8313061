/*
 * Formats single-trait results for the log and for tab-separated result files: variance components
 * with heritabilities, fixed-effect coefficients, per-record predictions of each component, and an
 * analysis of variance of the fixed terms. Each writer opens its file with open_result_file,
 * streams every row both into a TableSteam shown in the log and into the file, then logs the table
 * and closes the file. st_anova computes the rows that st_write_anova prints through
 * st_anova_table. All templates are instantiated for float and double.
 */
#include "single/st_output.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "app/table_steam.h"
#include "app/utils.h"
#include "logger.h"
#include "numeric/distributions.h"

namespace {

// Equal effect and level give the name once: ("age", "age") gives "age", while ("sex", "M") gives
// "sex_M".
std::string column_label(const std::string& effect, const std::string& level) {
    return effect == level ? effect : effect + "_" + level;
}

}  // namespace

// Writes one row per name, so vc, vc_SE, h2 and h2_SE need at least names.size() elements. Each
// file line, header included, ends with a tab before the newline.
template <typename T>
void st_write_vars(const std::string& file, const std::vector<std::string>& names, const arma::Col<T>& vc,
                   const arma::Col<T>& vc_SE, const arma::Col<T>& h2, const arma::Col<T>& h2_SE) {
    std::ofstream out = open_result_file(file);
    LOG_INFO << "";
    LOG_INFO << "Summary of estimated variances and heritability:";
    TableSteam table;
    table.precisions = {0, 4, 4, 4, 4};
    table << std::string(" ") << std::string("Var") << std::string("Var_SE") << std::string("h2")
          << std::string("h2_SE") << std::endl;
    out << "Item\tVar\tVar_SE\th2\th2_SE\t\n";
    for (std::size_t k = 0; k < names.size(); ++k) {
        table << names[k];
        table << static_cast<double>(vc[k]) << static_cast<double>(vc_SE[k]) << static_cast<double>(h2[k])
              << static_cast<double>(h2_SE[k]) << std::endl;
        out << names[k] << "\t" << vc[k] << "\t" << vc_SE[k] << "\t" << h2[k] << "\t" << h2_SE[k] << "\t\n";
    }
    LOG_INFO << table.str();
    table.clear();
    close_result_file(out, file);
    LOG_INFO << "Results of estimated variance components have been saved in the file [" << file << "].";
    LOG_INFO << "";
}

// Returns an N x m matrix, with N = pred_ids.size() and m = vc.n_elem. Column k < m - 1 holds
// component k and the last column holds the residual; unfilled entries stay NaN. Rows 0 to n - 1
// take the n analysed records, so N >= n, and terms needs at least m - 1 entries. From index
// n_rand on, terms with extra values also fill the rows of pred_ids that their ids match.
template <typename T>
arma::Mat<T> st_predict_effects(const std::vector<std::string>& pred_ids, arma::uword n, const arma::Col<T>& vc,
                                 const std::vector<StTerm>& terms, arma::uword n_rand, const arma::Col<T>& Py,
                                 const arma::Col<T>& y, const arma::Mat<T>& X, const arma::Col<T>& beta) {
    const arma::uword N = pred_ids.size();
    const arma::uword m = vc.n_elem;
    arma::Mat<T> eff(N, m);
    eff.fill(std::numeric_limits<T>::quiet_NaN());
    arma::Col<T> col;
    for (arma::uword k = 0; k + 1 < m; ++k) {
        st_term_times<T>(terms[k], Py, col);
        eff.submat(0, k, n - 1, k) = vc[k] * col;
        if (k < n_rand) continue;
        st_extra_times<T>(terms[k], Py, col);
        if (col.n_elem == 0) continue;
        // Extra value i goes to row pos[i]; ids not found in pred_ids are skipped.
        const arma::Col<unsigned long long> pos = str_match(*terms[k].extra_ids, pred_ids);
        for (arma::uword i = 0; i < pos.n_elem; ++i)
            if (pos[i] != NOT_FOUND) eff(static_cast<arma::uword>(pos[i]), k) = vc[k] * col[i];
    }
    // With one component the residual is y - X * beta; otherwise it is the last variance times Py.
    // vc must not be empty, since m - 1 indexes the last column.
    if (m < 2) {
        eff.submat(0, m - 1, n - 1, m - 1) = y - X * beta;
    } else {
        eff.submat(0, m - 1, n - 1, m - 1) = vc[m - 1] * Py;
    }
    return eff;
}

// Every coefficient goes to the file, with line_end after each row. The heading is logged only
// when it is non-empty. effect_names and level_names need beta.n_elem entries.
template <typename T>
void st_beta_table(const std::string& file, const std::vector<std::string>& effect_names,
                   const std::vector<std::string>& level_names, const arma::Col<T>& beta,
                   const arma::Col<T>& beta_SE, const char* line_end, const std::string& heading) {
    std::ofstream out = open_result_file(file);
    if (!heading.empty()) LOG_INFO << heading;
    LOG_INFO << "Summary of estimated coefficients:";
    TableSteam table;
    table.precisions = {0, 4, 4};
    table << std::string("Levels") << std::string("Estimation") << std::string("SE") << std::endl;
    out << "Levels\tEstimation\tSE\n";
    const std::size_t p = beta.n_elem;
    for (std::size_t j = 0; j < p; ++j) {
        const std::string label = column_label(effect_names[j], level_names[j]);
        // The log shows rows 0 to 9, a dot row for each j from 10 to 12 not among the last three,
        // and the last three rows. With p = 20 it shows rows 0-9, three dot rows, then rows 17-19,
        // and skips 13-16. With p <= 13 every row is shown.
        if (j <= 9 || j + 3 >= p) {
            table << label;
            table << static_cast<double>(beta[j]) << static_cast<double>(beta_SE[j]) << std::endl;
        } else if (j <= 12) {
            table << std::string(" . ") << std::string(" . ") << std::string(" . ") << std::endl;
        }
        out << label << "\t" << beta[j] << "\t" << beta_SE[j] << line_end;
    }
    LOG_INFO << table.str();
    table.clear();
    close_result_file(out, file);
}

// File lines end with a tab before the newline, as in st_write_vars.
template <typename T>
void st_write_beta(const std::string& file, const std::vector<std::string>& effect_names,
                   const std::vector<std::string>& level_names, const arma::Col<T>& beta,
                   const arma::Col<T>& beta_SE) {
    st_beta_table(file, effect_names, level_names, beta, beta_SE, "\t\n");
    LOG_INFO << "Coefficients of all covariates and fixed effects are saved in file [" << file << "].";
}

// Builds one row per fixed term, then the residual row e. Column 0 of X is skipped (start = 1),
// and term t takes the next term_ncols[t] columns, named after the effect of its first column. Its
// sum of squares is the spread about its mean of the term's fitted part X_t * beta_t, computed in
// double. A term beyond the end of term_df gets df 0, so its mean square, F and p are NaN.
template <typename T>
std::vector<StAnovaRow> st_anova(const arma::Mat<T>& X, const arma::Col<T>& beta,
                                 const std::vector<std::string>& effect_names, const std::vector<int>& term_ncols,
                                 const std::vector<int>& term_df, bool mixed, T ve,
                                 const arma::Col<T>& resid) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const arma::uword n = X.n_rows;
    std::vector<StAnovaRow> rows;
    int df_sum = 0;
    arma::uword start = 1;
    for (std::size_t t = 0; t < term_ncols.size(); ++t) {
        const arma::uword w = static_cast<arma::uword>(term_ncols[t]);
        StAnovaRow r;
        r.name = start < effect_names.size() ? effect_names[start] : std::string();
        const arma::Col<T> f = X.cols(start, start + w - 1) * beta.subvec(start, start + w - 1);
        const arma::Col<double> fd = arma::conv_to<arma::Col<double>>::from(f);
        const double mu = arma::mean(fd);
        r.ss = arma::accu(arma::square(fd - mu));
        r.df = t < term_df.size() ? term_df[t] : 0;
        df_sum += r.df;
        rows.push_back(r);
        start += w;
    }
    StAnovaRow e;
    e.name = "e";
    // n = 100 records with term dfs 2 and 3 give 100 - 1 - 5 = 94 residual degrees of freedom.
    e.df = static_cast<int>(n) - 1 - df_sum;
    // In a mixed model the mean square is the residual variance ve and the sum of squares is df
    // times ve. Otherwise both come from the centred residuals.
    if (mixed) {
        e.ms = static_cast<double>(ve);
        e.ss = e.df * e.ms;
    } else {
        const arma::Col<double> rd = arma::conv_to<arma::Col<double>>::from(resid);
        e.ss = arma::accu(arma::square(rd - arma::mean(rd)));
        e.ms = e.df >= 1 ? e.ss / e.df : nan;
    }
    e.f = nan;
    e.p = nan;
    for (auto& r : rows) {
        r.ms = r.df >= 1 ? r.ss / r.df : nan;
        r.f = r.ms / e.ms;
        // A df below one on either side, or a NaN or infinite F, gives NaN for both F and p.
        // Otherwise p comes from pf with r.df and e.df degrees of freedom.
        if (r.df < 1 || e.df < 1 || !std::isfinite(r.f)) {
            r.f = nan;
            r.p = nan;
        } else {
            r.p = pf(r.f, r.df, e.df);
        }
    }
    rows.push_back(e);
    return rows;
}

// Takes the last row as the residual, as st_anova leaves it, and prints it without F and p, which
// appear as dots in the file. rows must not be empty.
void st_anova_table(std::ostream& out, TableSteam& table, const std::vector<StAnovaRow>& rows) {
    table << std::string("Factors") << std::string("Df") << std::string("SumSq") << std::string("MeanSq")
          << std::string("F") << std::string("Pr(>F)") << std::endl;
    out << "Factors\tDf\tSumSq\tMeanSq\tF\tPr(>F)\n";
    for (std::size_t t = 0; t + 1 < rows.size(); ++t) {
        const StAnovaRow& r = rows[t];
        table << r.name;
        table << static_cast<double>(r.df) << r.ss << r.ms << r.f << r.p << std::endl;
        out << r.name << "\t" << r.df << "\t" << r.ss << "\t" << r.ms << "\t" << r.f << "\t" << r.p << "\n";
    }
    const StAnovaRow& e = rows.back();
    table << std::string("e");
    table << static_cast<double>(e.df) << e.ss << e.ms << std::endl;
    out << "e\t" << e.df << "\t" << e.ss << "\t" << e.ms << "\t.\t.\n";
}

void st_write_anova(const std::string& file, const std::vector<StAnovaRow>& rows) {
    std::ofstream out = open_result_file(file);
    LOG_INFO << "Analysis of variance table:";
    TableSteam table;
    // Decimals per column: name and df 0, sums and mean squares 4, F 3, p 6.
    table.precisions = {0, 0, 4, 4, 3, 6};
    st_anova_table(out, table, rows);
    LOG_INFO << table.str();
    table.clear();
    close_result_file(out, file);
    LOG_INFO << "Analysis of variance table has been saved in file [" << file << "].";
}

#define KV_STOUT_INSTANTIATE(T)                                                                                        \
    template void st_write_vars<T>(const std::string&, const std::vector<std::string>&, const arma::Col<T>&,          \
                                   const arma::Col<T>&, const arma::Col<T>&, const arma::Col<T>&);                    \
    template arma::Mat<T> st_predict_effects<T>(const std::vector<std::string>&, arma::uword, const arma::Col<T>&,    \
                                                const std::vector<StTerm>&, arma::uword, const arma::Col<T>&,         \
                                                const arma::Col<T>&, const arma::Mat<T>&, const arma::Col<T>&);       \
    template void st_write_beta<T>(const std::string&, const std::vector<std::string>&,                               \
                                   const std::vector<std::string>&, const arma::Col<T>&, const arma::Col<T>&);        \
    template void st_beta_table<T>(const std::string&, const std::vector<std::string>&,                               \
                                   const std::vector<std::string>&, const arma::Col<T>&, const arma::Col<T>&,         \
                                   const char*, const std::string&);                                                  \
    template std::vector<StAnovaRow> st_anova<T>(const arma::Mat<T>&, const arma::Col<T>&,                            \
                                                 const std::vector<std::string>&, const std::vector<int>&,            \
                                                 const std::vector<int>&, bool, T,                   \
                                                 const arma::Col<T>&);

KV_STOUT_INSTANTIATE(float)
KV_STOUT_INSTANTIATE(double)

// Result files and log summaries of the single-trait analysis:
// <out>.vars, <out>.beta, <out>.anova and the predicted effects of <out>.rand.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <armadillo>

#include "app/table_steam.h"
#include "single/st_reml.h"

// <out>.vars: header "Item\tVar\tVar_SE\th2\th2_SE\t", one line per component
// (names without "V(...)", the residual "e" last), each cell followed by a
// tab; the same values as a table in the log.
template <typename T>
void st_write_vars(const std::string& file, const std::vector<std::string>& names, const arma::Col<T>& vc,
                   const arma::Col<T>& vc_SE, const arma::Col<T>& h2, const arma::Col<T>& h2_SE);

// Predicted effects of every individual of pred_ids (rows) for every
// component (columns, the residual last); cells no rule fills are NaN.
// The first n entries of pred_ids are the model records in model order.
template <typename T>
arma::Mat<T> st_predict_effects(const std::vector<std::string>& pred_ids, arma::uword n, const arma::Col<T>& vc,
                                 const std::vector<StTerm>& terms, arma::uword n_rand, const arma::Col<T>& Py,
                                 const arma::Col<T>& y, const arma::Mat<T>& X, const arma::Col<T>& beta);

// A coefficient file: "Levels\tEstimation\tSE", then per coefficient its
// label (effect, or effect_level when they differ), estimate and SE, the
// line ending in `line_end`; once the file is open the log shows `heading`
// (when not empty), "Summary of estimated coefficients:" and a table of coefficients 0-9, three " . " rows and the
// last three.
template <typename T>
void st_beta_table(const std::string& file, const std::vector<std::string>& effect_names,
                   const std::vector<std::string>& level_names, const arma::Col<T>& beta,
                   const arma::Col<T>& beta_SE, const char* line_end, const std::string& heading = "");

// <out>.beta: the coefficient file with each value followed by a tab, and a
// log record naming the file.
template <typename T>
void st_write_beta(const std::string& file, const std::vector<std::string>& effect_names,
                   const std::vector<std::string>& level_names, const arma::Col<T>& beta,
                   const arma::Col<T>& beta_SE);

// One line of the analysis-of-variance table.
struct StAnovaRow {
    std::string name;
    int df = 0;
    double ss = 0, ms = 0, f = 0, p = 0;
};

// The analysis-of-variance rows of the fixed terms and the residual row "e"
// (last; its F and p are unused). One row per term, named after the effect
// of the term's first column. A term with df < 1, a residual df < 1, or a
// non-finite F gets NaN for F and p (and for MS when its df < 1).
// mixed: MS_e is the residual variance ve; otherwise (linear model) SS_e is
// the sum of squares of resid around their mean and MS_e = SS_e / df_e.
template <typename T>
std::vector<StAnovaRow> st_anova(const arma::Mat<T>& X, const arma::Col<T>& beta,
                                 const std::vector<std::string>& effect_names, const std::vector<int>& term_ncols,
                                 const std::vector<int>& term_df, bool mixed, T ve,
                                 const arma::Col<T>& resid);

// The analysis-of-variance lines into a result stream and the log table:
// the header, one line per term, then "e" (its F and p written as ".").
void st_anova_table(std::ostream& out, TableSteam& table, const std::vector<StAnovaRow>& rows);

// <out>.anova: "Factors\tDf\tSumSq\tMeanSq\tF\tPr(>F)", the term lines and
// "e\tdf\tSS\tMS\t.\t."; the table in the log.
void st_write_anova(const std::string& file, const std::vector<StAnovaRow>& rows);

// Per-trait result files of the multi-trait analyses:
// <out>.<trait>.rand (written by fileOut), <out>.<trait>.beta and
// <out>.<trait>.anova, with their log summaries.
#pragma once

#include <string>
#include <vector>

#include <armadillo>

#include "single/st_output.h"

// Trait names become parts of file names ("<out>.<trait>.rand"): every
// trait's header name must be non-empty, hold neither "/" nor "..", and
// differ from the other traits' names (one file each). Positions are the
// 0-based columns of the traits; a repeated position, or a bad name, is an
// error record. Positions outside the header are left to the model set-up.
void mt_check_traits(const std::vector<int>& pheno_pos, const std::vector<std::string>& header);

// "<out>.<trait>.<ext>"
std::string mt_trait_file(const std::string& out, const std::string& trait, const std::string& ext);

// <out>.<trait>.beta: "Levels\tEstimation\tSE", then one line per
// coefficient (label, estimate, SE; no trailing tab), the label being the
// effect name, or effect_level when the two differ. Logs "Trait: <trait>",
// "Summary of estimated coefficients:" and the table (coefficients 0-9,
// three " . " rows, the last three).
template <typename T>
void mt_write_beta(const std::string& file, const std::string& trait, const std::vector<std::string>& effect_names,
                   const std::vector<std::string>& level_names, const arma::Col<T>& beta,
                   const arma::Col<T>& beta_SE);

// <out>.<trait>.anova from the rows of st_anova (the residual row "e" last):
// "Factors\tDf\tSumSq\tMeanSq\tF\tPr(>F)", a line per term and
// "e\tdf\tSS\tMS\t.\t."; logs "Analysis of variance table:" and the table.
void mt_write_anova(const std::string& file, const std::vector<StAnovaRow>& rows);

// The log record naming a list of files: opening + "f1, f2, ...]."
std::string mt_files_message(const std::string& opening, const std::vector<std::string>& files);

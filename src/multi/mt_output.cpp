/*
 * Checks trait header names and writes the beta and ANOVA result files of the multi-trait
 * analyses. Trait names go unchanged into paths through mt_trait_file, so mt_check_traits has to
 * pass before any name is built. Both writers pass all table formatting to the single-trait
 * helpers, and the beta writer is instantiated here only for float and double.
 */
#include "multi/mt_output.h"

#include <algorithm>
#include <fstream>

#include "app/table_steam.h"
#include "app/utils.h"
#include "logger.h"

// Every pair of positions is compared, so a position listed three times gives three error records.
void mt_check_traits(const std::vector<int>& pheno_pos, const std::vector<std::string>& header) {
    for (std::size_t a = 0; a < pheno_pos.size(); ++a)
        for (std::size_t b = a + 1; b < pheno_pos.size(); ++b)
            if (pheno_pos[a] == pheno_pos[b])
                log_error("the phenotype column " + std::to_string(pheno_pos[a] + 1) +
                          " is given more than once in '--pheno-pos'.");
    std::vector<std::string> seen;
    for (const int p : pheno_pos) {
        // Negative positions and positions past the header are skipped here and not reported.
        if (p < 0 || static_cast<std::size_t>(p) >= header.size()) continue;
        const std::string& name = header[p];
        if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos)
            log_error("the name [" + name + "] of the trait in column " + std::to_string(p + 1) +
                      " can not be part of a file name (it is empty or holds '/' or '..'); please rename it in the "
                      "header of the phenotype file.");
        // A name used under two positions is reported when the second one is reached.
        if (std::find(seen.begin(), seen.end(), name) != seen.end())
            log_error("two traits are named [" + name +
                      "] in the header of the phenotype file; every trait needs its own name for its result files.");
        seen.push_back(name);
    }
}

std::string mt_trait_file(const std::string& out, const std::string& trait, const std::string& ext) {
    // For example, out "run1", trait "milk" and ext "beta" give "run1.milk.beta".
    return out + "." + trait + "." + ext;
}

std::string mt_files_message(const std::string& opening, const std::vector<std::string>& files) {
    std::string s = opening;
    // Each file but the last is followed by ", " and the last by "]."; opening "Saved [" with
    // files {a, b} gives "Saved [a, b].", and an empty list returns the opening unchanged.
    for (std::size_t k = 0; k < files.size(); ++k) s += files[k] + (k + 1 < files.size() ? ", " : "].");
    return s;
}

template <typename T>
void mt_write_beta(const std::string& file, const std::string& trait, const std::vector<std::string>& effect_names,
                   const std::vector<std::string>& level_names, const arma::Col<T>& beta,
                   const arma::Col<T>& beta_SE) {
    st_beta_table(file, effect_names, level_names, beta, beta_SE, "\n", "Trait: " + trait);
}

void mt_write_anova(const std::string& file, const std::vector<StAnovaRow>& rows) {
    std::ofstream out = open_result_file(file);
    LOG_INFO << "Analysis of variance table:";
    TableSteam table;
    // st_anova_table gets both the file stream and the log table, so it fills both from the same
    // rows.
    st_anova_table(out, table, rows);
    LOG_INFO << table.str();
    table.clear();
    close_result_file(out, file);
}

template void mt_write_beta<float>(const std::string&, const std::string&, const std::vector<std::string>&,
                                   const std::vector<std::string>&, const arma::Col<float>&, const arma::Col<float>&);
template void mt_write_beta<double>(const std::string&, const std::string&, const std::vector<std::string>&,
                                    const std::vector<std::string>&, const arma::Col<double>&,
                                    const arma::Col<double>&);

/*
 * Builds the model matrices from the text phenotype table. These are the stacked response y; the
 * fixed design X with an intercept, one indicator block per discrete term and one column per
 * quantitative covariate; and one n by n sparse Z Z' per random term. Term positions use one code
 * per entry: v >= 0 is a main term on column v, -1 opens an interaction, and v <= -2 adds column
 * -2 - v to the open interaction. split_terms groups these codes into ModelTerm values. A term's
 * levels are the sorted distinct texts of its column, or of its columns joined with ':'. Every
 * numeric cell must parse and stay finite in the model precision.
 */
#include "model/design.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <map>

#include "logger.h"

namespace {

// The levels of one discrete term: distinct level texts in byte-wise order,
// and the level number of every record.
struct TermLevels {
    // These are the sorted distinct level texts; a level's number is its index here.
    std::vector<std::string> names;
    std::vector<arma::uword> of_record;
};

// The row count comes from column 0, and an empty table has no rows; require_column checks every
// used column against this count.
std::size_t table_rows(const PhenTable& table) { return table.empty() ? 0 : table[0].size(); }

// The column must exist and hold one cell per record.
void require_column(const PhenTable& table, long long col, const std::string& message) {
    if (col < 0 || static_cast<unsigned long long>(col) >= table.size()) log_error(message);
    if (table[col].size() != table_rows(table)) log_error("the phenotype table has columns of unequal length.");
}

void require_term_columns(const PhenTable& table, const arma::Col<long long>& pos, const std::string& message) {
    for (const long long v : pos) {
        if (v == -1) continue;
        // A member code v <= -2 names column -2 - v, so -5 names column 3; the -1 markers carry no
        // column.
        require_column(table, v >= 0 ? v : -2 - v, message);
    }
}

TermLevels term_levels(const PhenTable& table, const ModelTerm& term) {
    const std::size_t n = table_rows(table);
    std::vector<std::string> texts;
    const std::vector<std::string>* rec = nullptr;
    // A main term reads its column in place. Any other term builds one text per record from its
    // columns joined with ':', so cells "A" and "x" give "A:x".
    if (!term.interaction && term.cols.size() == 1) {
        rec = &table[term.cols[0]];
    } else {
        texts.resize(n);
        std::vector<std::string> parts(term.cols.size());
        for (std::size_t j = 0; j < n; ++j) {
            for (std::size_t m = 0; m < term.cols.size(); ++m) parts[m] = table[term.cols[m]][j];
            texts[j] = join_colon(parts);
        }
        rec = &texts;
    }
    TermLevels out;
    out.names = *rec;
    // Byte-wise order puts "10" before "9", so level numbers follow text order, not numeric order.
    std::sort(out.names.begin(), out.names.end());
    out.names.erase(std::unique(out.names.begin(), out.names.end()), out.names.end());
    out.of_record.resize(n);
    for (std::size_t j = 0; j < n; ++j) {
        // Every record's text is in names, so lower_bound lands on its exact match.
        out.of_record[j] = static_cast<arma::uword>(
            std::lower_bound(out.names.begin(), out.names.end(), (*rec)[j]) - out.names.begin());
    }
    return out;
}

void check_classes(const std::string& name, std::size_t n_levels, std::size_t n) {
    // As many levels as records means every record is its own class. With no records, zero levels
    // pass both tests.
    if (n_levels == n) log_error("number of class of " + name + " should be less than population size.");
    if (n_levels == 1) log_error("number of class of " + name + " should be bigger than 1.");
}

template <typename T>
T convert_cell(const std::string& cell, std::size_t record, long long col, const char* what) {
    double v = 0;
    bool ok = parse_number(cell, v);
    // The value is narrowed before the finiteness test: "1e300" parses as a double but becomes
    // infinite as a float, so it fails only when T is float.
    const T t = static_cast<T>(v);
    // A value beyond the range of the model precision would become infinite.
    if (ok && !std::isfinite(t)) ok = false;
    if (!ok) {
        // record + 1 and col + 1 turn 0-based indices into 1-based positions within the table.
        log_error(std::string(what) + "\"" + cell + "\" at " + std::to_string(record + 1) + "th row " +
                  std::to_string(col + 1) + "th column.");
    }
    return t;
}

}  // namespace

bool parse_number(const std::string& cell, double& value) {
    const char* begin = cell.c_str();
    char* end = nullptr;
    // errno is cleared first so the ERANGE test sees only this call's result.
    errno = 0;
    const double v = std::strtod(begin, &end);
    // Only a failed parse stops here; text after the number is not checked, so "3.5kg" reads as
    // 3.5.
    if (end == begin) return false;
    if (errno == ERANGE) return false;
    // strtod accepts "inf" and "nan", which are refused here, as are nonzero magnitudes below
    // DBL_MIN in the next step.
    if (!std::isfinite(v)) return false;
    if (v != 0 && std::fabs(v) < DBL_MIN) return false;
    value = v;
    return true;
}

// Terms keep their order of appearance. For example, {3, -1, -4, -5, 6} gives a main term on
// column 3, an interaction on columns 2 and 3, and a main term on column 6.
std::vector<ModelTerm> split_terms(const arma::Col<long long>& pos) {
    std::vector<ModelTerm> terms;
    ModelTerm open;
    open.interaction = true;
    // Index in `terms` reserved for the interaction being collected.
    long long open_at = -1;
    auto close_open = [&]() {
        if (open_at >= 0 && !open.cols.empty()) terms[open_at] = open;
        if (open_at >= 0 && open.cols.empty()) terms.erase(terms.begin() + open_at);
        open = ModelTerm();
        open.interaction = true;
        open_at = -1;
    };
    for (const long long v : pos) {
        if (v >= 0) {
            close_open();
            ModelTerm main;
            main.cols.push_back(static_cast<int>(v));
            // codes keeps the raw position codes; an interaction's codes start with -1 even when
            // it was opened implicitly.
            main.codes.push_back(v);
            terms.push_back(main);
        } else if (v == -1) {
            close_open();
            open.codes.push_back(-1);
            // The slot is reserved at the -1 so the interaction keeps its place while its members
            // arrive. close_open fills the slot, or erases it when no member came, as when two -1
            // codes follow each other.
            terms.emplace_back();
            open_at = static_cast<long long>(terms.size()) - 1;
        } else {
            // A member code with no open interaction starts one, so {-3} alone gives an
            // interaction on column 1.
            if (open_at < 0) {
                // A member without its opening -1: start an interaction here.
                open.codes.push_back(-1);
                terms.emplace_back();
                open_at = static_cast<long long>(terms.size()) - 1;
            }
            open.cols.push_back(static_cast<int>(-2 - v));
            open.codes.push_back(v);
        }
    }
    close_open();
    return terms;
}

std::string join_colon(const std::vector<std::string>& parts) {
    std::string text;
    for (const auto& p : parts) {
        // The separator depends on the text so far, so an empty first part swallows the colon:
        // {"", "b"} gives "b", while {"a", ""} gives "a:".
        if (!text.empty()) text += ":";
        text += p;
    }
    return text;
}

std::string term_name(const ModelTerm& term, const std::vector<std::string>& header) {
    std::vector<std::string> parts;
    // A column outside the header contributes an empty part to the name.
    for (const int c : term.cols) parts.push_back(c >= 0 && static_cast<std::size_t>(c) < header.size() ? header[c] : "");
    return join_colon(parts);
}

template <typename T>
void makeY(const PhenTable& table, const std::vector<std::string>& header, const std::vector<int>& pheno_pos,
           arma::Col<T>& y, std::vector<std::string>& trait_names, std::vector<std::string>& model_ids) {
    for (const int p : pheno_pos) require_column(table, p, "phenotype position is out of boundary.");
    const std::size_t n = table_rows(table);
    // Traits are stacked: trait i of record j sits at i * n + j, so with 100 records the first
    // record of the second trait is at index 100.
    y.set_size(pheno_pos.size() * n);
    trait_names.clear();
    model_ids.clear();
    for (std::size_t i = 0; i < pheno_pos.size(); ++i) {
        const int col = pheno_pos[i];
        trait_names.push_back(static_cast<std::size_t>(col) < header.size() ? header[col] : "");
        for (std::size_t j = 0; j < n; ++j) {
            // Identifiers come from column 0 and are collected on the first trait only; with no
            // traits, model_ids stays empty.
            if (i == 0) model_ids.push_back(table[0][j]);
            y(i * n + j) = convert_cell<T>(table[col][j], j, col, "non-digital phenotype value: ");
        }
    }
}

template <typename T>
void makeX(const PhenTable& table, const std::vector<std::string>& header, const arma::Col<long long>& dcovar_pos,
           const arma::Col<long long>& qcovar_pos, arma::Mat<T>& X, std::vector<std::string>& effect_names,
           std::vector<std::string>& level_names, std::vector<int>& term_ncols, std::vector<int>& term_df) {
    require_term_columns(table, dcovar_pos, "fixed effect position is out of boundary.");
    for (const long long v : qcovar_pos) {
        // Any negative code, whether an interaction marker or a member, is refused for
        // quantitative covariates.
        if (v < 0) log_error("interaction is not supported for quantitative covariates.");
        require_column(table, v, "covariate position is out of boundary.");
    }
    const std::size_t n = table_rows(table);
    const std::vector<ModelTerm> terms = split_terms(dcovar_pos);
    std::vector<TermLevels> levels(terms.size());
    std::vector<std::string> names(terms.size());
    std::map<std::string, int> main_df;
    // Column 0 is the intercept, so the discrete blocks start at column 1.
    std::size_t ncol = 1;

    // Main terms first (their class checks come before the interactions').
    for (std::size_t t = 0; t < terms.size(); ++t) {
        if (terms[t].interaction) continue;
        names[t] = term_name(terms[t], header);
        levels[t] = term_levels(table, terms[t]);
        const std::size_t L = levels[t].names.size();
        check_classes(names[t], L, n);
        ncol += L;
        // main_df is keyed by header name, so a second main term with the same name keeps the
        // first entry.
        main_df.emplace(names[t], static_cast<int>(L) - 1);
    }
    std::vector<int> inter_d(terms.size(), 0);
    for (std::size_t t = 0; t < terms.size(); ++t) {
        if (!terms[t].interaction) continue;
        names[t] = term_name(terms[t], header);
        for (const int c : terms[t].cols) {
            // An interaction loses the df of each member column that is also a main term, matched
            // by header name. With A at 3 levels (df 2), B at 4 levels (df 3) and 10 observed A:B
            // combinations, term_df becomes 10 - 1 - 5 = 4.
            const auto it = main_df.find(static_cast<std::size_t>(c) < header.size() ? header[c] : "");
            if (it != main_df.end()) inter_d[t] += it->second;
        }
        levels[t] = term_levels(table, terms[t]);
        const std::size_t L = levels[t].names.size();
        check_classes(names[t], L, n);
        ncol += L;
    }

    const std::size_t q = qcovar_pos.n_elem;
    effect_names.clear();
    level_names.clear();
    X.zeros(n, ncol + q);
    if (ncol + q > 0) X.col(0).ones();
    effect_names.push_back("mu");
    level_names.push_back("mu");
    std::size_t c = 1;
    // Blocks are laid out in split_terms order, with main and interaction terms mixed as in the
    // positions, even though the class checks ran main terms first.
    for (std::size_t t = 0; t < terms.size(); ++t) {
        const std::size_t L = levels[t].names.size();
        for (std::size_t k = 0; k < L; ++k) {
            effect_names.push_back(names[t]);
            level_names.push_back(levels[t].names[k]);
        }
        term_ncols.push_back(static_cast<int>(L));
        term_df.push_back(static_cast<int>(L) - 1 - inter_d[t]);
        // Each record gets a single 1 in this block, in the column of its level.
        for (std::size_t j = 0; j < n; ++j) X(j, c + levels[t].of_record[j]) = 1;
        c += L;
    }
    // Covariate m takes column ncol + m, after every discrete block, and adds one column and one
    // df.
    for (std::size_t m = 0; m < q; ++m) {
        const long long col = qcovar_pos(m);
        const std::string name = static_cast<std::size_t>(col) < header.size() ? header[col] : "";
        effect_names.push_back(name);
        level_names.push_back(name);
        for (std::size_t j = 0; j < n; ++j) {
            X(j, ncol + m) = convert_cell<T>(table[col][j], j, col, "non-digital value of quantitative covariates: ");
        }
        term_ncols.push_back(1);
        term_df.push_back(1);
    }
}

void makeR(const PhenTable& table, const std::vector<std::string>& header, const arma::Col<long long>& rand_pos,
           std::vector<arma::SpMat<float>>& mats, std::vector<std::string>& names) {
    require_term_columns(table, rand_pos, "random effect position is out of boundary.");
    const std::size_t n = table_rows(table);
    const std::vector<ModelTerm> terms = split_terms(rand_pos);
    mats.resize(terms.size());
    names.clear();
    for (std::size_t t = 0; t < terms.size(); ++t) {
        const TermLevels lv = term_levels(table, terms[t]);
        names.push_back(term_name(terms[t], header));
        check_classes(names.back(), lv.names.size(), n);
        // Records of each level, ascending; column j of Z Z' holds the
        // records that share j's level.
        std::vector<std::vector<arma::uword>> members(lv.names.size());
        // Records are appended in ascending order, so each level's list is already sorted.
        for (std::size_t j = 0; j < n; ++j) members[lv.of_record[j]].push_back(j);
        arma::uword nnz = 0;
        // A level with s records contributes s * s entries; levels of sizes 2 and 3 give 4 + 9 =
        // 13.
        for (const auto& m : members) nnz += static_cast<arma::uword>(m.size() * m.size());
        arma::uvec rowind(nnz);
        arma::uvec colptr(n + 1);
        colptr(0) = 0;
        arma::uword at = 0;
        for (std::size_t j = 0; j < n; ++j) {
            // at advances by the size of j's level, so colptr(n) ends equal to nnz.
            for (const arma::uword r : members[lv.of_record[j]]) rowind(at++) = r;
            colptr(j + 1) = at;
        }
        // Every stored value is 1, and the matrix is single precision whatever T the fixed part
        // uses.
        mats[t] = arma::SpMat<float>(rowind, colptr, arma::Col<float>(nnz, arma::fill::ones), n, n);
    }
}

template void makeY<float>(const PhenTable&, const std::vector<std::string>&, const std::vector<int>&,
                           arma::Col<float>&, std::vector<std::string>&, std::vector<std::string>&);
template void makeY<double>(const PhenTable&, const std::vector<std::string>&, const std::vector<int>&,
                            arma::Col<double>&, std::vector<std::string>&, std::vector<std::string>&);
template void makeX<float>(const PhenTable&, const std::vector<std::string>&, const arma::Col<long long>&,
                           const arma::Col<long long>&, arma::Mat<float>&, std::vector<std::string>&,
                           std::vector<std::string>&, std::vector<int>&, std::vector<int>&);
template void makeX<double>(const PhenTable&, const std::vector<std::string>&, const arma::Col<long long>&,
                            const arma::Col<long long>&, arma::Mat<double>&, std::vector<std::string>&,
                            std::vector<std::string>&, std::vector<int>&, std::vector<int>&);

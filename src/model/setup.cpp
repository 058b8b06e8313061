/*
 * Checks a model's column positions against the phenotype table, keeps the complete records of
 * shared individuals, and builds the single- or multi-trait response, fixed design and
 * environmental random matrices from those records. Each builder first pools every column it
 * refers to into `used`. keep_records then copies the passing rows into phen_columns_kept, and
 * makeY, makeX and makeR all read from that table, so y, X and the random matrices share one
 * record order. The printed formula lines set n_vc (and n_covc for several traits) before the
 * prior checks run. Random terms are entered in rand_registry by name, with their trait and index.
 */
#include "model/setup.h"

#include <algorithm>

#include "app/kavrin.h"
#include "logger.h"
#include "model/formula.h"

namespace {

// The unsigned cast makes every negative value fail too: -1 becomes a huge number that is never
// below ncol.
bool below(long long v, std::size_t ncol) { return static_cast<unsigned long long>(v) < ncol; }

// What the formula lines need of the relationship terms and the options.
FormulaContext model_formula_context(const std::vector<std::string>& header, const std::vector<char>& xrm_types,
                                     const std::vector<SpaXRM>& spa, const std::vector<DenXRM>& den,
                                     const Pedigree& ped, const std::vector<std::string>& geno_ids,
                                     const parameter& param) {
    FormulaContext ctx;
    // Only a pointer is stored, so `header` must outlive the returned context; both callers pass
    // the member phen_header.
    ctx.header = &header;
    ctx.xrm_names = xrm_term_names(xrm_types, spa, den);
    ctx.has_pedigree = !ped.ids.empty();
    ctx.has_genotypes = !geno_ids.empty();
    ctx.add = param.add;
    ctx.dom = param.dom;
    return ctx;
}

// The entry of a per-trait list, or an empty list when the option was not given.
const arma::Col<long long>& trait_entry(const std::vector<arma::Col<long long>>& lists, std::size_t t) {
    // Traits past the end of a list get a shared static empty column, so a trait without terms of
    // that kind needs no entry.
    static const arma::Col<long long> none;
    return t < lists.size() ? lists[t] : none;
}

}  // namespace

// Every validator appends each column it accepts to `used`, and keep_records later uses that list
// to decide which cells must be non-missing.
void check_trait_positions(const std::vector<int>& pheno_pos, std::size_t ncol, std::vector<int>& used) {
    for (const int p : pheno_pos) {
        if (!below(p, ncol)) log_error("phenotype position is out of boundary.");
        used.push_back(p);
    }
}

void check_term_positions(const arma::Col<long long>& pos, std::size_t ncol, const std::string& kind,
                          std::vector<int>& used) {
    for (const long long v : pos) {
        if (v == -1) continue;
        // A -1 only opens an interaction and names no column. Members v <= -2 decode to -2 - v, so
        // -4 checks and records column 2.
        const long long col = v >= 0 ? v : -2 - v;
        if (!below(col, ncol)) log_error(kind + " position is out of boundary.");
        used.push_back(static_cast<int>(col));
    }
}

void check_covariate_positions(const arma::Col<long long>& pos, std::size_t ncol, std::vector<int>& used) {
    for (const long long v : pos) {
        // Covariates must be plain columns, so any negative code, including -1, is rejected.
        if (v < 0) log_error("interaction is not supported for quantitative covariates.");
        if (!below(v, ncol)) log_error("covariate position is out of boundary.");
        used.push_back(static_cast<int>(v));
    }
}

void check_env_positions(const arma::Col<long long>& pos, std::size_t ncol, std::vector<int>& used) {
    for (const long long v : pos) {
        // In genotype-by-environment lists -1 separates terms, and every other value is a plain
        // column index with no -2 decoding.
        if (v == -1) continue;
        if (!below(v, ncol)) log_error("environmental effect position is out of boundary.");
        used.push_back(static_cast<int>(v));
    }
}

std::size_t keep_records(const PhenTable& columns, std::vector<int> used, const std::vector<bool>& shared,
                         const std::set<std::string>& missing_codes, PhenTable& kept) {
    // Sorting and removing duplicates tests each column once per record, even when several terms
    // share it. `used` is taken by value, so the caller's list is left unchanged.
    std::stable_sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    const std::size_t ncol = columns.size();
    // Column 0 sets the record count, and every column must have that length before rows are read
    // across columns.
    const std::size_t nrec = ncol == 0 ? 0 : columns[0].size();
    for (const auto& col : columns) {
        if (col.size() != nrec) log_error("the phenotype table has columns of unequal length.");
    }
    for (const int c : used) {
        if (!below(c, ncol)) log_error("phenotype position is out of boundary.");
    }
    // A kept record copies every column, not only the used ones, so the kept table keeps the
    // column positions that the later builders index with.
    kept.assign(ncol, {});
    std::size_t count = 0;
    for (std::size_t k = 0; k < nrec; ++k) {
        bool complete = true;
        for (const int c : used) {
            // A record is dropped as soon as any used column holds a missing code. Column 0 is
            // tested only if it was listed.
            if (missing_codes.count(columns[c][k]) != 0) {
                complete = false;
                break;
            }
        }
        // A record also needs its shared flag set; a record beyond the end of `shared` counts as
        // not shared.
        if (!complete || k >= shared.size() || !shared[k]) continue;
        for (std::size_t c = 0; c < ncol; ++c) kept[c].push_back(columns[c][k]);
        ++count;
    }
    return count;
}

template <typename T>
void kavrin<T>::const_yxr_st(const std::vector<int>& pheno_pos, const arma::Col<long long>& dcovar_pos,
                             const arma::Col<long long>& qcovar_pos, const arma::Col<long long>& rand_pos,
                             const arma::Col<long long>& gxe_pos) {
    const std::size_t ncol = phen_columns.size();
    std::vector<int> used;
    check_trait_positions(pheno_pos, ncol, used);
    check_term_positions(dcovar_pos, ncol, "fixed effect", used);
    check_covariate_positions(qcovar_pos, ncol, used);
    check_term_positions(rand_pos, ncol, "random effect", used);
    check_env_positions(gxe_pos, ncol, used);
    if (pheno_pos.size() != 1) log_error("only one trait is allowed for single trait model.");

    // y, X and the random matrices are all built from phen_columns_kept, so they share one record
    // order and length.
    const std::size_t kept = keep_records(phen_columns, used, phen_shared, missing_codes, phen_columns_kept);
    if (kept == 0) log_error("no effective records for the shared individuals.");
    LOG_INFO << kept << " shared individuals without missings will be used for analysis.";

    makeY(phen_columns_kept, phen_header, pheno_pos, y, trait_names, model_ids);

    LOG_INFO << "";
    LOG_INFO << "Single Trait Model Fitted:";
    const FormulaContext ctx = model_formula_context(phen_header, xrm_types, spa_xrms, den_xrms, ped, geno_ids, param);
    static const std::vector<std::string> no_prefixes;
    // The single trait uses only the first GxE prefix list; without the option the line gets no
    // prefixes.
    const FormulaLine line = formula_line(trait_names[0], dcovar_pos, qcovar_pos, rand_pos, gxe_pos,
                                          param.gxe_xrm.empty() ? no_prefixes : param.gxe_xrm[0], ctx);
    LOG_INFO << line.text;
    // n_vc comes from the printed line, with the residual included, and must be set before the
    // prior check.
    n_vc = line.n_comp;
    LOG_INFO << "";
    check_vc_prior_st(n_vc, param.vc_prior.n_elem);

    LOG_INFO << "Making index matrix for fixed effects and covariates ...";
    // makeX appends one entry per term, so a single slot is prepared for the one trait.
    term_ncols.resize(1);
    term_df.resize(1);
    makeX(phen_columns_kept, phen_header, dcovar_pos, qcovar_pos, X, effect_names, level_names, term_ncols[0],
          term_df[0]);

    LOG_INFO << "Making index matrix for random effects ...";
    makeR(phen_columns_kept, phen_header, rand_pos, rand_mats, rand_names);
    for (std::size_t r = 0; r < rand_names.size(); ++r) {
        // The key is the term name and the value is {trait 0, index in rand_mats}. emplace leaves
        // any existing entry of the same name unchanged.
        rand_registry.emplace(rand_names[r], std::array<int, 2>{0, static_cast<int>(r)});
    }
    if (param.do_make_xrm) {
        for (std::size_t k = 0; k < rand_mats.size(); ++k) {
            write_XRM<arma::SpMat<float>>(rand_mats[k], model_ids, param.out + "." + rand_names[k]);
        }
    }
}

template <typename T>
void kavrin<T>::const_yxr_mt(const std::vector<int>& pheno_pos, const std::vector<arma::Col<long long>>& qcovar_pos_mt,
                             const std::vector<arma::Col<long long>>& dcovar_pos_mt,
                             const std::vector<arma::Col<long long>>& rand_pos_mt,
                             const std::vector<arma::Col<long long>>& gxe_pos_mt) {
    const std::size_t ncol = phen_columns.size();
    const std::size_t nt = pheno_pos.size();
    if (nt <= 1) log_error("please provide at least two phenotypes.");
    effect_names_mt.assign(nt, {});
    level_names_mt.assign(nt, {});
    rand_mats_mt.assign(nt, {});
    rand_names_mt.assign(nt, {});
    term_ncols.assign(nt, {});
    term_df.assign(nt, {});

    std::vector<int> used;
    // The positions of all traits are pooled into one `used` list, so a record is kept only when
    // it is complete in every column of every trait.
    for (std::size_t t = 0; t < nt; ++t) {
        check_trait_positions({pheno_pos[t]}, ncol, used);
        check_covariate_positions(trait_entry(qcovar_pos_mt, t), ncol, used);
        check_term_positions(trait_entry(dcovar_pos_mt, t), ncol, "fixed effect", used);
        check_term_positions(trait_entry(rand_pos_mt, t), ncol, "random effect", used);
        check_env_positions(trait_entry(gxe_pos_mt, t), ncol, used);
    }
    const std::size_t kept = keep_records(phen_columns, used, phen_shared, missing_codes, phen_columns_kept);
    if (kept == 0) log_error("no effective records for the shared individuals.");
    LOG_INFO << kept << " individuals will be used for analysis.";

    makeY(phen_columns_kept, phen_header, pheno_pos, y, trait_names, model_ids);

    LOG_INFO << "";
    LOG_INFO << "Multiple Traits Model Fitted:";
    const FormulaContext ctx = model_formula_context(phen_header, xrm_types, spa_xrms, den_xrms, ped, geno_ids, param);
    if (!param.vc_priors.empty() && param.vc_priors.size() != nt) {
        log_error("prior variance components should be provided for every trait.");
    }
    // Distinct random terms over all traits: names and one position list.
    std::vector<std::string> distinct_names;
    std::vector<long long> distinct_pos;
    int first_rel = 0;
    n_vc = 0;
    static const std::vector<std::string> no_prefixes;
    for (std::size_t t = 0; t < nt; ++t) {
        const arma::Col<long long>& rand_pos = trait_entry(rand_pos_mt, t);
        const FormulaLine line =
            formula_line(trait_names[t], trait_entry(dcovar_pos_mt, t), trait_entry(qcovar_pos_mt, t), rand_pos,
                         trait_entry(gxe_pos_mt, t), t < param.gxe_xrm.size() ? param.gxe_xrm[t] : no_prefixes, ctx);
        LOG_INFO << line.text;
        // Only the first trait's relationship count sets the covariance groups below.
        if (t == 0) first_rel = line.n_rel;
        rand_names_mt[t] = line.rand_names;
        // Terms are deduplicated by name across traits, and their codes are concatenated as given,
        // -1 markers included, so one makeR call builds each shared term once. Example: trait 1
        // using column 2 and trait 2 using columns 2 and 5 give positions {2, 5}.
        const std::vector<ModelTerm> terms = split_terms(rand_pos);
        for (const ModelTerm& term : terms) {
            const std::string name = term_name(term, phen_header);
            if (std::find(distinct_names.begin(), distinct_names.end(), name) != distinct_names.end()) continue;
            distinct_names.push_back(name);
            distinct_pos.insert(distinct_pos.end(), term.codes.begin(), term.codes.end());
        }
        if (!param.vc_priors.empty()) check_vc_prior_mt(line.n_comp, trait_names[t], param.vc_priors[t].n_elem);
        n_vc += line.n_comp;
    }
    // There is one covariance group per relationship term of the first trait plus one for the
    // residual. Example: 3 traits with 2 relationship terms give 3 pairs times 3 groups, so 9
    // components.
    const int groups = 1 + first_rel;
    const int pairs = count_covc(nt, 1);
    n_covc = pairs * groups;
    check_covc_priors(param.covc_priors, pairs, groups);

    LOG_INFO << "";
    LOG_INFO << "Making index matrix for fixed effects and covariates ...";
    // x_col_start[t] is the first column of trait t's block, with each block's width taken as its
    // count of level names. The last entry is the total width.
    x_col_start.assign(1, 0);
    std::vector<arma::Mat<T>> blocks(nt);
    for (std::size_t t = 0; t < nt; ++t) {
        makeX(phen_columns_kept, phen_header, trait_entry(dcovar_pos_mt, t), trait_entry(qcovar_pos_mt, t),
              blocks[t], effect_names_mt[t], level_names_mt[t], term_ncols[t], term_df[t]);
        x_col_start.push_back(x_col_start.back() + static_cast<int>(level_names_mt[t].size()));
    }
    // y stacks the traits, so X has nt * kept rows and a block-diagonal layout. Example: 2 traits,
    // 100 records and blocks of 3 and 4 columns give x_col_start {0, 3, 7}, a 200 x 7 X, and trait
    // 1 in rows 100-199, columns 3-6.
    X.zeros(y.n_elem, x_col_start.back());
    for (std::size_t t = 0; t < nt; ++t) {
        if (blocks[t].n_elem == 0) continue;
        X.submat(t * kept, x_col_start[t], (t + 1) * kept - 1, x_col_start[t + 1] - 1) = blocks[t];
    }

    LOG_INFO << "Making index matrix for random effects ...";
    std::vector<arma::SpMat<float>> mats;
    std::vector<std::string> names;
    makeR(phen_columns_kept, phen_header, arma::Col<long long>(distinct_pos), mats, names);
    if (param.do_make_xrm) {
        for (std::size_t k = 0; k < mats.size(); ++k) {
            write_XRM<arma::SpMat<float>>(mats[k], model_ids, param.out + "." + names[k]);
        }
    }
    // Each trait's matrices are looked up by the names its formula line printed, so those names
    // must equal the ones makeR produced. Every trait that uses a shared term receives its own
    // copy of that matrix.
    for (std::size_t t = 0; t < nt; ++t) {
        for (std::size_t j = 0; j < rand_names_mt[t].size(); ++j) {
            const auto at = std::find(names.begin(), names.end(), rand_names_mt[t][j]);
            if (at == names.end()) log_error("random effect [" + rand_names_mt[t][j] + "] was not built.");
            rand_mats_mt[t].push_back(mats[at - names.begin()]);
            // For a name shared by several traits, the registry keeps the first trait's {trait,
            // index}, because emplace does not replace an existing entry.
            rand_registry.emplace(rand_names_mt[t][j], std::array<int, 2>{static_cast<int>(t), static_cast<int>(j)});
        }
    }
}

// Explicit instantiations for the float and double precisions of kavrin.
template void kavrin<float>::const_yxr_st(const std::vector<int>&, const arma::Col<long long>&,
                                          const arma::Col<long long>&, const arma::Col<long long>&,
                                          const arma::Col<long long>&);
template void kavrin<double>::const_yxr_st(const std::vector<int>&, const arma::Col<long long>&,
                                           const arma::Col<long long>&, const arma::Col<long long>&,
                                           const arma::Col<long long>&);
template void kavrin<float>::const_yxr_mt(const std::vector<int>&, const std::vector<arma::Col<long long>>&,
                                          const std::vector<arma::Col<long long>>&,
                                          const std::vector<arma::Col<long long>>&,
                                          const std::vector<arma::Col<long long>>&);
template void kavrin<double>::const_yxr_mt(const std::vector<int>&, const std::vector<arma::Col<long long>>&,
                                           const std::vector<arma::Col<long long>>&,
                                           const std::vector<arma::Col<long long>>&,
                                           const std::vector<arma::Col<long long>>&);

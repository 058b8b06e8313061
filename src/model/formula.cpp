/*
 * Renders each trait's fitted model as one coloured formula line, counts its variance components
 * along the way, and checks the prior values given by the user against those counts. formula_line
 * walks the fixed, covariate, random, genotype-by-environment and relationship lists in that order
 * and appends " + name(tag)" for each term through append_term. The counts it returns in
 * FormulaLine are the expected sizes that the prior checks take. Column names come from the
 * context's header pointer, so that header must stay alive while a line is built.
 */
#include "model/formula.h"

#include "logger.h"

namespace {

const char* const MAGENTA = "\033[1;35m";
const char* const RED = "\033[1;31m";
const char* const GREEN = "\033[1;32m";
const char* const CYAN = "\033[1;36m";

void append_term(std::string& line, const std::string& text, const char* colour, const std::string& tag) {
    line += " + " + text + "(" + colour + tag + KV_RESET + ")";
}

// Returns a static empty name when there is no header or the position lies outside it, so a bad
// position prints an empty term instead of reading out of range.
const std::string& column_name(const FormulaContext& ctx, long long col) {
    static const std::string none;
    if (ctx.header == nullptr || col < 0 || static_cast<unsigned long long>(col) >= ctx.header->size()) return none;
    return (*ctx.header)[col];
}

// Discrete fixed or random terms: main terms and interactions in list order.
// Returns the texts of the terms appended.
std::vector<std::string> append_discrete(std::string& line, const arma::Col<long long>& pos,
                                         const FormulaContext& ctx, const char* colour, const std::string& tag,
                                         const std::string& inter_tag) {
    std::vector<std::string> texts;
    // Collects the member names of the interaction being built. It is flushed as one term at the
    // next -1, at the next main term or at the end of the list. An interaction with no named
    // members is dropped because flush ignores empty text.
    std::string pending;
    auto flush = [&]() {
        if (pending.empty()) return;
        append_term(line, pending, colour, inter_tag);
        texts.push_back(pending);
        pending.clear();
    };
    for (const long long v : pos) {
        if (v >= 0) {
            flush();
            append_term(line, column_name(ctx, v), colour, tag);
            texts.push_back(column_name(ctx, v));
        } else if (v == -1) {
            flush();
        } else {
            // A code v <= -2 names column -2 - v: -2 gives column 0 and -5 gives column 3.
            if (!pending.empty()) pending += ":";
            pending += column_name(ctx, -2 - v);
        }
    }
    flush();
    return texts;
}

std::string more_or_only(bool more) { return more ? " more than " : " only "; }

}  // namespace

std::vector<std::string> xrm_term_names(const std::vector<char>& types, const std::vector<SpaXRM>& spa,
                                        const std::vector<DenXRM>& den) {
    std::vector<std::string> names;
    std::size_t is = 0, id = 0;
    for (const char code : types) {
        // Each code takes the next record of its own kind. A code whose list is already used up is
        // reported in the same way as an unknown code.
        if (code == 's' && is < spa.size()) {
            names.push_back(spa[is++].name);
        } else if (code == 'd' && id < den.size()) {
            names.push_back(den[id++].name);
        } else {
            log_error("unknow type of xrm.");
        }
    }
    return names;
}

FormulaLine formula_line(const std::string& trait, const arma::Col<long long>& dcovar_pos,
                         const arma::Col<long long>& qcovar_pos, const arma::Col<long long>& rand_pos,
                         const arma::Col<long long>& gxe_pos, const std::vector<std::string>& gxe_prefixes,
                         const FormulaContext& ctx) {
    FormulaLine out;
    // The residual is already counted by n_comp's starting value of 1, so only the random, GxE and
    // relationship terms below add to it.
    out.text = "  " + trait + " = 1";
    append_discrete(out.text, dcovar_pos, ctx, MAGENTA, "F", "F.ExE");
    for (const long long v : qcovar_pos) append_term(out.text, column_name(ctx, v), RED, "C");
    out.rand_names = append_discrete(out.text, rand_pos, ctx, GREEN, "R", "R.ExE");
    out.n_comp += static_cast<int>(out.rand_names.size());

    std::string pending;
    std::size_t j = 0;
    // Environment positions here are plain column indices without the -2 encoding. They gather in
    // `pending` until a -1 ends the term, and then prefixes are taken, continuing from where the
    // previous term stopped, up to that term's "0". Example: gxe_pos {3, 4, -1} with prefixes
    // {"A", "0"} gives "<col3>:<col4>:A" tagged R.GxE.
    for (const long long v : gxe_pos) {
        if (v != -1) {
            if (!pending.empty()) pending += ":";
            pending += column_name(ctx, v);
            continue;
        }
        while (j < gxe_prefixes.size()) {
            const std::string& p = gxe_prefixes[j++];
            if (p == "0") {
                append_term(out.text, pending, GREEN, "R.GxE");
                ++out.n_comp;
                pending.clear();
                break;
            }
            pending += ":" + p;
        }
    }

    for (const auto& name : ctx.xrm_names) {
        append_term(out.text, name, CYAN, name.find(':') != std::string::npos ? "GR.GxG" : "GR");
        ++out.n_comp;
        ++out.n_rel;
    }

    // The letter names the source of the additive and dominance terms: P for pedigree only, G for
    // genotypes only, H for both. With neither, no A or D term is added even if add or dom is set.
    std::string letter;
    if (ctx.has_pedigree && !ctx.has_genotypes) letter = "P";
    if (!ctx.has_pedigree && ctx.has_genotypes) letter = "G";
    if (ctx.has_pedigree && ctx.has_genotypes) letter = "H";
    if (!letter.empty()) {
        if (ctx.add) {
            append_term(out.text, letter + "A", CYAN, "GR");
            ++out.n_comp;
            ++out.n_rel;
        }
        if (ctx.dom) {
            append_term(out.text, letter + "D", CYAN, "GR");
            ++out.n_comp;
            ++out.n_rel;
        }
    }
    out.text += " + e";
    return out;
}

void check_vc_prior_st(int n_vc, std::size_t k) {
    // A k of 0 means no priors were given and passes. Any other k must equal n_vc, and the message
    // says "more than" when k exceeds it.
    if (k == 0 || k == static_cast<std::size_t>(n_vc)) return;
    log_error("there are " + std::to_string(n_vc) + " random effects, but" +
              more_or_only(static_cast<std::size_t>(n_vc) < k) + std::to_string(k) +
              " variance components are provided.");
}

void check_vc_prior_mt(int c, const std::string& trait, std::size_t k) {
    // Unlike the single-trait check, zero values is an error here, so callers must call it only
    // when priors were given.
    if (k == static_cast<std::size_t>(c)) return;
    log_error("there are " + std::to_string(c) + " random effects for trait [" + trait + "], but" +
              more_or_only(static_cast<std::size_t>(c) < k) + std::to_string(k) +
              " variance components are provided.");
}

int count_covc(std::size_t n_traits, int groups) {
    // T(T-1)/2 is computed in double and truncated: 3 traits give 3 * 0.5 * 2 = 3 pairs, and 4
    // traits give 6.
    const int pairs = static_cast<int>(static_cast<double>(n_traits) * 0.5 * (static_cast<double>(n_traits) - 1));
    return pairs * groups;
}

void check_covc_priors(const std::vector<arma::Col<double>>& covc_priors, int n_pairs, int groups) {
    if (covc_priors.empty()) return;
    if (covc_priors.size() != static_cast<std::size_t>(groups)) {
        log_error("covariance components between traits should be provided for each relationship matrix, including "
                  "residuals.");
    }
    // The last column holds the residual covariances and each earlier column j holds those of the
    // (j+1)th relationship term. Every column must hold exactly n_pairs values.
    for (int j = 0; j < groups; ++j) {
        const std::size_t k = covc_priors[j].n_elem;
        if (k == static_cast<std::size_t>(n_pairs)) continue;
        const std::string which =
            j == groups - 1 ? std::string("residuals") : std::to_string(j + 1) + "th relationship matrix";
        log_error("there are " + std::to_string(n_pairs) + " covariance for the " + which + ", but" +
                  more_or_only(k > static_cast<std::size_t>(n_pairs)) + std::to_string(k) + " are provided.");
    }
}

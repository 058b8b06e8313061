/*
 * Declares the run's command-line options on a CLI11 app, each bound to a field of a parameter
 * object, then checks and normalises those fields. register_options must run before parsing. After
 * parsing, check() rejects conflicting function flags, out-of-range numbers and missing inputs,
 * and fills defaults for add, vc_method and xrm_list. postprocess() runs next and turns the
 * 1-based column texts into 0-based position columns through parse_ivec and parse_gxe. Prior texts
 * are validated during parsing, and every failure in check() and postprocess() ends the process
 * through log_error.
 */
#include "app/parameter.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <CLI/CLI.hpp>

#include "app/utils.h"
#include "logger.h"

namespace {

// One entry of "--vc-priors" / "--covc-priors": numbers separated by commas
// or blanks that form one column. The linear-algebra library reads a token
// that is no number as 0 and a number with trailing text as its leading
// part, so every token is checked here before the conversion.
std::string prior_text_problem(const std::string& text) {
    // Commas and semicolons become blanks only for counting and testing the tokens. The
    // linear-algebra library parses the unchanged text below.
    std::string tokens_text = text;
    for (char& c : tokens_text)
        if (c == ',' || c == ';') c = ' ';
    std::istringstream tokens(tokens_text);
    std::string token;
    int count = 0;
    while (tokens >> token) {
        ++count;
        const char* begin = token.c_str();
        char* end = nullptr;
        const double value = std::strtod(begin, &end);
        // A token passes only when strtod consumes all of it and the value is finite: "1e-3"
        // passes, while "1x", "inf" and "nan" fail.
        if (end == begin || *end != '\0' || !std::isfinite(value))
            return "prior value '" + token + "' is not a finite number";
    }
    // A text made only of blanks and separators, such as ",", holds no token.
    if (count == 0) return "no prior value in '" + text + "'";
    try {
        // The library's own parse must give one element per tested token. A mismatch, or an
        // exception thrown while parsing, is reported as not forming one column.
        const arma::Col<double> column(text);
        if (column.n_elem != static_cast<arma::uword>(count)) return "'" + text + "' does not form one column of values";
    } catch (const std::exception& e) {
        return "'" + text + "' does not form one column of values (" + e.what() + ")";
    }
    // CLI11 treats an empty string from a validator as success.
    return std::string();
}

// Serves as the check of "--vc-priors" and "--covc-priors", so every entry is tested while the
// command line is parsed.
const CLI::Validator PriorText(prior_text_problem, "");

}  // namespace

void register_options(CLI::App& app, parameter& p) {
    // Options written in the ini file named by "--config" are read like command-line ones. Keys
    // that match no option are ignored instead of failing the parse.
    app.set_config("--config", "", "Read an ini file");
    app.allow_config_extras(CLI::config_extras_mode::ignore);

    // Group names for the help text. group("") hides an option from the help, as for "--bf2f90"
    // and "--debug".
    const std::string F = "Function";
    const std::string O = "Option";
    app.add_flag("--single-trait", p.do_single_trait, "to implement single trait model.")->group(F);
    app.add_flag("--multi-trait", p.do_multi_trait, "to implement multiple traits model.")->group(F);
    app.add_flag("--make-xrm", p.do_make_xrm, "to construct and output relationship matrix.")->group(F);
    app.add_flag("--trans-xrm", p.do_trans_xrm, "to transform file format of relationship matrix.")->group(F);
    app.add_flag("--mme", p.do_mme, "to solve the mixed model equation with provided variance components.")->group(F);
    app.add_flag("--snp-effect", p.do_snp_effect, "to compute and output snp effect.")->group(F);
    app.add_flag("--freq", p.do_freq, "to compute the A1 allele frequency.")->group(F);
    app.add_flag("--mating", p.do_mating, "to implement genomic mating.")->group(F);
    app.add_flag("--inbreeding", p.do_inbreeding, "to calculate the inbreeding coefficient.")->group(F);
    app.add_flag("--bf2f90", p.do_bf2f90, "convert genotype in bfile to blupf90 required format.")->group("");

    // ExistingFile fails the parse when the path does not exist. Options without this check, such
    // as the prefixes of "--bfile" and "--xrm", are not tested at parse time.
    app.add_option("--pheno", p.pheno,
                   "the path and name of phenotype file, header should be included, missing value should be "
                   "represented by \"NA\".")
        ->check(CLI::ExistingFile)
        ->group(O);
    // capture_default_str shows the field's starting value as the default in the help text.
    app.add_option("--pheno-pos", p.pheno_pos,
                   "the position of the analyzed phenotype in columns of phenotype file, the default is 2. For "
                   "multiple traits, please use comma as separator.")
        ->capture_default_str()
        ->group(O);
    app.add_option("--pedigree", p.pedigree,
                   "the path and name of pedigree file, header should be included, the order of columns should be "
                   "\"id\", \"father\", \"mother\".")
        ->check(CLI::ExistingFile)
        ->group(O);
    app.add_option("--bfile", p.bfile,
                   "the prefix of genotype files in plink binary format, see details at "
                   "https://www.cog-genomics.org/plink/1.9/formats#bed.")
        ->group(O);
    app.add_option("--gebv", p.gebv,
                   "the estimated genomic breeding values, the first column should be id, header should be "
                   "included.")
        ->check(CLI::ExistingFile)
        ->group(O);
    app.add_option("--score", p.score,
                   "the estimated SNP effects, the first column should be SNP id, the rest columns are the SNP "
                   "effects, header should be included.")
        ->check(CLI::ExistingFile)
        ->group(O);
    app.add_option("--xrm", p.xrm_opt,
                   "the prefix of relationship matrix files (*.bin and *.id). (e.g. \"test.A.sparse\").")
        ->group(O);
    app.add_option("--dcovar", p.dcovar_txt,
                   "the position of the discrete covariates (e.g. sex, year, ...) in columns of phenotype file. "
                   "(e.g. \"--dcovar 4,5,6\").")
        ->group(O);
    app.add_option("--qcovar", p.qcovar_txt,
                   "the position of the quantitative covariates (e.g. height, weight, ...) in columns of phenotype "
                   "file. (e.g. \"--qcovar 4,5,6\").")
        ->group(O);
    app.add_option("--rand", p.rand_txt,
                   "the position of the random effects in columns of phenotype file. (e.g. \"--rand 4,5,6\").")
        ->group(O);
    app.add_option("--rand-gxe", p.rand_gxe_txt,
                   "a mixture of digital value and prefix of XRM, specify genetic-environment interaction. (e.g. "
                   "\"--rand-gxe 2:demo.GA\").")
        ->group(O);
    app.add_option("--out", p.out, "the prefix of output files.")->capture_default_str()->group(O);
    // CLI::Number only requires a number; check() enforces the range (zero or more).
    app.add_option("--threads", p.threads, "the number of threads used for analysis.")
        ->capture_default_str()
        ->check(CLI::Number)
        ->group(O);
    app.add_flag("--add", p.add, "additive genetic effect.")->group(O);
    app.add_flag("--add-inv", p.add_inv, "whether to compute the inverse of additive relationship matrix")->group(O);
    app.add_flag("--dom", p.dom, "dominant genetic effect.")->group(O);
    app.add_flag("--dom-inv", p.dom_inv, "whether to compute the inverse of dominant relationship matrix")->group(O);
    app.add_option("--vc-priors", p.vc_priors, "the started values of variance components for all random effects.")
        ->check(PriorText)
        ->group(O);
    app.add_option("--covc-priors", p.covc_priors,
                   "the started values of covariance components between traits for all random effects used for "
                   "correction estimation.")
        ->check(PriorText)
        ->group(O);
    app.add_option("--snp-weight", p.snp_weight,
                   "the path and name of a file containing weights for all SNPs when constructing GRM.")
        ->group(O);
    // vc_method stays empty when the option is not given. check() relies on that to reject it with
    // "--mme" and to fill in "AI" otherwise.
    app.add_option("--vc-method", p.vc_method,
                   "the algorithms (AI, EM, EMAI, HE, HI) for variance components estimation, the default is 'AI'.")
        ->check(CLI::IsMember({"AI", "EM", "EMAI", "HE", "HI"}))
        ->group(O);
    app.add_option("--tol", p.tol,
                   "the tolerance for convergence of variance components estimation, the default is 1e-6.")
        ->capture_default_str()
        ->group(O);
    app.add_option("--ai-maxit", p.ai_maxit, "the maximum number of iteration for AI reml, the default is 20.")
        ->capture_default_str()
        ->check(CLI::Number)
        ->group(O);
    app.add_option("--em-maxit", p.em_maxit, "the maximum number of iteration for EM reml, the default is 20.")
        ->capture_default_str()
        ->check(CLI::Number)
        ->group(O);
    app.add_option("--alpha", p.alpha,
                   "weight of pedigree based relationship matrix when constructing H matrix for SSGBLUP model.")
        ->capture_default_str()
        ->group(O);
    app.add_option("--ridge-value", p.ridge_value, "ridge regression value for solving uninvertible square matrix.")
        ->capture_default_str()
        ->group(O);
    app.add_flag("--triangle", p.triangle, "input/output a triangle matrix (in format of 'i j value').")->group(O);
    app.add_option("--xrm-txt", p.xrm_txt, "the file path and name of relationship matrix in text format")
        ->check(CLI::ExistingFile)
        ->group(O);
    app.add_option("--xrm-id", p.xrm_id, "the file path and name of id for all individuals")
        ->check(CLI::ExistingFile)
        ->group(O);
    app.add_option("--keep", p.keep, "the path and name of a file listing individuals to be used in analysis.")
        ->check(CLI::ExistingFile)
        ->group(O);
    app.add_option("--remove", p.remove, "the path and name of a file listing individuals to be removed in analysis.")
        ->check(CLI::ExistingFile)
        ->group(O);
    app.add_option("--extract", p.extract, "the path and name of a file listing markers to be used in analysis.")
        ->check(CLI::ExistingFile)
        ->group(O);
    app.add_option("--exclude", p.exclude, "the path and name of a file listing markers to be removed in analysis.")
        ->check(CLI::ExistingFile)
        ->group(O);
    app.add_flag("--pcg", p.pcg,
                 "to solve the system of linear equations A*x = b for x using the Preconditioned Conjugate Gradients "
                 "Method.")
        ->group(O);
    app.add_option("--pcg-num", p.pcg_num,
                   "the maximum number of iteration for Preconditioned Conjugate Gradients Method.")
        ->check(CLI::Number)
        ->group(O);
    app.add_option("--step", p.step, "the number of markers that are loaded into RAM at a time when constructing GRM.")
        ->capture_default_str()
        ->check(CLI::Number)
        ->group(O);
    app.add_option("--debug", p.debug, "the debug log level")->check(CLI::Number)->group("");
    app.add_flag("--float-prec", p.float_prec,
                 "whether to use float precision, it can help to reduce the memory cost in analysis.")
        ->group(O);
}

namespace {

// Never returns, because log_error ends the process.
[[noreturn]] void multiple_functions() {
    log_error("multiple functional parameters exist! Type 'kavrin --help' to see details.");
}

// The message of a per-trait column text list whose length differs from the
// number of traits.
std::string per_trait_message(std::size_t n_traits, const std::string& flag, const std::string& what,
                              const std::string& none) {
    // With one trait, a list of any other length held several entries, so the text reads as
    // written for several traits. With more traits, the count of entries must match.
    if (n_traits == 1) return "multiple traits model detected for flag '" + flag + "', please check separator.";
    return what + " should be provided for every trait,\n\tplease use 0 for a trait without any " + none + ".";
}

}  // namespace

// Runs before postprocess, so the positions and column texts are still 1-based and unparsed.
void parameter::check() {
    // One analysis per run: only the highest-ranked function flag is examined.
    if (do_single_trait) {
        if (do_multi_trait || do_mme || do_trans_xrm || do_mating) multiple_functions();
    } else if (do_multi_trait) {
        if (do_mme || do_trans_xrm || do_mating) multiple_functions();
    } else if (do_mme) {
        if (do_trans_xrm || do_mating) multiple_functions();
    } else if (do_mating) {
        if (do_make_xrm || do_trans_xrm || do_snp_effect || do_freq || do_inbreeding) multiple_functions();
    } else if (do_make_xrm) {
        if (do_trans_xrm || do_snp_effect) multiple_functions();
    } else if (do_inbreeding) {
        if (do_trans_xrm || do_snp_effect || do_freq) multiple_functions();
    } else if (do_trans_xrm) {
        if (do_snp_effect || do_freq) multiple_functions();
    } else if (!do_snp_effect && !do_freq && !do_bf2f90) {
        log_error("no analysis has been launched! Type 'kavrin --help' to see details.");
    }

    // model covers every function that fits a mixed model; n is the number of traits asked for.
    const bool model = do_single_trait || do_multi_trait || do_mme;
    const std::size_t n = pheno_pos.size();

    // xrm_list is filled before the tests below, so each of them uses the split list.
    if (!xrm_opt.empty()) xrm_list = split_string(xrm_opt, ",");

    // Ranges; the negated comparisons also reject "nan".
    if (!(alpha > 0 && alpha < 1)) log_error("'alpha' should be at the range of (0, 1).");
    // isfinite rejects infinity, and the negated comparison rejects nan and zero.
    if (!(tol > 0) || !std::isfinite(tol)) log_error("'--tol' should be a positive number.");
    if (!(ridge_value >= 0) || !std::isfinite(ridge_value))
        log_error("'--ridge-value' should be zero or a positive number.");
    // Zero is valid; set_threads then picks the count itself.
    if (threads < 0) log_error("'--threads' should be zero (all processors) or a positive number.");
    if (step < 1) log_error("'--step' should be at least 1.");
    if (ai_maxit < 0) log_error("'--ai-maxit' should be zero or a positive number.");
    if (em_maxit < 0) log_error("'--em-maxit' should be zero or a positive number.");
    if (pcg_num < 0) log_error("'--pcg-num' should be zero or a positive number.");

    // These functions read genotypes, so a plink prefix must be given.
    if ((do_snp_effect || do_freq || do_mating) && bfile.empty())
        log_error("'--bfile' should be specified for the genotype.");
    if (do_mating && score.empty()) log_error("'--score' should be specified for the SNP effect.");

    // A matrix built from phenotype random effects takes one list only, for one trait, and needs
    // the phenotype file. Without random effects, genotypes or a pedigree must supply the matrix.
    if (do_make_xrm) {
        if (rand_txt.empty()) {
            if (bfile.empty() && pedigree.empty()) log_error("no random effects are specified.");
        } else {
            if (rand_txt.size() > 1) log_error("random effects of multiple traits are unacceptable.");
            if (pheno.empty()) log_error("phenotype file with random effects should be provided.");
        }
        // With none of the four flags set, the additive matrix is built by default.
        if (!add && !dom && !add_inv && !dom_inv) add = true;
    } else {
        // Outside "--make-xrm" only "--add" and "--dom" apply, additive being the default. The
        // inverse flags are rejected.
        if (!add && !dom) add = true;
        if (add_inv || dom_inv)
            log_error("'--add-inv' or '--dom-inv' is only valid for constructing relationship matrix.");
    }

    if (do_inbreeding) {
        // add was defaulted just above, so this fails only when "--dom" was given without "--add",
        // or, under "--make-xrm", when only inverse or dominance flags were given.
        if (!add) log_error("inbreeding only works for additive effect.");
        // The split list, not the text: "--xrm ," names no matrix.
        if (pedigree.empty() && xrm_list.empty())
            log_error("pedigree or additive matrix derived from pedigree should be provided.");
        if (xrm_list.size() > 1) log_error("can only process one file at a time.");
    }

    // A multi-trait run needs a genetic term to correlate: a matrix, genotypes or a pedigree.
    if (do_multi_trait && xrm_list.empty() && bfile.empty() && pedigree.empty())
        log_error("no relationship matrix assigned to estimate genetic correlation.");

    if (model) {
        if (pheno.empty()) log_error("please provide phenotype file for flag '--pheno'.");
        if (do_single_trait && n != 1) log_error("only one trait is allowed for single trait model.");
        // Each per-trait list must hold one entry per trait. With two traits, "--qcovar" needs two
        // entries, with 0 for a trait that has no covariate.
        if (!qcovar_txt.empty() && qcovar_txt.size() != n)
            log_error(per_trait_message(n, "--qcovar", "quantitative covriates", "quantitative covriate"));
        if (!dcovar_txt.empty() && dcovar_txt.size() != n)
            log_error(per_trait_message(n, "--dcovar", "discrete covriates", "discrete covriate"));
        if (!rand_txt.empty() && rand_txt.size() != n)
            log_error(per_trait_message(n, "--rand", "random effects", "random effect"));
        if (!rand_gxe_txt.empty() && rand_gxe_txt.size() != n)
            log_error(per_trait_message(n, "--rand-gxe", "random effects", "random effect"));
        // With two or more traits, variance and covariance priors come together or not at all.
        if (n >= 2 && vc_priors.empty() != covc_priors.empty())
            log_error("'--vc-priors' and '--covc-priors' should be provided simultaneously.");
        if (!vc_priors.empty() && vc_priors.size() != n)
            log_error("prior variance components should be provided for every trait.");
    }

    // Without a model, SNP effects come from given breeding values, so the pedigree and phenotype
    // inputs do not apply.
    if (do_snp_effect && !model) {
        if (!pedigree.empty()) log_error("'--pedigree' is invalid for '--snp-effect'.");
        if (!pheno.empty()) log_error("'--pheno' is invalid for '--snp-effect'.");
        if (gebv.empty()) log_error("'--gbvfile' should be specified with prior calculated gebv for calculating SNP effect.");
    }

    // Text to binary needs the text file and its id file, and no "--xrm". Binary to text needs
    // exactly one "--xrm" prefix.
    if (do_trans_xrm) {
        if (!xrm_txt.empty()) {
            if (xrm_id.empty()) log_error("individual id should be provided for flag '--xrm-id'.");
            if (!xrm_list.empty()) log_error("can only transform one type of relationship file at a time.");
        } else {
            if (xrm_list.empty()) log_error("no files are assigned to transform.");
            if (xrm_list.size() > 1) log_error("can only process one file at a time.");
        }
    } else {
        if (triangle) log_error("'--triangle' only works for '--trans-xrm'.");
        if (!xrm_txt.empty() || !xrm_id.empty()) log_error("'--xrm-txt' or '--xrm-id' only works for '--trans-xrm'.");
    }

    // "--mme" solves with fixed components, so no estimation method may be named and priors are
    // required.
    if (do_mme) {
        if (!vc_method.empty()) log_error("'--vc-method' is invalid for '--mme' method.");
        if (vc_priors.empty())
            log_error("prior variances ('--vc-priors') should be provided for solving mixed model equation.");
    } else {
        // An estimation run without "--vc-method" uses AI.
        if (vc_method.empty()) vc_method = "AI";
        if (!vc_priors.empty() && vc_method == "HE") log_error("'--vc-priors' is invalid for 'HE' method.");
        // "--pcg" is accepted with HE, or whenever "--snp-effect" is set.
        if (vc_method != "HE" && pcg && !do_snp_effect) log_error("'--PCG' only works for '--vc-method HE'.");
    }
}

namespace {

// Cuts `text` at every `sep`; each separator ends the piece before it, even
// an empty one; a separator at the very end starts nothing after it; an
// empty text has no piece.
std::vector<std::string> cut(const std::string& text, char sep) {
    // For example: "1,,2" gives "1", "", "2"; ",1" gives "", "1"; "1,2," gives "1", "2".
    std::vector<std::string> pieces;
    std::string piece;
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
        if (text[i] == sep) {
            pieces.push_back(piece);
            piece.clear();
        } else {
            piece.push_back(text[i]);
        }
    }
    if (!text.empty() && text.back() != sep) pieces.push_back(piece);
    return pieces;
}

// The leading base-10 integer of `text` (leading white space skipped, one
// optional sign, trailing text ignored); false when there is no digit or the
// value lies outside the 32-bit signed range.
bool leading_int(const std::string& text, long long& value) {
    // For example, " -3" gives -3, "12abc" gives 12, "abc" fails, and "3000000000" fails the range
    // test.
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE) return false;
    // The value is stored as long long but must fit an int.
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return false;
    value = v;
    return true;
}

// Copies the values in order into a column of the same length.
arma::Col<long long> to_col(const std::vector<long long>& values) {
    arma::Col<long long> col(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) col[i] = values[i];
    return col;
}

// 1-based raw lists -> 0-based encoding; the raw list {0} ("none") becomes
// empty. With one trait the single-trait copy is the first entry.
void to_zero_based(std::vector<arma::Col<long long>>& lists, arma::Col<long long>& single, std::size_t n_traits) {
    // Every element drops by one, markers and negated parts included. A single-trait list {3, 0,
    // -2, -4} becomes {2, -1, -3, -5}. When the first list was {0}, single keeps its earlier
    // value.
    for (auto& list : lists) {
        if (list.n_elem == 1 && list[0] == 0) {
            list.reset();
            continue;
        }
        list -= 1;
        if (n_traits == 1) single = lists[0];
    }
}

}  // namespace

// Turns each per-trait text into a column of 1-based positions. A plain token adds its positive
// value. A token with ':' adds a 0 marker followed by each part negated. For example, "3,2:4"
// gives {3, 0, -2, -4}, and the text "0" gives {0}.
std::vector<arma::Col<long long>> parse_ivec(std::vector<std::string> texts) {
    std::vector<arma::Col<long long>> result;
    for (const auto& text : texts) {
        std::vector<long long> list;
        if (text == "0") {
            list.push_back(0);
        } else {
            for (const auto& token : cut(text, ',')) {
                long long value = 0;
                if (token.find(':') == std::string::npos) {
                    // Trailing text is dropped, so "4x" counts as 4. The empty piece in "4,,5" has
                    // no digit and ends the run.
                    if (!leading_int(token, value)) log_error("non-digital value detected: " + token);
                    if (value <= 0) log_error("negative input position detected.");
                    list.push_back(value);
                } else {
                    list.push_back(0);
                    for (const auto& part : cut(token, ':')) {
                        if (!leading_int(part, value)) log_error("non-digital value detected: " + part);
                        if (value <= 0) log_error("unqualified input position.");
                        list.push_back(-value);
                    }
                }
            }
        }
        result.push_back(to_col(list));
    }
    return result;
}

// Each comma token must contain ':'. Its integer parts before the first non-integer part become
// positive environment positions, and integer parts after a prefix are skipped. Every non-integer
// part is a matrix prefix. Each token closes with 0 in the positions and "0" in the prefixes. For
// example, "2:demo.GA" gives positions {2, 0} and prefixes {"demo.GA", "0"}.
void parse_gxe(std::vector<std::string> texts, std::vector<arma::Col<long long>>& positions,
               std::vector<std::vector<std::string>>& prefixes) {
    for (const auto& text : texts) {
        std::vector<long long> pos;
        std::vector<std::string> pre;
        // An empty text means no term, as "0" does.
        if (text == "0" || text.empty()) {
            // The lone 0 and "0" mark a trait with no term; to_zero_based later empties that
            // position list.
            pos.push_back(0);
            pre.push_back("0");
        } else {
            for (const auto& token : cut(text, ',')) {
                if (token.find(':') == std::string::npos) log_error("not an interaction input for flag '--rand-gxe'.");
                int n_env = 0;
                int n_pre = 0;
                bool prefix_seen = false;
                for (const auto& part : cut(token, ':')) {
                    long long value = 0;
                    // A part counts as a position whenever leading_int accepts its leading text.
                    if (leading_int(part, value)) {
                        if (prefix_seen) continue;
                        if (value <= 0) log_error("unqualified input position.");
                        pos.push_back(value);
                        ++n_env;
                    } else {
                        pre.push_back(part);
                        ++n_pre;
                        prefix_seen = true;
                    }
                }
                if (n_env == 0) log_error("no environmental effect detected.");
                if (n_pre == 0) log_error("no genetic effect detected.");
                // Closing marker of this token, so several tokens of one trait stay apart in both
                // lists.
                pos.push_back(0);
                pre.push_back("0");
            }
        }
        positions.push_back(to_col(pos));
        prefixes.push_back(pre);
    }
}

void parameter::postprocess() {
    // Column 1 holds the ids, so each trait position must be 2 or more before it is made 0-based.
    for (int pos : pheno_pos)
        if (pos <= 1) log_error("the fist column of phenotype file shoud be the identity names of individuals.");
    for (auto& pos : pheno_pos) pos -= 1;
    const std::size_t n = pheno_pos.size();

    if (!qcovar_txt.empty()) {
        qcovar_pos_mt = parse_ivec(qcovar_txt);
        to_zero_based(qcovar_pos_mt, qcovar_pos, n);
    }
    if (!dcovar_txt.empty()) {
        dcovar_pos_mt = parse_ivec(dcovar_txt);
        to_zero_based(dcovar_pos_mt, dcovar_pos, n);
    }
    if (!rand_txt.empty()) {
        rand_pos_mt = parse_ivec(rand_txt);
        to_zero_based(rand_pos_mt, rand_pos, n);
    }
    if (!rand_gxe_txt.empty()) {
        parse_gxe(rand_gxe_txt, gxe_pos_mt, gxe_xrm);
        to_zero_based(gxe_pos_mt, gxe_pos, n);
    }
    // Only a one-trait run copies its single prior text to vc_prior.
    if (!vc_priors.empty() && n == 1) vc_prior = vc_priors[0];
}

#include "app/parameter.h"

#include <CLI/CLI.hpp>

#include "app/utils.h"
#include "logger.h"

void register_options(CLI::App& app, parameter& p) {
    app.set_config("--config", "", "Read an ini file");
    app.allow_config_extras(CLI::config_extras_mode::ignore);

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

    app.add_option("--pheno", p.pheno,
                   "the path and name of phenotype file, header should be included, missing value should be "
                   "represented by \"NA\".")
        ->check(CLI::ExistingFile)
        ->group(O);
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
    app.add_option("--threads", p.threads, "the number of threads used for analysis.")
        ->capture_default_str()
        ->check(CLI::Number)
        ->group(O);
    app.add_flag("--add", p.add, "additive genetic effect.")->group(O);
    app.add_flag("--add-inv", p.add_inv, "whether to compute the inverse of additive relationship matrix")->group(O);
    app.add_flag("--dom", p.dom, "dominant genetic effect.")->group(O);
    app.add_flag("--dom-inv", p.dom_inv, "whether to compute the inverse of dominant relationship matrix")->group(O);
    app.add_option("--vc-priors", p.vc_priors, "the started values of variance components for all random effects.")
        ->group(O);
    app.add_option("--covc-priors", p.covc_priors,
                   "the started values of covariance components between traits for all random effects used for "
                   "correction estimation.")
        ->group(O);
    app.add_option("--snp-weight", p.snp_weight,
                   "the path and name of a file containing weights for all SNPs when constructing GRM.")
        ->group(O);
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

// Provisional: completes the members the workflows rely on; the full rule
// table replaces it.
void parameter::check() {
    if (!xrm_opt.empty()) xrm_list = split_string(xrm_opt, ",");
    if (do_make_xrm) {
        if (!add && !dom && !add_inv && !dom_inv) add = true;
    } else if (!add && !dom) {
        add = true;
    }
    if (!do_mme && vc_method.empty()) vc_method = "AI";
}

void parameter::postprocess() {
    for (auto& pos : pheno_pos) pos -= 1;
    if (pheno_pos.size() == 1 && !vc_priors.empty()) vc_prior = vc_priors[0];
}

// Command lines that the option checks reject, with the message of the
// first rule that fails. Shared by the unit test of the checks and the
// end-to-end test of the program. An argument "@name" is a fixture file
// (see make_check_fixtures) in the test's scratch directory.
#pragma once

#include <string>
#include <vector>

#include "test_support.h"

namespace kvtest {

// Holds the table of command lines that the checks reject, with the helpers that make the table
// runnable. A caller first writes the fixtures into a scratch directory with make_check_fixtures.
// It then passes each case's args through expand_args, using that directory as base, runs the
// checks, and compares the printed error with message. check_cases builds the list once and hands
// every caller the same object, so the unit test and the end-to-end test cannot drift apart. Cases
// are grouped by the kind of rule they trip.
struct CheckCase {
    // Options only, without the program name. The first case is empty and every other begins with
    // a flag, so a runner supplies the program name itself.
    std::vector<std::string> args;
    // The exact error text, including the line feed and tab inside the longer messages about
    // covariates and random effects.
    std::string message;
};

// Every fixture gets the same content, a header line and one data line of two fields, so any "@"
// argument in the table names a file that exists and can be opened.
inline void make_check_fixtures(const TempDir& dir) {
    // The names match the markers used in the table: p after --pheno, g after --gebv, s after
    // --score, x after --xrm-txt, i after --xrm-id and ped after --pedigree.
    for (const char* name : {"p.txt", "g.txt", "s.txt", "x.txt", "i.txt", "ped.txt"})
        write_file(dir.file(name), "id v\na 1\n");
}

// "@name" -> base + name.
inline std::vector<std::string> expand_args(const std::vector<std::string>& args, const std::string& base) {
    // One output per input, in the same order.
    std::vector<std::string> out;
    // Only a leading '@' marks a fixture, and the empty check guards a[0]. The rest of the name is
    // appended to base as it is, so base needs its trailing separator: base "/tmp/k/" turns
    // "@p.txt" into "/tmp/k/p.txt". A lone "@" becomes base itself.
    for (const auto& a : args) out.push_back(!a.empty() && a[0] == '@' ? base + a.substr(1) : a);
    return out;
}

// Function-local statics are built on the first call, only once, and live until the program exits.
// Every caller therefore gets the same list by reference, and C++11 makes that first
// initialisation thread-safe.
inline const std::vector<CheckCase>& check_cases() {
    // Every pair of analysis flags given together expects this one message, whichever two analyses
    // they are.
    static const std::string multiple = "multiple functional parameters exist! Type 'kavrin --help' to see details.";
    // Expected both when --inbreeding and when --trans-xrm get two names in --xrm, as in "a,b".
    static const std::string one_file = "can only process one file at a time.";
    // Several analyses expect this when --pheno is missing, even with other flags present such as
    // --xrm or --vc-priors.
    static const std::string pheno = "please provide phenotype file for flag '--pheno'.";
    // Range cases sit on the boundaries. Alpha of 0 and of 1 shows that the interval is open,
    // "nan" shows that a non-finite value fails, and "inf" fails --ridge-value even though it is
    // not negative. Most of them start with "--freq --bfile b", so an analysis and a genotype are
    // both given. "b" and "a" are plain names with no fixture behind them. "--xrm ," shows that a
    // list of separators alone counts as no file.
    static const std::vector<CheckCase> cases = {
        // one analysis per run
        {{}, "no analysis has been launched! Type 'kavrin --help' to see details."},
        {{"--pheno", "@p.txt", "--threads", "2"}, "no analysis has been launched! Type 'kavrin --help' to see details."},
        {{"--single-trait", "--multi-trait"}, multiple},
        {{"--single-trait", "--mme"}, multiple},
        {{"--single-trait", "--trans-xrm"}, multiple},
        {{"--single-trait", "--mating"}, multiple},
        {{"--multi-trait", "--mme"}, multiple},
        {{"--multi-trait", "--trans-xrm"}, multiple},
        {{"--mme", "--mating"}, multiple},
        {{"--mme", "--trans-xrm"}, multiple},
        {{"--mating", "--make-xrm"}, multiple},
        {{"--mating", "--freq"}, multiple},
        {{"--mating", "--inbreeding"}, multiple},
        {{"--mating", "--snp-effect"}, multiple},
        {{"--make-xrm", "--snp-effect"}, multiple},
        {{"--make-xrm", "--trans-xrm"}, multiple},
        {{"--inbreeding", "--freq"}, multiple},
        {{"--inbreeding", "--snp-effect"}, multiple},
        {{"--trans-xrm", "--freq"}, multiple},
        {{"--trans-xrm", "--snp-effect"}, multiple},
        // ranges
        {{"--freq", "--bfile", "b", "--alpha", "0"}, "'alpha' should be at the range of (0, 1)."},
        {{"--freq", "--bfile", "b", "--alpha", "1"}, "'alpha' should be at the range of (0, 1)."},
        {{"--freq", "--bfile", "b", "--alpha", "nan"}, "'alpha' should be at the range of (0, 1)."},
        {{"--freq", "--bfile", "b", "--tol", "0"}, "'--tol' should be a positive number."},
        {{"--freq", "--bfile", "b", "--tol", "nan"}, "'--tol' should be a positive number."},
        {{"--freq", "--bfile", "b", "--ridge-value", "-0.001"}, "'--ridge-value' should be zero or a positive number."},
        {{"--freq", "--bfile", "b", "--ridge-value", "inf"}, "'--ridge-value' should be zero or a positive number."},
        {{"--freq", "--bfile", "b", "--threads", "-1"}, "'--threads' should be zero (all processors) or a positive number."},
        {{"--freq", "--bfile", "b", "--step", "0"}, "'--step' should be at least 1."},
        {{"--freq", "--bfile", "b", "--ai-maxit", "-1"}, "'--ai-maxit' should be zero or a positive number."},
        {{"--freq", "--bfile", "b", "--em-maxit", "-2"}, "'--em-maxit' should be zero or a positive number."},
        {{"--freq", "--bfile", "b", "--pcg-num", "-1"}, "'--pcg-num' should be zero or a positive number."},
        // genotype and SNP-effect inputs
        {{"--freq"}, "'--bfile' should be specified for the genotype."},
        {{"--snp-effect", "--gebv", "@g.txt"}, "'--bfile' should be specified for the genotype."},
        {{"--mating", "--score", "@s.txt"}, "'--bfile' should be specified for the genotype."},
        {{"--mating", "--bfile", "b"}, "'--score' should be specified for the SNP effect."},
        // make-xrm
        {{"--make-xrm"}, "no random effects are specified."},
        {{"--make-xrm", "--pheno", "@p.txt", "--rand", "3", "4"}, "random effects of multiple traits are unacceptable."},
        {{"--make-xrm", "--rand", "3"}, "phenotype file with random effects should be provided."},
        {{"--freq", "--bfile", "b", "--add-inv"},
         "'--add-inv' or '--dom-inv' is only valid for constructing relationship matrix."},
        {{"--single-trait", "--pheno", "@p.txt", "--dom-inv"},
         "'--add-inv' or '--dom-inv' is only valid for constructing relationship matrix."},
        // inbreeding
        {{"--make-xrm", "--inbreeding", "--pedigree", "@ped.txt", "--add-inv"},
         "inbreeding only works for additive effect."},
        {{"--inbreeding", "--dom", "--xrm", "a"}, "inbreeding only works for additive effect."},
        {{"--inbreeding"}, "pedigree or additive matrix derived from pedigree should be provided."},
        {{"--inbreeding", "--xrm", ","}, "pedigree or additive matrix derived from pedigree should be provided."},
        {{"--inbreeding", "--xrm", "a,b"}, one_file},
        // model analyses
        {{"--multi-trait", "--pheno", "@p.txt", "--pheno-pos", "2", "3"},
         "no relationship matrix assigned to estimate genetic correlation."},
        {{"--single-trait"}, pheno},
        {{"--mme", "--vc-priors", "1"}, pheno},
        {{"--multi-trait", "--xrm", "a"}, pheno},
        {{"--single-trait", "--pheno", "@p.txt", "--pheno-pos", "2", "3"},
         "only one trait is allowed for single trait model."},
        {{"--single-trait", "--pheno", "@p.txt", "--qcovar", "3", "4"},
         "multiple traits model detected for flag '--qcovar', please check separator."},
        {{"--multi-trait", "--pheno", "@p.txt", "--pheno-pos", "2", "3", "--xrm", "a", "--qcovar", "4"},
         "quantitative covriates should be provided for every trait,\n\tplease use 0 for a trait without any "
         "quantitative covriate."},
        {{"--single-trait", "--pheno", "@p.txt", "--dcovar", "3", "4"},
         "multiple traits model detected for flag '--dcovar', please check separator."},
        {{"--multi-trait", "--pheno", "@p.txt", "--pheno-pos", "2", "3", "--xrm", "a", "--dcovar", "4", "5", "6"},
         "discrete covriates should be provided for every trait,\n\tplease use 0 for a trait without any discrete "
         "covriate."},
        {{"--mme", "--pheno", "@p.txt", "--vc-priors", "1", "--rand", "3", "4"},
         "multiple traits model detected for flag '--rand', please check separator."},
        {{"--multi-trait", "--pheno", "@p.txt", "--pheno-pos", "2", "3", "--bfile", "b", "--rand", "4"},
         "random effects should be provided for every trait,\n\tplease use 0 for a trait without any random effect."},
        {{"--single-trait", "--pheno", "@p.txt", "--rand-gxe", "3:a", "4:a"},
         "multiple traits model detected for flag '--rand-gxe', please check separator."},
        {{"--multi-trait", "--pheno", "@p.txt", "--pheno-pos", "2", "3", "--pedigree", "@ped.txt", "--rand-gxe", "3:a"},
         "random effects should be provided for every trait,\n\tplease use 0 for a trait without any random effect."},
        {{"--multi-trait", "--pheno", "@p.txt", "--pheno-pos", "2", "3", "--xrm", "a", "--vc-priors", "1", "2"},
         "'--vc-priors' and '--covc-priors' should be provided simultaneously."},
        {{"--mme", "--pheno", "@p.txt", "--pheno-pos", "2", "3", "--vc-priors", "1", "2"},
         "'--vc-priors' and '--covc-priors' should be provided simultaneously."},
        {{"--multi-trait", "--pheno", "@p.txt", "--pheno-pos", "2", "3", "--xrm", "a", "--covc-priors", "1"},
         "'--vc-priors' and '--covc-priors' should be provided simultaneously."},
        {{"--single-trait", "--pheno", "@p.txt", "--vc-priors", "1,2", "3,4"},
         "prior variance components should be provided for every trait."},
        // snp-effect without a model analysis
        {{"--snp-effect", "--bfile", "b", "--pedigree", "@ped.txt"}, "'--pedigree' is invalid for '--snp-effect'."},
        {{"--snp-effect", "--bfile", "b", "--pheno", "@p.txt"}, "'--pheno' is invalid for '--snp-effect'."},
        {{"--snp-effect", "--bfile", "b"},
         "'--gbvfile' should be specified with prior calculated gebv for calculating SNP effect."},
        // trans-xrm
        {{"--trans-xrm", "--xrm-txt", "@x.txt"}, "individual id should be provided for flag '--xrm-id'."},
        {{"--trans-xrm", "--xrm-txt", "@x.txt", "--xrm-id", "@i.txt", "--xrm", "a"},
         "can only transform one type of relationship file at a time."},
        {{"--trans-xrm"}, "no files are assigned to transform."},
        {{"--trans-xrm", "--xrm", "a,b"}, one_file},
        {{"--freq", "--bfile", "b", "--triangle"}, "'--triangle' only works for '--trans-xrm'."},
        {{"--freq", "--bfile", "b", "--xrm-id", "@i.txt"}, "'--xrm-txt' or '--xrm-id' only works for '--trans-xrm'."},
        {{"--single-trait", "--pheno", "@p.txt", "--xrm-txt", "@x.txt"},
         "'--xrm-txt' or '--xrm-id' only works for '--trans-xrm'."},
        // variance-component method and priors
        {{"--mme", "--pheno", "@p.txt", "--vc-priors", "1", "--vc-method", "AI"},
         "'--vc-method' is invalid for '--mme' method."},
        {{"--mme", "--pheno", "@p.txt"},
         "prior variances ('--vc-priors') should be provided for solving mixed model equation."},
        {{"--single-trait", "--pheno", "@p.txt", "--vc-priors", "1,2", "--vc-method", "HE"},
         "'--vc-priors' is invalid for 'HE' method."},
        {{"--freq", "--bfile", "b", "--pcg"}, "'--PCG' only works for '--vc-method HE'."},
        {{"--single-trait", "--pheno", "@p.txt", "--pcg", "--vc-method", "EMAI"},
         "'--PCG' only works for '--vc-method HE'."},
    };
    // A reference to the static list, valid for the whole life of the program.
    return cases;
}

}  // namespace kvtest

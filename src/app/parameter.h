// The options record of a run: one member per command-line option plus the
// members that check() and postprocess() derive from them.
#pragma once

#include <string>
#include <vector>

#include <armadillo>

namespace CLI {
class App;
}

struct parameter {
    bool do_single_trait = false;
    bool do_multi_trait = false;
    bool do_make_xrm = false;
    bool do_trans_xrm = false;
    bool do_mme = false;
    bool do_snp_effect = false;
    bool do_freq = false;
    bool do_mating = false;
    bool do_inbreeding = false;
    bool do_bf2f90 = false;
    bool add = false;
    bool dom = false;
    bool add_inv = false;
    bool dom_inv = false;
    bool pcg = false;
    bool triangle = false;
    bool float_prec = false;
    int threads = 0;
    int em_maxit = 20;
    int ai_maxit = 20;
    int pcg_num = 0;
    int step = 10000;
    int debug = 0;
    std::vector<std::string> xrm_list;
    std::string xrm_opt;
    std::string bfile;
    std::string pedigree;
    std::string pheno;
    std::string gebv;
    std::string score;
    std::string xrm_txt;
    std::string xrm_id;
    std::string snp_weight;
    std::string keep;
    std::string remove;
    std::string extract;
    std::string exclude;
    std::string out = "kavrin";
    std::string vc_method;
    arma::Col<double> vc_prior;
    std::vector<arma::Col<double>> vc_priors;
    std::vector<arma::Col<double>> covc_priors;
    std::vector<int> pheno_pos = {2};
    arma::Col<long long> qcovar_pos;
    arma::Col<long long> dcovar_pos;
    arma::Col<long long> rand_pos;
    arma::Col<long long> gxe_pos;
    std::vector<arma::Col<long long>> qcovar_pos_mt;
    std::vector<arma::Col<long long>> dcovar_pos_mt;
    std::vector<arma::Col<long long>> rand_pos_mt;
    std::vector<arma::Col<long long>> gxe_pos_mt;
    std::vector<std::vector<std::string>> gxe_xrm;
    std::vector<std::string> qcovar_txt;
    std::vector<std::string> dcovar_txt;
    std::vector<std::string> rand_txt;
    std::vector<std::string> rand_gxe_txt;
    float alpha = 0.05f;
    float ridge_value = 0.0f;
    float tol = 1e-8f;

    // Checks that the options fit together (the first failing rule ends the
    // run with its error record); completes xrm_list, add and vc_method.
    void check();
    // Turns the 1-based column texts into 0-based per-trait position lists:
    // a column c is stored as c - 1; an interaction a:b as -1, -a - 1, -b - 1;
    // "0" (or an empty text) as an empty list. G-by-E terms: their environment
    // columns, 0-based, then -1 in gxe_pos_mt, and their matrix prefixes, then
    // "0" in gxe_xrm. With one trait the single-trait copies (qcovar_pos, ...,
    // vc_prior) hold the first entry.
    void postprocess();
};

// Registers "--config" and the 48 options of the run on `app`, bound to `param`.
void register_options(CLI::App& app, parameter& param);

// Raw parsers of the column-position and G-by-E texts (1-based, unconverted:
// a column c as c, an interaction as 0 followed by the negated members, a
// G-by-E terminator as 0, the text "0" as {0}). parse_gxe appends to its
// outputs.
std::vector<arma::Col<long long>> parse_ivec(std::vector<std::string> texts);
void parse_gxe(std::vector<std::string> texts, std::vector<arma::Col<long long>>& positions,
               std::vector<std::vector<std::string>>& prefixes);

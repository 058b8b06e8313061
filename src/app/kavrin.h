// The analysis object of one run. It owns every datum of the run; its member
// operations are thin: they hand members to the free functions of the
// subsystem folders and store what those return.
#pragma once

#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <armadillo>

#include "app/parameter.h"
#include "genotype/bfile_backend.h"
#include "io/records.h"
#include "xrm/xrm_records.h"

template <typename T>
class kavrin {
public:
    explicit kavrin(parameter p);
    virtual ~kavrin() = default;
    kavrin(const kavrin&) = delete;
    kavrin& operator=(const kavrin&) = delete;

    // ---- data of the run (declaration order is construction order) -----
    parameter param;
    std::vector<std::vector<std::string>> phen_columns;
    std::vector<std::vector<std::string>> phen_columns_kept;
    std::vector<std::string> phen_header;
    std::vector<std::string> phen_ids;
    std::vector<bool> phen_shared;
    arma::Col<T> y;
    std::vector<std::string> trait_names;
    std::vector<std::string> model_ids;
    std::vector<std::string> pred_ids;
    std::set<std::string> missing_codes;
    arma::Mat<T> X;
    std::vector<std::string> effect_names;
    std::vector<std::string> level_names;
    std::vector<std::vector<int>> term_ncols;
    std::vector<std::vector<int>> term_df;
    std::vector<std::vector<std::string>> effect_names_mt;
    std::vector<std::vector<std::string>> level_names_mt;
    std::vector<int> x_col_start;
    std::vector<arma::SpMat<float>> rand_mats;
    std::vector<std::string> rand_names;
    std::vector<std::vector<arma::SpMat<float>>> rand_mats_mt;
    std::vector<std::vector<std::string>> rand_names_mt;
    std::map<std::string, std::array<int, 2>> rand_registry;
    Pedigree ped;
    BfileBackend backend;
    std::vector<std::string> geno_ids;
    Map snp_map;
    Fam fam;
    std::map<std::string, std::array<float, 2>> snp_weights;
    std::vector<std::string> keep_ids;
    std::vector<std::string> remove_ids;
    std::vector<std::string> extract_snps;
    std::vector<std::string> exclude_snps;
    std::set<std::string> ind_pool;
    std::vector<char> xrm_types;
    std::vector<SpaXRM> spa_xrms;
    std::vector<DenXRM> den_xrms;
    std::map<std::string, std::array<int, 2>> xrm_registry;
    T LogL = 0;
    int n_vc = 0;
    int n_covc = 0;
    arma::Col<T> vc;
    arma::Col<T> vc_new;
    arma::Col<T> covc;
    arma::Col<T> covc_new;
    arma::Col<T> vc_SE;
    arma::Col<T> covc_SE;
    arma::Col<T> h2;
    arma::Col<T> r;
    arma::Col<T> h2_SE;
    arma::Col<T> r_SE;
    arma::Mat<T> P;
    arma::Col<T> beta;
    arma::Col<T> beta_SE;
    arma::Col<T> Py;
    arma::Mat<float> add_grm;
    arma::Mat<float> dom_grm;

    // ---- run driver (app/kavrin.cpp) -------------------------------------
    void kavrin_run();

    // ---- workflows dispatched by kavrin_run ------------------------------
    void single_trait();   // single/
    void mme_solve_st();   // single/
    void multi_trait();    // multi/
    void mme_solve_mt();   // multi/
    void mating();         // snp/
    void snpeff_cal();     // snp/
    void make_xrm();       // genotype/
    void cal_freq();       // genotype/
    void conv_f90();       // genotype/
    void inbreed();        // xrm/
    void trans_xrm();      // xrm/

    // ---- input tables and alignment (io/) --------------------------------
    std::vector<std::string> get_id(const std::string& file, bool header, int ncols, int column);

    // ---- model construction (model/) -------------------------------------

    // ---- relationship-matrix files (xrm/) --------------------------------

    // ---- genotype-by-environment terms (xrm/gxe*) ------------------------

    // ---- single-trait analysis (single/) ---------------------------------

    // ---- genotypes, genomic matrices, computed terms (genotype/) --------

    // ---- pedigree and single-step matrices (genotype/pedigree*) ---------
};

extern template class kavrin<float>;
extern template class kavrin<double>;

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
    void read_phen(const std::string& file);
    void read_ped(const std::string& file);
    void read_gebv(const std::string& file, arma::Mat<T>& mat);
    void read_fam(const std::string& path);
    void read_bim(const std::string& path);
    void read_bfile(const std::string& prefix);
    void read_marker_weight(const std::string& path);
    void read_snpeff(const std::string& path, std::map<std::string, Map>& table);
    void ind_merge();
    void ind_union();

    // ---- model construction (model/) -------------------------------------
    // Single-trait model: checks the positions, keeps the complete shared
    // records, builds y, X and the random-effect matrices, logs the formula
    // and sets n_vc.
    void const_yxr_st(const std::vector<int>& pheno_pos, const arma::Col<long long>& dcovar_pos,
                      const arma::Col<long long>& qcovar_pos, const arma::Col<long long>& rand_pos,
                      const arma::Col<long long>& gxe_pos);
    // Multi-trait model (two or more traits): y stacked trait by trait,
    // block-diagonal X, per-trait random-effect matrices, n_vc and n_covc.
    void const_yxr_mt(const std::vector<int>& pheno_pos, const std::vector<arma::Col<long long>>& qcovar_pos_mt,
                      const std::vector<arma::Col<long long>>& dcovar_pos_mt,
                      const std::vector<arma::Col<long long>>& rand_pos_mt,
                      const std::vector<arma::Col<long long>>& gxe_pos_mt);

    // ---- relationship-matrix files (xrm/) --------------------------------
    // M = arma::Mat<float> (<prefix>.bin, <prefix>.id) or arma::SpMat<float>
    // (<prefix>.sparse.bin, <prefix>.sparse.id).
    template <typename M>
    void write_XRM(const M& mat, const std::vector<std::string>& ids, std::string prefix);
    // <prefix>.inb.coeff and <prefix>.r.coeff of a matrix over ids.
    template <typename M>
    void write_inb_coeff(const M& mat, const std::vector<std::string>& ids, std::string prefix);
    // Model block (positions idx) and extra block (rows idx_extra) of the dense
    // file `path` through a memory mapping; empty targets are filled, others
    // multiplied element by element. n_file: individuals of the file (its id
    // file's line count), or XRM_N_FROM_SIZE to derive it from the size.
    template <typename M>
    void Load_XRM(const std::string& path, M& xrm, M& xrm_extra, const arma::Col<arma::uword>& idx,
                  arma::Col<arma::uword> idx_extra, long long n_file = -1);
    // Registers one term per "--xrm" entry (single terms, then products).
    void read_XRM_ind(const std::vector<std::string>& prefixes);
    // Loads every registered term for model_ids (single terms, then products).
    void read_XRM_bin(const std::vector<std::string>& prefixes);
    // "--trans-xrm" directions.
    void trans_to_txt(const std::vector<std::string>& prefixes, bool triangle);
    void trans_to_XRM(const std::string& text_file, const std::string& id_file, bool triangle);

    // ---- genotype-by-environment terms (xrm/gxe*) ------------------------
    // Builds every "--rand-gxe" term and appends it to the environmental
    // random terms of its trait.
    void const_gxe();
    // G <- G o K(prefix): the relationship matrix of one prefix over the model
    // individuals, multiplied into the stored elements of G.
    void gxe_multiply_prefix(arma::SpMat<float>& G, const std::string& prefix);

    // ---- single-trait analysis (single/) ---------------------------------
    // "--mme": logs and checks the given components, then solves with them.
    void mme_st();
    // Estimation driver: schedule, iterations, <out>.vars.
    void output_vc_st();
    // V, P, Py, beta, beta_SE and LogL from vc (P already n x n); false
    // when V is not positive definite.
    bool construct_P_st();
    // beta, beta_SE and Py for the given components, without forming P.
    void cal_Py_st(const arma::Col<T>& vc);
    // Haseman-Elston regression with the given number of jackknife blocks.
    void he_reg(int blocks);
    // Predicted effects and <out>.beta, <out>.anova, <out>.rand.
    void output_modeleff_st();

    // ---- genotypes, genomic matrices, computed terms (genotype/) --------
    // Builds the pedigree, genomic or single-step terms that "--add",
    // "--dom", "--add-inv", "--dom-inv" ask for: registers them as model terms
    // when model_ids is not empty, writes them with "--make-xrm".
    void makeXRM();
    // Fills the newest dense (sparse) term from a matrix whose rows and
    // columns follow ids: the model block in model order and the block of the
    // other individuals.
    void resize_XRM(arma::Mat<float>& M, std::vector<std::string>& ids);
    void resize_XRM(arma::SpMat<float>& M, std::vector<std::string>& ids);

    // ---- pedigree and single-step matrices (genotype/pedigree*) ---------

    // ---- multi-trait analysis (multi/) -----------------------------------
    // Estimation driver: schedule, iterations, <out>.vars and <out>.covars.
    void output_vc_mt();
    // V from vc and covc into P (already N x N), then P, Py, beta, beta_SE
    // and LogL; false when V is not positive definite.
    bool construct_P_mt();
    // Haseman-Elston regression with the given number of jackknife blocks.
    void he_reg_mt(int n_blocks);
    // "--mme" with several traits: logs and checks the given components,
    // then solves with them.
    void mme_mt();
    // beta, beta_SE and Py for the given components, without forming P.
    void cal_Py_mt(const arma::Col<T>& vcs, const arma::Col<T>& covcs);
    // Predicted effects and, per trait, <out>.<trait>.rand, .beta, .anova.
    void output_modeleff_mt();

    // ---- SNP effects and genomic mating (snp/) ---------------------------
    // SNP effects of one trait from breeding values (or from Py after an
    // analysis), <out>.snpeff.
    void output_snpeff_st(arma::Mat<T>& bv, arma::Mat<float>& grm_add, arma::Mat<float>& grm_dom,
                          std::vector<std::string>& grm_ids);
    // SNP effects per trait from the effect matrices of a multi-trait
    // analysis, <out>.<trait>.snpeff.
    void output_snpeff_mt(std::vector<arma::Mat<T>>& trait_effects);
    // Expected genetic values of every sire-by-dam pair, <out>.mating.
    void geno_mating();
};

extern template class kavrin<float>;
extern template class kavrin<double>;

// The fitted model as a formula line per trait, and the counts of variance
// and covariance components with the checks of the prior values.
#pragma once

#include <string>
#include <vector>

#include <armadillo>

#include "xrm/xrm_records.h"

// Everything a formula line needs besides the trait's own position lists.
struct FormulaContext {
    const std::vector<std::string>* header = nullptr;  // phenotype column names
    std::vector<std::string> xrm_names;                // relationship terms, model order
    bool has_pedigree = false;
    bool has_genotypes = false;
    bool add = false;
    bool dom = false;
};

struct FormulaLine {
    std::string text;                     // "  <trait> = 1 + ... + e", with colour tags
    int n_comp = 1;                       // variance components of the trait (residual included)
    std::vector<std::string> rand_names;  // environmental random terms, in line order
    int n_rel = 0;                        // relationship, pedigree, genomic and single-step terms
};

// Names of the relationship terms in the order of `types` ('s' takes the next
// sparse record, 'd' the next dense one); any other code ends the run with
// "unknow type of xrm.".
std::vector<std::string> xrm_term_names(const std::vector<char>& types, const std::vector<SpaXRM>& spa,
                                        const std::vector<DenXRM>& den);

// The formula line of one trait. `gxe_pos` holds per genotype-by-environment
// term its environment columns followed by -1; `gxe_prefixes` its prefixes
// followed by "0".
FormulaLine formula_line(const std::string& trait, const arma::Col<long long>& dcovar_pos,
                         const arma::Col<long long>& qcovar_pos, const arma::Col<long long>& rand_pos,
                         const arma::Col<long long>& gxe_pos, const std::vector<std::string>& gxe_prefixes,
                         const FormulaContext& ctx);

// Single trait: k prior values (k > 0) must match the n_vc components.
void check_vc_prior_st(int n_vc, std::size_t k);
// Multi trait: the k prior values of a trait must match its c components.
void check_vc_prior_mt(int c, const std::string& trait, std::size_t k);
// Number of between-trait covariance components: T(T-1)/2 pairs times
// `groups` (relationship terms of the first trait plus the residual).
int count_covc(std::size_t n_traits, int groups);
// "--covc-priors": one column per group, each with one value per trait pair.
void check_covc_priors(const std::vector<arma::Col<double>>& covc_priors, int n_pairs, int groups);

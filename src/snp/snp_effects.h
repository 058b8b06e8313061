// SNP effects from genetic values: the individuals that take part, the solve
// through a genomic relationship matrix, the projection onto the genotype
// codes read block by block from the .bed file, and the SNP-effect file.
//
// For kept marker k, x(i, k) the code of individual i (additive: copies of
// a1, 2/1/0; dominance: 1 for a heterozygote; a missing genotype is 1 in
// both), w_k the marker's weight divided by the mean weight (1 without
// weights) and p the frequencies of a1:
//   additive effect  = w_k * sum_i (x(i, k) - 2p_k) s(i) / sum_k 2p(1-p)
//   dominance effect = w_k * sum_i (x(i, k) - h_k) s(i) / sum_k h(1-h),
// h = 2p(1-p): the codes centred as in the genomic relationship matrices,
// where s is either the solution of (G + ridge I) s = genetic values, or the
// variance component times P y of a fitted model.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <armadillo>

#include "genotype/bfile_backend.h"
#include "io/records.h"

// How a relationship system is solved: Cholesky with the ridge on the
// diagonal, or conjugate gradients with "--pcg".
struct SnpSolveOptions {
    bool pcg = false;
    int pcg_num = 0;
    float ridge = 0.0f;
    float tol = 1e-8f;
};

// The genotype side of one computation: the attached fileset, the kept
// markers, and the selected individuals (in .fam order they are exactly the
// rows of the values that are projected).
struct SnpGenotypes {
    BfileBackend& backend;
    const std::vector<bool>& marker_mask;
    const std::vector<bool>& sample_mask;
    bool all_samples;
    std::uint64_t step;
    const arma::Row<float>& freq;  // one frequency of a1 per kept marker
    arma::Row<float> add_w;        // normalised weights, or empty
    arma::Row<float> dom_w;
};

// The individuals that take part when genetic values are solved through a
// genomic relationship matrix.
struct ValueRoute {
    std::vector<std::string> common_ids;  // genotyped individuals with values, genotype order
    arma::uvec grm_pos;                   // their rows in the matrix
    arma::uvec value_pos;                 // their rows in the values
    bool reorder = false;                 // the matrix must be cut down to common_ids
};

// The genotyped individuals (geno_ids order) that have genetic values
// (value_ids), with their positions in the matrix (grm_ids) and in the
// values (first occurrence). Ends the run with an error record when no
// individual is shared, or when the matrix lacks one of them.
ValueRoute plan_value_route(const std::vector<std::string>& geno_ids, const std::vector<std::string>& value_ids,
                            const std::vector<std::string>& grm_ids);

// Clears the flag of every selected .fam line (geno_ids lists the selected
// lines in order) whose individual is not in `keep`. Returns true when every
// .fam line stays selected.
bool narrow_samples(std::vector<bool>& sample_mask, const std::vector<std::string>& geno_ids,
                    const std::vector<std::string>& keep);

// weights / mean(weights), in single precision; empty for no weights. Ends
// the run when the mean is not a positive finite number.
arma::Row<float> normalised_weights(const std::vector<float>& weights);

// sum over the kept markers of h (additive) or h(1-h) (dominance),
// h = 2p(1-p), in marker order.
double marker_divisor(const arma::Row<float>& freq, GenoEncoding encoding);

// Column of a genetic-value matrix with `ncols` columns (the residual last)
// that holds the additive (`dominance` false) or dominance values: with both
// kinds fitted the additive values are third from the end and the dominance
// values second; with one kind it is second from the end. Ends the run when
// the matrix has too few columns.
arma::uword value_column(arma::uword ncols, bool both_kinds, bool dominance);

// The checked genomic matrix of one effect kind: square, one row per entry
// of `ids`. `what` names it in the error record.
void require_grm(const arma::Mat<float>& grm, std::size_t n_ids, const std::string& what);

// For every kept marker k (rows) and column t of S (rows = the selected
// individuals in .fam order): w_k * sum_i (x(i, k) - c_k) S(i, t), the codes
// of `encoding` decoded at most `step` kept markers at a time, sums in
// double; c_k is entry k of `centre` (0 when `centre` is empty).
template <typename T>
arma::Mat<T> genotype_products(SnpGenotypes& geno, GenoEncoding encoding, const arma::Mat<T>& S,
                               const arma::Row<float>& weights, const arma::Row<float>& centre = arma::Row<float>());

// The code each marker is centred by, as in the genomic relationship
// matrices: 2p (additive) or h = 2p(1-p) (dominance), in single precision.
arma::Row<float> marker_centres(const arma::Row<float>& freq, GenoEncoding encoding);

// Effects of one kind for every column of `solution`: the products of the
// centred codes divided by the marker divisor, times `factor`. The codes are
// centred as the genomic matrices centre them, so the effects do not move
// when every genetic value is shifted by the same amount (the base of the
// values is arbitrary, and a solve with a ridge would otherwise turn such a
// shift into effects proportional to 2p / ridge).
template <typename T>
arma::Mat<T> snp_effects_of(SnpGenotypes& geno, GenoEncoding encoding, const arma::Mat<T>& solution, T factor);

// Solves (grm + ridge I) S = values (one column per trait) in single
// precision; grm may be overwritten. A matrix singular along the vector of
// ones (a genomic matrix centred by its own frequencies, without a ridge) or
// a failed solve ends the run with the not-invertible error record.
arma::Mat<float> solve_grm(arma::Mat<float>& grm, const arma::Mat<float>& values, const SnpSolveOptions& opt);

// Genetic values of one kind for the route: rows value_pos of `values`,
// column `column`, in single precision.
template <typename T>
arma::Col<float> route_values(const arma::Mat<T>& values, const arma::uvec& value_pos, arma::uword column);

// Additive and/or dominance effects of every column of `values_add` /
// `values_dom` (rows = common individuals) through the genomic matrices
// reduced to the route's individuals; logs the calculation records.
template <typename T>
void effects_from_values(SnpGenotypes& geno, const ValueRoute& route, arma::Mat<float>& grm_add,
                         arma::Mat<float>& grm_dom, const arma::Mat<float>& values_add,
                         const arma::Mat<float>& values_dom, bool add, bool dom, const SnpSolveOptions& opt,
                         arma::Mat<T>& add_effects, arma::Mat<T>& dom_effects);

// Additive and/or dominance effects from a fitted model: for each common
// individual the sum of the entries of Py of all its records (an individual
// with repeated records has one entry per record in model_ids) times
// the variance component of each kind (vc: ..., additive, dominance,
// residual, with the dominance entry only when both kinds are fitted); logs
// the calculation records.
template <typename T>
void effects_from_py(SnpGenotypes& geno, const std::vector<std::string>& common_ids,
                     const std::vector<std::string>& model_ids, const arma::Col<T>& Py, const arma::Col<T>& vc,
                     bool add, bool dom, arma::Mat<T>& add_effects, arma::Mat<T>& dom_effects);

// The SNP-effect file: "id\ta1\ta2\tfreq_a1" with "\tadd_a1" (add) and
// "\tdom_a1" (dom), then per kept marker its id, alleles, frequency and the
// effects, tab separated. `snp_map` lists the kept markers (id, a1, a2,
// freq_a1). Ends the run when the file can not be opened or written.
template <typename T>
void write_snpeff(const std::string& file, const Map& snp_map, bool add, bool dom, const arma::Col<T>& add_effects,
                  const arma::Col<T>& dom_effects);

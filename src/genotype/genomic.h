// Allele frequencies, genomic relationship matrices and the BLUPF90 genotype
// text, computed from the attached .bed backend block by block.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <armadillo>

#include "genotype/bfile_backend.h"
#include "io/records.h"

// Walks the kept markers of a marker mask in blocks of at most `step` kept
// markers, in .bim order.
struct MarkerBlocks {
    const std::vector<bool>& mask;
    std::uint64_t step;
    std::uint64_t pos = 0;    // next .bim position to scan
    std::uint64_t start = 0;  // first .bim position of the current block
    std::uint64_t kept = 0;   // kept markers in the current block
    std::uint64_t done = 0;   // kept markers of the blocks before the current one

    MarkerBlocks(const std::vector<bool>& marker_mask, std::uint64_t block_size);
    // Moves to the next block; false when no kept marker is left.
    bool next();
    // The mask entries of the current block's .bim range.
    std::vector<bool> flags() const;
    // Percentage of the .bim scanned so far.
    std::size_t percent() const;
};

// The numbers of kept individuals (n) and markers (m) of two selection
// masks over the attached fileset. Ends the run when either number is zero
// or the masks do not fit the fileset.
struct KeptCounts {
    std::uint64_t n;
    std::uint64_t m;
    bool all_samples;  // every individual of the fileset is kept
};
KeptCounts kept_counts(const BfileBackend& backend, const std::vector<bool>& sample_mask,
                       const std::vector<bool>& marker_mask);

// freq[k] = frequency of the first .bim allele of the k-th kept marker among
// the kept individuals, a missing genotype counting as one copy of each allele.
void getFreq(BfileBackend& backend, std::uint64_t step, std::vector<bool>& sample_mask,
             std::vector<bool>& marker_mask, arma::Row<float>& freq);

// Writes the frequency table: a header "SNP a1 a2 freq_a1" and one line per
// kept marker, tab separated.
void write_freq(const std::string& file, const Map& snp_map);

// Additive (ADD) or dominance (DOM) genomic relationship matrix of the kept
// individuals, centred with `freq` and, when `weights` is not empty, scaled
// per marker by sqrt(w / mean(w)).
void makeGRM(BfileBackend& backend, std::uint64_t step, std::vector<bool>& sample_mask,
             std::vector<bool>& marker_mask, arma::Row<float> freq, std::vector<float>& weights,
             GenoEncoding encoding, arma::Mat<float>& K);

// Writes <out>.geno.A.txt (ADD) or <out>.geno.D.txt (DOM): per kept individual
// its id padded to one more than the longest id, then one digit per kept
// marker. Decodes `step` markers at a time.
void conv_f90_f(BfileBackend& backend, std::vector<bool>& sample_mask, std::vector<bool>& marker_mask,
                GenoEncoding encoding, std::vector<std::string> ids, std::string out,
                std::uint64_t step = 10000);

// True when M + ridge I (M symmetric positive semi-definite) is singular
// within single-precision rounding along the direction of the vector of
// ones, as every genomic matrix centred with frequencies of its own
// individuals is: the Rayleigh quotient along 1 is below
// 16 sqrt(n) eps times the mean eigenvalue.
bool singular_along_ones(const arma::Mat<float>& M, float ridge);
// True when the 1-norm condition number of the matrix whose inverse is
// `inverse` (with `norm1_matrix` the 1-norm of the matrix itself) is too large
// for a single-precision inverse to mean anything, or the inverse is not finite.
bool inverse_is_meaningless(const arma::Mat<float>& inverse, double norm1_matrix);
// 1-norm (largest absolute column sum) of a dense float matrix, in double.
double norm1(const arma::Mat<float>& M);
// Sum of all elements and of the diagonal of a square float matrix, in
// double: column sums added in column order, so that the sums do not depend
// on the number of threads.
void sum_and_trace(const arma::Mat<float>& M, double& total, double& trace);

// Genomic mating: the markers shared with a SNP-effect table, the candidate
// parents, and the expected genetic value of the progeny of every
// sire-by-dam pair.
//
// At a marker with frequency p of a1, additive effect a and dominance effect
// d, an offspring with k copies of a1 has the value
//   (k - 2p) a + (h_k - 2p(1-p)) d,   h_1 = 1, h_0 = h_2 = 0,
// and a parent with code x (copies of a1; a missing genotype counts as 1)
// passes a1 on with probability x / 2, independently of the other parent.
// The expected offspring value of parents with codes s and t is therefore
//   (a + d)(s + t) / 2 - d s t / 2 - 2p a - 2p(1-p) d,
// so a pair's value, summed over the markers, is a constant plus one term
// per parent plus the cross term -1/2 sum_j d_j s_j t_j, which for all pairs
// at once is one matrix product per block of markers.
//
// Pairs are numbered sire-major: pair r = i * n_dams + k for the i-th sire
// and the k-th dam (both in .fam order); sire = r / n_dams, dam = r % n_dams.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <armadillo>

#include "app/progress_bar.h"
#include "genotype/bfile_backend.h"
#include "io/records.h"
#include "snp/text_writer.h"

// Frequencies and effects of the shared markers, in .bim order (an effect
// kind that was not asked for stays empty).
struct MarkerEffects {
    arma::Row<float> freq;
    arma::Col<float> add;
    arma::Col<float> dom;
};

// Clears in snp_map.mask every selected marker whose id the table lacks; a
// marker it has must carry the same two alleles in the same order (else the
// run ends with "unmatched allele between genotype file and SNP effect file
// for marker: <id>"). snp_map.id, a1 and a2 list the markers selected on
// entry.
MarkerEffects match_marker_effects(Map& snp_map, const std::map<std::string, Map>& table, bool add, bool dom);

// The selected individuals with sex code "1" (sires) or "2" (dams).
struct Parents {
    std::vector<std::string> ids;       // in .fam order
    std::vector<std::uint64_t> sires;   // positions in ids
    std::vector<std::uint64_t> dams;
    std::uint64_t dropped = 0;          // selected individuals with another code
};

// Clears the flag of every selected .fam line whose sex code is neither "1"
// nor "2". Ends the run with "all individuals have unknown sex." when no
// selected individual is left.
Parents select_parents(Fam& fam);

// n_sires * n_dams, after checking that the count and the memory of the
// pair scores (bytes_per_pair each, plus fixed_bytes) fit in 64 bits and in
// `available` bytes; an error record otherwise.
std::uint64_t checked_pair_count(std::uint64_t n_sires, std::uint64_t n_dams, std::uint64_t bytes_per_pair,
                                 std::uint64_t fixed_bytes, std::uint64_t available);

// Memory this process can still take, in bytes: the system's available
// memory, bounded by the control group's limit when there is one.
std::uint64_t available_memory();

// The pair scores (one per pair, in pair order), summed in double. The
// genotypes are read with the additive codes in blocks of at most `step`
// kept markers; sires and dams are rows among the selected individuals.
// The bar, when given, follows the blocks.
std::vector<double> score_pairs(BfileBackend& backend, const std::vector<bool>& marker_mask,
                                const std::vector<bool>& sample_mask, bool all_samples, std::uint64_t step,
                                const MarkerEffects& effects, const std::vector<std::uint64_t>& sires,
                                const std::vector<std::uint64_t>& dams, ProgressBar* bar);

// "sir\tdam\tg", then one line per pair: sire id, dam id and score.
void write_mating(TextWriter& out, const std::vector<std::string>& ids, const std::vector<std::uint64_t>& sires,
                  const std::vector<std::uint64_t>& dams, const std::vector<double>& scores);

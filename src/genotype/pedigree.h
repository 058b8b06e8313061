// Relationship matrices from a sorted pedigree: the additive (numerator)
// matrix A, the dominance matrix D, the inbreeding coefficients and the
// sparse inverse of A.
//
// Every function takes the two parent lists of a `Pedigree`: entry i is the
// 1-based position of one parent of individual i, 0 when that parent is
// unknown; every known parent precedes its offspring. The two lists are
// interchangeable. Lists that break these rules end the run with an error
// record (see `check_parent_lists`).
#pragma once

#include <string>
#include <vector>

#include <armadillo>

#include "io/records.h"

// Ends the run with an error record unless the two lists have the same
// length, every entry lies in 0 .. n and every known parent of individual i
// (0-based) has a 1-based position of at most i.
void check_parent_lists(const std::vector<int>& sire_idx, const std::vector<int>& dam_idx);

// Additive relationship matrix by the tabular method; A becomes n x n
// (both triangles stored), A(i,i) = 1 + F_i.
void makePA(const std::vector<int>& sire_idx, const std::vector<int>& dam_idx, arma::Mat<float>& A);

// Dominance relationship matrix through the gametic relationship matrix G
// (2n x 2n): D(i,j) = G(2i,2j) G(2i+1,2j+1) + G(2i,2j+1) G(2i+1,2j).
// D becomes n x n; an empty pedigree gives a 0 x 0 matrix.
void makePD(const std::vector<int>& sire_idx, const std::vector<int>& dam_idx, arma::Mat<float>& D);

// Inbreeding coefficients of all individuals by Meuwissen and Luo (1992):
// memory linear in the pedigree, no relationship matrix formed.
arma::Col<double> pedigree_inbreeding(const std::vector<int>& sire_idx, const std::vector<int>& dam_idx);

// Sparse inverse of A by Henderson's rules with inbreeding: individual i adds
// (1/b_i) q q' with q = 1 at i and -1/2 at each known parent, where
// b_i = 1/2 - (F_s + F_d)/4 (both parents known), 3/4 - F_p/4 (one) or 1
// (none). Contributions are summed, so a parent named twice (selfing) gets
// both. Ainv becomes n x n with both triangles stored; exact zeros are not
// stored.
void makePAinv(const std::vector<int>& sire_idx, const std::vector<int>& dam_idx, arma::SpMat<float>& Ainv);

// The block A(positions, positions) of the additive matrix (positions
// 0-based, any order), computed from the parent lists without forming A:
// memory O(n + k^2), time O(k n) for k positions.
arma::Mat<float> pedigree_A_block(const std::vector<int>& sire_idx, const std::vector<int>& dam_idx,
                                  const arma::uvec& positions);

// The individuals of a pedigree that a run keeps.
struct KeptPedigree {
    std::vector<std::string> ids;  // kept identifiers, pedigree order
    arma::uvec positions;          // their 0-based positions in the pedigree
    std::vector<int> dropped;      // 0-based positions of the others, increasing
};

// Pedigree identifiers restricted to `keep_ids` (when not empty), then
// without `remove_ids` (when not empty), pedigree order kept. Ends the run
// with "no effective individuals left from pedigree after being merged."
// when nothing is left.
KeptPedigree kept_pedigree(const std::vector<std::string>& ped_ids, const std::vector<std::string>& keep_ids,
                           const std::vector<std::string>& remove_ids);

// Replaces M by M(positions, positions).
void reduce_to(arma::Mat<float>& M, const arma::uvec& positions);

// The non-zero elements of a dense matrix as a sparse matrix.
arma::SpMat<float> dense_to_sparse(const arma::Mat<float>& M);

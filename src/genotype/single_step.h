// Single-step relationship matrices: H, which joins a pedigree matrix A over
// all pedigree individuals with a genomic matrix G over the genotyped ones,
// and the inverse of H from the inverse of A.
//
// Both builders align G to the pedigree (individuals of G that are not in
// the pedigree are dropped), adjust G to the scale of the genotyped block of
// A (A11) so that its diagonal and off-diagonal means match those of A11,
// blend Gw = (1 - alpha) G* + alpha A11, and then
//   H      = [[Gw, Gw T], [T' Gw, A22 + T' (Gw - A11) T]],  T = A11^-1 A12,
//   H^-1   = A^-1 + [[Gw^-1 - A11^-1, 0], [0, 0]]
// on the (genotyped, others) blocks, stored in the pedigree order. `name`
// ("A" or "D") names the pedigree block in the log. At least two genotyped
// pedigree individuals are needed; fewer, or means of A11 or G11 that are
// not finite, end the run with an error record.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <armadillo>

// A becomes H (same order and size); G is released.
void makeH(std::vector<std::string>& ped_ids, std::vector<std::string>& geno_ids, arma::Mat<float>& A,
           arma::Mat<float>& G, const float& alpha, const float& ridge, const std::string& name);

// Ainv becomes the inverse of H; A (dense, over ped_ids) is released as soon
// as its genotyped block is taken, G at the end.
void makeHinv(std::vector<std::string>& ped_ids, std::vector<std::string>& geno_ids, arma::Mat<float>& A,
              arma::SpMat<float>& Ainv, arma::Mat<float>& G, const float& alpha, const float& ridge,
              const std::string& name);

// As above, with the genotyped block of A supplied by `block_of`: given the
// 0-based positions (in ped_ids) of the genotyped individuals, it returns A
// restricted to them in that order. Lets callers avoid a dense A.
void makeHinv(std::vector<std::string>& ped_ids, std::vector<std::string>& geno_ids,
              const std::function<arma::Mat<float>(const arma::uvec&)>& block_of, arma::SpMat<float>& Ainv,
              arma::Mat<float>& G, const float& alpha, const float& ridge, const std::string& name);

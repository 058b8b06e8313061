// Newton steps that stay inside a product of positive semi-definite cones.
//
// The parameters x of a variance-component model fall into blocks; block b
// holds the elements of one symmetric k x k matrix M_b(x) (variances on the
// diagonal, covariances off it; a 1 x 1 block is one variance) that must
// stay positive semi-definite. Every parameter belongs to exactly one block.
//
// `psd_step` maximises the quadratic model
//     m(d) = s'd - 1/2 d'H d
// of the log-likelihood (s its gradient, H the information, both at x) over
// the steps d that keep every M_b(x + d) positive semi-definite. When the
// unconstrained maximiser H^-1 s is such a step it is returned as it is;
// otherwise the constrained problem is solved by a log-barrier interior
// point method (its duality gap far below any log-likelihood difference that
// matters), and eigenvalues of the result that are zero up to rounding are
// set to exactly zero. Parameters without information (a zero row of H, as
// for a term confounded with the fixed effects) do not move.
#pragma once

#include <vector>

#include <armadillo>

struct PsdBlock {
    // pos(i, j) = pos(j, i): position in x of element (i, j) of the matrix.
    arma::umat pos;
    // Scale of each dimension (a variance of that size is "large"): zero
    // tests and the starting margin are taken relative to it.
    arma::vec unit;
};

// The block's matrix at x.
arma::mat psd_block_matrix(const arma::vec& x, const PsdBlock& b);

// Smallest eigenvalue of the block's matrix scaled to unit dimensions
// (D^-1/2 M D^-1/2, D = diag(unit)).
double psd_block_min_eig(const arma::vec& x, const PsdBlock& b);

struct PsdStep {
    arma::vec d;                // the step
    double gain = 0;            // m(d)
    bool constrained = false;   // the unconstrained maximiser left the cones
    arma::vec newton;           // the unconstrained maximiser's step (H^-1 s on the parameters that move)
};

// lambda >= 0 adds lambda diag(H) to H (a damped, shorter step). `floors`,
// when given, holds one value per block: the step keeps the smallest
// eigenvalue of the block's scaled matrix at or above it (0: the cone
// itself), for blocks that may move only part of the way to the edge in one
// step; x must satisfy them strictly.
PsdStep psd_step(const arma::vec& x, const arma::vec& s, const arma::mat& H, const std::vector<PsdBlock>& blocks,
                 double lambda = 0, const std::vector<double>* floors = nullptr);

// Relative size below which a scaled eigenvalue counts as zero.
constexpr double PSD_ZERO = 1e-9;

// x with every block's scaled eigenvalues below PSD_ZERO set to zero (a
// negative one from rounding included); blocks with none are left as they
// are, bit for bit.
arma::vec psd_clean(const arma::vec& x, const std::vector<PsdBlock>& blocks);

// Rank of each block's matrix at x (scaled eigenvalues above PSD_ZERO).
std::vector<int> psd_ranks(const arma::vec& x, const std::vector<PsdBlock>& blocks);

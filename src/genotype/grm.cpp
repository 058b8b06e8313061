// Genomic relationship matrices, accumulated block by block with a symmetric
// rank-k update in single precision.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "app/progress_bar.h"
#include "genotype/genomic.h"
#include "logger.h"
#include "numeric/team.h"
#include "numeric/triangle_copy.h"

namespace {

// K(i, j) = K(j, i) = K(i, j) / S from the lower triangle.
void mirror_lower_and_scale(arma::Mat<float>& K, float inv_s) {
    // Builds the genomic relationship matrix K = Z Z' / S. Each block of kept markers is decoded
    // into Z; every column is centred on 2p for ADD or 2p(1-p) otherwise, and optionally scaled.
    // syrk then adds Z Z' into the lower triangle of K, which is finally scaled by 1/S and
    // mirrored. norm1 and sum_and_trace compute in double for singular_along_ones and
    // inverse_is_meaningless, which judge whether a float matrix or its inverse can be used.
    const std::int64_t n = static_cast<std::int64_t>(K.n_rows);
#pragma omp parallel for schedule(dynamic, 16)
    // Column j holds n - j lower entries, so work shrinks as j grows; dynamic chunks of 16 balance
    // the threads.
    for (std::int64_t j = 0; j < n; ++j) {
        float* col = K.colptr(static_cast<arma::uword>(j));
        for (std::int64_t i = j; i < n; ++i) col[i] *= inv_s;
    }
    kavrin_numeric::copy_triangle(K.memptr(), K.n_rows, true);
}

}  // namespace

void makeGRM(BfileBackend& backend, std::uint64_t step, std::vector<bool>& sample_mask,
             std::vector<bool>& marker_mask, arma::Row<float> freq, std::vector<float>& weights,
             GenoEncoding encoding, arma::Mat<float>& K) {
    MarkerBlocks blocks(marker_mask, step);
    const KeptCounts kept = kept_counts(backend, sample_mask, marker_mask);
    const std::uint64_t n = kept.n, m = kept.m;
    const bool all_samples = kept.all_samples;
    if (freq.n_elem < m)
        log_error("allele frequencies are given for " + std::to_string(freq.n_elem) + " of " + std::to_string(m) +
                  " markers.");
    if (!weights.empty() && weights.size() < m)
        log_error("SNP weights are given for " + std::to_string(weights.size()) + " of " + std::to_string(m) +
                  " markers.");
    // syrk takes n as a blas_int, so a larger n cannot be passed to it.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<arma::blas_int>::max()))
        log_error("too many individuals for a genomic relationship matrix.");

    LOG_INFO << "Construct " << (encoding == ADD ? "additive " : "dominant ") << "GRM for " << n
             << " individuals using " << m << " markers ...";
    backend.set_encoding(encoding);

    // The denominator depends on the frequencies only: a set of markers that
    // are all monomorphic gives no matrix at all.
    double S = 0.0;
    // e.g. p 0.5 gives h 0.5, adding 0.5 for ADD and 0.25 otherwise; p 0 or 1 adds nothing.
    for (std::uint64_t j = 0; j < m; ++j) {
        const double p = freq[j];
        const double h = 2.0 * p * (1.0 - p);
        S += encoding == ADD ? h : h * (1.0 - h);
    }
    // Written as !(S > 0) so that a NaN sum is also rejected.
    if (!(S > 0.0) || !std::isfinite(S))
        log_error("all kept markers are monomorphic (the sum of 2pq is 0), so no " +
                  std::string(encoding == ADD ? "additive" : "dominance") + " genomic relationship matrix can be built.");

    std::vector<float> scale;
    if (!weights.empty()) {
        double sum = 0.0;
        for (std::uint64_t j = 0; j < m; ++j) sum += weights[j];
        const double mean = sum / static_cast<double>(m);
        if (!(mean > 0.0) || !std::isfinite(mean))
            log_error("the mean of the SNP weights is 0, so the weights can not scale the markers.");
        scale.resize(m);
        // Weights are scaled to mean 1, and the square root is taken because each marker's column
        // enters Z Z' twice, giving it weight w / mean.
        for (std::uint64_t j = 0; j < m; ++j) scale[j] = static_cast<float>(std::sqrt(weights[j] / mean));
    }

    // K is not zeroed: the first block's update overwrites the lower
    // triangle (beta = 0), touching the fresh memory on every BLAS thread,
    // and the upper triangle is written by the final mirror.
    K.set_size(n, n);
    bool first_block = true;
    const std::uint64_t width = std::min(step, m);
    arma::Mat<float> Z(n, width, arma::fill::none);

    ProgressBar bar;
    bar.set_progress(0);
    while (blocks.next()) {
        const std::uint64_t b = blocks.kept;
        // Z keeps width columns; a shorter last block fills only the first b of them, and syrk
        // reads only those.
        backend.get(Z, blocks.start, 0, blocks.flags(), sample_mask, all_samples);
        const std::int64_t nb = static_cast<std::int64_t>(b);
        const std::uint64_t done = blocks.done;
#pragma omp parallel for schedule(static)
        for (std::int64_t c = 0; c < nb; ++c) {
            const float p = freq[done + c];
            const float h = 2.0f * p * (1.0f - p);
            const float centre = encoding == ADD ? 2.0f * p : h;
            const float s = scale.empty() ? 1.0f : scale[done + c];
            float* col = Z.colptr(static_cast<arma::uword>(c));
            // Centring and scaling happen in place on the decoded values, one column per thread.
            for (std::uint64_t i = 0; i < n; ++i) col[i] = (col[i] - centre) * s;
        }
        // K (lower triangle) += Z(:, 0..b-1) Z(:, 0..b-1)'
        const char uplo = 'L', trans = 'N';
        const arma::blas_int bn = static_cast<arma::blas_int>(n), bk = static_cast<arma::blas_int>(b);
        // With beta 0 the first block overwrites the uninitialised K instead of adding to it.
        const float one = 1.0f, beta = first_block ? 0.0f : 1.0f;
        arma::blas::syrk<float>(&uplo, &trans, &bn, &bk, &one, Z.memptr(), &bn, &beta, K.memptr(), &bn);
        first_block = false;
        bar.set_progress(blocks.percent());
    }
    bar.mark_as_completed();

    LOG_TRACE << "makeGRM | vsum: " << static_cast<float>(S);
    // S covers all m markers before any block is read, so the single division happens here, after
    // the last block.
    mirror_lower_and_scale(K, static_cast<float>(1.0 / S));
    LOG_DEBUG << "mean of K diag: " << arma::mean(K.diag());
}

double norm1(const arma::Mat<float>& M) {
    const std::int64_t nc = static_cast<std::int64_t>(M.n_cols);
    double best = 0.0;
#pragma omp parallel for schedule(static) reduction(max : best)
    for (std::int64_t j = 0; j < nc; ++j) {
        const float* col = M.colptr(static_cast<arma::uword>(j));
        double s = 0.0;
        for (arma::uword i = 0; i < M.n_rows; ++i) s += std::fabs(static_cast<double>(col[i]));
        // std::max ignores NaN, because comparisons with NaN are false, so a non-finite sum is
        // made infinite to make the column count.
        if (!std::isfinite(s)) s = std::numeric_limits<double>::infinity();
        best = std::max(best, s);
    }
    return best;
}

void sum_and_trace(const arma::Mat<float>& M, double& total, double& trace) {
    const std::int64_t n = static_cast<std::int64_t>(std::min(M.n_rows, M.n_cols));
    std::vector<double> sums(static_cast<std::size_t>(n));
#pragma omp parallel for schedule(static) num_threads(kavrin_numeric::team_for(static_cast<double>(n) * n))
    // Only the leading square part, min(n_rows, n_cols) on each side, is summed.
    for (std::int64_t j = 0; j < n; ++j) {
        const float* col = M.colptr(static_cast<arma::uword>(j));
        double s = 0.0;
        for (std::int64_t i = 0; i < n; ++i) s += col[i];
        sums[static_cast<std::size_t>(j)] = s;
    }
    total = 0.0;
    trace = 0.0;
    // Adding the column sums one by one in column order makes the totals independent of the number
    // of threads.
    for (std::int64_t j = 0; j < n; ++j) {
        total += sums[static_cast<std::size_t>(j)];
        trace += M.at(static_cast<arma::uword>(j), static_cast<arma::uword>(j));
    }
}

bool singular_along_ones(const arma::Mat<float>& M, float ridge) {
    const std::int64_t n = static_cast<std::int64_t>(M.n_rows);
    // An empty or non-square matrix is reported as not singular.
    if (n == 0 || M.n_cols != M.n_rows) return false;
    double total = 0.0, trace = 0.0;
    sum_and_trace(M, total, trace);
    const double dn = static_cast<double>(n);
    // Rayleigh quotient of the unit vector along 1, against the mean eigenvalue.
    const double along = total / dn + ridge;
    // total / n is 1'M1 / n, the Rayleigh quotient of the unit vector 1/sqrt(n), and trace / n is
    // the mean eigenvalue; ridge shifts every eigenvalue, so it is added to both.
    const double scale = trace / dn + ridge;
    // e.g. n 10000: 16 * 100 * 1.19e-7 is about 1.9e-4, so along below about 0.019% of scale
    // counts as singular.
    const double tol = 16.0 * std::sqrt(dn) * std::numeric_limits<float>::epsilon();
    LOG_DEBUG << "singular_along_ones | along: " << along << "\tscale: " << scale;
    // Non-finite sums count as singular.
    if (!std::isfinite(along) || !std::isfinite(scale)) return true;
    // A scale of zero or less leaves nothing to compare against and is reported as not singular.
    return scale > 0.0 && along < tol * scale;
}

bool inverse_is_meaningless(const arma::Mat<float>& inverse, double norm1_matrix) {
    // A single-precision inverse of a matrix with condition number kappa has
    // a relative error of up to kappa * eps; past 1 it says nothing.
    constexpr double max_condition = 1.0 / std::numeric_limits<float>::epsilon();
    // The 1-norm condition number is norm1_matrix times this norm; 1/eps for float is 2^23, about
    // 8.4e6.
    const double inv_norm = norm1(inverse);
    LOG_DEBUG << "inverse_is_meaningless | condition number (1-norm): " << norm1_matrix * inv_norm;
    if (!std::isfinite(inv_norm) || !std::isfinite(norm1_matrix)) return true;
    return norm1_matrix * inv_norm > max_condition;
}

// Hand-made PLINK filesets for the genotype tests, and the genotype values
// computed straight from the two-bit codes.
#pragma once

#include <cstdint>
#include <cstring>
#include <sstream>
#include <random>
#include <string>
#include <vector>

#include <armadillo>
#include <gtest/gtest.h>

#include "test_support.h"

namespace genofx {

// codes[marker][sample], PLINK two-bit codes: 0 = a1/a1, 1 = missing,
// 2 = heterozygous, 3 = a2/a2.
using Codes = std::vector<std::vector<int>>;

inline double add_value(int code) { return code == 0 ? 2.0 : (code == 3 ? 0.0 : 1.0); }
inline double dom_value(int code) { return code == 1 || code == 2 ? 1.0 : 0.0; }

inline Codes random_codes(std::size_t n, std::size_t m, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> code(0, 3);
    Codes c(m, std::vector<int>(n));
    for (auto& marker : c)
        for (auto& v : marker) v = code(gen);
    return c;
}

// The .bed content: magic bytes, then one record per marker. With `garbage`
// the unused slots of each record's last byte are filled with set bits.
inline std::string bed_bytes(const Codes& codes, std::size_t n, bool garbage = false) {
    std::string bytes = {'\x6C', '\x1B', '\x01'};
    const std::size_t per = (n + 3) / 4;
    for (const auto& marker : codes) {
        std::vector<unsigned char> rec(per, 0);
        for (std::size_t s = 0; s < n; ++s) rec[s / 4] |= static_cast<unsigned char>(marker[s] << (2 * (s % 4)));
        if (garbage)
            for (std::size_t s = n; s < 4 * per; ++s) rec[s / 4] |= static_cast<unsigned char>(3u << (2 * (s % 4)));
        bytes.append(rec.begin(), rec.end());
    }
    return bytes;
}

inline std::vector<std::string> sample_ids(std::size_t n, const std::string& stem = "ind") {
    std::vector<std::string> ids;
    for (std::size_t s = 0; s < n; ++s) ids.push_back(stem + std::to_string(s + 1));
    return ids;
}

// Writes <prefix>.bed/.bim/.fam; marker k is "snp<k+1>" with alleles A (a1) and G (a2).
inline void write_fileset(const std::string& prefix, const Codes& codes, const std::vector<std::string>& ids,
                          bool garbage = false) {
    kvtest::write_file(prefix + ".bed", bed_bytes(codes, ids.size(), garbage));
    std::string fam, bim;
    for (const auto& id : ids) fam += "fam " + id + " 0 0 0 -9\n";
    for (std::size_t k = 0; k < codes.size(); ++k)
        bim += "1\tsnp" + std::to_string(k + 1) + "\t0\t" + std::to_string(100 * (k + 1)) + "\tA\tG\n";
    kvtest::write_file(prefix + ".fam", fam);
    kvtest::write_file(prefix + ".bim", bim);
}

// Frequency of a1 among the kept individuals, a missing genotype one copy.
inline double freq_a1(const std::vector<int>& marker, const std::vector<bool>& keep) {
    double sum = 0.0, n = 0.0;
    for (std::size_t s = 0; s < marker.size(); ++s)
        if (keep[s]) {
            sum += add_value(marker[s]);
            n += 1.0;
        }
    return sum / (2.0 * n);
}

// Dense genomic relationship matrix of the kept individuals over the kept
// markers: sum_j c_j (g_ij - e_j)(g_kj - e_j) / sum_j v_j, with e_j = 2p_j and
// v_j = 2p_j(1-p_j) (additive) or e_j = h_j = 2p_j(1-p_j) and v_j = h_j(1-h_j)
// (dominance); c_j = w_j / mean(w), 1 without weights.
inline std::vector<std::vector<double>> dense_grm(const Codes& codes, const std::vector<bool>& keep,
                                                  const std::vector<bool>& markers, bool dominance,
                                                  const std::vector<double>& weights = {}) {
    std::vector<std::size_t> rows;
    for (std::size_t s = 0; s < keep.size(); ++s)
        if (keep[s]) rows.push_back(s);
    std::vector<std::size_t> cols;
    for (std::size_t j = 0; j < markers.size(); ++j)
        if (markers[j]) cols.push_back(j);
    double wmean = 0.0;
    for (double w : weights) wmean += w;
    if (!weights.empty()) wmean /= static_cast<double>(weights.size());
    std::vector<std::vector<double>> K(rows.size(), std::vector<double>(rows.size(), 0.0));
    double S = 0.0;
    for (std::size_t k = 0; k < cols.size(); ++k) {
        const auto& marker = codes[cols[k]];
        const double p = freq_a1(marker, keep);
        const double h = 2.0 * p * (1.0 - p);
        const double centre = dominance ? h : 2.0 * p;
        S += dominance ? h * (1.0 - h) : h;
        const double c = weights.empty() ? 1.0 : weights[k] / wmean;
        for (std::size_t a = 0; a < rows.size(); ++a)
            for (std::size_t b = 0; b < rows.size(); ++b) {
                const double ga = dominance ? dom_value(marker[rows[a]]) : add_value(marker[rows[a]]);
                const double gb = dominance ? dom_value(marker[rows[b]]) : add_value(marker[rows[b]]);
                K[a][b] += c * (ga - centre) * (gb - centre);
            }
    }
    for (auto& row : K)
        for (auto& v : row) v /= S;
    return K;
}

// The identifiers of a matrix id file, one per line.
inline std::vector<std::string> read_ids(const std::string& file) {
    std::istringstream in(kvtest::read_file(file));
    std::vector<std::string> ids;
    for (std::string id; in >> id;) ids.push_back(id);
    return ids;
}

// A dense matrix file <prefix>.bin (the lower triangle by rows, float32) with
// its ids from <prefix>.id.
inline arma::mat read_dense(const std::string& prefix, std::vector<std::string>& ids) {
    ids = read_ids(prefix + ".id");
    const std::string bytes = kvtest::read_file(prefix + ".bin");
    const std::size_t n = ids.size();
    EXPECT_EQ(bytes.size(), n * (n + 1) / 2 * 4) << prefix;
    arma::mat M(n, n, arma::fill::zeros);
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j <= i && 4 * (k + 1) <= bytes.size(); ++j, ++k) {
            float v;
            std::memcpy(&v, bytes.data() + 4 * k, 4);
            M(i, j) = M(j, i) = v;
        }
    return M;
}

}  // namespace genofx

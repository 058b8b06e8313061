// Fixtures of the SNP-effect and mating tests: PLINK filesets made from
// two-bit codes (the genotype tests' helpers), the SNP effects and mating
// values evaluated densely from the 0/1/2 codes, and readers of the result
// files.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <armadillo>
#include <gtest/gtest.h>

#include "../genotype/geno_fixture.h"
#include "test_support.h"
#include "test_random.h"

namespace snpfx {

using genofx::Codes;

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The arguments `head` then `args`, with "--out bad" unless `args` name an
// output prefix of their own.
inline std::vector<std::string> with_out(std::vector<std::string> head, const std::vector<std::string>& args) {
    head.insert(head.end(), args.begin(), args.end());
    if (std::find(head.begin(), head.end(), "--out") == head.end()) {
        head.push_back("--out");
        head.push_back("bad");
    }
    return head;
}

// Writes <prefix>.fam with the given sex codes (one per individual).
inline void write_fam(const std::string& prefix, const std::vector<std::string>& ids,
                      const std::vector<std::string>& sexes) {
    std::string fam;
    for (std::size_t i = 0; i < ids.size(); ++i) fam += "f " + ids[i] + " 0 0 " + sexes[i] + " -9\n";
    kvtest::write_file(prefix + ".fam", fam);
}

// A dense matrix file <prefix>.bin (lower triangle by rows, float32) and <prefix>.id.
inline void write_dense(const std::string& prefix, const arma::mat& M, const std::vector<std::string>& ids) {
    std::string bytes, id_text;
    for (arma::uword i = 0; i < M.n_rows; ++i) {
        id_text += ids[i] + "\n";
        for (arma::uword j = 0; j <= i; ++j) {
            const float v = static_cast<float>(M(i, j));
            char b[4];
            std::memcpy(b, &v, 4);
            bytes.append(b, 4);
        }
    }
    kvtest::write_file(prefix + ".bin", bytes);
    kvtest::write_file(prefix + ".id", id_text);
}

// A symmetric positive definite matrix with a moderate condition number.
inline arma::mat spd_matrix(std::size_t n, unsigned seed) {
    kvtest::set_seed(seed);
    arma::mat A = kvtest::randn<arma::mat>(n, n);
    arma::mat M = A * A.t() / static_cast<double>(n) + 0.5 * arma::eye(n, n);
    // What the program reads back: the float values.
    return arma::conv_to<arma::mat>::from(arma::conv_to<arma::fmat>::from(M));
}

// The genetic value of a code of one encoding.
inline double code_value(int code, bool dominance) {
    return dominance ? genofx::dom_value(code) : genofx::add_value(code);
}

// w_k * sum_i (x(i, k) - c_k) s(i) / divisor for every marker of `markers`,
// the individuals `rows` (indices into the codes' samples, in the order of
// s); c_k = 2p (additive) or 2p(1-p) (dominance) with p = freq[k].
inline std::vector<double> dense_effects(const Codes& codes, const std::vector<std::size_t>& rows,
                                         const std::vector<std::size_t>& markers, const std::vector<double>& freq,
                                         const arma::vec& s, bool dominance, const std::vector<double>& weights = {}) {
    double divisor = 0.0, wmean = 0.0;
    for (double p : freq) {
        const double h = 2.0 * p * (1.0 - p);
        divisor += dominance ? h * (1.0 - h) : h;
    }
    for (double w : weights) wmean += w;
    if (!weights.empty()) wmean /= static_cast<double>(weights.size());
    std::vector<double> out;
    for (std::size_t k = 0; k < markers.size(); ++k) {
        double sum = 0.0;
        const double p = freq[k];
        const double centre = dominance ? 2.0 * p * (1.0 - p) : 2.0 * p;
        for (std::size_t i = 0; i < rows.size(); ++i)
            sum += (code_value(codes[markers[k]][rows[i]], dominance) - centre) * s[i];
        const double w = weights.empty() ? 1.0 : weights[k] / wmean;
        out.push_back(w * sum / divisor);
    }
    return out;
}

// One line of a SNP-effect file.
struct SnpLine {
    std::string id, a1, a2;
    std::vector<double> values;  // freq_a1, then the effect columns
};

struct SnpFile {
    std::string header;
    std::vector<SnpLine> lines;
};

inline SnpFile read_snpeff(const std::string& file) {
    SnpFile f;
    std::istringstream in(kvtest::read_file(file));
    std::getline(in, f.header);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        SnpLine l;
        fields >> l.id >> l.a1 >> l.a2;
        for (double v; fields >> v;) l.values.push_back(v);
        f.lines.push_back(l);
    }
    return f;
}

// Column c (0 = frequency) of every line.
inline std::vector<double> column(const SnpFile& f, std::size_t c) {
    std::vector<double> v;
    for (const auto& l : f.lines) v.push_back(c < l.values.size() ? l.values[c] : NAN);
    return v;
}

// Every value within tol * (largest |expected|) of the expected one.
inline void expect_close(const std::vector<double>& got, const std::vector<double>& want, double tol,
                         const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    double scale = 0.0;
    for (double w : want) scale = std::max(scale, std::fabs(w));
    for (std::size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(got[k], want[k], tol * scale) << what << " at " << k;
}

}  // namespace snpfx

// Fixtures of the relationship-matrix tests: matrix files written byte by
// byte here (independently of the program's writers) and reference matrices.
#pragma once

#include <armadillo>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace xrmtest {

inline std::string floats(const std::vector<float>& v) {
    return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
}

struct Rec {
    std::int32_t r, c;
    float v;
};

inline std::string records(const std::vector<Rec>& recs) {
    std::string s;
    for (const auto& x : recs) {
        char b[12];
        std::memcpy(b, &x.r, 4);
        std::memcpy(b + 4, &x.c, 4);
        std::memcpy(b + 8, &x.v, 4);
        s.append(b, 12);
    }
    return s;
}

inline std::vector<Rec> parse_records(const std::string& s) {
    std::vector<Rec> out(s.size() / 12);
    for (std::size_t k = 0; k < out.size(); ++k) {
        std::memcpy(&out[k].r, s.data() + 12 * k, 4);
        std::memcpy(&out[k].c, s.data() + 12 * k + 4, 4);
        std::memcpy(&out[k].v, s.data() + 12 * k + 8, 4);
    }
    return out;
}

inline std::vector<float> parse_floats(const std::string& s) {
    std::vector<float> v(s.size() / 4);
    std::memcpy(v.data(), s.data(), v.size() * 4);
    return v;
}

inline std::string lines(const std::vector<std::string>& ids) {
    std::string s;
    for (const auto& id : ids) s += id + "\n";
    return s;
}

// The packed lower triangle of M, row by row: (0,0); (1,0) (1,1); ...
inline std::vector<float> packed(const arma::Mat<float>& M) {
    std::vector<float> v;
    for (arma::uword i = 0; i < M.n_rows; ++i)
        for (arma::uword j = 0; j <= i; ++j) v.push_back(M(i, j));
    return v;
}

// A symmetric n x n matrix of values with six significant digits (a few of
// them exactly zero when zero_share > 0).
inline arma::Mat<float> six_digit_matrix(arma::uword n, unsigned seed, double zero_share = 0.0) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> mant(-9.99999, 9.99999);
    std::uniform_int_distribution<int> expo(-6, 5);
    std::uniform_real_distribution<double> u(0, 1);
    arma::Mat<float> M(n, n);
    for (arma::uword i = 0; i < n; ++i)
        for (arma::uword j = 0; j <= i; ++j) {
            char buf[32];
            std::snprintf(buf, sizeof(buf), "%.5e", mant(gen) * std::pow(10.0, expo(gen)));
            float v = std::strtof(buf, nullptr);
            if (i != j && u(gen) < zero_share) v = 0.0f;
            M(i, j) = M(j, i) = v;
        }
    return M;
}

inline std::vector<std::string> make_ids(arma::uword n, const std::string& stem = "id") {
    std::vector<std::string> ids;
    for (arma::uword i = 0; i < n; ++i) ids.push_back(stem + std::to_string(i));
    return ids;
}

// Position of every entry of `want` in `list`.
inline arma::uvec positions(const std::vector<std::string>& want, const std::vector<std::string>& list) {
    arma::uvec p(want.size());
    for (std::size_t k = 0; k < want.size(); ++k)
        for (std::size_t q = 0; q < list.size(); ++q)
            if (list[q] == want[k]) p[k] = q;
    return p;
}

// Bitwise equality (NaN equal to NaN of the same bits).
inline bool same_bits(float a, float b) { return std::memcmp(&a, &b, 4) == 0; }

}  // namespace xrmtest

// Random numbers for simulated test data. The linear-algebra library draws
// large normal matrices on several threads, each with an engine of its own,
// so its stream depends on the thread count; this stream depends on its seed
// alone: one 64-bit Mersenne Twister per test process, uniform numbers from
// its top 53 bits, normal numbers by the Box-Muller transform (no cached
// second value, so a seed always starts the same sequence). Matrices are
// filled in column-major order.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>

#include <armadillo>

namespace kvtest {

inline std::mt19937_64& random_engine() {
    static std::mt19937_64 engine(5489u);
    return engine;
}

// Seeds this stream and the library's (which still serves randperm).
inline void set_seed(std::uint64_t seed) {
    random_engine().seed(seed);
    arma::arma_rng::set_seed(seed);
}

// Uniform on [0, 1).
inline double randu() { return static_cast<double>(random_engine()() >> 11) * 0x1.0p-53; }

// Standard normal.
inline double randn() {
    const double u1 = 1.0 - randu();   // (0, 1]
    const double u2 = randu();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
}

// A vector of n, or a matrix of n_rows x n_cols, values of the stream.
template <typename M, typename... Size>
M filled(double (*draw)(), Size... size) {
    M m(size...);
    m.imbue([draw] { return static_cast<typename M::elem_type>(draw()); });
    return m;
}
template <typename M, typename... Size>
M randn(Size... size) {
    return filled<M>(static_cast<double (*)()>(randn), size...);
}
template <typename M, typename... Size>
M randu(Size... size) {
    return filled<M>(static_cast<double (*)()>(randu), size...);
}

}  // namespace kvtest

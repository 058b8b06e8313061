// A simulated pedigree and its additive relationship matrix, shared by the
// data generators of the model benchmarks. Standard library only.
#pragma once

#include <cstddef>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace pedigree_sim {

// Parents of n animals (-1 = unknown): ten founder-sized generations, each
// animal's sire and dam drawn from the generation before.
struct Pedigree {
    std::vector<long> sire, dam;
};

inline Pedigree random_generations(std::size_t n, std::mt19937_64& eng) {
    std::uniform_real_distribution<double> unif(0.0, 1.0);
    const std::size_t founders = n / 10;
    Pedigree p;
    p.sire.assign(n, -1);
    p.dam.assign(n, -1);
    for (std::size_t i = founders; i < n; ++i) {
        const std::size_t gen_begin = (i / founders - 1) * founders;
        p.sire[i] = static_cast<long>(gen_begin + static_cast<std::size_t>(unif(eng) * founders / 2) * 2 % founders);
        p.dam[i] =
            static_cast<long>(gen_begin + (static_cast<std::size_t>(unif(eng) * founders / 2) * 2 + 1) % founders);
    }
    return p;
}

// The additive relationship matrix by the tabular method, packed lower
// triangle by rows (kavrin's dense format): 2 n^2 bytes.
inline std::vector<float> packed_relationship(const Pedigree& p) {
    const std::size_t n = p.sire.size();
    std::vector<float> A(n * (n + 1) / 2);
    auto at = [&](std::size_t i, std::size_t j) -> float& {
        return i >= j ? A[i * (i + 1) / 2 + j] : A[j * (j + 1) / 2 + i];
    };
    for (std::size_t i = 0; i < n; ++i) {
        const long s = p.sire[i], d = p.dam[i];
        for (std::size_t j = 0; j < i; ++j) {
            float v = 0;
            if (s >= 0) v += 0.5f * at(static_cast<std::size_t>(s), j);
            if (d >= 0) v += 0.5f * at(static_cast<std::size_t>(d), j);
            at(i, j) = v;
        }
        at(i, i) = 1.0f + (s >= 0 ? 0.5f * at(static_cast<std::size_t>(s), static_cast<std::size_t>(d)) : 0.0f);
    }
    return A;
}

// <prefix>.bin (the packed matrix) and <prefix>.id (animals I0, I1, ...).
inline void write_relationship(const std::string& prefix, const std::vector<float>& A, std::size_t n) {
    std::ofstream bin(prefix + ".bin", std::ios::binary);
    bin.write(reinterpret_cast<const char*>(A.data()), static_cast<std::streamsize>(A.size() * sizeof(float)));
    std::ofstream id(prefix + ".id");
    for (std::size_t i = 0; i < n; ++i) id << "I" << i << "\n";
}

}  // namespace pedigree_sim

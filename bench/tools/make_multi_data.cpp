// Data for timing a two-trait analysis at size n: a phenotype file with a
// factor, a covariate and two traits (genetic correlation 0.5, residual
// correlation 0.3, about 2% of the second trait missing) and a dense
// pedigree-based relationship matrix in kavrin's binary format (packed lower
// triangle by rows, float32).
//   make_multi_data <n> <output prefix>  ->  <prefix>.phe, <prefix>.bin, <prefix>.id
// Standard library only. Memory: the packed triangle, 2 n^2 bytes.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: make_multi_data <n> <output prefix>\n");
        return 1;
    }
    const std::size_t n = std::strtoull(argv[1], nullptr, 10);
    const std::string prefix = argv[2];
    if (n < 20) return 1;
    std::mt19937_64 eng(101);
    std::uniform_real_distribution<double> unif(0.0, 1.0);
    std::normal_distribution<double> norm(0.0, 1.0);
    // Ten founder-sized generations; parents from the generation before.
    const std::size_t founders = n / 10;
    std::vector<long> sire(n, -1), dam(n, -1);
    for (std::size_t i = founders; i < n; ++i) {
        const std::size_t gen_begin = (i / founders - 1) * founders;
        sire[i] = static_cast<long>(gen_begin + static_cast<std::size_t>(unif(eng) * founders / 2) * 2 % founders);
        dam[i] = static_cast<long>(gen_begin + (static_cast<std::size_t>(unif(eng) * founders / 2) * 2 + 1) % founders);
    }
    std::vector<float> A(n * (n + 1) / 2);
    auto at = [&](std::size_t i, std::size_t j) -> float& {
        return i >= j ? A[i * (i + 1) / 2 + j] : A[j * (j + 1) / 2 + i];
    };
    // Two independent breeding-value processes of variance 2.
    std::vector<double> b(n), c(n);
    for (std::size_t i = 0; i < n; ++i) {
        const long s = sire[i], d = dam[i];
        for (std::size_t j = 0; j < i; ++j) {
            float v = 0;
            if (s >= 0) v += 0.5f * at(static_cast<std::size_t>(s), j);
            if (d >= 0) v += 0.5f * at(static_cast<std::size_t>(d), j);
            at(i, j) = v;
        }
        at(i, i) = 1.0f + (s >= 0 ? 0.5f * at(static_cast<std::size_t>(s), static_cast<std::size_t>(d)) : 0.0f);
        for (std::vector<double>* bv : {&b, &c}) {
            std::vector<double>& v = *bv;
            v[i] = s < 0 ? std::sqrt(2.0) * norm(eng)
                         : 0.5 * (v[static_cast<std::size_t>(s)] + v[static_cast<std::size_t>(d)]) + norm(eng);
        }
    }
    std::ofstream bin(prefix + ".bin", std::ios::binary);
    bin.write(reinterpret_cast<const char*>(A.data()), static_cast<std::streamsize>(A.size() * sizeof(float)));
    std::ofstream id(prefix + ".id");
    std::ofstream phe(prefix + ".phe");
    phe << "id sex age y1 y2\n";
    for (std::size_t i = 0; i < n; ++i) {
        id << "I" << i << "\n";
        const bool male = unif(eng) < 0.5;
        const double age = 10 + 4 * unif(eng);
        const double e1 = norm(eng), e2 = 0.3 * e1 + std::sqrt(1 - 0.09) * norm(eng);
        const double g2 = 0.5 * b[i] + std::sqrt(0.75) * c[i];
        phe << "I" << i << " " << (male ? "M" : "F") << " " << age << " "
            << 20 + (male ? 3 : 0) + 0.8 * age + b[i] + std::sqrt(3.0) * e1 << " ";
        if (unif(eng) < 0.02)
            phe << "NA\n";
        else
            phe << 5 + 0.3 * age + g2 + 1.5 * e2 << "\n";
    }
    return 0;
}

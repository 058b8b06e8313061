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

#include "pedigree_sim.h"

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
    const pedigree_sim::Pedigree ped = pedigree_sim::random_generations(n, eng);
    pedigree_sim::write_relationship(prefix, pedigree_sim::packed_relationship(ped), n);
    std::vector<double> b(n), c(n);
    for (std::size_t i = 0; i < n; ++i) {
        const long s = ped.sire[i], d = ped.dam[i];
        for (std::vector<double>* bv : {&b, &c}) {
            std::vector<double>& v = *bv;
            v[i] = s < 0 ? std::sqrt(2.0) * norm(eng)
                         : 0.5 * (v[static_cast<std::size_t>(s)] + v[static_cast<std::size_t>(d)]) + norm(eng);
        }
    }
    std::ofstream phe(prefix + ".phe");
    phe << "id sex age y1 y2\n";
    for (std::size_t i = 0; i < n; ++i) {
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

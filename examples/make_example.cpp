// Makes the example data set of kavrin: a simulated herd of 300 animals over
// four generations with a pedigree-based additive relationship matrix and two
// recorded traits.
//
//   example.phe   id, sex (factor), age (covariate), weight and height
//                 (traits); the 249 recorded animals, the first generation has
//                 no records; every eleventh animal has no height ("NA")
//   example.bin   the additive relationship matrix of all 300 animals, packed
//                 lower triangle by rows, 32-bit floats (kavrin's dense format)
//   example.id    its identifiers, one per line, in matrix order
//   example.bed/.bim/.fam  PLINK genotypes of all 300 animals at 600 unlinked
//                 markers, passed down the pedigree (sex codes 1 and 2)
//
// Model of the simulation: weight = 20 + 3 (male) + 0.8 age + a + e with
// Var(a) = 4 A and Var(e) = 6 I (heritability 0.4); height = 60 + 2 (male)
// + 0.5 age + a2 + e2 with Var(a2) = 2 A, Var(e2) = 3 I, genetic correlation
// 0.5 and residual correlation 0.3 with weight. The height comes from a random
// stream of its own, so the weight records are those of the one-trait data.
//
// Needs only a C++11 compiler and its standard library:
//   g++ -O2 -o make_example make_example.cpp && ./make_example <output dir>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

namespace {

// Portable normal deviates (Box-Muller on the 64-bit Mersenne twister), so
// the same data come out with every standard library.
struct Rng {
    std::mt19937_64 eng;
    explicit Rng(std::uint64_t seed) : eng(seed) {}
    double uniform() { return (static_cast<double>(eng() >> 11) + 0.5) / 9007199254740992.0; }
    double normal() {
        const double u = uniform(), v = uniform();
        return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
    }
    std::size_t pick(std::size_t n) { return static_cast<std::size_t>(uniform() * n) % n; }
};

// Second trait: breeding values a2 = r sqrt(v2 / v1) a1 + sqrt(v2 (1 - r^2)) b,
// b a pedigree-correlated standard value of its own (Var(b) = A), so that
// Var(a2) = v2 A and Cov(a1, a2) = r sqrt(v1 v2) A.
std::vector<double> correlated_values(const std::vector<double>& a1, const std::vector<long>& sire,
                                      const std::vector<long>& dam, const std::vector<double>& inbreeding, double v1,
                                      double v2, double r, Rng& rng) {
    std::vector<double> b(a1.size()), a2(a1.size());
    for (std::size_t i = 0; i < a1.size(); ++i) {
        if (sire[i] < 0) {
            b[i] = rng.normal();
        } else {
            const std::size_t s = static_cast<std::size_t>(sire[i]), d = static_cast<std::size_t>(dam[i]);
            b[i] = 0.5 * (b[s] + b[d]) + std::sqrt(0.5 - 0.25 * (inbreeding[s] + inbreeding[d])) * rng.normal();
        }
        a2[i] = r * std::sqrt(v2 / v1) * a1[i] + std::sqrt(v2 * (1 - r * r)) * b[i];
    }
    return a2;
}

std::string animal_id(std::size_t i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "A%04zu", i + 1);
    return buf;
}

// PLINK genotypes of every animal at `markers` unlinked markers: founders
// draw their alleles from a frequency of their own per marker, offspring get
// one allele of each parent at random. Its own random stream, so the other
// files do not depend on it.
bool write_genotypes(const std::string& dir, const std::vector<long>& sire, const std::vector<long>& dam,
                     const std::vector<int>& male, std::size_t markers) {
    Rng rng(7340033);
    const std::size_t total = sire.size(), per = (total + 3) / 4;
    const char* alleles[4][2] = {{"A", "G"}, {"C", "T"}, {"A", "C"}, {"G", "T"}};
    std::ofstream bed(dir + "/example.bed", std::ios::binary), bim(dir + "/example.bim"), fam(dir + "/example.fam");
    bed.write("\x6C\x1B\x01", 3);
    std::vector<int> copies(2 * total);  // the two alleles of each animal (1 = a1)
    for (std::size_t j = 0; j < markers; ++j) {
        const double p = 0.1 + 0.8 * rng.uniform();
        for (std::size_t i = 0; i < total; ++i)
            for (int h = 0; h < 2; ++h) {
                const long parent = h == 0 ? sire[i] : dam[i];
                copies[2 * i + h] = parent < 0 ? rng.uniform() < p
                                               : copies[2 * static_cast<std::size_t>(parent) + rng.pick(2)];
            }
        std::vector<unsigned char> rec(per, 0);
        for (std::size_t i = 0; i < total; ++i) {
            const int a1 = copies[2 * i] + copies[2 * i + 1];
            const int code = a1 == 2 ? 0 : (a1 == 1 ? 2 : 3);  // PLINK two-bit codes
            rec[i / 4] |= static_cast<unsigned char>(code << (2 * (i % 4)));
        }
        bed.write(reinterpret_cast<const char*>(rec.data()), static_cast<std::streamsize>(per));
        const char* const* pair = alleles[j % 4];
        bim << 1 + j / 200 << "\tS" << j + 1 << "\t0\t" << 10000 * (j % 200 + 1) << "\t" << pair[0] << "\t"
            << pair[1] << "\n";
    }
    for (std::size_t i = 0; i < total; ++i)
        fam << "herd " << animal_id(i) << " " << (sire[i] < 0 ? "0" : animal_id(static_cast<std::size_t>(sire[i])))
            << " " << (dam[i] < 0 ? "0" : animal_id(static_cast<std::size_t>(dam[i]))) << " " << (male[i] ? 1 : 2)
            << " -9\n";
    return bed.good() && bim.good() && fam.good();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : ".";
    const std::size_t founders = 50, per_generation = 83, generations = 3;
    const std::size_t n = founders + per_generation * generations;   // 299 + 1 below
    const std::size_t total = n + 1;
    const double va = 4.0, ve = 6.0;
    Rng rng(20240607);

    // Pedigree: founders, then generations whose parents come from the
    // generation before (sires the males, dams the females); -1 = unknown.
    std::vector<long> sire(total, -1), dam(total, -1);
    std::vector<int> male(total, 0);
    for (std::size_t i = 0; i < founders; ++i) male[i] = i % 2 == 0;
    std::size_t prev_begin = 0, prev_end = founders;
    for (std::size_t g = 0; g < generations; ++g) {
        const std::size_t begin = founders + g * per_generation;
        std::vector<std::size_t> sires, dams;
        for (std::size_t i = prev_begin; i < prev_end; ++i) (male[i] ? sires : dams).push_back(i);
        for (std::size_t k = 0; k < per_generation; ++k) {
            const std::size_t i = begin + k;
            sire[i] = static_cast<long>(sires[rng.pick(sires.size())]);
            dam[i] = static_cast<long>(dams[rng.pick(dams.size())]);
            male[i] = rng.uniform() < 0.5;
        }
        prev_begin = begin;
        prev_end = begin + per_generation;
    }
    // One more animal of the last generation, unrecorded: its breeding value
    // comes from its relatives only.
    sire[n] = sire[n - 1];
    dam[n] = dam[n - 2];
    male[n] = 1;

    // Additive relationships by the tabular method (parents before offspring).
    std::vector<double> A(total * total, 0.0);
    auto a = [&](std::size_t i, std::size_t j) -> double& { return A[i * total + j]; };
    for (std::size_t i = 0; i < total; ++i) {
        const long s = sire[i], d = dam[i];
        for (std::size_t j = 0; j < i; ++j) {
            double v = 0;
            if (s >= 0) v += 0.5 * a(j, static_cast<std::size_t>(s));
            if (d >= 0) v += 0.5 * a(j, static_cast<std::size_t>(d));
            a(i, j) = a(j, i) = v;
        }
        a(i, i) = 1.0 + ((s >= 0 && d >= 0) ? 0.5 * a(static_cast<std::size_t>(s), static_cast<std::size_t>(d)) : 0.0);
    }

    // Breeding values: founders N(0, va); offspring the parents' mean plus a
    // Mendelian sampling term of variance va (1/2 - (F_s + F_d)/4).
    std::vector<double> bv(total);
    for (std::size_t i = 0; i < total; ++i) {
        if (sire[i] < 0) {
            bv[i] = std::sqrt(va * a(i, i)) * rng.normal();
            continue;
        }
        const std::size_t s = static_cast<std::size_t>(sire[i]), d = static_cast<std::size_t>(dam[i]);
        const double fs = a(s, s) - 1.0, fd = a(d, d) - 1.0;
        bv[i] = 0.5 * (bv[s] + bv[d]) + std::sqrt(va * (0.5 - 0.25 * (fs + fd))) * rng.normal();
    }

    std::ofstream phe(dir + "/example.phe");
    if (!phe) {
        std::cerr << "can not write into " << dir << "\n";
        return 1;
    }
    // Height: its own stream, breeding values correlated with weight's.
    const double va2 = 2.0, ve2 = 3.0, rg = 0.5, re = 0.3;
    Rng rng2(20240921);
    std::vector<double> inbreeding(total);
    for (std::size_t i = 0; i < total; ++i) inbreeding[i] = a(i, i) - 1.0;
    const std::vector<double> bv2 = correlated_values(bv, sire, dam, inbreeding, va, va2, rg, rng2);

    phe << "id sex age weight height\n";
    // Records of generations 1 to 3 in a shuffled order (the program does not
    // rely on the order of the records).
    std::vector<std::size_t> rec;
    for (std::size_t i = founders; i < n; ++i) rec.push_back(i);
    for (std::size_t k = rec.size(); k > 1; --k) std::swap(rec[k - 1], rec[rng.pick(k)]);
    std::size_t k = 0;
    for (std::size_t i : rec) {
        const double age = 10.0 + 4.0 * rng.uniform();
        const double e = std::sqrt(ve) * rng.normal();
        const double w = 20.0 + (male[i] ? 3.0 : 0.0) + 0.8 * age + bv[i] + e;
        const double e2 = re * std::sqrt(ve2 / ve) * e + std::sqrt(ve2 * (1 - re * re)) * rng2.normal();
        const double h = 60.0 + (male[i] ? 2.0 : 0.0) + 0.5 * age + bv2[i] + e2;
        char height[16] = "NA";
        if (++k % 11 != 0) std::snprintf(height, sizeof height, "%.2f", h);
        char line[96];
        std::snprintf(line, sizeof line, "%s %s %.1f %.2f %s\n", animal_id(i).c_str(), male[i] ? "M" : "F", age, w,
                      height);
        phe << line;
    }

    std::ofstream id(dir + "/example.id");
    std::ofstream bin(dir + "/example.bin", std::ios::binary);
    for (std::size_t i = 0; i < total; ++i) {
        id << animal_id(i) << "\n";
        for (std::size_t j = 0; j <= i; ++j) {
            const float v = static_cast<float>(a(i, j));
            bin.write(reinterpret_cast<const char*>(&v), sizeof v);
        }
    }
    std::ofstream truth(dir + "/example.true_bv");
    truth << "id\ttrue_bv\ttrue_bv_height\n";
    for (std::size_t i = 0; i < total; ++i) truth << animal_id(i) << "\t" << bv[i] << "\t" << bv2[i] << "\n";
    if (!write_genotypes(dir, sire, dam, male, 600)) {
        std::cerr << "can not write the genotypes into " << dir << "\n";
        return 1;
    }
    std::cout << "example data written to " << dir << " (" << rec.size() << " records, " << total
              << " animals)\n";
    return 0;
}

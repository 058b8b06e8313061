// Simulates a pedigree for the pedigree benchmarks:
//   make_pedigree N PREFIX [NGENO NSNP]
// writes PREFIX.ped (header "id father mother"): N animals in 10 overlapping
// generations of N/10; parents of generation g come from generations g-1
// and g-2 at random, sires from 100 selected males per generation (as with
// artificial insemination), dams from all females, so that inbreeding
// builds up through common sires; each parent is unknown with probability
// 5%. The sire pool does not grow with N, so the ancestry of an animal, and
// with it the work per animal, is alike at every size. With NGENO and NSNP it also writes PREFIX.bed/.bim/.fam
// with random genotypes of NGENO animals of the last generations.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) {
        std::fprintf(stderr, "usage: make_pedigree N PREFIX [NGENO NSNP]\n");
        return 2;
    }
    const long n = std::atol(argv[1]);
    const std::string prefix = argv[2];
    const int generations = 10;
    const long per = n / generations;
    std::mt19937_64 rng(20240611);
    std::uniform_real_distribution<double> u(0, 1);

    std::vector<long> sire(n, -1), dam(n, -1);
    std::vector<std::vector<long>> sires_of(generations), dams_of(generations);
    for (int g = 0; g < generations; ++g) {
        const long start = g * per, end = g + 1 == generations ? n : start + per;
        for (long i = start; i < end; ++i) {
            if (g > 0) {
                const int pg = (g >= 2 && u(rng) < 0.3) ? g - 2 : g - 1;
                const auto& sp = sires_of[pg];
                const auto& dp = dams_of[pg];
                if (u(rng) >= 0.05) sire[i] = sp[std::uniform_int_distribution<long>(0, sp.size() - 1)(rng)];
                if (u(rng) >= 0.05) dam[i] = dp[std::uniform_int_distribution<long>(0, dp.size() - 1)(rng)];
            }
            if (i % 2 == 0) {
                if (u(rng) < 200.0 / per) sires_of[g].push_back(i);  // about 100 per generation
            } else {
                dams_of[g].push_back(i);
            }
        }
        if (sires_of[g].empty()) sires_of[g].push_back(start);
    }
    {
        std::ofstream out(prefix + ".ped");
        out << "id father mother\n";
        for (long i = 0; i < n; ++i)
            out << 'a' << i << ' ' << (sire[i] < 0 ? std::string("0") : "a" + std::to_string(sire[i])) << ' '
                << (dam[i] < 0 ? std::string("0") : "a" + std::to_string(dam[i])) << '\n';
    }
    if (argc == 5) {
        const long ng = std::atol(argv[3]), m = std::atol(argv[4]);
        std::ofstream fam(prefix + ".fam"), bim(prefix + ".bim");
        const long first = n - ng;  // the youngest animals
        for (long k = 0; k < ng; ++k) fam << "f a" << first + k << " 0 0 0 -9\n";
        for (long j = 0; j < m; ++j) bim << 1 << " snp" << j << " 0 " << (j + 1) * 1000 << " A G\n";
        std::ofstream bed(prefix + ".bed", std::ios::binary);
        const unsigned char magic[3] = {0x6c, 0x1b, 0x01};
        bed.write(reinterpret_cast<const char*>(magic), 3);
        const long bytes = (ng + 3) / 4;
        std::vector<unsigned char> rec(bytes);
        for (long j = 0; j < m; ++j) {
            const double p = 0.05 + 0.9 * u(rng);
            std::fill(rec.begin(), rec.end(), 0);
            for (long k = 0; k < ng; ++k) {
                const int copies = (u(rng) < p) + (u(rng) < p);
                // PLINK codes: 00 hom first allele, 10 het, 11 hom second.
                const unsigned char code = copies == 2 ? 0 : copies == 1 ? 2 : 3;
                rec[k / 4] |= code << (2 * (k % 4));
            }
            bed.write(reinterpret_cast<const char*>(rec.data()), bytes);
        }
    }
    return 0;
}

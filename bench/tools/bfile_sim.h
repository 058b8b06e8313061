// Simulated PLINK 1 filesets for the genotype benchmarks: per marker a
// frequency drawn in [0.05, 0.95], two alleles per individual, 1% missing.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace bfile_sim {

// Writes <prefix>.bed, .fam and .bim; each marker record takes (n + 3) / 4 bytes, so 10
// individuals take 3 bytes. The seed is mixed into a xorshift state.
inline void write_fileset(const std::string& prefix, std::size_t n, std::size_t m, std::uint64_t seed = 1) {
    std::uint64_t s = 0x9E3779B97F4A7C15ULL ^ seed;
    auto uniform = [&s]() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        // The shift keeps the top 53 bits of the state, scaled to a double in [0, 1).
        return static_cast<double>(s >> 11) * (1.0 / 9007199254740992.0);
    };
    const std::size_t per = (n + 3) / 4;
    std::ofstream bed(prefix + ".bed", std::ios::binary);
    const char magic[3] = {0x6C, 0x1B, 0x01};
    bed.write(magic, 3);
    std::vector<unsigned char> rec(per);
    for (std::size_t j = 0; j < m; ++j) {
        const double p = 0.05 + 0.9 * uniform();
        std::fill(rec.begin(), rec.end(), 0);
        for (std::size_t i = 0; i < n; ++i) {
            int code = 1;  // missing
            if (uniform() >= 0.01) {
                // a2 counts the two draws above p. No draw above p gives code 0, one gives 2, two
                // give 3.
                const int a2 = (uniform() > p) + (uniform() > p);
                code = a2 == 0 ? 0 : (a2 == 1 ? 2 : 3);
            }
            // Individual i takes bits 2 (i % 4) of byte i / 4. Individual 5 goes into bits 2 and 3
            // of byte 1.
            rec[i / 4] |= static_cast<unsigned char>(code << (2 * (i % 4)));
        }
        bed.write(reinterpret_cast<const char*>(rec.data()), static_cast<std::streamsize>(per));
    }
    std::ofstream fam(prefix + ".fam");
    // Individual identifiers are "i0", "i1", ... in .bed order.
    for (std::size_t i = 0; i < n; ++i) fam << "f i" << i << " 0 0 0 -9\n";
    std::ofstream bim(prefix + ".bim");
    // Every marker is on chromosome 1, at position j + 1.
    for (std::size_t j = 0; j < m; ++j) bim << "1\tsnp" << j << "\t0\t" << j + 1 << "\tA\tG\n";
}

}  // namespace bfile_sim

// Genotypes as fixed-width text for the BLUPF90 programs. Every line has the
// same length, so each block of decoded markers is written straight into its
// place in every line; memory holds one block, never the whole genotype matrix.
#include <algorithm>
#include <cstdio>
#include <memory>

#include "genotype/genomic.h"
#include "logger.h"

namespace {

// Writes the kept genotypes as fixed-width text lines. Identifier fields go first; then each
// decoded block of markers is written with fseeko into its column range of every line, so the file
// is filled out of order. FileCloser lets the unique_ptr close the file on every exit path.
struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};

}  // namespace

void conv_f90_f(BfileBackend& backend, std::vector<bool>& sample_mask, std::vector<bool>& marker_mask,
                GenoEncoding encoding, std::vector<std::string> ids, std::string out, std::uint64_t step) {
    MarkerBlocks blocks(marker_mask, step);
    const KeptCounts kept = kept_counts(backend, sample_mask, marker_mask);
    const std::uint64_t n = kept.n, m = kept.m;
    const bool all_samples = kept.all_samples;
    if (ids.size() != n)
        log_error("the " + std::to_string(ids.size()) + " genotyped ids do not match the " + std::to_string(n) +
                  " kept individuals.");
    std::uint64_t L = 0;
    for (const auto& id : ids) L = std::max<std::uint64_t>(L, id.size());

    LOG_INFO << "Converting binary genotype file to BLUPF90" << (encoding == ADD ? "(A)" : "(D)") << " for " << m
             << " markers and " << n << " individuals ...";
    backend.set_encoding(encoding);

    const std::string file = out + ".geno" + (encoding == ADD ? ".A" : ".D") + ".txt";
    LOG_INFO << "Loading genetype ...";
    LOG_INFO << "Writing into file ...";
    std::unique_ptr<std::FILE, FileCloser> fp(std::fopen(file.c_str(), "wb"));
    if (!fp) log_error("can not open the file [" + file + "] to write.");
    std::FILE* f = fp.get();
    // Each line is the id padded to L + 1 characters, m digits and a newline; e.g. L 5 and m 3
    // give 10 bytes per line, so row 2 starts at offset 20.
    const std::uint64_t line = L + 1 + m + 1;
    auto write_at = [&](std::uint64_t offset, const char* data, std::size_t len) {
        if (fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0 || std::fwrite(data, 1, len, f) != len)
            log_error("can not write the file [" + file + "].");
    };

    // Identifier columns.
    std::string head;
    for (std::uint64_t r = 0; r < n; ++r) {
        head = ids[r];
        head.append(L + 1 - ids[r].size(), ' ');
        write_at(r * line, head.data(), head.size());
    }

    // Genotype digits, one block of markers at a time.
    const std::uint64_t width = std::min(step, m);
    arma::Mat<float> G(n, width, arma::fill::none);
    constexpr std::uint64_t tile = 64;  // rows converted together, read column by column
    // The longest tile row is width + 1 bytes, reached when the last block adds the newline.
    std::vector<char> text(tile * (width + 1));
    while (blocks.next()) {
        const std::uint64_t b = blocks.kept;
        backend.get(G, blocks.start, 0, blocks.flags(), sample_mask, all_samples);
        // Only the block that reaches the m-th kept marker ends each line with the newline.
        const bool last = blocks.done + b == m;
        const std::uint64_t len = b + (last ? 1 : 0);
        for (std::uint64_t r0 = 0; r0 < n; r0 += tile) {
            const std::uint64_t r1 = std::min(n, r0 + tile);
            for (std::uint64_t c = 0; c < b; ++c) {
                // Each value becomes one character, so the fixed line width holds only when every
                // decoded value is a single digit from 0 to 9.
                const float* col = G.colptr(c);
                for (std::uint64_t r = r0; r < r1; ++r)
                    text[(r - r0) * len + c] = static_cast<char>('0' + static_cast<int>(col[r]));
            }
            for (std::uint64_t r = r0; r < r1; ++r) {
                if (last) text[(r - r0) * len + b] = '\n';
                // This block's digits start after the id field, offset by the number of markers
                // already written.
                write_at(r * line + L + 1 + blocks.done, text.data() + (r - r0) * len, len);
            }
        }
    }
    if (std::fflush(f) != 0 || std::ferror(f)) log_error("can not write the file [" + file + "].");
    // release hands the file to this fclose, so FileCloser does not close it a second time and a
    // close failure is still reported.
    if (std::fclose(fp.release()) != 0) log_error("can not write the file [" + file + "].");
    LOG_INFO << "Result has been saved in file [" << file << "]";
}

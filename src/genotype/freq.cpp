// Allele frequencies from set-bit counts on the packed .bed bytes.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/progress_bar.h"
#include "genotype/genomic.h"
#include "logger.h"

// MarkerBlocks cuts a marker mask into consecutive .bim ranges, each holding up to step kept
// markers. It keeps only a reference to the mask, so the mask must outlive it. kept_counts checks
// both masks against the backend. getFreq walks the blocks and stores one minus each marker_p
// result at the kept index. write_freq prints those values beside each marker's id and alleles.
MarkerBlocks::MarkerBlocks(const std::vector<bool>& marker_mask, std::uint64_t block_size)
    : mask(marker_mask), step(block_size) {
    if (step < 1) log_error("'--step' should be at least 1.");
}

bool MarkerBlocks::next() {
    // done grows before the scan, so it counts the kept markers of earlier blocks; e.g. mask
    // 1,0,1,1,0 with step 2 gives range 0-2 (2 kept), then range 3-4 (1 kept), then false.
    done += kept;
    kept = 0;
    start = pos;
    const std::uint64_t total = mask.size();
    // The scan stops right after the step-th kept marker, so dropped markers that follow it begin
    // the next range.
    while (kept < step && pos < total) {
        if (mask[pos]) ++kept;
        ++pos;
    }
    return kept > 0;
}

std::vector<bool> MarkerBlocks::flags() const {
    return std::vector<bool>(mask.begin() + static_cast<std::ptrdiff_t>(start),
                             mask.begin() + static_cast<std::ptrdiff_t>(pos));
}

std::size_t MarkerBlocks::percent() const {
    // An empty mask counts as complete, which also avoids dividing by zero.
    return mask.empty() ? 100 : static_cast<std::size_t>(pos * 100 / mask.size());
}

KeptCounts kept_counts(const BfileBackend& backend, const std::vector<bool>& sample_mask,
                       const std::vector<bool>& marker_mask) {
    KeptCounts k;
    k.n = static_cast<std::uint64_t>(std::count(sample_mask.begin(), sample_mask.end(), true));
    k.m = static_cast<std::uint64_t>(std::count(marker_mask.begin(), marker_mask.end(), true));
    k.all_samples = k.n == sample_mask.size();
    if (k.n == 0) log_error("no effective samples left.");
    if (k.m == 0) log_error("no effective markers left.");
    if (sample_mask.size() != backend.n_sample || marker_mask.size() != backend.n_marker)
        log_error("the selections of individuals and markers do not match the genotype fileset.");
    return k;
}

void getFreq(BfileBackend& backend, std::uint64_t step, std::vector<bool>& sample_mask,
             std::vector<bool>& marker_mask, arma::Row<float>& freq) {
    MarkerBlocks blocks(marker_mask, step);
    const KeptCounts kept = kept_counts(backend, sample_mask, marker_mask);
    const std::uint64_t n = kept.n, m = kept.m;
    const bool all_samples = kept.all_samples;

    LOG_INFO << "Calculate frequency for " << m << " markers using " << n << " individuals ...";
    backend.set_encoding(ADD);
    freq.resize(m);
    arma::Row<float> r(std::min(step, m), arma::fill::zeros);

    // bool2bits allocates with calloc, so std::free is the matching release.
    std::unique_ptr<unsigned char, decltype(&std::free)> bits(BfileBackend::bool2bits(sample_mask), &std::free);
    ProgressBar bar;
    bar.set_progress(0);
    while (blocks.next()) {
        backend.marker_p(r, blocks.start, blocks.flags(), bits.get(), n, all_samples);
        // r[j] is the share of set bits among the kept individuals; 1 - r[j] is stored at kept
        // index done + j.
        for (std::uint64_t j = 0; j < blocks.kept; ++j) freq[blocks.done + j] = 1.0f - r[j];
        bar.set_progress(blocks.percent());
    }
    bar.mark_as_completed();
}

void write_freq(const std::string& file, const Map& snp_map) {
    const arma::uword m = snp_map.freq_a1.n_elem;
    // The marker table keeps the kept markers only; accept a full table too.
    std::vector<std::size_t> rows;
    // Accepts a table holding only the m kept markers (row k is k), or a full table whose kept
    // rows are picked through mask.
    if (snp_map.id.size() == m) {
        for (std::size_t i = 0; i < m; ++i) rows.push_back(i);
    } else if (snp_map.id.size() == snp_map.mask.size()) {
        for (std::size_t i = 0; i < snp_map.mask.size(); ++i)
            if (snp_map.mask[i]) rows.push_back(i);
    }
    if (rows.size() != m || snp_map.a1.size() != snp_map.id.size() || snp_map.a2.size() != snp_map.id.size())
        log_error("the marker table does not match the " + std::to_string(m) + " allele frequencies.");

    std::FILE* out = std::fopen(file.c_str(), "w");
    if (out == nullptr) log_error("can not open the file [" + file + "] to write.");
    // Lines are gathered in a buffer; a number is written as the default
    // stream format writes it (six significant digits, "%g").
    std::string buf = "SNP\ta1\ta2\tfreq_a1\n";
    bool ok = true;
    char number[32];
    for (std::size_t k = 0; k < m; ++k) {
        const std::size_t i = rows[k];
        std::snprintf(number, sizeof number, "%g", static_cast<double>(snp_map.freq_a1[k]));
        buf.append(snp_map.id[i]).append(1, '\t').append(snp_map.a1[i]).append(1, '\t').append(snp_map.a2[i]);
        buf.append(1, '\t').append(number).append(1, '\n');
        // Writes out every 1 MiB, so the buffer stays bounded however many markers there are.
        if (buf.size() >= (1u << 20)) {
            ok = ok && std::fwrite(buf.data(), 1, buf.size(), out) == buf.size();
            buf.clear();
        }
    }
    ok = ok && std::fwrite(buf.data(), 1, buf.size(), out) == buf.size();
    // fclose is evaluated before ok, so the file is closed even after a failed write.
    ok = std::fclose(out) == 0 && ok;
    if (!ok) log_error("can not write the file [" + file + "].");
}

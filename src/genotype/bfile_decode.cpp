// Decoding half of the .bed backend: genotype blocks through the byte lookup
// tables, allele counts straight on the packed bytes, and the flag helpers.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "genotype/bfile_backend.h"
#include "genotype/popcount.h"
#include "logger.h"

namespace {

// Reads genotype blocks out of the mapped .bed bytes for BfileBackend. Each get and get_marker
// overload forwards to a parse overload. parse checks the marker range and the sample flags, turns
// the marker flags into output columns with bool2index, and turns the sample flags into per-byte
// slot masks with align_sample and slot_masks. BlockDecoder then fills one matrix column per
// marker through the chosen decode table, each entry of which gives the four values of one record
// byte. marker_p skips the table: it counts set bits of the raw record bytes, optionally ANDed
// with a bit mask from bool2bits, to give allele frequencies.
std::uint64_t count_true(const std::vector<bool>& flags) {
    return static_cast<std::uint64_t>(std::count(flags.begin(), flags.end(), true));
}

// One 4-bit mask per record byte: bit t set when the individual in slot t of
// that byte is kept.
std::vector<unsigned char> slot_masks(const std::vector<bool>& aligned) {
    // Assumes aligned.size() is a multiple of 4, as align_sample returns; e.g. aligned 1,0,1,1
    // gives the single mask 0b1101 (13).
    std::vector<unsigned char> masks(aligned.size() / 4, 0);
    for (std::size_t b = 0; b < masks.size(); ++b)
        for (std::size_t t = 0; t < 4; ++t)
            if (aligned[4 * b + t]) masks[b] |= static_cast<unsigned char>(1u << t);
    return masks;
}

// The decoding loops. Each marker j of the block whose output column is
// `column(j)` (negative: skipped) is decoded by one thread into its own column.
struct BlockDecoder {
    const unsigned char* bed;
    std::uint64_t bytes_per_marker;
    std::uint64_t n_sample;
    // Indexed by a record byte; entry [t] is the value of the individual in slot t of that byte.
    const DecodeTable* table;
    // Output matrix; marker j goes to the column chosen in run, with rows in kept-individual
    // order.
    arma::Mat<float>* M;
    std::uint64_t marker_start;
    // Turns the OpenMP loop in run on or off.
    bool omp;

    const unsigned char* record(std::uint64_t j) const {
        // Skips the three magic bytes of the .bed header; every record is bytes_per_marker long,
        // and marker_start + j is the marker's .bim position.
        return bed + 3 + (marker_start + j) * bytes_per_marker;
    }

    // Every individual: row s is individual s.
    void all_samples_column(std::uint64_t j, std::uint64_t c) const {
        const unsigned char* rec = record(j);
        float* col = M->colptr(c);
        const std::uint64_t whole = n_sample / 4;
        // Each whole byte yields four consecutive rows in one copy; e.g. n_sample 10 copies bytes
        // 0 and 1 into rows 0 to 7, and the tail loop takes rows 8 and 9 from slots 0 and 1 of
        // byte 2.
        for (std::uint64_t b = 0; b < whole; ++b) std::memcpy(col + 4 * b, (*table)[rec[b]].data(), 4 * sizeof(float));
        const std::uint64_t tail = n_sample % 4;
        for (std::uint64_t t = 0; t < tail; ++t) col[4 * whole + t] = (*table)[rec[whole]][t];
    }

    // Kept individuals only, walked four per record byte.
    void masked_column(std::uint64_t j, std::uint64_t c, const std::vector<unsigned char>& masks) const {
        const unsigned char* rec = record(j);
        float* col = M->colptr(c);
        std::uint64_t row = 0;
        // row counts only kept slots, so kept individuals are packed densely from row 0; bytes
        // past the record are never read, even if masks is longer.
        const std::uint64_t nbytes = std::min<std::uint64_t>(masks.size(), bytes_per_marker);
        for (std::uint64_t b = 0; b < nbytes; ++b) {
            const unsigned km = masks[b];
            if (km == 0) continue;
            const std::array<float, 4>& e = (*table)[rec[b]];
            // All four slots are kept (mask 15), so one copy replaces four bit tests.
            if (km == 15u) {
                std::memcpy(col + row, e.data(), 4 * sizeof(float));
                row += 4;
            } else {
                for (unsigned t = 0; t < 4; ++t)
                    if (km & (1u << t)) col[row++] = e[t];
            }
        }
    }

    void run(std::uint64_t len, const std::vector<std::int64_t>* positions,
             const std::vector<unsigned char>* masks) const {
        const std::int64_t L = static_cast<std::int64_t>(len);
#pragma omp parallel for schedule(static) if (omp)
        // Each iteration writes only its own column, and bool2index gives distinct kept markers
        // distinct columns, so threads never share output memory.
        for (std::int64_t j = 0; j < L; ++j) {
            std::int64_t c = j;
            if (positions) {
                c = (*positions)[j];
                // A dropped marker has index -1 from bool2index and is neither decoded nor given a
                // column.
                if (c < 0) continue;
            }
            if (masks)
                masked_column(j, static_cast<std::uint64_t>(c), *masks);
            else
                all_samples_column(j, static_cast<std::uint64_t>(c));
        }
    }
};

// A block is decoded from the first individual, with one flag per individual
// of the fileset.
void check_sample_flags(std::uint64_t sample_start, const std::vector<bool>& sample_flag, std::uint64_t n_sample) {
    // Slot masks are built from byte 0 of every record, so the flags must cover every individual,
    // starting at individual 0.
    if (sample_start != 0) log_error("a block of genotypes must be decoded from the first individual.");
    if (sample_flag.size() != n_sample)
        log_error("the selection of individuals has " + std::to_string(sample_flag.size()) +
                  " flags, but the fileset has " + std::to_string(n_sample) + " individuals.");
}

void check_target_size(const arma::Mat<float>& M, std::uint64_t n_kept, std::uint64_t m_kept) {
    // Larger matrices are accepted and only the top-left n_kept x m_kept part is written, so
    // callers can reuse a block-wide buffer for a shorter last block.
    if (M.n_rows < n_kept || M.n_cols < m_kept)
        log_error("the genotype matrix of " + std::to_string(M.n_rows) + " x " + std::to_string(M.n_cols) +
                  " is too small for " + std::to_string(n_kept) + " individuals and " + std::to_string(m_kept) +
                  " markers.");
}

}  // namespace

void BfileBackend::check_block(std::uint64_t marker_start, std::uint64_t count, bool need_table) const {
    if (n_sample == 0 || bed_data == nullptr) log_error("no genotype file is attached for decoding.");
    if (need_table && decode_table == nullptr) log_error("no genotype encoding is chosen for decoding.");
    // Written as count > n_marker - marker_start so that marker_start + count cannot overflow.
    if (marker_start > n_marker || count > n_marker - marker_start)
        log_error("genotype markers " + std::to_string(marker_start) + " to " + std::to_string(marker_start + count) +
                  " lie outside the " + std::to_string(n_marker) + " markers of the fileset.");
    const std::uint64_t size = bed_map.is_open() ? static_cast<std::uint64_t>(bed_map.size()) : 0;
    // Counts only complete records after the header, so a truncated file is caught before any read
    // past its end; e.g. size 3 + 2*25 + 7 with 25 bytes per marker gives 2 records.
    const std::uint64_t records = size < 3 || bytes_per_marker == 0 ? 0 : (size - 3) / bytes_per_marker;
    if (marker_start + count > records)
        log_error("the .bed file holds " + std::to_string(records) + " complete marker records, fewer than the " +
                  std::to_string(marker_start + count) + " needed.");
}

void BfileBackend::get(arma::Mat<float>& M, std::uint64_t marker_start, std::uint64_t sample_start,
                       std::vector<bool> marker_flag, std::vector<bool> sample_flag, bool all_samples) {
    parse(M, marker_start, sample_start, std::move(marker_flag), std::move(sample_flag), all_samples);
}

void BfileBackend::parse(arma::Mat<float>& M, std::uint64_t marker_start, std::uint64_t sample_start,
                         std::vector<bool> marker_flag, std::vector<bool> sample_flag, bool all_samples) {
    // all_samples selects the unmasked copy path; the check after counting rejects it unless every
    // sample flag is true.
    check_block(marker_start, marker_flag.size(), true);
    check_sample_flags(sample_start, sample_flag, n_sample);
    const std::uint64_t n_kept = count_true(sample_flag);
    if (all_samples && n_kept != n_sample)
        log_error("the selection of individuals is not complete although every individual was requested.");
    const std::uint64_t m_kept = count_true(marker_flag);
    // With nothing to decode it returns before checking M, leaving M unchanged.
    if (m_kept == 0 || n_kept == 0) return;
    check_target_size(M, n_kept, m_kept);

    const BlockDecoder dec{bed_data, bytes_per_marker, n_sample, decode_table, &M, marker_start, omp};
    std::vector<std::int64_t> positions;
    // Positions are needed only when some marker is dropped; otherwise marker j goes to column j.
    if (m_kept != marker_flag.size()) positions = bool2index(marker_flag);
    std::vector<unsigned char> masks;
    // sample_start is 0 after check_sample_flags, so the masks line up with record byte 0, as
    // masked_column expects.
    if (!all_samples) masks = slot_masks(align_sample(sample_start, sample_flag));
    // positions can be empty here only when every marker is kept, because m_kept is nonzero.
    dec.run(marker_flag.size(), positions.empty() ? nullptr : &positions, all_samples ? nullptr : &masks);
}

void BfileBackend::parse(arma::Mat<float>& M, std::uint64_t marker_start, std::uint64_t sample_start,
                         std::vector<bool> marker_flag, std::vector<bool> sample_flag) {
    LOG_TRACE << "parse | marker_flag.size(): " << marker_flag.size();
    check_block(marker_start, marker_flag.size(), true);
    check_sample_flags(sample_start, sample_flag, n_sample);
    const std::uint64_t n_kept = count_true(sample_flag);
    const std::uint64_t m_kept = count_true(marker_flag);
    if (m_kept == 0 || n_kept == 0) return;
    check_target_size(M, n_kept, m_kept);
    const BlockDecoder dec{bed_data, bytes_per_marker, n_sample, decode_table, &M, marker_start, omp};
    // This overload always builds positions and masks, so it takes the masked path even when every
    // flag is true.
    const std::vector<std::int64_t> positions = bool2index(marker_flag);
    const std::vector<unsigned char> masks = slot_masks(align_sample(sample_start, sample_flag));
    dec.run(marker_flag.size(), &positions, &masks);
}

void BfileBackend::parse(arma::Mat<float>& M, std::uint64_t marker_start, std::uint64_t sample_start,
                         std::uint64_t n_markers, std::uint64_t n_samples) {
    check_block(marker_start, n_markers, true);
    // Overflow-free range check, like the one for markers in check_block.
    if (sample_start > n_sample || n_samples > n_sample - sample_start)
        log_error("genotype individuals " + std::to_string(sample_start) + " to " +
                  std::to_string(sample_start + n_samples) + " lie outside the " + std::to_string(n_sample) +
                  " individuals of the fileset.");
    if (n_markers == 0 || n_samples == 0) return;
    check_target_size(M, n_samples, n_markers);
    const BlockDecoder dec{bed_data, bytes_per_marker, n_sample, decode_table, &M, marker_start, omp};
    // The full range of individuals needs no masks. Otherwise the range becomes flags counted from
    // individual 0; e.g. individuals 5 to 7 of 10 give masks 0, 0b1110, 0 and fill rows 0 to 2.
    if (sample_start == 0 && n_samples == n_sample) {
        dec.run(n_markers, nullptr, nullptr);
        return;
    }
    std::vector<bool> flags(n_sample, false);
    std::fill(flags.begin() + sample_start, flags.begin() + sample_start + n_samples, true);
    const std::vector<unsigned char> masks = slot_masks(align_sample(0, flags));
    dec.run(n_markers, nullptr, &masks);
}

void BfileBackend::get(arma::Mat<float>& M) { parse(M, 0, 0, n_marker, n_sample); }

float BfileBackend::get(std::uint64_t marker, std::uint64_t individual) {
    check_block(marker, 1, true);
    if (individual >= n_sample)
        log_error("genotype individual " + std::to_string(individual) + " lies outside the " +
                  std::to_string(n_sample) + " individuals of the fileset.");
    // Individual i lives in byte i/4, slot i%4; e.g. individual 9 is slot 1 of byte 2.
    return (*decode_table)[record(marker)[individual / 4]][individual % 4];
}

void BfileBackend::get_marker(arma::Mat<float>& M, std::uint64_t marker_start, std::uint64_t n_markers) {
    parse(M, marker_start, 0, n_markers, n_sample);
}

void BfileBackend::get_marker(arma::Mat<float>& M, std::uint64_t marker_start, std::vector<bool> marker_flag) {
    // Every individual is flagged, so the all_samples path copies whole bytes.
    parse(M, marker_start, 0, std::move(marker_flag), std::vector<bool>(n_sample, true), true);
}

void BfileBackend::marker_p(arma::Row<float>& freq, std::uint64_t marker_start, std::vector<bool> marker_flag,
                            const unsigned char* sample_bits, std::uint64_t n_kept, bool all_samples) {
    // No decode table is required, because the counts come straight from the raw bits.
    check_block(marker_start, marker_flag.size(), false);
    const std::uint64_t m_kept = count_true(marker_flag);
    if (m_kept == 0) return;
    if (freq.n_elem < m_kept)
        log_error("the frequency row of " + std::to_string(freq.n_elem) + " entries is too short for " +
                  std::to_string(m_kept) + " markers.");
    if (n_kept == 0 || n_kept > n_sample) log_error("no valid number of individuals for allele frequencies.");
    if (all_samples) {
        if (n_kept != n_sample)
            log_error("the number of kept individuals differs from the fileset although every individual was requested.");
    } else {
        if (sample_bits == nullptr) log_error("no individual mask is given for allele frequencies.");
        // bool2bits sets both bits of each kept slot, so a mask for n_kept individuals has exactly
        // 2 n_kept set bits over one record length.
        if (popcount_bytes(sample_bits, bytes_per_marker) != 2 * n_kept)
            log_error("the individual mask does not select " + std::to_string(n_kept) + " individuals.");
    }

    const bool all_markers = m_kept == marker_flag.size();
    std::vector<std::int64_t> positions;
    if (!all_markers) positions = bool2index(marker_flag);
    // Logs which path is taken: 4 for all markers and all individuals, down to 1 for both
    // selected.
    LOG_DEBUG << "marker_p | " << (all_markers ? (all_samples ? 4 : 3) : (all_samples ? 2 : 1));

    // Slots past the last individual of a record's last byte belong to no one;
    // they are masked off so that padding bits never count.
    const std::uint64_t tail = n_sample % 4;
    // e.g. n_sample 10: tail 2 and mask 0x0F keep the two used bit pairs of the last byte; tail 0
    // keeps the whole byte.
    const unsigned char last_mask = tail == 0 ? 0xFF : static_cast<unsigned char>((1u << (2 * tail)) - 1u);
    const std::uint64_t nb = bytes_per_marker;
    const double denom = static_cast<double>(static_cast<float>(n_kept));
    const std::int64_t L = static_cast<std::int64_t>(marker_flag.size());
    const unsigned char* bed = bed_data;
#pragma omp parallel for schedule(static) if (omp)
    for (std::int64_t j = 0; j < L; ++j) {
        std::int64_t k = j;
        if (!all_markers) {
            k = positions[j];
            if (k < 0) continue;
        }
        // The record is found by the .bim position j, while k is the output index among kept
        // markers.
        const unsigned char* rec = bed + 3 + (marker_start + static_cast<std::uint64_t>(j)) * nb;
        // Within a slot, the two bits add 0, 1, 1 or 2 for the codes 00, 01, 10 and 11. ANDing
        // with sample_bits keeps both bits of kept slots only, and its padding bits are zero from
        // calloc.
        std::uint64_t count;
        if (all_samples)
            count = popcount_bytes(rec, nb - 1) +
                    static_cast<std::uint64_t>(__builtin_popcount(static_cast<unsigned>(rec[nb - 1] & last_mask)));
        else
            count = popcount_and(rec, sample_bits, nb);
        // The count is halved and divided by n_kept, i.e. count / (2 n_kept); e.g. n_kept 4 and
        // count 3 give 0.375.
        freq[static_cast<arma::uword>(k)] = static_cast<float>(static_cast<double>(count) * 0.5 / denom);
    }
}

unsigned char* BfileBackend::bool2bits(std::vector<bool> vbool) {
    const std::uint64_t len = vbool.size();
    LOG_TRACE << "bool2bits | vbool.size(): " << len;
    const std::uint64_t whole = len / 4;
    const std::uint64_t nbytes = whole + (len % 4 != 0 ? 1 : 0);
    // calloc zeroes every slot not set below, including padding. At least one byte is allocated so
    // empty input still returns a buffer. The caller releases it with free.
    auto* bits = static_cast<unsigned char*>(std::calloc(nbytes == 0 ? 1 : nbytes, 1));
    if (bits == nullptr) log_error("out of memory.");
    for (std::uint64_t g = 0; g < whole; ++g) {
        // Each true flag sets both bits of its slot t; e.g. flags 1,0,1 give 0x03 | 0x30 = 0x33.
        unsigned char b = 0;
        for (unsigned t = 0; t < 4; ++t)
            if (vbool[4 * g + t]) b |= static_cast<unsigned char>(3u << (2 * t));
        bits[g] = b;
    }
    const std::uint64_t i = 4 * whole;
    LOG_TRACE << "bool2bits | i: " << i;
    for (std::uint64_t j = 0; j < len % 4; ++j) {
        LOG_TRACE << "bool2bits | j: " << j << "\ti + j: " << i + j;
        LOG_TRACE << "bool2bits | vbool[i + j]: " << (vbool[i + j] ? 1 : 0);
        if (vbool[i + j]) bits[whole] |= static_cast<unsigned char>(3u << (2 * j));
    }
    return bits;
}

std::vector<std::int64_t> BfileBackend::bool2index(std::vector<bool> flags) {
    // Each kept entry gets its rank among kept entries and each dropped one gets -1; e.g. flags
    // 1,0,1,1 give 0,-1,1,2.
    std::vector<std::int64_t> pos(flags.size(), -1);
    std::int64_t counter = 0;
    for (std::size_t i = 0; i < flags.size(); ++i)
        if (flags[i]) pos[i] = counter++;
    return pos;
}

std::vector<bool> BfileBackend::align_sample(std::uint64_t sample_start, std::vector<bool> flags) {
    const std::uint64_t len = flags.size();
    // Flag k is placed at index shift + k, the slot of individual sample_start + k within its
    // byte.
    const std::uint64_t shift = sample_start % 4;
    std::uint64_t padded = 4 * (len / 4);
    // e.g. len 6 with shift 3 gives 8 here, but flag 5 lands at index 8, so the max below raises
    // padded to 12.
    if (len % 4 != 0 || shift != 0) padded += 4;
    // A shift can push the last flags past the padded length; keep room for them.
    padded = std::max<std::uint64_t>(padded, (shift + len + 3) / 4 * 4);
    std::vector<bool> aligned(padded, false);
    for (std::uint64_t k = 0; k < len; ++k) aligned[shift + k] = flags[k];
    return aligned;
}

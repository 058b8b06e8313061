/*
 * Counts set bits in a byte range, or in the AND of two ranges of equal length, by loading 8-byte
 * words and summing the builtin popcount of each. The main loop takes 32 bytes per pass into four
 * separate accumulators, so the additions do not form one dependency chain. Remaining whole words
 * go to c0, and a final 1 to 7 bytes are zero-filled into one word.
 */
#include "genotype/popcount.h"

#include <cstring>

// On x86-64 the loops are compiled twice, with and without the POPCNT
// instruction, and the loader picks the one the processor supports.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define KV_POPCNT_CLONES __attribute__((target_clones("popcnt", "default")))
#else
#define KV_POPCNT_CLONES
#endif

namespace {

// memcpy reads the 8 bytes with no alignment or aliasing requirement on p.
inline std::uint64_t load_word(const unsigned char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// len must be below 8; the bytes above len stay zero and add no bits.
inline std::uint64_t load_tail(const unsigned char* p, std::size_t len) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, len);
    return w;
}

}  // namespace

KV_POPCNT_CLONES
std::uint64_t popcount_bytes(const unsigned char* data, std::size_t len) {
    std::uint64_t c0 = 0, c1 = 0, c2 = 0, c3 = 0;
    std::size_t i = 0;
    for (; i + 32 <= len; i += 32) {
        c0 += __builtin_popcountll(load_word(data + i));
        c1 += __builtin_popcountll(load_word(data + i + 8));
        c2 += __builtin_popcountll(load_word(data + i + 16));
        c3 += __builtin_popcountll(load_word(data + i + 24));
    }
    for (; i + 8 <= len; i += 8) c0 += __builtin_popcountll(load_word(data + i));
    // With len 13 the 32-byte loop is skipped, bytes 0..7 go through the word loop and load_tail
    // reads the last 5 bytes.
    if (i < len) c1 += __builtin_popcountll(load_tail(data + i, len - i));
    return c0 + c1 + c2 + c3;
}

KV_POPCNT_CLONES
std::uint64_t popcount_and(const unsigned char* a, const unsigned char* b, std::size_t len) {
    std::uint64_t c0 = 0, c1 = 0, c2 = 0, c3 = 0;
    std::size_t i = 0;
    for (; i + 32 <= len; i += 32) {
        c0 += __builtin_popcountll(load_word(a + i) & load_word(b + i));
        c1 += __builtin_popcountll(load_word(a + i + 8) & load_word(b + i + 8));
        c2 += __builtin_popcountll(load_word(a + i + 16) & load_word(b + i + 16));
        c3 += __builtin_popcountll(load_word(a + i + 24) & load_word(b + i + 24));
    }
    for (; i + 8 <= len; i += 8) c0 += __builtin_popcountll(load_word(a + i) & load_word(b + i));
    // Both tails are zero-filled, so their AND adds no bits past len.
    if (i < len) c1 += __builtin_popcountll(load_tail(a + i, len - i) & load_tail(b + i, len - i));
    return c0 + c1 + c2 + c3;
}

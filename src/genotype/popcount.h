// Exact set-bit counts of byte arrays of any length and alignment. Words of
// 64 bits are loaded without alignment requirements; the last partial word is
// assembled from the remaining bytes with zero fill, so nothing past
// data + len is ever read.
#pragma once

#include <cstddef>
#include <cstdint>

// Number of set bits in data[0 .. len).
std::uint64_t popcount_bytes(const unsigned char* data, std::size_t len);
// Number of set bits in (a[i] & b[i]) for i in [0, len).
std::uint64_t popcount_and(const unsigned char* a, const unsigned char* b, std::size_t len);

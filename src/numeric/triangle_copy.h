// Copies between the two triangles of a square column-major matrix, in
// tiles so that both the read and the written side stay in cache. Each tile
// pair is owned by one thread, so the parallel loop needs no lock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "numeric/team.h"

namespace kavrin_numeric {

constexpr std::size_t triangle_tile = 64;

// The (row tile, column tile) pairs with row tile >= column tile.
inline std::vector<std::pair<std::size_t, std::size_t>> lower_tiles(std::size_t n, std::size_t tile)
{
    const std::size_t nt = (n + tile - 1) / tile;
    std::vector<std::pair<std::size_t, std::size_t>> tiles;
    tiles.reserve(nt * (nt + 1) / 2);
    for (std::size_t J = 0; J < nt; ++J)
        for (std::size_t I = J; I < nt; ++I) tiles.emplace_back(I, J);
    return tiles;
}

// A(j,i) := A(i,j) for i > j when `to_upper`, else A(i,j) := A(j,i).
template <typename T>
void copy_triangle(T* a, std::size_t n, bool to_upper)
{
    if (n < 2) return;
    const std::size_t tile = triangle_tile;
    const auto tiles = lower_tiles(n, tile);
    const long long count = static_cast<long long>(tiles.size());
#pragma omp parallel for schedule(dynamic, 1) num_threads(team_for(triangle_elements(n)))
    for (long long t = 0; t < count; ++t) {
        const std::size_t i0 = tiles[t].first * tile, j0 = tiles[t].second * tile;
        const std::size_t i1 = std::min(n, i0 + tile), j1 = std::min(n, j0 + tile);
        // lower element (i, j), i > j, and its mirror (j, i)
        if (to_upper) {
            for (std::size_t i = i0; i < i1; ++i) {
                T* dst = a + i * n;
                const std::size_t jend = std::min(j1, i);
                for (std::size_t j = j0; j < jend; ++j) dst[j] = a[i + j * n];
            }
        } else {
            for (std::size_t j = j0; j < j1; ++j) {
                T* dst = a + j * n;
                for (std::size_t i = std::max(i0, j + 1); i < i1; ++i) dst[i] = a[j + i * n];
            }
        }
    }
}

}  // namespace kavrin_numeric

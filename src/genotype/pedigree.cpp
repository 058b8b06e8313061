#include "genotype/pedigree.h"

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>

#include "app/progress_bar.h"
#include "app/utils.h"
#include "logger.h"
#include "single/stopwatch.h"

namespace {

using arma::uword;

// The tabular recursion shared by the additive and the gametic matrices.
// Row/column h of M belongs to member h; p1[h], p2[h] are the 1-based
// positions of its two parents (0 unknown), always below h + 1. M must be
// n x n on entry; every element is written (so the pages of a fresh matrix
// are first touched by the threads that fill them). For h with both
// parents known M(g,h) = (M(g,p1) + M(g,p2)) / 2 for g < h, with one parent
// known M(g,p) / 2; with `inbred_diagonal` the diagonal becomes
// 1 + M(p1,p2) / 2 when both parents are known, otherwise it stays 1.
//
// Members are processed in blocks of columns: for the rows above the block,
// whose matrix part is complete and symmetric, the columns of the block are
// formed in parallel over row chunks (contiguous reads and writes); the
// triangle inside the block is formed from the stored upper triangle; then
// the block's rows are mirrored from its columns.
void tabular_fill(const std::vector<int>& p1, const std::vector<int>& p2, arma::Mat<float>& M, bool inbred_diagonal,
                  const std::function<void(uword)>& progress) {
    const uword n = p1.size();
    const uword B = 256;
    const uword chunk = 2048;
    float* base = M.memptr();
    auto col = [&](uword c) { return base + c * n; };
    // Upper-triangle read of the symmetric element (x, y).
    auto U = [&](uword x, uword y) { return x <= y ? base[y * n + x] : base[x * n + y]; };

    for (uword b0 = 0; b0 < n; b0 += B) {
        const uword b1 = std::min(n, b0 + B);
        // Rows 0 .. b0-1 of the block's columns.
        if (b0 > 0) {
            const uword nchunks = (b0 + chunk - 1) / chunk;
#pragma omp parallel for schedule(static)
            for (uword c = 0; c < nchunks; ++c) {
                const uword r0 = c * chunk;
                const uword r1 = std::min(b0, r0 + chunk);
                for (uword h = b0; h < b1; ++h) {
                    const int s = p1[h];
                    const int d = p2[h];
                    float* out = col(h);
                    if (s > 0 && d > 0) {
                        const float* cs = col(s - 1);
                        const float* cd = col(d - 1);
                        for (uword r = r0; r < r1; ++r) out[r] = (cs[r] + cd[r]) * 0.5f;
                    } else if (s > 0 || d > 0) {
                        const float* cp = col((s > 0 ? s : d) - 1);
                        for (uword r = r0; r < r1; ++r) out[r] = cp[r] * 0.5f;
                    } else {
                        std::fill(out + r0, out + r1, 0.0f);
                    }
                }
            }
        }
        // The triangle inside the block and the diagonal.
        for (uword h = b0; h < b1; ++h) {
            const int s = p1[h];
            const int d = p2[h];
            float* out = col(h);
            out[h] = 1.0f;
            if (s > 0 && d > 0) {
                for (uword r = b0; r < h; ++r) out[r] = (U(r, s - 1) + U(r, d - 1)) * 0.5f;
                if (inbred_diagonal) out[h] = static_cast<float>(1.0 + 0.5 * static_cast<double>(U(s - 1, d - 1)));
            } else if (s > 0 || d > 0) {
                const uword p = (s > 0 ? s : d) - 1;
                for (uword r = b0; r < h; ++r) out[r] = U(r, p) * 0.5f;
            } else {
                std::fill(out + b0, out + h, 0.0f);
            }
        }
        // Mirror: M(h, g) = M(g, h) for h in the block and g < h.
        const uword tile = 64;
        const uword ntiles = (b1 + tile - 1) / tile;
#pragma omp parallel for schedule(static)
        for (uword t = 0; t < ntiles; ++t) {
            const uword g0 = t * tile;
            const uword g1 = std::min(b1, g0 + tile);
            for (uword g = g0; g < g1; ++g) {
                float* dst = col(g);
                for (uword h = std::max(b0, g + 1); h < b1; ++h) dst[h] = base[h * n + g];
            }
        }
        progress(b1);
    }
}

}  // namespace

void check_parent_lists(const std::vector<int>& sire_idx, const std::vector<int>& dam_idx) {
    if (sire_idx.size() != dam_idx.size()) log_error("the two parent lists of the pedigree differ in length.");
    const long long n = static_cast<long long>(sire_idx.size());
    for (long long i = 0; i < n; ++i) {
        for (const int p : {sire_idx[i], dam_idx[i]}) {
            if (p < 0 || p > n)
                log_error("parent position " + std::to_string(p) + " of pedigree individual " + std::to_string(i + 1) +
                          " is out of range.");
            if (p > i)
                log_error("pedigree individual " + std::to_string(i + 1) +
                          " is not preceded by its parents; the pedigree has a loop or is not sorted.");
        }
    }
}

void makePA(const std::vector<int>& sire_idx, const std::vector<int>& dam_idx, arma::Mat<float>& A) {
    check_parent_lists(sire_idx, dam_idx);
    LOG_INFO << "Deriving PA matrix ...";
    LOG_DEBUG << omp_get_max_threads();
    const uword n = sire_idx.size();
    const double total = static_cast<double>(n) * (n + 1) / 2.0;
    ProgressBar bar;
    stopwatch::time("makePA - alloc A", [&] { A.set_size(n, n); });
    stopwatch::time("makePA - loop", [&] {
        bar.set_progress(0);
        tabular_fill(sire_idx, dam_idx, A, true, [&](uword rows) {
            const double done = static_cast<double>(rows) * (rows + 1) / 2.0;
            bar.set_progress(static_cast<std::size_t>(done * 100.0 / total));
        });
        if (!bar.is_completed()) bar.set_progress(100);
    });
}

void makePD(const std::vector<int>& sire_idx, const std::vector<int>& dam_idx, arma::Mat<float>& D) {
    check_parent_lists(sire_idx, dam_idx);
    LOG_INFO << "Deriving PD matrix ...";
    const uword n = sire_idx.size();
    D.set_size(n, n);
    if (n == 0) return;
    // Gamete 2i comes from the parent of the first list, 2i+1 from the other;
    // the "parents" of a gamete are the two gametes of its parent individual.
    std::vector<int> g1(2 * n, 0), g2(2 * n, 0);
    for (uword i = 0; i < n; ++i) {
        const int parents[2] = {sire_idx[i], dam_idx[i]};
        for (int k = 0; k < 2; ++k) {
            if (parents[k] > 0) {
                g1[2 * i + k] = 2 * (parents[k] - 1) + 1;
                g2[2 * i + k] = 2 * (parents[k] - 1) + 2;
            }
        }
    }
    arma::Mat<float> G(2 * n, 2 * n);
    tabular_fill(g1, g2, G, false, [](uword) {});
#pragma omp parallel for schedule(dynamic, 16)
    for (uword j = 0; j < n; ++j) {
        const float* a = G.colptr(2 * j);
        const float* b = G.colptr(2 * j + 1);
        float* out = D.colptr(j);
        for (uword i = 0; i < n; ++i) out[i] = a[2 * i] * b[2 * i + 1] + b[2 * i] * a[2 * i + 1];
    }
}

arma::Col<double> pedigree_inbreeding(const std::vector<int>& sire_idx, const std::vector<int>& dam_idx) {
    check_parent_lists(sire_idx, dam_idx);
    const uword n = sire_idx.size();
    // 1-based working arrays; entry 0 stands for an unknown parent (F = -1).
    std::vector<double> F(n + 1, 0.0);
    F[0] = -1.0;
    // Parents and Mendelian-sampling variance side by side: the ancestor
    // walk reads both for every ancestor.
    struct Node {
        std::uint32_t s, d;
        double dm;
    };
    std::vector<Node> node(n + 1, Node{0, 0, 0.0});
    for (uword i = 1; i <= n; ++i) {
        node[i].s = static_cast<std::uint32_t>(sire_idx[i - 1]);
        node[i].d = static_cast<std::uint32_t>(dam_idx[i - 1]);
    }
    // Generations: founders 0, others one above their older-generation parent.
    std::vector<int> gen(n + 1, -1);
    int max_gen = 0;
    for (uword i = 1; i <= n; ++i) {
        gen[i] = 1 + std::max(gen[sire_idx[i - 1]], gen[dam_idx[i - 1]]);
        max_gen = std::max(max_gen, gen[i]);
    }
    // Full sibs share their inbreeding: only the first of each parent pair is
    // traced.
    std::vector<uword> rep(n + 1, 0);
    {
        std::unordered_map<std::uint64_t, uword> first;
        first.reserve(n);
        for (uword i = 1; i <= n; ++i) {
            const std::uint64_t s = sire_idx[i - 1], d = dam_idx[i - 1];
            if (s == 0 || d == 0) continue;
            const std::uint64_t key = (std::min(s, d) << 32) | std::max(s, d);
            const auto it = first.emplace(key, i).first;
            rep[i] = it->second;
        }
    }
    // Individuals grouped by generation.
    std::vector<uword> start(max_gen + 2, 0), order(n);
    for (uword i = 1; i <= n; ++i) ++start[gen[i] + 1];
    for (int g = 0; g <= max_gen; ++g) start[g + 1] += start[g];
    {
        std::vector<uword> fill(start.begin(), start.end() - 1);
        for (uword i = 1; i <= n; ++i) order[fill[gen[i]]++] = i;
    }

    // Per-thread work space, allocated here on the calling thread.
    const int nthreads = omp_get_max_threads();
    std::vector<std::vector<double>> Ls(nthreads, std::vector<double>(n + 1, 0.0));
    std::vector<std::vector<char>> listed(nthreads, std::vector<char>(n + 1, 0));
    std::vector<std::vector<uword>> heaps(nthreads);
    for (auto& h : heaps) h.reserve(std::min<uword>(n, 1u << 16));
    bool failed = false;
    for (int g = 0; g <= max_gen; ++g) {
        const uword g0 = start[g], g1 = start[g + 1];
        // Mendelian-sampling variance of each member of the generation.
        for (uword k = g0; k < g1; ++k) {
            const uword i = order[k];
            node[i].dm = 0.5 - 0.25 * (F[node[i].s] + F[node[i].d]);
        }
#pragma omp parallel
        {
            const int t = omp_get_thread_num();
            std::vector<double>& L = Ls[t];
            std::vector<char>& in = listed[t];
            // Max-heap of pending ancestors, youngest first; a thread-local
            // object, so that its size updates share no cache line.
            std::vector<uword> heap;
            heap.swap(heaps[t]);
#pragma omp for schedule(dynamic, 64)
            for (uword k = g0; k < g1; ++k) {
                const uword i = order[k];
                const uword s = sire_idx[i - 1], d = dam_idx[i - 1];
                bool stop;
#pragma omp atomic read
                stop = failed;
                if (s == 0 || d == 0 || rep[i] != i || stop) continue;
                try {
                    // A(i,i) = sum over i and its ancestors j of L_ij^2 Dm_j.
                    double aii = 0.0;
                    L[i] = 1.0;
                    uword j = i;
                    while (true) {
                        const Node& nj = node[j];
                        const uword pj[2] = {nj.s, nj.d};
                        for (const uword p : pj) {
                            if (p == 0) continue;
                            if (!in[p]) {
                                in[p] = 1;
                                heap.push_back(p);
                                std::push_heap(heap.begin(), heap.end());
                            }
                            L[p] += 0.5 * L[j];
                        }
                        aii += L[j] * L[j] * nj.dm;
                        L[j] = 0.0;
                        in[j] = 0;
                        if (heap.empty()) break;
                        std::pop_heap(heap.begin(), heap.end());
                        j = heap.back();
                        heap.pop_back();
                    }
                    F[i] = aii - 1.0;
                } catch (...) {
#pragma omp atomic write
                    failed = true;
                }
            }
            heap.swap(heaps[t]);
        }
        if (failed) log_error("out of memory while computing inbreeding coefficients.");
        for (uword k = g0; k < g1; ++k) {
            const uword i = order[k];
            if (rep[i] != 0 && rep[i] != i) F[i] = F[rep[i]];
        }
    }
    arma::Col<double> out(n);
    for (uword i = 0; i < n; ++i) out[i] = F[i + 1];
    return out;
}

void makePAinv(const std::vector<int>& sire_idx, const std::vector<int>& dam_idx, arma::SpMat<float>& Ainv) {
    check_parent_lists(sire_idx, dam_idx);
    LOG_INFO << "Deriving inverse of PA matrix ...";
    const uword n = sire_idx.size();
    const arma::Col<double> F = pedigree_inbreeding(sire_idx, dam_idx);

    // Contributions (row, column, value) bucketed by column: count first.
    std::vector<uword> colcount(n + 1, 0);
    auto each_contribution = [&](uword i, auto&& emit) {
        const int s = sire_idx[i], d = dam_idx[i];
        if (s > 0 && d > 0) {
            const uword S = s - 1, D = d - 1;
            const double a = 1.0 / (0.5 - 0.25 * (F[S] + F[D]));
            emit(i, i, a);
            emit(S, i, -0.5 * a), emit(i, S, -0.5 * a);
            emit(D, i, -0.5 * a), emit(i, D, -0.5 * a);
            emit(S, S, 0.25 * a), emit(D, D, 0.25 * a);
            emit(S, D, 0.25 * a), emit(D, S, 0.25 * a);
        } else if (s > 0 || d > 0) {
            const uword P = (s > 0 ? s : d) - 1;
            const double a = 1.0 / (0.75 - 0.25 * F[P]);
            emit(i, i, a);
            emit(P, i, -0.5 * a), emit(i, P, -0.5 * a);
            emit(P, P, 0.25 * a);
        } else {
            emit(i, i, 1.0);
        }
    };
    for (uword i = 0; i < n; ++i) each_contribution(i, [&](uword, uword c, double) { ++colcount[c + 1]; });
    for (uword c = 0; c < n; ++c) colcount[c + 1] += colcount[c];
    const uword nt = colcount[n];
    std::vector<uword> rows(nt);
    std::vector<double> vals(nt);
    {
        std::vector<uword> fill(colcount.begin(), colcount.end() - 1);
        for (uword i = 0; i < n; ++i)
            each_contribution(i, [&](uword r, uword c, double v) {
                const uword k = fill[c]++;
                rows[k] = r;
                vals[k] = v;
            });
    }
    // Per column: sort by row, sum duplicates, drop exact zeros.
    std::vector<uword> kept(n + 1, 0);
    uword widest = 0;
    for (uword c = 0; c < n; ++c) widest = std::max(widest, colcount[c + 1] - colcount[c]);
    std::vector<std::vector<std::pair<uword, double>>> bufs(omp_get_max_threads());
    for (auto& b : bufs) b.reserve(widest);
#pragma omp parallel
    {
        std::vector<std::pair<uword, double>> buf;
        buf.swap(bufs[omp_get_thread_num()]);
#pragma omp for schedule(dynamic, 256)
        for (uword c = 0; c < n; ++c) {
            const uword k0 = colcount[c], k1 = colcount[c + 1];
            buf.clear();
            for (uword k = k0; k < k1; ++k) buf.emplace_back(rows[k], vals[k]);
            std::sort(buf.begin(), buf.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
            uword w = k0;
            for (uword k = 0; k < buf.size();) {
                const uword r = buf[k].first;
                double v = 0.0;
                for (; k < buf.size() && buf[k].first == r; ++k) v += buf[k].second;
                if (static_cast<float>(v) != 0.0f) {
                    rows[w] = r;
                    vals[w] = v;
                    ++w;
                }
            }
            kept[c + 1] = w - k0;
        }
    }
    for (uword c = 0; c < n; ++c) kept[c + 1] += kept[c];
    arma::uvec rowind(kept[n]), colptr(n + 1);
    arma::Col<float> values(kept[n]);
    for (uword c = 0; c <= n; ++c) colptr[c] = kept[c];
    for (uword c = 0; c < n; ++c) {
        const uword src = colcount[c];
        for (uword k = 0; k < kept[c + 1] - kept[c]; ++k) {
            rowind[kept[c] + k] = rows[src + k];
            values[kept[c] + k] = static_cast<float>(vals[src + k]);
        }
    }
    Ainv = arma::SpMat<float>(rowind, colptr, values, n, n);
}

arma::Mat<float> pedigree_A_block(const std::vector<int>& sire_idx, const std::vector<int>& dam_idx,
                                  const arma::uvec& positions) {
    check_parent_lists(sire_idx, dam_idx);
    const uword n = sire_idx.size();
    const uword k = positions.n_elem;
    for (uword c = 0; c < k; ++c)
        if (positions[c] >= n) log_error("pedigree position out of range.");
    // A = T Dm T' with T = (I - P)^-1, P holding 1/2 at the known parents;
    // each column A e_p is two triangular sweeps over the pedigree.
    const arma::Col<double> F = pedigree_inbreeding(sire_idx, dam_idx);
    std::vector<double> Dm(n);
    for (uword i = 0; i < n; ++i) {
        const int s = sire_idx[i], d = dam_idx[i];
        const double fs = s > 0 ? F[s - 1] : -1.0, fd = d > 0 ? F[d - 1] : -1.0;
        Dm[i] = 0.5 - 0.25 * (fs + fd);
    }
    arma::Mat<float> out(k, k);
    if (k == 0) return out;
    std::vector<std::vector<double>> work(std::min<uword>(k, omp_get_max_threads()), std::vector<double>(n));
#pragma omp parallel num_threads(work.size())
    {
        std::vector<double>& w = work[omp_get_thread_num()];
#pragma omp for schedule(dynamic, 1)
        for (uword c = 0; c < k; ++c) {
            const uword p = positions[c];
            std::fill(w.begin(), w.end(), 0.0);
            w[p] = 1.0;
            // w = T' e_p: ancestors of p collect their share, youngest first.
            for (uword i = p + 1; i-- > 0;) {
                if (w[i] == 0.0) continue;
                const int s = sire_idx[i], d = dam_idx[i];
                if (s > 0) w[s - 1] += 0.5 * w[i];
                if (d > 0) w[d - 1] += 0.5 * w[i];
            }
            // x = T (Dm w), in place, oldest first.
            for (uword i = 0; i < n; ++i) {
                const int s = sire_idx[i], d = dam_idx[i];
                double x = Dm[i] * w[i];
                if (s > 0) x += 0.5 * w[s - 1];
                if (d > 0) x += 0.5 * w[d - 1];
                w[i] = x;
            }
            for (uword r = 0; r < k; ++r) out(r, c) = static_cast<float>(w[positions[r]]);
        }
    }
    return out;
}

KeptPedigree kept_pedigree(const std::vector<std::string>& ped_ids, const std::vector<std::string>& keep_ids,
                           const std::vector<std::string>& remove_ids) {
    KeptPedigree kp;
    kp.ids = ped_ids;
    if (!keep_ids.empty()) kp.ids = keepCom(kp.ids, keep_ids);
    if (!remove_ids.empty()) kp.ids = keepDiff(kp.ids, remove_ids);
    if (kp.ids.empty()) log_error("no effective individuals left from pedigree after being merged.");
    kp.positions = arma::conv_to<arma::uvec>::from(str_match(kp.ids, ped_ids));
    const std::vector<bool> in = str_ifin(ped_ids, kp.ids);
    for (std::size_t i = 0; i < in.size(); ++i)
        if (!in[i]) kp.dropped.push_back(static_cast<int>(i));
    return kp;
}

void reduce_to(arma::Mat<float>& M, const arma::uvec& positions) {
    if (positions.n_elem == M.n_rows) {
        bool same = true;
        for (uword i = 0; i < positions.n_elem && same; ++i) same = positions[i] == i;
        if (same) return;
    }
    arma::Mat<float> R = M.submat(positions, positions);
    M = std::move(R);
}

arma::SpMat<float> dense_to_sparse(const arma::Mat<float>& M) { return arma::SpMat<float>(M); }

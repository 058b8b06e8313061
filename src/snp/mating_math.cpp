/*
 * Scores every sire-by-dam pair from SNP effects and genotypes. Markers missing from the effect
 * table and individuals of unknown sex are cleared from the masks, so those masks must be read
 * after matching and selection. Before scoring, the pair count and its memory are checked.
 * score_pairs decodes kept markers in blocks, adds per-marker weights into one sum per individual
 * and, with dominance effects, adds the sire-dam code products through one matrix multiply per
 * block. Scores are stored dam-fastest, so pair r has sire r / nd and dam r % nd; write_mating
 * reads them back in that layout.
 */
#include "snp/mating_math.h"

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <new>

#include "genotype/genomic.h"
#include "logger.h"
#include "numeric/team.h"

using kavrin_numeric::team_for;

// r counts the rows of the marker table, which follow the selection in effect on entry. A marker
// missing from the table is cleared from the mask but still advances r, and the output holds the
// kept markers in file order.
MarkerEffects match_marker_effects(Map& snp_map, const std::map<std::string, Map>& table, bool add, bool dom) {
    std::vector<float> freq, a, d;
    std::size_t r = 0;
    for (std::size_t line = 0; line < snp_map.mask.size(); ++line) {
        if (!snp_map.mask[line]) continue;
        if (r >= snp_map.id.size() || r >= snp_map.a1.size() || r >= snp_map.a2.size())
            log_error("the marker table does not match the selection of markers.");
        const auto it = table.find(snp_map.id[r]);
        if (it == table.end()) {
            snp_map.mask[line] = false;
        } else {
            const Map& rec = it->second;
            // A record must have both alleles, exactly one frequency, and one additive or
            // dominance effect when that kind is requested.
            const bool complete = !rec.a1.empty() && !rec.a2.empty() && rec.freq_a1.n_elem == 1 &&
                                  (!add || rec.add_a1.n_elem == 1) && (!dom || rec.dom_a1.n_elem == 1);
            if (!complete) log_error("the SNP effect record of marker " + snp_map.id[r] + " is incomplete.");
            // Alleles must match in the same order; a swapped pair is an error, not a flip of the
            // effect sign.
            if (snp_map.a1[r] != rec.a1[0] || snp_map.a2[r] != rec.a2[0])
                log_error("unmatched allele between genotype file and SNP effect file for marker: " + snp_map.id[r]);
            freq.push_back(rec.freq_a1[0]);
            if (add) a.push_back(rec.add_a1[0]);
            if (dom) d.push_back(rec.dom_a1[0]);
        }
        ++r;
    }
    MarkerEffects out;
    out.freq = arma::Row<float>(freq);
    // Effects that were not requested, or that no marker supplied, stay empty; score_pairs then
    // treats them as zero.
    if (!a.empty()) out.add = arma::Col<float>(a);
    if (!d.empty()) out.dom = arma::Col<float>(d);
    return out;
}

// Sex "1" makes a sire and "2" a dam; any other code is dropped and its mask entry cleared. Sires
// and dams hold positions in ids. Example: sexes 2, 1, 0, 1 give three ids, dams {0}, sires {1, 2}
// and dropped = 1.
Parents select_parents(Fam& fam) {
    Parents p;
    std::size_t r = 0;
    for (std::size_t line = 0; line < fam.mask.size(); ++line) {
        if (!fam.mask[line]) continue;
        if (r >= fam.sex.size() || r >= fam.iid.size())
            log_error("the sample table does not match the selection of individuals.");
        const std::string& sex = fam.sex[r];
        if (sex == "1" || sex == "2") {
            (sex == "1" ? p.sires : p.dams).push_back(p.ids.size());
            p.ids.push_back(fam.iid[r]);
        } else {
            ++p.dropped;
            fam.mask[line] = false;
        }
        ++r;
    }
    if (p.ids.empty()) log_error("all individuals have unknown sex.");
    return p;
}

std::uint64_t checked_pair_count(std::uint64_t n_sires, std::uint64_t n_dams, std::uint64_t bytes_per_pair,
                                 std::uint64_t fixed_bytes, std::uint64_t available) {
    const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    const std::string pairs = std::to_string(n_sires) + " sires x " + std::to_string(n_dams) + " dams";
    // Checked by division so the product can not wrap; zero sires give zero pairs and skip the
    // test.
    if (n_sires != 0 && n_dams > top / n_sires) log_error("the number of mating pairs of " + pairs + " is too large.");
    const std::uint64_t n_pairs = n_sires * n_dams;
    // Ensures n_pairs * bytes_per_pair + fixed_bytes fits in 64 bits before computing it.
    if (bytes_per_pair != 0 && n_pairs > (top - fixed_bytes) / bytes_per_pair)
        log_error("the " + std::to_string(n_pairs) + " mating pairs of " + pairs + " need more memory than can be addressed.");
    const std::uint64_t need = n_pairs * bytes_per_pair + fixed_bytes;
    if (need > available) {
        const std::uint64_t mb = 1u << 20;
        // Example: 1000 sires x 2000 dams at 8 bytes plus 256 MB needs 284,435,456 bytes, which is
        // reported rounded up as 272 MB.
        log_error("the " + std::to_string(n_pairs) + " mating pairs of " + pairs + " need " +
                  std::to_string((need + mb - 1) / mb) + " MB of memory, more than the " +
                  std::to_string(available / mb) + " MB available.");
    }
    return n_pairs;
}

namespace {

// The first unsigned number of a text file, or `fallback`.
std::uint64_t number_in_file(const std::string& file, std::uint64_t fallback) {
    // A missing file or text that is not a number, such as "max", yields the fallback.
    std::ifstream in(file);
    std::uint64_t v = 0;
    if (in >> v) return v;
    return fallback;
}

}  // namespace

// Uses MemAvailable from /proc/meminfo, falls back to available physical pages times page size,
// and otherwise treats memory as unlimited. The result is then capped by the cgroup limit minus
// current usage.
std::uint64_t available_memory() {
    const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t avail = top;
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::uint64_t value = 0;
    std::string unit;
    while (meminfo >> key >> value >> unit) {
        if (key == "MemAvailable:") {
            // MemAvailable is given in kB; for example 8,000,000 kB becomes 8,192,000,000 bytes.
            avail = value * 1024;
            break;
        }
    }
    if (avail == top) {
        const long pages = sysconf(_SC_AVPHYS_PAGES), size = sysconf(_SC_PAGESIZE);
        if (pages > 0 && size > 0) avail = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size);
    }
    // A control-group limit ("max" reads as no number).
    const std::uint64_t limit = number_in_file("/sys/fs/cgroup/memory.max", top);
    if (limit != top) {
        const std::uint64_t used = number_in_file("/sys/fs/cgroup/memory.current", 0);
        // When usage has reached the limit the result is 0, so any request then fails the memory
        // check.
        avail = std::min(avail, limit > used ? limit - used : 0);
    }
    return avail;
}

namespace {

// Kept markers per decoded block: at most `step`, and few enough that the
// block and its two double-precision copies stay near 16 MB.
std::uint64_t block_width(std::uint64_t step, std::uint64_t n, std::uint64_t n_parents, bool cross) {
    // 4 bytes per individual for the float column of B, plus 8 bytes per parent for the S and D
    // columns when dominance is scored. Example: n = 10000 without dominance gives 40000 bytes and
    // a budget of 419 markers, capped by step and raised to at least 64.
    const std::uint64_t per_marker = 4 * n + (cross ? 8 * n_parents : 0);
    const std::uint64_t budget = (16ull << 20) / std::max<std::uint64_t>(per_marker, 1);
    return std::min(step, std::max<std::uint64_t>(budget, 64));
}

}  // namespace

std::vector<double> score_pairs(BfileBackend& backend, const std::vector<bool>& marker_mask,
                                const std::vector<bool>& sample_mask, bool all_samples, std::uint64_t step,
                                const MarkerEffects& effects, const std::vector<std::uint64_t>& sires,
                                const std::vector<std::uint64_t>& dams, ProgressBar* bar) {
    const KeptCounts kept = kept_counts(backend, sample_mask, marker_mask);
    const std::uint64_t n = kept.n, m = kept.m;
    const bool has_add = !effects.add.is_empty(), has_dom = !effects.dom.is_empty();
    // Frequencies and any given effects must hold one value per kept marker, in the order the
    // blocks deliver them.
    if (effects.freq.n_elem != m || (has_add && effects.add.n_elem != m) || (has_dom && effects.dom.n_elem != m))
        log_error("the SNP effects do not match the " + std::to_string(m) + " shared markers.");
    // Parent rows must index the n kept individuals, because x[sires[q]] and parent[dams[k]] read
    // by them.
    for (const auto* list : {&sires, &dams})
        for (std::uint64_t row : *list)
            if (row >= n) log_error("a parent lies outside the " + std::to_string(n) + " selected individuals.");
    const std::uint64_t ns = sires.size(), nd = dams.size();
    const std::uint64_t blas_top = static_cast<std::uint64_t>(std::numeric_limits<arma::blas_int>::max());
    if (has_dom && (ns > blas_top || nd > blas_top)) log_error("too many sires or dams for the pair products.");

    // Per marker: the weight of each parent's code, the weight of the
    // product of the two codes, and the constant.
    std::vector<double> single(m), cross(m);
    double constant = 0.0;
    // The score is the sum over markers of single_j (x_sire + x_dam) + cross_j x_sire x_dam, plus
    // the constant. Example: a = 1, d = 0, p = 0.5, codes 2 and 0 give 0.5 * 2 - 1 = 0.
    for (std::uint64_t j = 0; j < m; ++j) {
        const double p = effects.freq[j];
        const double a = has_add ? static_cast<double>(effects.add[j]) : 0.0;
        const double d = has_dom ? static_cast<double>(effects.dom[j]) : 0.0;
        single[j] = 0.5 * (a + d);
        cross[j] = -0.5 * d;
        constant -= 2.0 * p * a + 2.0 * p * (1.0 - p) * d;
    }

    std::vector<double> scores;
    // parent[i] accumulates single_j x_ij over all markers for each kept individual.
    std::vector<double> parent(n, 0.0);
    arma::Mat<double> S, D;
    const std::uint64_t width = block_width(step, n, ns + nd, has_dom);
    arma::Mat<float> B;
    try {
        // scores starts at zero because every block's gemm adds into it. Allocation failure is
        // turned into an error message.
        scores.assign(ns * nd, 0.0);
        B.set_size(n, std::min(width, m));
        if (has_dom) {
            S.set_size(ns, B.n_cols);
            D.set_size(nd, B.n_cols);
        }
    } catch (const std::bad_alloc&) {
        log_error("out of memory: the scores of " + std::to_string(ns * nd) + " mating pairs do not fit.");
    }

    MarkerBlocks blocks(marker_mask, width);
    backend.set_encoding(ADD);
    const std::int64_t n_rows = static_cast<std::int64_t>(n);
    constexpr std::int64_t row_chunk = 256;
    while (blocks.next()) {
        // A block's kb decoded columns are kept markers done .. done + kb - 1, which index single
        // and cross.
        backend.get(B, blocks.start, 0, blocks.flags(), sample_mask, all_samples);
        const std::uint64_t kb = blocks.kept, done = blocks.done;
        // Each thread owns a run of individuals; every sum runs in marker order.
#pragma omp parallel for schedule(static) num_threads(team_for(static_cast<double>(n) * static_cast<double>(kb)))
        for (std::int64_t r0 = 0; r0 < n_rows; r0 += row_chunk) {
            const std::int64_t r1 = std::min(n_rows, r0 + row_chunk);
            for (std::uint64_t c = 0; c < kb; ++c) {
                const float* x = B.colptr(static_cast<arma::uword>(c));
                const double w = single[done + c];
                for (std::int64_t i = r0; i < r1; ++i) parent[static_cast<std::size_t>(i)] += w * x[i];
            }
        }
        if (has_dom) {
            const std::int64_t nkb = static_cast<std::int64_t>(kb);
#pragma omp parallel for schedule(static) num_threads(team_for(static_cast<double>(ns + nd) * static_cast<double>(kb)))
            // Column c of S holds cross_c times each sire's code, and column c of D holds each
            // dam's code; each thread fills only its own columns.
            for (std::int64_t c = 0; c < nkb; ++c) {
                const float* x = B.colptr(static_cast<arma::uword>(c));
                const double w = cross[done + static_cast<std::uint64_t>(c)];
                double* s = S.colptr(static_cast<arma::uword>(c));
                double* t = D.colptr(static_cast<arma::uword>(c));
                for (std::uint64_t q = 0; q < ns; ++q) s[q] = w * x[sires[q]];
                for (std::uint64_t q = 0; q < nd; ++q) t[q] = x[dams[q]];
            }
            // scores (n_dams x n_sires, by columns) += D S'
            const char no = 'N', tr = 'T';
            const arma::blas_int bm = static_cast<arma::blas_int>(nd), bn = static_cast<arma::blas_int>(ns),
                                 bk = static_cast<arma::blas_int>(kb);
            const double one = 1.0;
            // scores is nd x ns column-major, so dam k of sire i sits at i * nd + k. The multiply
            // is skipped when either list is empty.
            if (ns > 0 && nd > 0)
                arma::blas::gemm<double>(&no, &tr, &bm, &bn, &bk, &one, D.memptr(), &bm, S.memptr(), &bn, &one,
                                         scores.data(), &bm);
        }
        if (bar != nullptr) bar->set_progress(blocks.percent());
    }

    const std::int64_t n_sires = static_cast<std::int64_t>(ns);
#pragma omp parallel for schedule(static) num_threads(team_for(static_cast<double>(ns) * static_cast<double>(nd)))
    // Adds the constant and both parents' single sums; each thread writes only its own sires' rows
    // of nd scores.
    for (std::int64_t i = 0; i < n_sires; ++i) {
        const double base = constant + parent[sires[static_cast<std::size_t>(i)]];
        double* row = scores.data() + static_cast<std::uint64_t>(i) * nd;
        for (std::uint64_t k = 0; k < nd; ++k) row[k] += base + parent[dams[k]];
    }
    return scores;
}

void write_mating(TextWriter& out, const std::vector<std::string>& ids, const std::vector<std::uint64_t>& sires,
                  const std::vector<std::uint64_t>& dams, const std::vector<double>& scores) {
    const std::uint64_t nd = dams.size();
    const std::uint64_t n_pairs = scores.size();
    // Requires exactly one score per sire-dam pair.
    if (n_pairs != sires.size() * nd) log_error("the mating scores do not match the pairs.");
    out.put("sir\tdam\tg\n");
    // Lines are formatted in parallel, a round of chunks at a time, and
    // written in pair order by the main thread.
    constexpr std::uint64_t chunk = 1u << 15;
    // Example: 100,000 pairs make 4 chunks of 32768 lines; with 8 threads a round of 32 chunks
    // covers them all at once.
    const std::uint64_t n_chunks = (n_pairs + chunk - 1) / chunk;
    const std::uint64_t round = 4 * static_cast<std::uint64_t>(std::max(1, omp_get_max_threads()));
    std::vector<std::string> parts(static_cast<std::size_t>(std::min(round, std::max<std::uint64_t>(n_chunks, 1))));
    for (std::uint64_t first = 0; first < n_chunks; first += round) {
        const std::int64_t count = static_cast<std::int64_t>(std::min(round, n_chunks - first));
        int failed = 0;
#pragma omp parallel for schedule(dynamic, 1) num_threads(std::max<int>(1, std::min<std::int64_t>(count, omp_get_max_threads())))
        for (std::int64_t c = 0; c < count; ++c) {
            // Exceptions can not leave the parallel region, so a failure sets the flag and the
            // error is raised after the loop.
            try {
                std::string& s = parts[static_cast<std::size_t>(c)];
                s.clear();
                const std::uint64_t r0 = (first + static_cast<std::uint64_t>(c)) * chunk;
                const std::uint64_t r1 = std::min(n_pairs, r0 + chunk);
                for (std::uint64_t r = r0; r < r1; ++r) {
                    // r / nd and r % nd undo the dam-fastest layout that score_pairs produced.
                    s.append(ids[sires[r / nd]]).append(1, '\t').append(ids[dams[r % nd]]).append(1, '\t');
                    append_number(s, scores[r]);
                    s.append(1, '\n');
                }
            } catch (...) {
#pragma omp atomic write
                failed = 1;
            }
        }
        if (failed) log_error("out of memory while writing the mating file [" + out.name() + "].");
        // Parts are written in chunk order by one thread, which keeps the pairs in order; clearing
        // each part frees its text for the next round.
        for (std::int64_t c = 0; c < count; ++c) {
            out.put(parts[static_cast<std::size_t>(c)]);
            parts[static_cast<std::size_t>(c)].clear();
        }
    }
    out.close();
}

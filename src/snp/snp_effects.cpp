/*
 * Turns genetic values into one effect per kept marker and writes them out. plan_value_route
 * matches the genotyped individuals to their rows in the relationship matrix and in the values.
 * one_kind cuts the matrix down to those individuals and solves it with solve_grm. snp_effects_of
 * then projects the solution onto the centred genotype codes through genotype_products and divides
 * by marker_divisor. effects_from_py skips the solve: it sums P y per individual and scales by a
 * variance component. genotype_products sets the encoding on the shared backend before each pass,
 * so an additive pass and a dominance pass can run one after the other on the same SnpGenotypes.
 */
#include "snp/snp_effects.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_map>

#include <omp.h>

#include "app/utils.h"
#include "genotype/genomic.h"
#include "logger.h"
#include "numeric/pcg.h"
#include "numeric/solver.h"
#include "numeric/team.h"
#include "snp/text_writer.h"

ValueRoute plan_value_route(const std::vector<std::string>& geno_ids, const std::vector<std::string>& value_ids,
                            const std::vector<std::string>& grm_ids) {
    ValueRoute route;
    route.common_ids = keepCom(geno_ids, value_ids);
    if (route.common_ids.empty())
        log_error("no individual has both genotypes and genetic values, so no SNP effect can be calculated.");
    const arma::Col<unsigned long long> in_grm = str_match(route.common_ids, grm_ids);
    const arma::Col<unsigned long long> in_values = str_match(route.common_ids, value_ids);
    const std::size_t n = route.common_ids.size();
    route.grm_pos.set_size(n);
    route.value_pos.set_size(n);
    for (std::size_t k = 0; k < n; ++k) {
        // A position at or past the size of the searched list is taken to mean the id was not
        // found there; either miss ends the run rather than leaving a row without a source.
        if (in_grm[k] >= grm_ids.size())
            log_error("the individual [" + route.common_ids[k] +
                      "] has genotypes and genetic values but is not in the relationship matrix.");
        if (in_values[k] >= value_ids.size())
            log_error("the individual [" + route.common_ids[k] + "] has no row of genetic values.");
        route.grm_pos[k] = static_cast<arma::uword>(in_grm[k]);
        route.value_pos[k] = static_cast<arma::uword>(in_values[k]);
    }
    // True whenever the matrix ids differ from common_ids in content or in order; for example, the
    // same ids in another order still make one_kind cut the matrix with grm_pos.
    route.reorder = grm_ids != route.common_ids;
    return route;
}

bool narrow_samples(std::vector<bool>& sample_mask, const std::vector<std::string>& geno_ids,
                    const std::vector<std::string>& keep) {
    // The walk below advances w once per selected line, so geno_ids must list exactly the selected
    // lines in order, or in_keep would be read against the wrong individual.
    const std::size_t selected = static_cast<std::size_t>(std::count(sample_mask.begin(), sample_mask.end(), true));
    if (selected != geno_ids.size())
        log_error("the selection of genotyped individuals does not match their " + std::to_string(geno_ids.size()) +
                  " identifiers.");
    const std::vector<bool> in_keep = str_ifin(geno_ids, keep);
    std::size_t w = 0, kept = 0;
    for (std::size_t line = 0; line < sample_mask.size(); ++line) {
        if (!sample_mask[line]) continue;
        if (!in_keep[w]) {
            sample_mask[line] = false;
        } else {
            ++kept;
        }
        ++w;
    }
    // True only if no line was ever deselected, before or here: a mask of 5 lines with 4 selected
    // returns false even when all 4 are in keep.
    return kept == sample_mask.size();
}

// An empty result stands for "no weights" in genotype_products; the sum is taken in double before
// dividing back in float.
arma::Row<float> normalised_weights(const std::vector<float>& weights) {
    if (weights.empty()) return arma::Row<float>();
    double sum = 0.0;
    for (float w : weights) sum += w;
    const double mean = sum / static_cast<double>(weights.size());
    // The negated test also catches a NaN mean. Example: weights 1, 2, 3 give mean 2 and the
    // result 0.5, 1, 1.5.
    if (!(mean > 0.0) || !std::isfinite(mean))
        log_error("the mean of the SNP weights is 0, so the weights can not scale the markers.");
    arma::Row<float> out(weights.size());
    const float m = static_cast<float>(mean);
    for (std::size_t k = 0; k < weights.size(); ++k) out[k] = weights[k] / m;
    return out;
}

// Example: p = 0.5 gives h = 0.5, adding 0.5 (additive) or 0.25 (dominance); a monomorphic marker
// (p = 0 or 1) adds 0.
double marker_divisor(const arma::Row<float>& freq, GenoEncoding encoding) {
    double sum = 0.0;
    for (arma::uword k = 0; k < freq.n_elem; ++k) {
        const double p = freq[k];
        const double h = 2.0 * p * (1.0 - p);
        sum += encoding == ADD ? h : h * (1.0 - h);
    }
    return sum;
}

arma::uword value_column(arma::uword ncols, bool both_kinds, bool dominance) {
    // Example: with both kinds and ncols = 4, additive is column 1, dominance column 2 and the
    // residual column 3; with one kind and ncols = 3 the answer is column 1.
    const arma::uword back = (both_kinds && !dominance) ? 3 : 2;
    if (ncols < back)
        log_error("the genetic values have " + std::to_string(ncols) + " columns, too few to hold the " +
                  (dominance ? "dominance" : "additive") + " values.");
    return ncols - back;
}

void require_grm(const arma::Mat<float>& grm, std::size_t n_ids, const std::string& what) {
    if (grm.is_empty())
        log_error("the " + what +
                  " genomic relationship matrix is not available, so its SNP effects can not be calculated.");
    if (grm.n_rows != grm.n_cols || grm.n_rows != n_ids)
        log_error("the " + what + " relationship matrix of " + std::to_string(grm.n_rows) + " x " +
                  std::to_string(grm.n_cols) + " does not match its " + std::to_string(n_ids) + " individuals.");
}

arma::Row<float> marker_centres(const arma::Row<float>& freq, GenoEncoding encoding) {
    arma::Row<float> c(freq.n_elem);
    for (arma::uword k = 0; k < freq.n_elem; ++k) {
        const float p = freq[k];
        c[k] = encoding == ADD ? 2.0f * p : 2.0f * p * (1.0f - p);
    }
    return c;
}

template <typename T>
arma::Mat<T> genotype_products(SnpGenotypes& geno, GenoEncoding encoding, const arma::Mat<T>& S,
                               const arma::Row<float>& weights, const arma::Row<float>& centre) {
    // n and m are the selected individuals and kept markers; S and both per-marker rows are
    // checked against them before any reading.
    const KeptCounts kept = kept_counts(geno.backend, geno.sample_mask, geno.marker_mask);
    const std::uint64_t n = kept.n, m = kept.m;
    if (S.n_rows != n)
        log_error("the genetic values of " + std::to_string(S.n_rows) + " individuals do not match the " +
                  std::to_string(n) + " selected genotyped individuals.");
    if (!weights.is_empty() && weights.n_elem != m)
        log_error("SNP weights are given for " + std::to_string(weights.n_elem) + " of " + std::to_string(m) +
                  " markers.");
    if (!centre.is_empty() && centre.n_elem != m)
        log_error("marker centres are given for " + std::to_string(centre.n_elem) + " of " + std::to_string(m) +
                  " markers.");
    // Blocks of at most "--step" markers, and small enough (about 8 MB) for
    // the decoded codes to be read again from the cache.
    const std::uint64_t width = std::min<std::uint64_t>(geno.step, std::max<std::uint64_t>(64, (8ull << 20) / (4 * n)));
    MarkerBlocks blocks(geno.marker_mask, width);
    const arma::uword t = S.n_cols;
    // Row i of the transposed values holds individual i's value of every column.
    const arma::Mat<double> St = arma::conv_to<arma::Mat<double>>::from(S).t();
    // sum_i S(i, t): the centre's share of every product.
    const arma::Col<double> col_sums = arma::sum(St, 1);
    arma::Mat<T> out(m, t, arma::fill::zeros);
    geno.backend.set_encoding(encoding);
    // Reused for every block; only the first blocks.kept columns hold codes of the current block.
    arma::Mat<float> B(n, std::min<std::uint64_t>(width, m), arma::fill::none);
    // One stretch of t doubles per thread, picked by thread number, so threads never write the
    // same sums; sized for the largest team.
    std::vector<double> acc_all(static_cast<std::size_t>(omp_get_max_threads()) * t);
    while (blocks.next()) {
        geno.backend.get(B, blocks.start, 0, blocks.flags(), geno.sample_mask, geno.all_samples);
        const std::int64_t nb = static_cast<std::int64_t>(blocks.kept);
        const std::uint64_t done = blocks.done;
#pragma omp parallel num_threads(kavrin_numeric::team_for(static_cast<double>(n) * static_cast<double>(nb)))
        {
            double* acc = acc_all.data() + static_cast<std::size_t>(omp_get_thread_num()) * t;
#pragma omp for schedule(static)
            for (std::int64_t c = 0; c < nb; ++c) {
                const float* x = B.colptr(static_cast<arma::uword>(c));
                // Cleared per marker, as each marker's sums start from zero.
                std::fill(acc, acc + t, 0.0);
                // Two running sums over alternate individuals, with the last individual of an odd
                // count added to the first.
                if (t == 1) {
                    const double* s = St.memptr();
                    double a0 = 0.0, a1 = 0.0;
                    std::uint64_t i = 0;
                    for (; i + 1 < n; i += 2) {
                        a0 += static_cast<double>(x[i]) * s[i];
                        a1 += static_cast<double>(x[i + 1]) * s[i + 1];
                    }
                    if (i < n) a0 += static_cast<double>(x[i]) * s[i];
                    acc[0] = a0 + a1;
                } else {
                    for (std::uint64_t i = 0; i < n; ++i) {
                        const double xi = x[i];
                        // A zero code adds nothing, so such individuals are skipped.
                        if (xi == 0.0) continue;
                        const double* s = St.colptr(static_cast<arma::uword>(i));
                        for (arma::uword j = 0; j < t; ++j) acc[j] += xi * s[j];
                    }
                }
                // done + c is the marker's position among all kept markers, the index of its
                // weight, centre and output row.
                const double w = weights.is_empty() ? 1.0 : static_cast<double>(weights[done + c]);
                const double cen = centre.is_empty() ? 0.0 : static_cast<double>(centre[done + c]);
                for (arma::uword j = 0; j < t; ++j)
                    out(static_cast<arma::uword>(done + c), j) = static_cast<T>((acc[j] - cen * col_sums[j]) * w);
            }
        }
    }
    return out;
}

template <typename T>
arma::Mat<T> snp_effects_of(SnpGenotypes& geno, GenoEncoding encoding, const arma::Mat<T>& solution, T factor) {
    // The weights follow the encoding; an empty row means weight 1 in genotype_products.
    const arma::Row<float>& w = encoding == ADD ? geno.add_w : geno.dom_w;
    const std::size_t m = static_cast<std::size_t>(std::count(geno.marker_mask.begin(), geno.marker_mask.end(), true));
    if (geno.freq.n_elem != m)
        log_error("allele frequencies are given for " + std::to_string(geno.freq.n_elem) + " of " + std::to_string(m) +
                  " markers.");
    arma::Mat<T> effects = genotype_products(geno, encoding, solution, w, marker_centres(geno.freq, encoding));
    const double divisor = marker_divisor(geno.freq, encoding);
    // With every marker monomorphic the divisor is 0; the run goes on after the warning and the
    // effects are scaled by factor / 0.
    if (!(divisor > 0.0))
        LOG_WARNING << "every kept marker is monomorphic, so the " << (encoding == ADD ? "additive" : "dominance")
                    << " SNP effects are not numbers.";
    // One scale for all markers and columns, applied in double to each product.
    const double scale = static_cast<double>(factor) / divisor;
    effects.transform([scale](T v) { return static_cast<T>(static_cast<double>(v) * scale); });
    return effects;
}

arma::Mat<float> solve_grm(arma::Mat<float>& grm, const arma::Mat<float>& values, const SnpSolveOptions& opt) {
    // The singularity test comes first, so such a matrix ends the run before either solver starts.
    if (singular_along_ones(grm, opt.ridge)) log_error(not_invertible_message);
    if (opt.pcg) return PCGm(grm, values, opt.pcg_num, opt.ridge, opt.tol, true);
    return lin_solver(grm, values, opt.ridge, false);
}

template <typename T>
arma::Col<float> route_values(const arma::Mat<T>& values, const arma::uvec& value_pos, arma::uword column) {
    arma::Col<float> out(value_pos.n_elem);
    for (arma::uword k = 0; k < value_pos.n_elem; ++k) {
        // Both the row and the column are checked on every entry before it is read.
        if (value_pos[k] >= values.n_rows || column >= values.n_cols)
            log_error("a row of genetic values is out of the range of the value matrix.");
        out[k] = static_cast<float>(values(value_pos[k], column));
    }
    return out;
}

namespace {

template <typename T>
arma::Mat<T> one_kind(SnpGenotypes& geno, const ValueRoute& route, arma::Mat<float>& grm,
                      const arma::Mat<float>& values, const SnpSolveOptions& opt, GenoEncoding encoding) {
    LOG_INFO << (encoding == ADD ? "Calculate additive SNP effect ..." : "Calculate dominant SNP effect ...");
    // The caller's matrix is replaced by the cut one, so after this call it has one row per common
    // individual.
    if (route.reorder) {
        arma::Mat<float> cut = grm.submat(route.grm_pos, route.grm_pos);
        grm = std::move(cut);
    }
    const arma::Mat<float> solved = solve_grm(grm, values, opt);
    // The solution already is s, so the factor is 1; the float solve is converted to T before
    // projecting.
    return snp_effects_of(geno, encoding, arma::conv_to<arma::Mat<T>>::from(solved), T(1));
}

}  // namespace

template <typename T>
void effects_from_values(SnpGenotypes& geno, const ValueRoute& route, arma::Mat<float>& grm_add,
                         arma::Mat<float>& grm_dom, const arma::Mat<float>& values_add,
                         const arma::Mat<float>& values_dom, bool add, bool dom, const SnpSolveOptions& opt,
                         arma::Mat<T>& add_effects, arma::Mat<T>& dom_effects) {
    // Only the requested kinds are computed; an output of a kind not asked for is left as it was.
    if (add) add_effects = one_kind<T>(geno, route, grm_add, values_add, opt, ADD);
    if (dom) dom_effects = one_kind<T>(geno, route, grm_dom, values_dom, opt, DOM);
}

template <typename T>
void effects_from_py(SnpGenotypes& geno, const std::vector<std::string>& common_ids,
                     const std::vector<std::string>& model_ids, const arma::Col<T>& Py, const arma::Col<T>& vc,
                     bool add, bool dom, arma::Mat<T>& add_effects, arma::Mat<T>& dom_effects) {
    if (Py.n_elem != model_ids.size())
        log_error("P y of " + std::to_string(Py.n_elem) + " entries does not match the " +
                  std::to_string(model_ids.size()) + " model individuals.");
    const arma::uword L = vc.n_elem;
    // vc ends with the residual; with both kinds additive is at L - 3 and dominance at L - 2, with
    // one kind that kind is at L - 2. Example: L = 4 with both kinds uses vc[1] and vc[2].
    const arma::uword need = (add && dom) ? 3 : 2;
    if (L < need) log_error("the model has too few variance components for the genomic effects.");
    // P y of every record goes to its individual: with repeated records an
    // individual's genetic value draws on all of them.
    std::unordered_map<std::string, arma::uword> row_of;
    row_of.reserve(common_ids.size());
    // With repeated ids in common_ids, emplace keeps the first row.
    for (std::size_t k = 0; k < common_ids.size(); ++k) row_of.emplace(common_ids[k], static_cast<arma::uword>(k));
    arma::Mat<T> S(common_ids.size(), 1, arma::fill::zeros);
    std::vector<bool> seen(common_ids.size(), false);
    for (std::size_t r = 0; r < model_ids.size(); ++r) {
        const auto it = row_of.find(model_ids[r]);
        // Records of individuals outside common_ids are ignored.
        if (it == row_of.end()) continue;
        S(it->second, 0) += Py[static_cast<arma::uword>(r)];
        seen[it->second] = true;
    }
    // Each common individual needs at least one record, otherwise its row of S would be a silent
    // zero.
    for (std::size_t k = 0; k < common_ids.size(); ++k)
        if (!seen[k]) log_error("the individual [" + common_ids[k] + "] is not in the model.");
    if (add) {
        LOG_INFO << "Calculate additive SNP effect ...";
        // The same S serves both kinds; only the variance component that scales it differs.
        add_effects = snp_effects_of(geno, ADD, S, vc[dom ? L - 3 : L - 2]);
    }
    if (dom) {
        LOG_INFO << "Calculate dominant SNP effect ...";
        dom_effects = snp_effects_of(geno, DOM, S, vc[L - 2]);
    }
}

template <typename T>
void write_snpeff(const std::string& file, const Map& snp_map, bool add, bool dom, const arma::Col<T>& add_effects,
                  const arma::Col<T>& dom_effects) {
    const arma::uword m = snp_map.freq_a1.n_elem;
    // Every column written must have one entry per marker of the frequency row.
    if (snp_map.id.size() != m || snp_map.a1.size() != m || snp_map.a2.size() != m ||
        (add && add_effects.n_elem != m) || (dom && dom_effects.n_elem != m))
        log_error("the marker table does not match the " + std::to_string(m) + " SNP effects.");
    TextWriter out(file);
    std::string& buf = out.buffer();
    buf = "id\ta1\ta2\tfreq_a1";
    if (add) buf += "\tadd_a1";
    if (dom) buf += "\tdom_a1";
    buf += '\n';
    for (arma::uword k = 0; k < m; ++k) {
        buf.append(snp_map.id[k]).append(1, '\t').append(snp_map.a1[k]).append(1, '\t').append(snp_map.a2[k]);
        buf += '\t';
        append_number(buf, static_cast<double>(snp_map.freq_a1[k]));
        if (add) {
            buf += '\t';
            append_number(buf, static_cast<double>(add_effects[k]));
        }
        if (dom) {
            buf += '\t';
            append_number(buf, static_cast<double>(dom_effects[k]));
        }
        buf += '\n';
        // The buffer is passed to the file once it reaches 1 MiB, so its size stays bounded
        // whatever the marker count.
        if (buf.size() >= (1u << 20)) out.drain();
    }
    out.close();
}

// The templates are defined in this file, so each is instantiated here for float and for double.
#define KV_SNP_EFFECTS(T)                                                                                           \
    template arma::Mat<T> genotype_products<T>(SnpGenotypes&, GenoEncoding, const arma::Mat<T>&,                   \
                                               const arma::Row<float>&, const arma::Row<float>&);                   \
    template arma::Mat<T> snp_effects_of<T>(SnpGenotypes&, GenoEncoding, const arma::Mat<T>&, T);                   \
    template arma::Col<float> route_values<T>(const arma::Mat<T>&, const arma::uvec&, arma::uword);                 \
    template void effects_from_values<T>(SnpGenotypes&, const ValueRoute&, arma::Mat<float>&, arma::Mat<float>&,    \
                                         const arma::Mat<float>&, const arma::Mat<float>&, bool, bool,              \
                                         const SnpSolveOptions&, arma::Mat<T>&, arma::Mat<T>&);                     \
    template void effects_from_py<T>(SnpGenotypes&, const std::vector<std::string>&,                               \
                                     const std::vector<std::string>&, const arma::Col<T>&, const arma::Col<T>&,     \
                                     bool, bool, arma::Mat<T>&, arma::Mat<T>&);                                     \
    template void write_snpeff<T>(const std::string&, const Map&, bool, bool, const arma::Col<T>&,                  \
                                  const arma::Col<T>&);

KV_SNP_EFFECTS(float)
KV_SNP_EFFECTS(double)
#undef KV_SNP_EFFECTS

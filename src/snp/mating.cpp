// The "--mating" workflow: the markers shared by the SNP-effect file and the
// genotypes, then the scores of every sire-by-dam pair (mating_math.cpp).
#include <algorithm>

#include "app/kavrin.h"
#include "app/progress_bar.h"
#include "logger.h"
#include "snp/mating_math.h"

template <typename T>
void kavrin<T>::mating() {
    std::map<std::string, Map> table;
    read_snpeff(param.score, table);
    read_bfile(param.bfile);
    MarkerEffects shared = match_marker_effects(snp_map, table, param.add, param.dom);
    table.clear();
    snp_map.freq_a1 = shared.freq;
    if (!shared.add.is_empty()) snp_map.add_a1 = shared.add;
    if (!shared.dom.is_empty()) snp_map.dom_a1 = shared.dom;
    geno_mating();
}

template <typename T>
void kavrin<T>::geno_mating() {
    Parents parents = select_parents(fam);
    if (parents.dropped > 0)
        LOG_WARNING << parents.dropped << " individuals have unknown sex, which will be deleted in analysis.";
    fam.iid = parents.ids;
    if (parents.sires.empty() || parents.dams.empty()) log_error("all individuals have only one gender.");
    const std::uint64_t m = static_cast<std::uint64_t>(std::count(snp_map.mask.begin(), snp_map.mask.end(), true));
    if (m == 0) log_error("no shared SNPs between genotype file and SNP effect file.");
    LOG_INFO << parents.sires.size() << " sirs and " << parents.dams.size() << " dams with shared " << m
             << " markers will be used for analysis.";

    // One double per pair, and room for the decoded blocks and the text of
    // the lines being written.
    const std::uint64_t n_pairs = checked_pair_count(parents.sires.size(), parents.dams.size(), sizeof(double),
                                                     256ull << 20, available_memory());
    LOG_INFO << "Total " << n_pairs << " combinations will be allocated for mating.";

    // Opened before the scoring, so that an output that can not be written
    // ends the run before the work.
    const std::string file = param.out + ".mating";
    TextWriter out(file);

    LOG_INFO << "Mating started ...";
    ProgressBar bar;
    bar.set_progress(0);
    const MarkerEffects effects{snp_map.freq_a1, snp_map.add_a1, snp_map.dom_a1};
    const bool all_samples = parents.ids.size() == fam.mask.size();
    const std::vector<double> scores =
        score_pairs(backend, snp_map.mask, fam.mask, all_samples, static_cast<std::uint64_t>(param.step), effects,
                    parents.sires, parents.dams, &bar);
    bar.mark_as_completed();
    write_mating(out, parents.ids, parents.sires, parents.dams, scores);
    LOG_INFO << "Mating results are saved in file [" << file << "].";
}

template void kavrin<float>::mating();
template void kavrin<double>::mating();
template void kavrin<float>::geno_mating();
template void kavrin<double>::geno_mating();

// The "--make-xrm", "--freq" and "--bf2f90" workflows.
#include "app/kavrin.h"
#include "app/utils.h"
#include "genotype/genomic.h"
#include "logger.h"
#include "model/design.h"

namespace {

// Rejects a step below 1 through log_error and otherwise widens it to 64 bits; the result is the
// block step that getFreq and conv_f90_f receive.
std::uint64_t block_size(int step) {
    if (step < 1) log_error("'--step' should be at least 1.");
    return static_cast<std::uint64_t>(step);
}

}  // namespace

// Runs its stages in a fixed order: index matrices only when "--rand" terms exist, then the
// pedigree and genotypes only when their files are given, and makeXRM last, so it sees everything
// loaded before it.
template <typename T>
void kavrin<T>::make_xrm() {
    // 1. One index matrix Z Z' per "--rand" term of the phenotype file.
    if (!param.rand_pos_mt.empty()) {
        read_phen(param.pheno);
        const std::size_t ncol = phen_columns.size();
        // Every column a "--rand" term names, interaction members included.
        std::vector<int> tested;
        // Collects the columns named by every term, so a record missing a value in any of them is
        // dropped; with 5 columns, column 5 or -1 ends the run.
        for (const ModelTerm& term : split_terms(param.rand_pos))
            for (int c : term.cols) {
                if (c < 0 || static_cast<std::size_t>(c) >= ncol)
                    log_error("the column of a random effect is out of range of the phenotype file.");
                tested.push_back(c);
            }
        phen_columns_kept.assign(ncol, {});
        // The record count comes from the first column; a file with no columns gives zero records
        // and so the error below.
        const std::size_t nrec = ncol == 0 ? 0 : phen_columns[0].size();
        std::size_t used = 0;
        // A kept record is copied column by column, so the kept columns stay aligned record for
        // record.
        for (std::size_t j = 0; j < nrec; ++j) {
            bool missing = false;
            for (int c : tested) missing = missing || missing_codes.count(phen_columns[c][j]) > 0;
            if (missing) continue;
            for (std::size_t c = 0; c < ncol; ++c) phen_columns_kept[c].push_back(phen_columns[c][j]);
            ++used;
        }
        if (used == 0) log_error("no effective records left.");
        LOG_INFO << used << " shared individuals without missings will be used for analysis.";
        LOG_INFO << "Making index matrix for random effects ...";
        makeR(phen_columns_kept, phen_header, param.rand_pos, rand_mats, rand_names);
        // Each matrix is written with the first kept column as its ids, to the output prefix, a
        // dot and the term name.
        for (std::size_t i = 0; i < rand_mats.size(); ++i)
            write_XRM(rand_mats[i], phen_columns_kept[0], param.out + "." + rand_names[i]);
    }
    // 2.-3. Pedigree and genotypes.
    if (!param.pedigree.empty()) read_ped(param.pedigree);
    if (!param.bfile.empty()) {
        // The weight reader and the marker table keep the weights of the kinds
        // asked for; an inverse asks for its kind as well, and no kind at all
        // means the additive one.
        const bool add = param.add, dom = param.dom;
        // The flags are widened only while reading: "--dom-inv" alone gives add false and dom
        // true, and no flag at all gives add true and dom false.
        const bool none = !param.add && !param.dom && !param.add_inv && !param.dom_inv;
        param.add = add || param.add_inv || none;
        param.dom = dom || param.dom_inv;
        // Weights are read before the genotypes so that the reader can keep the weights of the
        // widened kinds.
        if (!param.snp_weight.empty()) read_marker_weight(param.snp_weight);
        read_bfile(param.bfile);
        // Restoring the requested flags lets makeXRM build only the matrices that were asked for.
        param.add = add;
        param.dom = dom;
    }
    // 4. The matrices "--add", "--dom", "--add-inv", "--dom-inv" ask for.
    makeXRM();
}
template void kavrin<float>::make_xrm();
template void kavrin<double>::make_xrm();

// The step is checked first, so a bad "--step" ends the run before any file is read.
template <typename T>
void kavrin<T>::cal_freq() {
    const std::uint64_t step = block_size(param.step);
    // Genotypes are read only when no marker has been loaded yet, so a marker map read earlier in
    // the run is reused.
    if (snp_map.id.empty()) {
        if (param.bfile.empty()) log_error("'--bfile' should be specified for the genotype.");
        read_bfile(param.bfile);
    }
    getFreq(backend, step, fam.mask, snp_map.mask, snp_map.freq_a1);
    if (param.do_freq) {
        const std::string file = param.out + ".freq";
        write_freq(file, snp_map);
        LOG_INFO << "Minor Allele Frequency of " << snp_map.freq_a1.n_elem << " SNPs have been saved in file [" << file
                 << "].";
    }
}
template void kavrin<float>::cal_freq();
template void kavrin<double>::cal_freq();

template <typename T>
void kavrin<T>::conv_f90() {
    if (param.bfile.empty()) log_error("'--bfile' should be specified for the genotype.");
    const std::uint64_t step = block_size(param.step);
    read_bfile(param.bfile);
    // Each of the two kinds is converted on its own, so asking for both runs two conversions over
    // the same masks.
    if (param.add) conv_f90_f(backend, fam.mask, snp_map.mask, ADD, geno_ids, param.out, step);
    if (param.dom) conv_f90_f(backend, fam.mask, snp_map.mask, DOM, geno_ids, param.out, step);
}
template void kavrin<float>::conv_f90();
template void kavrin<double>::conv_f90();

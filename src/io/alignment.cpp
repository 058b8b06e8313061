/*
 * Decides which individuals take part. merge_ids pools the individuals of the relationship
 * sources, narrows the pool by the keep and remove lists, and flags the phenotype records whose
 * individual is pooled. It also checks that each flagged individual appears in every indexed
 * source. union_ids then lists the individuals to predict. ind_merge fills ind_pool and
 * phen_shared, and ind_union must come after it, because it reads ind_pool and then clears it.
 */
#include "io/alignment.h"

#include "app/kavrin.h"
#include "app/utils.h"
#include "logger.h"

namespace {

// A source of relationship information whose matrix is indexed by the
// position of each model individual among its identifiers.
struct IndexedSource {
    // Named in the error raised when a flagged individual is absent.
    std::string name;
    // A set, so each membership test is a lookup.
    std::set<std::string> ids;
};

}  // namespace

void merge_ids(const std::vector<std::string>& phen_ids, const std::vector<std::string>& ped_ids,
               const std::vector<std::string>& geno_ids, const std::vector<SpaXRM>& spa_xrms,
               const std::vector<DenXRM>& den_xrms, const std::vector<std::string>& keep_ids,
               const std::vector<std::string>& remove_ids, std::set<std::string>& pool,
               std::vector<bool>& shared) {
    // Every record starts flagged, so a run with no source and no keep or remove list keeps all
    // records.
    shared.assign(phen_ids.size(), true);
    pool.clear();
    std::vector<IndexedSource> sources;

    // Pedigree, or else genotypes: a single-step matrix covers the pedigree,
    // so genotyped individuals outside it have no place.
    if (!ped_ids.empty()) {
        // The warning is logged at the first genotyped individual outside the pedigree and only
        // once; the genotypes do not become a source.
        if (!geno_ids.empty()) {
            const std::set<std::string> in_ped(ped_ids.begin(), ped_ids.end());
            for (const auto& id : geno_ids) {
                if (!in_ped.count(id)) {
                    LOG_WARNING << "some individuals in genotype do not exist in pedigree, these individuals will be "
                                   "ignored.";
                    break;
                }
            }
        }
        insert_vec(pool, ped_ids);
        sources.push_back({"pedigree", std::set<std::string>(ped_ids.begin(), ped_ids.end())});
    } else if (!geno_ids.empty()) {
        insert_vec(pool, geno_ids);
        sources.push_back({"genotype", std::set<std::string>(geno_ids.begin(), geno_ids.end())});
    }
    for (const auto& term : spa_xrms) {
        insert_vec(pool, term.ids);
        sources.push_back({term.name, std::set<std::string>(term.ids.begin(), term.ids.end())});
    }
    for (const auto& term : den_xrms) {
        insert_vec(pool, term.ids);
        sources.push_back({term.name, std::set<std::string>(term.ids.begin(), term.ids.end())});
    }

    // Taken before the keep list changes the pool: a source or a keep list means that records are
    // selected by the pool.
    const bool restricted = !pool.empty() || !keep_ids.empty();
    if (!keep_ids.empty()) {
        // With no source the keep list becomes the pool; otherwise the pool is intersected with
        // it, so pool {a,b,c} and keep {b,d} give {b}.
        if (pool.empty()) {
            insert_vec(pool, keep_ids);
        } else {
            const std::set<std::string> keep(keep_ids.begin(), keep_ids.end());
            for (auto it = pool.begin(); it != pool.end();) it = keep.count(*it) ? std::next(it) : pool.erase(it);
        }
    }
    if (restricted) {
        if (!remove_ids.empty()) {
            // Removal follows keeping; an intersection that leaves the pool empty is caught by the
            // shared-record check below instead.
            erase_vec(pool, remove_ids);
            if (pool.empty()) log_error("all individuals have been removed.");
        }
        for (std::size_t r = 0; r < phen_ids.size(); ++r) shared[r] = pool.count(phen_ids[r]) > 0;
    } else if (!remove_ids.empty()) {
        // No relationship source: the remove list acts on the records.
        const std::set<std::string> removed(remove_ids.begin(), remove_ids.end());
        bool any = false;
        for (std::size_t r = 0; r < phen_ids.size(); ++r) {
            shared[r] = removed.count(phen_ids[r]) == 0;
            any = any || shared[r];
        }
        if (!any) log_error("all individuals have been removed.");
    }

    // Reached in every branch, so a run always needs at least one flagged record.
    bool any = false;
    for (bool f : shared) any = any || f;
    if (!any) log_error("no shared individuals between provided files, please check the individual id in all files.");

    // The loaders place each model individual by its position in every
    // source; an individual that a source lacks would have none.
    for (std::size_t r = 0; r < phen_ids.size(); ++r) {
        if (!shared[r]) continue;
        // The check goes record by record, so the first flagged individual missing from a source
        // ends the run.
        for (const auto& source : sources)
            if (!source.ids.count(phen_ids[r]))
                log_error("individual '" + phen_ids[r] + "' of the phenotype file is missing from the relationship term '" +
                          source.name + "'.");
    }
}

std::vector<std::string> union_ids(const std::vector<std::string>& model_ids, const std::set<std::string>& pool) {
    // With model [x,y] and pool {a,x}, the result is [x,y,a]; repeated model ids are kept as they
    // are.
    std::vector<std::string> pred = model_ids;
    const std::set<std::string> in_model(model_ids.begin(), model_ids.end());
    for (const auto& id : pool)
        if (!in_model.count(id)) pred.push_back(id);
    return pred;
}

template <typename T>
void kavrin<T>::ind_merge() {
    merge_ids(phen_ids, ped.ids, geno_ids, spa_xrms, den_xrms, keep_ids, remove_ids, ind_pool, phen_shared);
}

template <typename T>
void kavrin<T>::ind_union() {
    const auto pred = union_ids(model_ids, ind_pool);
    // Appends to the ids already present rather than replacing them.
    pred_ids.insert(pred_ids.end(), pred.begin(), pred.end());
    // The pool is emptied once used, so a second call adds only the model ids.
    ind_pool.clear();
    LOG_INFO << "Total " << pred_ids.size() << " individuals will be predicted.";
}

template void kavrin<float>::ind_merge();
template void kavrin<double>::ind_merge();
template void kavrin<float>::ind_union();
template void kavrin<double>::ind_union();

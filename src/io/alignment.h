// Alignment of the individuals of all inputs: which phenotype records enter
// the model and which individuals are predicted.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "xrm/xrm_records.h"

// Pools the individuals with relationship information (pedigree, or else the
// genotyped individuals; then every sparse and dense term), restricted by
// `keep_ids` or reduced by `remove_ids`, and flags each phenotype record
// whose individual takes part. A flagged individual must be in every source
// whose matrix will be indexed by model individual (the pedigree, or else
// the genotypes, and every term); otherwise the run ends with an error record
// naming the term and the individual.
void merge_ids(const std::vector<std::string>& phen_ids, const std::vector<std::string>& ped_ids,
               const std::vector<std::string>& geno_ids, const std::vector<SpaXRM>& spa_xrms,
               const std::vector<DenXRM>& den_xrms, const std::vector<std::string>& keep_ids,
               const std::vector<std::string>& remove_ids, std::set<std::string>& pool,
               std::vector<bool>& shared);

// The individuals to predict: `model_ids` in model order, then the pooled
// individuals that are not model individuals, in ascending byte order.
std::vector<std::string> union_ids(const std::vector<std::string>& model_ids, const std::set<std::string>& pool);

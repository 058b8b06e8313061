// Plain records filled by the pedigree and PLINK table readers.
#pragma once

#include <string>
#include <vector>

#include <armadillo>

// The pedigree, parents before offspring where possible; parent positions
// are 1-based into `ids`, 0 = unknown.
struct Pedigree {
    std::vector<std::string> ids;
    std::vector<int> sire_idx;
    std::vector<int> dam_idx;
};

// The kept lines of a .fam file and one keep flag per line.
struct Fam {
    std::vector<std::string> fid;
    std::vector<std::string> iid;
    std::vector<std::string> father;
    std::vector<std::string> mother;
    std::vector<std::string> sex;
    std::vector<bool> mask;
};

// The marker table of a .bim file (also one record of the SNP-effect table).
struct Map {
    std::vector<std::string> id;
    std::vector<std::string> chr;
    std::vector<std::string> bp;
    std::vector<std::string> a1;
    std::vector<std::string> a2;
    std::vector<bool> mask;
    std::vector<float> add_weight;
    std::vector<float> dom_weight;
    arma::Row<float> freq_a1;
    arma::Col<float> add_a1;
    arma::Col<float> dom_a1;
};

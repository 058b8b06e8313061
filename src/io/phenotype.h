// Reader of the phenotype table: text cells by column, column 0 the ids.
#pragma once

#include <set>
#include <string>
#include <vector>

struct PhenFile {
    std::vector<std::string> header;                // trimmed column names, file order
    std::vector<std::vector<std::string>> columns;  // columns[c][r]: trimmed field c of record r
    std::vector<std::string> ids;                   // the identifier of each record (= columns[0])
};

// Reads a phenotype file (header line required). Fields are cut at every
// single blank, tab or comma; every data line must have as many fields as the
// header. Lines whose identifier is one of `missing_codes` are skipped.
// Logs "Loading phenotype file ..." and the number of data lines; errors end
// the run.
PhenFile read_phen_file(const std::string& file, const std::set<std::string>& missing_codes);

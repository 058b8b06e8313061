/*
 * Loads the phenotype table as text cells and moves it into kavrin's phen_header, phen_columns and
 * phen_ids. The header's field count fixes the width that every data line must match. Cells are
 * stored column by column, and a line whose identifier is a missing code is dropped from every
 * column at once, so all columns and ids keep the same length.
 */
#include "io/phenotype.h"

#include <fstream>

#include "app/kavrin.h"
#include "app/utils.h"
#include "logger.h"

PhenFile read_phen_file(const std::string& file, const std::set<std::string>& missing_codes) {
    std::ifstream in(file);
    if (!in.is_open()) log_error("can not open the file [" + file + "] to read.");
    LOG_INFO << "Loading phenotype file ...";

    PhenFile table;
    std::string line;
    std::getline(in, line);  // an empty file gives one empty header field
    for (const auto& name : split_fields(line)) table.header.push_back(del_symb(name));
    const std::size_t n = table.header.size();
    table.columns.assign(n, {});

    long long k = 1;  // 1-based line number; the header is line 1
    while (std::getline(in, line)) {
        ++k;
        std::vector<std::string> fields = split_fields(line);
        // The width is checked before the missing-code test, so even a line that will be skipped
        // must have n fields.
        if (fields.size() != n)
            log_error("line " + std::to_string(k) + " does not have " + std::to_string(n) +
                      " elements in phenotype file.");
        const std::string id = del_symb(fields[0]);
        if (missing_codes.count(id)) continue;
        for (std::size_t c = 1; c < n; ++c) table.columns[c].push_back(del_symb(fields[c]));
        table.columns[0].push_back(id);
        table.ids.push_back(id);
    }
    // k - 1 counts every data line, skipped ones included, so the logged number can exceed
    // ids.size().
    LOG_INFO << (k - 1) << " lines have been detected in file [" << file << "].";
    return table;
}

template <typename T>
void kavrin<T>::read_phen(const std::string& file) {
    PhenFile table = read_phen_file(file, missing_codes);
    phen_header = std::move(table.header);
    phen_columns = std::move(table.columns);
    phen_ids = std::move(table.ids);
}

template void kavrin<float>::read_phen(const std::string&);
template void kavrin<double>::read_phen(const std::string&);

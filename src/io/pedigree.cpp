#include "io/pedigree.h"

#include <array>
#include <fstream>
#include <unordered_map>
#include <unordered_set>

#include "app/kavrin.h"
#include "app/utils.h"
#include "logger.h"

namespace {

using Record = std::array<std::string, 3>;  // individual, father, mother

// Appends individuals in emission order and tracks which names are placed.
struct Emitter {
    std::vector<std::string> names, sires, dams;
    std::unordered_set<std::string> placed{"0"};

    void emit(const std::string& id, const std::string& sire, const std::string& dam) {
        names.push_back(id);
        sires.push_back(sire);
        dams.push_back(dam);
        placed.insert(id);
    }
};

// Every pending record has a parent that is neither placed nor a founder
// added for a missing line, so it is another pending record: walking from
// one such parent to the next must come back to an individual already seen.
[[noreturn]] void report_loop(const std::string& file, const std::vector<Record>& records,
                              const std::vector<std::size_t>& pending, const Emitter& emitter) {
    std::unordered_map<std::string, std::size_t> index;
    for (std::size_t i : pending) index.emplace(records[i][0], i);
    std::unordered_map<std::string, std::size_t> step;
    std::vector<std::string> path;
    std::size_t cur = pending.front();
    while (true) {
        const Record& r = records[cur];
        const auto seen = step.find(r[0]);
        if (seen != step.end()) {
            std::string chain;
            for (std::size_t s = seen->second; s < path.size(); ++s) chain += path[s] + " -> ";
            chain += r[0];
            log_error("pedigree loop in file [" + file + "]: " + chain +
                      " (each individual is followed by one of its parents).");
        }
        step.emplace(r[0], path.size());
        path.push_back(r[0]);
        const std::string& parent = emitter.placed.count(r[1]) ? r[2] : r[1];
        const auto next = index.find(parent);
        if (next == index.end()) log_error("pedigree loop in file [" + file + "].");  // not reached
        cur = next->second;
    }
}

}  // namespace

Pedigree read_ped_file(const std::string& file, const std::set<std::string>& missing_codes) {
    const int h = fileNcol(file);
    std::ifstream in(file);
    if (!in.is_open()) log_error("can not open the file [" + file + "] to read.");
    LOG_INFO << "Loading pedigree file ...";

    std::vector<Record> records;
    std::string line;
    std::getline(in, line);  // header
    long long k = 1;
    while (std::getline(in, line)) {
        ++k;
        const auto fields = split_fields(line);
        if (fields.size() != 3)
            log_error("line " + std::to_string(k) + " does not have " + std::to_string(h) + " elements.");
        Record r{del_symb(fields[0]), del_symb(fields[1]), del_symb(fields[2])};
        if (missing_codes.count(r[0])) continue;
        for (int p = 1; p <= 2; ++p)
            if (missing_codes.count(r[p])) r[p] = "0";
        records.push_back(std::move(r));
    }
    in.close();

    std::unordered_set<std::string> with_line;
    for (const auto& r : records)
        if (!with_line.insert(r[0]).second)
            log_error("repeated records are not allowed in the first column of pedigree file.");

    // Founders with a line and parents without one come first, in file order.
    Emitter out;
    std::vector<std::size_t> pending;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const Record& r = records[i];
        if (r[1] == "0" && r[2] == "0") {
            out.emit(r[0], "0", "0");
            continue;
        }
        for (int p = 1; p <= 2; ++p)
            if (r[p] != "0" && !with_line.count(r[p]) && !out.placed.count(r[p])) out.emit(r[p], "0", "0");
        pending.push_back(i);
    }
    // Each sweep emits, in file order, every pending record whose parents are
    // both placed; a record placed earlier in the sweep counts as placed.
    while (!pending.empty()) {
        std::vector<std::size_t> rest;
        for (std::size_t i : pending) {
            const Record& r = records[i];
            if (out.placed.count(r[1]) && out.placed.count(r[2])) {
                out.emit(r[0], r[1], r[2]);
            } else {
                rest.push_back(i);
            }
        }
        if (rest.size() == pending.size()) report_loop(file, records, pending, out);
        pending.swap(rest);
    }
    LOG_INFO << out.names.size() << " unique individuals have been detected in file [" << file << "].";

    std::unordered_map<std::string, int> pos{{"0", 0}};
    for (std::size_t i = 0; i < out.names.size(); ++i) pos.emplace(out.names[i], static_cast<int>(i + 1));
    Pedigree ped;
    ped.ids = std::move(out.names);
    ped.sire_idx.reserve(ped.ids.size());
    ped.dam_idx.reserve(ped.ids.size());
    for (std::size_t i = 0; i < ped.ids.size(); ++i) {
        ped.sire_idx.push_back(pos.at(out.sires[i]));
        ped.dam_idx.push_back(pos.at(out.dams[i]));
    }
    return ped;
}

template <typename T>
void kavrin<T>::read_ped(const std::string& file) {
    ped = read_ped_file(file, missing_codes);
}

template void kavrin<float>::read_ped(const std::string&);
template void kavrin<double>::read_ped(const std::string&);

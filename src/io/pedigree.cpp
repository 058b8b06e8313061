#include "io/pedigree.h"

#include <array>
#include <fstream>
#include <unordered_map>

#include "app/kavrin.h"
#include "app/utils.h"
#include "logger.h"

namespace {

using Record = std::array<std::string, 3>;  // individual, father, mother

constexpr long long kUnknown = -1;  // code of the unknown parent "0"

// Every pending record has a parent that is neither placed nor a founder
// added for a missing line, so it is another pending record: walking from
// one such parent to the next must come back to an individual already seen.
[[noreturn]] void report_loop(const std::string& file, const std::vector<Record>& records,
                              const std::vector<std::array<long long, 2>>& parents,
                              const std::vector<std::size_t>& pending, const std::vector<char>& placed) {
    std::vector<long long> step(records.size(), -1);
    std::vector<std::size_t> path;
    std::size_t cur = pending.front();
    while (true) {
        if (step[cur] >= 0) {
            std::string chain;
            for (std::size_t s = static_cast<std::size_t>(step[cur]); s < path.size(); ++s)
                chain += records[path[s]][0] + " -> ";
            chain += records[cur][0];
            log_error("pedigree loop in file [" + file + "]: " + chain +
                      " (each individual is followed by one of its parents).");
        }
        step[cur] = static_cast<long long>(path.size());
        path.push_back(cur);
        const long long sire = parents[cur][0];
        const long long next = (sire == kUnknown || placed[static_cast<std::size_t>(sire)]) ? parents[cur][1] : sire;
        if (next == kUnknown || static_cast<std::size_t>(next) >= records.size())
            log_error("pedigree loop in file [" + file + "].");  // not reached
        cur = static_cast<std::size_t>(next);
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

    // Every name is looked up once: individuals with a line are coded by
    // their record, parents without a line by records.size() + their order
    // of appearance, the unknown parent "0" by kUnknown.
    const std::size_t n_rec = records.size();
    std::unordered_map<std::string, std::size_t> code;
    code.reserve(n_rec + n_rec / 8 + 16);
    for (std::size_t i = 0; i < n_rec; ++i)
        if (!code.emplace(records[i][0], i).second)
            log_error("repeated records are not allowed in the first column of pedigree file.");
    std::vector<std::size_t> no_line;  // records naming each parent without a line, first seen
    std::vector<std::array<long long, 2>> parents(n_rec);
    for (std::size_t i = 0; i < n_rec; ++i)
        for (int p = 1; p <= 2; ++p) {
            const std::string& name = records[i][p];
            if (name == "0") {
                parents[i][p - 1] = kUnknown;
                continue;
            }
            const auto found = code.emplace(name, n_rec + no_line.size());
            if (found.second) no_line.push_back(i);
            parents[i][p - 1] = static_cast<long long>(found.first->second);
        }

    // Emission order: founders with a line and parents without one come
    // first, in file order; then sweeps, each emitting in file order every
    // pending record whose parents are both placed (a record placed earlier
    // in the sweep counts as placed).
    std::vector<char> placed(n_rec + no_line.size(), 0);
    std::vector<long long> order;  // emitted codes
    order.reserve(placed.size());
    const auto is_placed = [&](long long c) { return c == kUnknown || placed[static_cast<std::size_t>(c)]; };
    const auto emit = [&](long long c) {
        placed[static_cast<std::size_t>(c)] = 1;
        order.push_back(c);
    };
    std::vector<std::size_t> pending;
    for (std::size_t i = 0; i < n_rec; ++i) {
        if (parents[i][0] == kUnknown && parents[i][1] == kUnknown) {
            emit(static_cast<long long>(i));
            continue;
        }
        for (long long c : parents[i])
            if (c != kUnknown && static_cast<std::size_t>(c) >= n_rec && !placed[static_cast<std::size_t>(c)]) emit(c);
        pending.push_back(i);
    }
    while (!pending.empty()) {
        std::vector<std::size_t> rest;
        for (std::size_t i : pending) {
            if (is_placed(parents[i][0]) && is_placed(parents[i][1])) {
                emit(static_cast<long long>(i));
            } else {
                rest.push_back(i);
            }
        }
        if (rest.size() == pending.size()) report_loop(file, records, parents, pending, placed);
        pending.swap(rest);
    }
    LOG_INFO << order.size() << " unique individuals have been detected in file [" << file << "].";

    std::vector<int> pos(placed.size(), 0);  // 1-based emitted position of each code
    for (std::size_t i = 0; i < order.size(); ++i) pos[static_cast<std::size_t>(order[i])] = static_cast<int>(i + 1);
    const auto position = [&](long long c) { return c == kUnknown ? 0 : pos[static_cast<std::size_t>(c)]; };
    Pedigree ped;
    ped.ids.reserve(order.size());
    ped.sire_idx.reserve(order.size());
    ped.dam_idx.reserve(order.size());
    for (long long c : order) {
        const std::size_t u = static_cast<std::size_t>(c);
        if (u < n_rec) {
            ped.ids.push_back(std::move(records[u][0]));
            ped.sire_idx.push_back(position(parents[u][0]));
            ped.dam_idx.push_back(position(parents[u][1]));
        } else {
            const std::size_t first = no_line[u - n_rec];  // a record naming this parent
            const long long own = static_cast<long long>(u);
            ped.ids.push_back(parents[first][0] == own ? records[first][1] : records[first][2]);
            ped.sire_idx.push_back(0);
            ped.dam_idx.push_back(0);
        }
    }
    return ped;
}

template <typename T>
void kavrin<T>::read_ped(const std::string& file) {
    ped = read_ped_file(file, missing_codes);
    // A pedigree without a single individual gives no matrix to build.
    if (ped.ids.empty()) log_error("no individuals have been found in the pedigree file [" + file + "].");
}

template void kavrin<float>::read_ped(const std::string&);
template void kavrin<double>::read_ped(const std::string&);

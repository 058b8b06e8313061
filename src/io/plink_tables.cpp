/*
 * Reads the PLINK .fam and .bim tables into Fam and Map records for kavrin's read_fam, read_bim
 * and read_bfile. Both readers walk the file through TableLines and test each identifier with an
 * IdSelection. Each non-blank line adds one mask flag, while the other columns grow only for kept
 * lines, so mask.size() counts lines and the other columns count kept entries. read_bfile reads
 * the .fam and then the .bim, logs an error when either keeps nothing, and hands both line counts
 * to backend.set_backend. read_bim uses snp_weights and then clears it, so weights must be loaded
 * before it.
 */
#include "io/plink_tables.h"

#include <algorithm>
#include <fstream>
#include <istream>
#include <vector>

#include "app/kavrin.h"
#include "app/utils.h"
#include "io/fields.h"
#include "logger.h"

IdSelection::IdSelection(const std::vector<std::string>& first, const std::vector<std::string>& second)
    : first_(first.begin(), first.end()), second_(second.begin(), second.end()) {}

bool IdSelection::keep(const std::string& id) const {
    // The first list decides alone whenever it is non-empty: with first {A} and second {A}, A is
    // kept and every other id is dropped.
    if (!first_.empty()) return first_.count(id) > 0;
    if (!second_.empty()) return second_.count(id) == 0;
    return true;
}

namespace {

// Walks the lines of a PLINK text table, split on runs of blanks, tabs and
// commas. Blank lines are skipped only at the end of the file: a blank line
// that a line with fields follows is handed over as a line without fields,
// so that the caller reports it by its number.
class TableLines {
public:
    // The walker keeps a reference to the stream, which must outlive it; count_ carries the line
    // count across calls to next.
    explicit TableLines(std::ifstream& in) : in_(in) {}

    // False at the end of the file; otherwise `fields` and `number` (1-based)
    // describe the next line to check.
    bool next(std::vector<std::string>& fields, long long& number) {
        std::string line;
        // This holds the number of the first blank line in the current run of blank lines, or 0
        // while there is none.
        long long blank = 0;
        while (std::getline(in_, line)) {
            ++count_;
            fields = split_blank_runs(line);
            // Reaching the end of the file inside a run returns false, which is how trailing blank
            // lines disappear.
            if (fields.empty()) {
                if (blank == 0) blank = count_;
                continue;
            }
            // When a blank run is followed by a line with fields, that later line is consumed but
            // discarded, and the first blank line is reported with no fields. With lines "a b",
            // "", "c d", the second call gives empty fields and number 2, which both readers then
            // reject for too few fields.
            if (blank != 0) fields.clear();
            number = blank != 0 ? blank : count_;
            return true;
        }
        return false;
    }

private:
    std::ifstream& in_;
    long long count_ = 0;
};

}  // namespace

void read_fam_file(const std::string& path, const std::vector<std::string>& keep,
                   const std::vector<std::string>& remove, Fam& fam) {
    std::ifstream in(path);
    if (!in.is_open()) log_error("can not open the file [" + path + "] to read.");
    fam = Fam();
    const IdSelection selection(keep, remove);
    TableLines lines(in);
    std::vector<std::string> fields;
    long long k = 0;
    while (lines.next(fields, k)) {
        if (fields.size() < 5)
            log_error("line " + std::to_string(k) + " does not have at least 5 elements in file [" + path + "].");
        const std::string iid = del_symb(fields[1]);
        // A dropped sample still pushes a false flag, so mask keeps one entry per line.
        if (!selection.keep(iid)) {
            fam.mask.push_back(false);
            continue;
        }
        fam.fid.push_back(del_symb(fields[0]));
        fam.iid.push_back(iid);
        fam.father.push_back(del_symb(fields[2]));
        fam.mother.push_back(del_symb(fields[3]));
        fam.sex.push_back(del_symb(fields[4]));
        fam.mask.push_back(true);
    }
}

namespace {

// Line ends in the rest of the stream, which is then rewound.
std::size_t count_newlines(std::istream& in) {
    const auto start = in.tellg();
    std::vector<char> buffer(1 << 20);
    std::size_t count = 0;
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        count += static_cast<std::size_t>(std::count(buffer.data(), buffer.data() + in.gcount(), '\n'));
    }
    // Reading to the end sets eof and fail, and both must be cleared before seekg can rewind.
    in.clear();
    in.seekg(start);
    // The extra one covers a last line without a line end. The count only sizes reservations, so
    // an overestimate is harmless.
    return count + 1;
}

}  // namespace

void read_bim_file(const std::string& path, const std::vector<std::string>& extract,
                   const std::vector<std::string>& exclude, const SnpWeights& weights, bool add, bool dom,
                   Map& map) {
    std::ifstream in(path);
    if (!in.is_open()) log_error("can not open the file [" + path + "].");
    // The columns are cleared one by one, which leaves freq_a1, add_a1 and dom_a1 untouched.
    map.id.clear();
    map.chr.clear();
    map.bp.clear();
    map.a1.clear();
    map.a2.clear();
    map.mask.clear();
    map.add_weight.clear();
    map.dom_weight.clear();

    // Sizing the columns up front spares the repeated growth of half a
    // million strings per column on large marker sets.
    const std::size_t expected = count_newlines(in);
    map.mask.reserve(expected);
    const std::size_t kept = extract.empty() ? expected : std::min(expected, extract.size());
    for (auto* column : {&map.id, &map.chr, &map.bp, &map.a1, &map.a2}) column->reserve(kept);

    const IdSelection selection(extract, exclude);
    TableLines lines(in);
    std::vector<std::string> fields;
    long long k = 0;
    bool first = true;
    while (lines.next(fields, k)) {
        if (fields.size() != 6) {
            // A malformed first line is reported as a format problem rather than by its line
            // number.
            if (first) log_error("bad 'bim' format [" + path + "].");
            log_error("line " + std::to_string(k) + " does not have 6 elements in file [" + path + "].");
        }
        first = false;
        const std::string id = del_symb(fields[1]);
        if (!selection.keep(id)) {
            map.mask.push_back(false);
            continue;
        }
        map.mask.push_back(true);
        map.id.push_back(id);
        map.chr.push_back(del_symb(fields[0]));
        map.bp.push_back(del_symb(fields[3]));
        map.a1.push_back(del_symb(fields[4]));
        map.a2.push_back(del_symb(fields[5]));
        // Weights are looked up only for kept markers, so excluded markers need no entry.
        // add_weight and dom_weight then hold one value per kept marker, or stay empty when their
        // flag is off.
        if (!weights.empty()) {
            const auto w = weights.find(id);
            if (w == weights.end()) log_error("marker '" + id + "' can not be found in weight file.");
            if (add) map.add_weight.push_back(w->second[0]);
            if (dom) map.dom_weight.push_back(w->second[1]);
        }
    }
    if (first) log_error("bad 'bim' format [" + path + "].");  // no marker line at all
}

template <typename T>
void kavrin<T>::read_fam(const std::string& path) {
    read_fam_file(path, keep_ids, remove_ids, fam);
}

template <typename T>
void kavrin<T>::read_bim(const std::string& path) {
    read_bim_file(path, extract_snps, exclude_snps, snp_weights, param.add, param.dom, snp_map);
    // Because the weights are cleared after use, a later read_bim sees none unless they are loaded
    // again.
    snp_weights.clear();
}

template <typename T>
void kavrin<T>::read_bfile(const std::string& prefix) {
    LOG_INFO << "Loading genotype file ...";
    read_fam(prefix + ".fam");
    bool any = false;
    for (bool f : fam.mask) any = any || f;
    if (!any) log_error("no effective samples left.");
    geno_ids = fam.iid;
    // n and m are mask sizes, so they count every line of each table, dropped ones included; the
    // backend gets these totals, not the kept counts.
    const std::uint64_t n = fam.mask.size();
    LOG_INFO << n << " individuals have been detected in file [" << prefix << ".fam" << "]";

    read_bim(prefix + ".bim");
    any = false;
    for (bool f : snp_map.mask) any = any || f;
    if (!any) log_error("no effective markers left.");
    const std::uint64_t m = snp_map.mask.size();
    LOG_INFO << m << " markers have been detected in file [" << prefix << ".bim" << "]";

    backend.set_backend(prefix, n, m);
}

template void kavrin<float>::read_fam(const std::string&);
template void kavrin<double>::read_fam(const std::string&);
template void kavrin<float>::read_bim(const std::string&);
template void kavrin<double>::read_bim(const std::string&);
template void kavrin<float>::read_bfile(const std::string&);
template void kavrin<double>::read_bfile(const std::string&);

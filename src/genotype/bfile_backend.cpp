/*
 * Builds the two decoding tables and attaches a PLINK 1 fileset to a BfileBackend. The encoding
 * picks which shared table decode_table points at. set_backend releases any earlier mapping,
 * derives the record length from the sample count, and checks the three files and the .bed magic
 * bytes and exact size. It then maps the .bed read-only, after which record() finds marker k at
 * byte 3 + k * bytes_per_marker.
 */
#include "genotype/bfile_backend.h"

#include <cstdint>
#include <fstream>
#include <limits>

#include <boost/filesystem.hpp>

#include "logger.h"

namespace {

// Each byte holds four two-bit codes with the first individual lowest. Byte 0xE4 has codes 0, 1,
// 2, 3 for individuals 0 to 3, which ADD_VALUE decodes to {2, 1, 1, 0}.
constexpr DecodeTable make_table(const float (&value)[4]) {
    DecodeTable t{};
    for (int b = 0; b < 256; ++b)
        for (int k = 0; k < 4; ++k) t[b][k] = value[(b >> (2 * k)) & 3];
    return t;
}

constexpr float ADD_VALUE[4] = {2.0f, 1.0f, 1.0f, 0.0f};  // codes 0..3: a1/a1, missing, het, a2/a2
// The missing code decodes to 1 in both tables, the same as a heterozygote; in this table both
// homozygotes give 0.
constexpr float DOM_VALUE[4] = {0.0f, 1.0f, 1.0f, 0.0f};

}  // namespace

const DecodeTable PARSE_MAP_ADD = make_table(ADD_VALUE);
const DecodeTable PARSE_MAP_DOM = make_table(DOM_VALUE);

std::ostream& operator<<(std::ostream& os, GenoEncoding encoding) { return os << static_cast<int>(encoding); }

// The encoding is set first, so an unknown encoding fails before any file is touched.
BfileBackend::BfileBackend(const std::string& prefix, std::uint64_t n, std::uint64_t m, GenoEncoding encoding) {
    set_encoding(encoding);
    set_backend(prefix, n, m);
}

// A destructor must not throw, so a failing close is swallowed.
BfileBackend::~BfileBackend() {
    try {
        if (bed_map.is_open()) bed_map.close();
    } catch (...) {
    }
    bed_data = nullptr;
}

void BfileBackend::set_encoding(GenoEncoding encoding) {
    switch (encoding) {
        case ADD:
            decode_table = &PARSE_MAP_ADD;
            break;
        case DOM:
            decode_table = &PARSE_MAP_DOM;
            break;
        default:
            log_error("unknown genotype encoding.");
    }
}

void BfileBackend::set_backend(const std::string& prefix, std::uint64_t n, std::uint64_t m) {
    LOG_TRACE << "set_backend | n: " << n << "\tm: " << m;
    // A fileset attached before is released first.
    try {
        if (bed_map.is_open()) bed_map.close();
    } catch (const std::exception& e) {
        log_error("can not release the genotype file mapping: " + std::string(e.what()));
    }
    // The fields are reset before the checks, so a failing check leaves no pointer into the
    // released mapping.
    bed_data = nullptr;
    bed_size = 0;
    n_sample = n;
    n_marker = m;
    // ceil(n / 4) bytes per record: n = 10 gives 3 bytes, with tail_samples 2 in the last byte.
    bytes_per_marker = n / 4 + (n % 4 != 0 ? 1 : 0);
    tail_samples = n % 4;
    for (const char* suffix : {".bed", ".fam", ".bim"}) {
        boost::system::error_code ec;
        const auto path = boost::filesystem::absolute(prefix + suffix);
        if (!boost::filesystem::exists(path, ec)) log_error("Could not find: " + path.string());
    }

    // The .bed must be a SNP-major PLINK 1 file holding exactly one record of
    // bytes_per_marker bytes per marker after its three magic bytes.
    const std::string bed = prefix + ".bed";
    boost::system::error_code ec;
    if (!boost::filesystem::is_regular_file(bed, ec)) log_error("the file [" + bed + "] is not a regular file.");
    const std::uintmax_t size = boost::filesystem::file_size(bed, ec);
    if (ec) log_error("can not read the size of the file [" + bed + "].");
    if (size == 0) log_error("the file [" + bed + "] is empty.");
    {
        std::ifstream in(bed, std::ios::binary);
        unsigned char magic[3] = {0, 0, 0};
        if (!in.is_open()) log_error("can not open the file [" + bed + "] to read.");
        in.read(reinterpret_cast<char*>(magic), 3);
        if (in.gcount() != 3 || magic[0] != 0x6C || magic[1] != 0x1B || magic[2] != 0x01)
            log_error("the file [" + bed +
                      "] is not a SNP-major PLINK binary genotype file: its first three bytes are not 0x6C 0x1B 0x01.");
    }
    // This keeps 3 + m * bytes_per_marker from wrapping. With no samples, the record length is 0
    // and only the 3 magic bytes are expected.
    if (bytes_per_marker != 0 && m > (std::numeric_limits<std::uint64_t>::max() - 3) / bytes_per_marker)
        log_error("the file [" + bed + "] can not hold " + std::to_string(m) + " markers of " + std::to_string(n) +
                  " samples.");
    // n = 10 and m = 5 need 3 + 5 * 3 = 18 bytes.
    const std::uint64_t expected = 3 + m * bytes_per_marker;
    if (size != expected)
        log_error("the size of the file [" + bed + "] is " + std::to_string(size) + " bytes, but " + std::to_string(n) +
                  " samples and " + std::to_string(m) + " markers need " + std::to_string(expected) + " bytes.");
    bed_size = size;

    try {
        bed_map.open(bed);
    } catch (const std::exception& e) {
        log_error("can not map the file [" + bed + "]: " + e.what());
    }
    if (!bed_map.is_open() || bed_map.data() == nullptr) log_error("can not map the file [" + bed + "].");
    bed_data = reinterpret_cast<const unsigned char*>(bed_map.data());
}

#include "genotype/bfile_backend.h"

#include <boost/filesystem.hpp>

#include "logger.h"

namespace {

constexpr DecodeTable make_table(const float (&value)[4]) {
    DecodeTable t{};
    for (int b = 0; b < 256; ++b)
        for (int k = 0; k < 4; ++k) t[b][k] = value[(b >> (2 * k)) & 3];
    return t;
}

constexpr float ADD_VALUE[4] = {2.0f, 1.0f, 1.0f, 0.0f};  // codes 0..3: a1/a1, missing, het, a2/a2
constexpr float DOM_VALUE[4] = {0.0f, 1.0f, 1.0f, 0.0f};

}  // namespace

const DecodeTable PARSE_MAP_ADD = make_table(ADD_VALUE);
const DecodeTable PARSE_MAP_DOM = make_table(DOM_VALUE);

std::ostream& operator<<(std::ostream& os, GenoEncoding encoding) { return os << static_cast<int>(encoding); }

BfileBackend::BfileBackend(const std::string& prefix, std::uint64_t n, std::uint64_t m, GenoEncoding encoding) {
    set_encoding(encoding);
    set_backend(prefix, n, m);
}

BfileBackend::~BfileBackend() {
    try {
        if (bed_map.is_open()) bed_map.close();
    } catch (...) {
    }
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
    n_sample = n;
    n_marker = m;
    bytes_per_marker = n / 4 + (n % 4 != 0 ? 1 : 0);
    tail_samples = n % 4;
    for (const char* suffix : {".bed", ".fam", ".bim"}) {
        const auto path = boost::filesystem::absolute(prefix + suffix);
        if (!boost::filesystem::exists(path)) log_error("Could not find: " + path.string());
    }
    const std::string bed = prefix + ".bed";
    bed_size = boost::filesystem::file_size(bed);
    bed_map.open(bed);
    bed_data = reinterpret_cast<const unsigned char*>(bed_map.data());
}

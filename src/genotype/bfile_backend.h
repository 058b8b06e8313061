// Random access to the genotypes of a PLINK 1 binary fileset through a
// read-only memory mapping of the .bed file.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <armadillo>
#include <boost/iostreams/device/mapped_file.hpp>

enum GenoEncoding { ADD = 0, DOM = 1 };
std::ostream& operator<<(std::ostream& os, GenoEncoding encoding);

// Byte value -> the four decoded genotypes of that byte, first individual in
// the lowest two bits.
using DecodeTable = std::array<std::array<float, 4>, 256>;
extern const DecodeTable PARSE_MAP_ADD;
extern const DecodeTable PARSE_MAP_DOM;

class BfileBackend {
public:
    std::uint64_t n_sample = 0;          // .fam lines (kept or not)
    std::uint64_t n_marker = 0;          // .bim lines
    bool omp = true;                     // decoding loops may use the OpenMP team
    boost::iostreams::mapped_file_source bed_map;
    const unsigned char* bed_data = nullptr;
    const DecodeTable* decode_table = nullptr;
    std::uint64_t bytes_per_marker = 0;  // ceil(n_sample / 4)
    std::uint64_t tail_samples = 0;      // n_sample mod 4
    std::uint64_t bed_size = 0;          // bytes of the .bed

    BfileBackend() = default;
    BfileBackend(const std::string& prefix, std::uint64_t n, std::uint64_t m, GenoEncoding encoding);
    ~BfileBackend();
    BfileBackend(const BfileBackend&) = delete;
    BfileBackend& operator=(const BfileBackend&) = delete;

    // Attaches the fileset: checks the three files and the .bed header and
    // size, then maps the .bed read-only.
    void set_backend(const std::string& prefix, std::uint64_t n, std::uint64_t m);
    void set_encoding(GenoEncoding encoding);
    bool empty() const { return n_sample == 0; }
    void set_omp(bool on) { omp = on; }
};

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

    // ---- decoding (bfile_decode.cpp) ----------------------------------------
    // Every entry point checks its arguments (attached fileset, block inside
    // the file and the mapping, flag lengths, output sizes) and ends the run
    // with an error record when one does not hold.

    // Decodes the markers marker_start .. marker_start + len(marker_flag) - 1
    // whose flag is true into the columns of M (kept markers in .bim order),
    // one row per kept individual (.fam order). M must be at least
    // kept individuals x kept markers; other cells keep their values.
    // sample_flag holds one flag per .fam line; all_samples says every flag is
    // true (the flags are then not read). sample_start must be 0.
    void get(arma::Mat<float>& M, std::uint64_t marker_start, std::uint64_t sample_start,
             std::vector<bool> marker_flag, std::vector<bool> sample_flag, bool all_samples);
    // The whole file, every individual and marker, into a caller-sized M.
    void get(arma::Mat<float>& M);
    // One genotype.
    float get(std::uint64_t marker, std::uint64_t individual);
    // Markers for every individual.
    void get_marker(arma::Mat<float>& M, std::uint64_t marker_start, std::uint64_t n_markers);
    void get_marker(arma::Mat<float>& M, std::uint64_t marker_start, std::vector<bool> marker_flag);

    // n_markers consecutive markers for n_samples consecutive individuals.
    void parse(arma::Mat<float>& M, std::uint64_t marker_start, std::uint64_t sample_start,
               std::uint64_t n_markers, std::uint64_t n_samples);
    // Flag-driven decoding that never takes a shortcut for all-true flags.
    void parse(arma::Mat<float>& M, std::uint64_t marker_start, std::uint64_t sample_start,
               std::vector<bool> marker_flag, std::vector<bool> sample_flag);
    void parse(arma::Mat<float>& M, std::uint64_t marker_start, std::uint64_t sample_start,
               std::vector<bool> marker_flag, std::vector<bool> sample_flag, bool all_samples);

    // freq[k] = share of set bits of the kept individuals' codes at the k-th
    // kept marker of the block = frequency of the second allele, a missing
    // genotype counting as one copy. sample_bits is bool2bits of the sample
    // flags (not read when all_samples), n_kept the number of kept individuals.
    void marker_p(arma::Row<float>& freq, std::uint64_t marker_start, std::vector<bool> marker_flag,
                  const unsigned char* sample_bits, std::uint64_t n_kept, bool all_samples);

    // Two bits per kept individual, ceil(len / 4) bytes from calloc; the caller
    // releases them with free().
    static unsigned char* bool2bits(std::vector<bool> vbool);
    // Per flag: the number of true flags before it when true, -1 when false.
    static std::vector<std::int64_t> bool2index(std::vector<bool> flags);
    // The flags moved up by sample_start mod 4 and padded with false to whole bytes.
    static std::vector<bool> align_sample(std::uint64_t sample_start, std::vector<bool> flags);

private:
    // Fails unless a fileset is attached, an encoding is chosen (when
    // `need_table`) and markers [marker_start, marker_start + count) lie
    // inside both the .bim and the mapped .bed.
    void check_block(std::uint64_t marker_start, std::uint64_t count, bool need_table) const;
    const unsigned char* record(std::uint64_t marker) const {
        return bed_data + 3 + marker * bytes_per_marker;
    }
};

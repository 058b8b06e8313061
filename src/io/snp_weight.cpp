/*
 * Reads per-marker weights into the SnpWeights map that read_bim later consumes. The header's
 * field count must be 3 when both effects are asked for and 2 otherwise. Each data line becomes a
 * two-slot array, with the additive weight in slot 0 and the dominance weight in slot 1; a slot
 * that is not given stays 0.
 */
#include "io/snp_weight.h"

#include <cfloat>
#include <cmath>
#include <fstream>

#include "app/kavrin.h"
#include "app/utils.h"
#include "io/fields.h"
#include "logger.h"

void read_weight_file(const std::string& path, bool add, bool dom, SnpWeights& weights) {
    const int ncol = fileNcol(path);
    if (add && dom) {
        if (ncol != 3) log_error("weights for both additive and dominant should be provided in file [" + path + "].");
    } else if (ncol != 2) {
        log_error("2 columns limited in file [" + path + "].");
    }
    std::ifstream in(path);
    if (!in.is_open()) log_error("can not open the file [" + path + "] to read.");
    std::string line;
    std::getline(in, line);
    long long k = 1;
    while ((add || dom) && std::getline(in, line)) {
        ++k;
        const std::string row = std::to_string(k);
        const auto fields = split_fields(line);
        // Fields beyond ncol are allowed and ignored.
        if (fields.size() < static_cast<std::size_t>(ncol))
            log_error("line " + row + " does not have " + std::to_string(ncol) + " elements in file [" + path + "].");
        std::array<float, 2> w{0.0f, 0.0f};
        // Weight columns are routed to slots. With add only, c = 1 goes to slot 0. With dom only,
        // c = 1 goes to slot 1. With both, c = 1 goes to slot 0 and c = 2 to slot 1.
        for (int c = 1; c < ncol; ++c) {
            const std::string cell = del_symb(fields[c]);
            const std::string where = "\" at " + row + "th row " + std::to_string(c + 1) + "th column.";
            double v = 0;
            if (!parse_whole_double(cell, v)) log_error("non-digital value: \"" + cell + where);
            // FLT_MAX bounds the value because it is narrowed to float: 1e39 is finite as a double
            // but would overflow.
            if (!std::isfinite(v) || std::fabs(v) > FLT_MAX)
                log_error("weights of markers should be finite values: \"" + cell + where);
            // Zero passes; only negative weights stop here.
            if (v < 0) log_error("weights of markers should be positive values.");
            // One weight column holds the weight of the one effect asked for.
            w[(ncol == 2 && !add) ? 1 : c - 1] = static_cast<float>(v);
        }
        // emplace keeps an id's first entry, including one present before this call.
        weights.emplace(del_symb(fields[0]), w);
    }
    // The logged size includes any entries the map held before this call.
    LOG_INFO << weights.size() << " markers with weights from file [" << path << "]";
}

template <typename T>
void kavrin<T>::read_marker_weight(const std::string& path) {
    read_weight_file(path, param.add, param.dom, snp_weights);
}

template void kavrin<float>::read_marker_weight(const std::string&);
template void kavrin<double>::read_marker_weight(const std::string&);

/*
 * Reads one identifier per line from a text list and serves as kavrin's get_id for both the float
 * and double builds. The identifier is either the line's last piece or a numbered field, passed
 * through del_symb. Every line yields one entry, so repeats and empty identifiers come through in
 * file order.
 */
#include "io/id_list.h"

#include <fstream>

#include "app/kavrin.h"
#include "app/utils.h"
#include "logger.h"

std::vector<std::string> read_id_file(const std::string& file, bool header, int ncols, int column) {
    std::ifstream in(file);
    if (!in.is_open()) log_error("can not open the file [" + file + "] to read.");
    if (ncols != 0 && fileNcol(file) != ncols)
        log_error("only " + std::to_string(ncols) + " columns limited for file [" + file + "].");

    std::vector<std::string> ids;
    std::string line;
    long long k = 0;  // 1-based line number
    if (header && std::getline(in, line)) ++k;
    while (std::getline(in, line)) {
        ++k;
        std::string id;
        // Zero and negative column values both take this last-piece branch.
        if (column <= 0) {
            id = split_first_last_string(line, false, "\t, ");
        } else {
            const auto fields = split_fields(line);
            // This is checked before fields[column - 1] is read: column 3 on a line with two
            // fields stops here instead of indexing past the end.
            if (static_cast<std::size_t>(column) > fields.size())
                log_error("line " + std::to_string(k) + " does not have " + std::to_string(column) +
                          " columns in file [" + file + "].");
            id = fields[column - 1];
        }
        ids.push_back(del_symb(id));
    }
    return ids;
}

template <typename T>
std::vector<std::string> kavrin<T>::get_id(const std::string& file, bool header, int ncols, int column) {
    return read_id_file(file, header, ncols, column);
}

template std::vector<std::string> kavrin<float>::get_id(const std::string&, bool, int, int);
template std::vector<std::string> kavrin<double>::get_id(const std::string&, bool, int, int);

#include <fstream>

#include "app/kavrin.h"
#include "app/utils.h"
#include "logger.h"

template <typename T>
std::vector<std::string> kavrin<T>::get_id(const std::string& file, bool header, int ncols, int column) {
    if (ncols != 0) {
        const int n = fileNcol(file);
        if (n != ncols) log_error("the file [" + file + "] should have " + std::to_string(ncols) + " column(s).");
    }
    std::ifstream in(file);
    if (!in.is_open()) log_error("can not open the file [" + file + "] to read.");
    std::vector<std::string> ids;
    std::string line;
    if (header) std::getline(in, line);
    while (std::getline(in, line)) {
        std::string id;
        if (column == 0) {
            id = split_first_last_string(line, false, "\t, ");
        } else {
            const auto fields = split_fields(line);
            if (static_cast<std::size_t>(column) <= fields.size()) id = fields[column - 1];
        }
        ids.push_back(del_symb(id));
    }
    return ids;
}

template std::vector<std::string> kavrin<float>::get_id(const std::string&, bool, int, int);
template std::vector<std::string> kavrin<double>::get_id(const std::string&, bool, int, int);

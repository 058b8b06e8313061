// Reader of identifier lists ("--keep", "--remove", "--extract", "--exclude",
// "--xrm-id") and of the identifier files of relationship matrices.
#pragma once

#include <string>
#include <vector>

// One identifier per line, trailing blanks, tabs and line ends removed, file
// order, repeats and empty identifiers kept.
//  header: skip the first line;
//  ncols:  when not 0, the first line must have exactly this many fields
//          (every single blank, tab or comma is a boundary);
//  column: 0 takes the last piece of the line cut at tabs, commas and blanks;
//          c >= 1 takes field c of the line cut at every single separator
//          (a line without field c ends the run with an error record).
std::vector<std::string> read_id_file(const std::string& file, bool header, int ncols, int column);

// Program entry: banner, host name and the whole run of one command line.
#pragma once

#include <string>

extern const std::string APPDESC;

std::string getHostName();

// Parses the command line, sets up the log, runs the analysis and returns the
// exit status (0 after an analysis or help; errors end the process with 1).
int kavrin_main(int argc, char** argv);

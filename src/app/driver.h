// Program entry: banner, host name and the whole run of one command line.
#pragma once

#include <ctime>
#include <string>

extern const std::string APPDESC;

// "HOSTNAME" when set, else the system's host name, else "".
std::string getHostName();

// Parses the command line, sets up the log, runs the analysis and returns the
// exit status (0 after an analysis or help; errors end the process with 1).
// No exception leaves it: any failure ends the run with one error record.
int kavrin_main(int argc, char** argv);

// The command line as it is echoed in the log: every argument followed by a
// blank, a backslash and a line break before each argument that begins with
// "--", the continuation lines indented by two blanks; ends with "\n\n".
std::string command_text(int argc, char** argv);

// Elapsed seconds as H + "h" + M + "m" + S + "s" (3725 -> "1h2m5s").
std::string running_time_text(long long seconds);

// The C library's text of a wall-clock time (ends with a line feed).
std::string time_text(std::time_t when);

// Fixes the thread count of the run: `requested` (0 = what the OpenMP
// runtime offers, following OMP_NUM_THREADS), at most the number of
// processors; exports it as OMP_NUM_THREADS and sets it as the OpenMP (and
// so the BLAS) thread count. Returns the count.
int set_threads(int requested);

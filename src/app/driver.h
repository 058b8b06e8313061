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

// Fixes the thread count of the run: `requested` when positive; else the
// count of OMP_NUM_THREADS when that is set; else what the OpenMP runtime
// offers, but no more than the processors that other work leaves free. At
// most the number of processors (with a warning). Exports it as
// OMP_NUM_THREADS and sets it as the OpenMP and the BLAS thread count.
// Returns the count; `source` receives the text of where it came from
// (", as given by '--threads'", ...).
int set_threads(int requested, std::string& source);
int set_threads(int requested);

// Processors that other work leaves free now: `online` less the tasks that
// are runnable beside this process's own thread (from /proc/loadavg, the
// middle of three looks over two milliseconds); `online` when that can not
// be read.
int free_processors(int online);

// The count of runnable tasks in a /proc/loadavg text
// ("0.50 0.40 0.30 3/345 12345" -> 3), or -1 when the text is not one.
int runnable_tasks(const std::string& loadavg);

// Start-up hook of the program, called with the process's arguments and
// environment before the shared libraries (among them the OpenMP runtime,
// which reads its wait policy once, as it loads) are initialised. When the
// environment sets neither OMP_WAIT_POLICY nor GOMP_SPINCOUNT, it restarts
// the program once, in place (same process, same arguments), with the
// program's short spin count added to the environment. If the restart fails
// the program runs on as started.
void restart_with_wait_policy(int argc, char** argv, char** envp);

// How the run's idle threads wait, and where that comes from:
// "GOMP_SPINCOUNT=10000 (the program's default)",
// "OMP_WAIT_POLICY=passive (from the environment)", ...
std::string wait_policy_text();

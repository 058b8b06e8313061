// Global logger of the run: every component reports through it.
//
// Records go to standard error with their colour codes and to <prefix>.log
// without them. An error record is the program's only error path: once it is
// written the process ends with status 1, so `log_error` never returns.
#pragma once

#include <string>

#include <boost/log/sources/global_logger_storage.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>
#include <boost/log/trivial.hpp>

BOOST_LOG_GLOBAL_LOGGER(logger, boost::log::sources::severity_logger_mt<boost::log::trivial::severity_level>)

// Colour sequences of the log conventions.
#define KV_GREEN "\033[1;32m"
#define KV_YELLOW "\033[1;33m"
#define KV_RED "\033[1;31m"
#define KV_RESET "\033[0m"
#define KV_WARN_TAG KV_YELLOW "#WARNING# " KV_RESET
#define KV_ERROR_TAG KV_RED "Error: " KV_RESET

#define LOG_TRACE BOOST_LOG_SEV(logger::get(), boost::log::trivial::trace)
#define LOG_DEBUG BOOST_LOG_SEV(logger::get(), boost::log::trivial::debug)
#define LOG_INFO BOOST_LOG_SEV(logger::get(), boost::log::trivial::info)
#define LOG_WARNING BOOST_LOG_SEV(logger::get(), boost::log::trivial::warning) << KV_WARN_TAG

// Logs "Error: " + text at severity error and ends the process with status 1.
// Call it from the main thread only (never inside a parallel region).
[[noreturn]] void log_error(const std::string& text);

// What the raw arguments say about the log, for the path where the command
// line could not be parsed: "--out <prefix>" or "--out=<prefix>" names the
// log file <prefix>.log, "--debug <level>" or "--debug=<level>" the level
// text; a later occurrence overrides an earlier one; a value that begins
// with "--" is not taken.
struct LogArguments {
    std::string log_file = "kavrin.log";
    std::string level = "0";
    bool out_given = false;  // a prefix was found
};
LogArguments scan_log_arguments(int argc, char** argv);

// Installs the console and file sinks (removing any earlier ones). The first
// form takes its settings from scan_log_arguments; the second takes the
// log-file name and the "--debug" level text ("0" info, "1" debug, "2" trace,
// anything else trace) directly, and tells whether the log file could be
// opened for writing.
void init_logging(int argc, char** argv);
bool init_logging(const std::string& log_file, const std::string& level);

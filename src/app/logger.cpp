/*
 * Sets up the run's Boost.Log output: a console sink writing to std::clog (standard error) and a
 * file sink built on Sink, both with one severity filter and a format that is the message alone.
 * The file back end removes colour codes with one shared pattern. On an error or fatal record it
 * flushes and ends the process, and log_error relies on that to end the run. scan_log_arguments
 * reads the log name and level from the raw arguments for the form of init_logging that takes argc
 * and argv.
 */
#include "logger.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>

#include <boost/core/null_deleter.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

namespace logging = boost::log;
namespace sinks = boost::log::sinks;
using severity = boost::log::trivial::severity_level;

// Defines the storage behind logger::get(): one default-constructed, thread-safe severity logger
// shared by every component.
BOOST_LOG_GLOBAL_LOGGER_DEFAULT(logger, boost::log::sources::severity_logger_mt<severity>)

// "--debug" level text -> lowest severity written.
std::map<std::string, severity> SEVERITY_THRESHOLD = {
    {"0", boost::log::trivial::info}, {"1", boost::log::trivial::debug}, {"2", boost::log::trivial::trace}};

namespace {

// ANSI control sequences (the colour codes); matched byte by byte.
const std::regex& colour_pattern() {
    // Compiled once, on the first call, and then reused for every record the file sink writes.
    static const std::regex re(std::string("[\x1B\xC2\x9B][[()#;?]*(?:[0-9]{1,4}(?:;[0-9]{0,4})*)?[0-9A-ORZcf-nqry=><]"),
                               std::regex::ECMAScript);
    return re;
}

// Called only on the way out after an error. std::fflush(nullptr) flushes every open C output
// stream, so text written through stdio is not lost by _Exit.
[[noreturn]] void flush_and_exit() {
    std::cout.flush();
    std::clog.flush();
    std::fflush(nullptr);
    // _Exit: the logging core still holds its locks here, so static
    // destructors must not run.
    std::_Exit(1);
}

}  // namespace

// File back end: writes records without colour codes and ends the process
// after an error or fatal record.
class Sink : public sinks::basic_text_ostream_backend<char> {
public:
    // The synchronous frontend calls this with its lock held, once for each record that passed the
    // filter. The colour codes are stripped before the base back end writes the text. Any severity
    // above warning (error or fatal) is then flushed and ends the process, so no later record
    // reaches this file.
    void consume(const logging::record_view& rec, const string_type& formatted) {
        auto sev = rec[logging::trivial::severity];
        string_type plain = std::regex_replace(formatted, colour_pattern(), "");
        sinks::basic_text_ostream_backend<char>::consume(rec, plain);
        if (sev && sev.get() > boost::log::trivial::warning) {
            flush();
            flush_and_exit();
        }
    }
};

// Removing every sink first means a repeated call replaces the pair of sinks instead of doubling
// each record. A level text missing from the map is added to it as trace, so "3" or "x" lets every
// record through. Both sinks share one filter: with "1", debug and above pass.
bool init_logging(const std::string& log_file, const std::string& level) {
    auto core = logging::core::get();
    core->remove_all_sinks();
    if (SEVERITY_THRESHOLD.find(level) == SEVERITY_THRESHOLD.end()) SEVERITY_THRESHOLD[level] = boost::log::trivial::trace;
    const severity threshold = SEVERITY_THRESHOLD[level];
    auto filter = logging::trivial::severity >= threshold;

    using console_sink_t = sinks::synchronous_sink<sinks::text_ostream_backend>;
    auto console = boost::make_shared<console_sink_t>();
    // std::clog is not owned here; the null deleter stops the shared pointer from deleting it.
    console->locked_backend()->add_stream(boost::shared_ptr<std::ostream>(&std::clog, boost::null_deleter()));
    console->locked_backend()->auto_flush(true);
    console->set_formatter(logging::expressions::stream << logging::expressions::smessage);
    console->set_filter(filter);
    core->add_sink(console);

    using file_sink_t = sinks::synchronous_sink<Sink>;
    auto file = boost::make_shared<file_sink_t>();
    // The file is truncated on opening. Its sink is installed even when opening failed, and only
    // the return value reports that failure.
    auto stream = boost::make_shared<std::ofstream>(log_file, std::ios::out | std::ios::trunc);
    const bool opened = stream->is_open();
    file->locked_backend()->add_stream(stream);
    file->locked_backend()->auto_flush(true);
    file->set_formatter(logging::expressions::stream << logging::expressions::smessage);
    file->set_filter(filter);
    core->add_sink(file);
    return opened;
}

LogArguments scan_log_arguments(int argc, char** argv) {
    LogArguments found;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A value is taken only when a next argument exists and does not begin with "--". In
        // "--out --debug 2" no prefix is set, and "--debug 2" is read on its own turn.
        const bool has_next = i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0;
        if (arg == "--out" && has_next) {
            found.log_file = std::string(argv[i + 1]) + ".log";
            found.out_given = true;
        } else if (arg.rfind("--out=", 0) == 0 && arg.size() > 6) {
            found.log_file = arg.substr(6) + ".log";
            found.out_given = true;
        } else if (arg == "--debug" && has_next) {
            found.level = argv[i + 1];
        } else if (arg.rfind("--debug=", 0) == 0 && arg.size() > 8) {
            found.level = arg.substr(8);
        }
    }
    return found;
}

void init_logging(int argc, char** argv) {
    const LogArguments found = scan_log_arguments(argc, argv);
    init_logging(found.log_file, found.level);
}

void log_error(const std::string& text) {
    // Error passes every threshold in the map. With a file sink installed, that sink's consume
    // ends the process inside this statement.
    BOOST_LOG_SEV(logger::get(), boost::log::trivial::error) << KV_ERROR_TAG << text;
    // Reached only when no file sink is installed (unit tests).
    flush_and_exit();
}

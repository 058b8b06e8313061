#include "app/kavrin.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <iostream>
#include <memory>
#include <sstream>

#include <CLI/CLI.hpp>

#include "app/driver.h"
#include "app/utils.h"
#include "logger.h"

namespace {

std::string banner_line(const std::string& text) {
    std::string line = text;
    if (line.size() < 62) line.append(62 - line.size(), ' ');
    return line + "#\n";
}

std::string make_appdesc() {
    const std::string rule = "#" + std::string(61, '=') + "#\n";
    return rule + "#                    Welcome to use KAVRIN                    #\n" +
           banner_line(std::string("# Version: ") + KAVRIN_VERSION) + banner_line("# Developers: the kavrin developers") +
           banner_line("# User manual and Bug reports: https://kavrin.example.org") + rule;
}

// Start lines shared by a parsed run and the parse-error path.
std::time_t log_start_lines(int argc, char** argv, bool out_given) {
    LOG_INFO << APPDESC;
    const std::time_t start = std::time(nullptr);
    LOG_INFO << "Analysis started: " << KV_GREEN << time_text(start) << KV_RESET;
    LOG_INFO << "Hostname: " << KV_GREEN << getHostName() << KV_RESET;
    LOG_INFO << "";
    LOG_INFO << "Commands:";
    LOG_INFO << command_text(argc, argv);
    if (!out_given) LOG_INFO << "Note: The '--out' option is not detected, use the default prefix 'kavrin'.";
    return start;
}

void log_end_lines(std::time_t start) {
    const std::time_t end = std::time(nullptr);
    LOG_INFO << "";
    LOG_INFO << "Analysis finished: " << KV_GREEN << time_text(end) << KV_RESET;
    LOG_INFO << "Total running time: " << KV_YELLOW
             << running_time_text(static_cast<long long>(std::difftime(end, start))) << KV_RESET;
}

// The log settings of a run whose command line could not be parsed: the raw
// arguments, and the "out" and "debug" keys of the ini file named by
// "--config" for what the arguments do not give (the command line wins over
// the ini file, as in a parsed run).
LogArguments unparsed_log_settings(int argc, char** argv) {
    LogArguments found = scan_log_arguments(argc, argv);
    std::string config;
    bool debug_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--config" && i + 1 < argc) config = argv[i + 1];
        if (arg.rfind("--config=", 0) == 0) config = arg.substr(9);
        if (arg == "--debug" || arg.rfind("--debug=", 0) == 0) debug_given = true;
    }
    if (config.empty()) return found;
    try {
        for (const auto& item : CLI::ConfigINI().from_file(config)) {
            if (!item.parents.empty() || item.inputs.size() != 1) continue;
            if (item.name == "out" && !found.out_given) {
                found.log_file = item.inputs[0] + ".log";
                found.out_given = true;
            } else if (item.name == "debug" && !debug_given) {
                found.level = item.inputs[0];
            }
        }
    } catch (const std::exception&) {
        // An unreadable ini file is the parse error itself.
    }
    return found;
}

bool logging_started = false;

// Ends the run with one error record, installing the log first when the
// failure came before it.
[[noreturn]] void fail_run(int argc, char** argv, const std::string& message) {
    try {
        if (!logging_started) {
            const LogArguments settings = unparsed_log_settings(argc, argv);
            init_logging(settings.log_file, settings.level);
            logging_started = true;
            log_start_lines(argc, argv, settings.out_given);
        }
        log_error(message);
    } catch (...) {
        // The log itself failed: report on standard error alone.
        std::fprintf(stderr, "Error: %s\n", message.c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }
}

template <typename T>
void run_analysis(const parameter& param) {
    // The analysis object lives until the process ends.
    auto* obj = new kavrin<T>(param);
    obj->kavrin_run();
}

int run_main(int argc, char** argv) {
    CLI::App app(APPDESC, "");
    parameter param;
    register_options(app, param);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help: the help text on standard output, no log file.
        if (e.get_exit_code() == 0) return app.exit(e);
        fail_run(argc, argv, e.what());
    }
    // The log follows the parsed options, so a prefix from the ini file or
    // written as "--out=x" names the log file too.
    const bool log_opened = init_logging(param.out + ".log", std::to_string(param.debug));
    logging_started = true;
    // Every result file goes next to the log: a prefix that can not be
    // written ends the run now, not after the analysis.
    if (!log_opened) log_error("can not open the file [" + param.out + ".log] to write.");
    const std::time_t start = log_start_lines(argc, argv, app["--out"]->count() > 0);
    if (param.float_prec) {
        run_analysis<float>(param);
    } else {
        run_analysis<double>(param);
    }
    log_end_lines(start);
    return 0;
}

}  // namespace

const std::string APPDESC = make_appdesc();

std::string getHostName() {
    if (const char* env = std::getenv("HOSTNAME")) return env;
    char buf[512] = {0};
    if (gethostname(buf, sizeof(buf)) != 0) return std::string();
    buf[sizeof(buf) - 1] = '\0';
    return buf;
}

std::string command_text(int argc, char** argv) {
    std::string cmd;
    for (int i = 0; i < argc; ++i) {
        cmd += std::string(argv[i]) + " ";
        if (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) == 0) cmd += "\\\n  ";
    }
    return cmd + "\n\n";
}

std::string running_time_text(long long seconds) {
    if (seconds < 0) seconds = 0;  // the wall clock was set back during the run
    return std::to_string(seconds / 3600) + "h" + std::to_string((seconds % 3600) / 60) + "m" +
           std::to_string(seconds % 60) + "s";
}

std::string time_text(std::time_t when) {
    const char* text = std::ctime(&when);
    return text ? std::string(text) : std::string("(unknown time)\n");
}

int kavrin_main(int argc, char** argv) {
    try {
        return run_main(argc, argv);
    } catch (const std::bad_alloc&) {
        fail_run(argc, argv, "out of memory: the analysis needs more memory than this machine can give.");
    } catch (const std::exception& e) {
        fail_run(argc, argv, std::string("the analysis stopped on an unexpected failure: ") + e.what());
    } catch (...) {
        fail_run(argc, argv, "the analysis stopped on an unexpected failure.");
    }
}

template <typename T>
kavrin<T>::kavrin(parameter p) {
    missing_codes = {"NA", "Na", ".", "-", "NaN", "NAN", "nan", "na", "N/A", "n/a", "<NA>"};
    param = p;
}

template <typename T>
void kavrin<T>::kavrin_run() {
    param.check();
    param.postprocess();

    if (!param.keep.empty() && !param.remove.empty()) log_error("can not spercify '--keep' and '--remove' at a time.");
    if (!param.extract.empty() && !param.exclude.empty())
        log_error("can not spercify '--extract' and '--exclude' at a time.");
    if (!param.keep.empty()) keep_ids = get_id(param.keep, false, 1, 1);
    if (!param.remove.empty()) remove_ids = get_id(param.remove, false, 1, 1);
    if (!param.bfile.empty()) {
        if (!param.extract.empty()) extract_snps = get_id(param.extract, false, 1, 1);
        if (!param.exclude.empty()) exclude_snps = get_id(param.exclude, false, 1, 1);
    }
    // An empty list to keep would otherwise read as no selection at all.
    if (!param.keep.empty() && keep_ids.empty())
        log_error("no individuals are listed in the file [" + param.keep + "] given by '--keep'.");
    if (!param.bfile.empty() && !param.extract.empty() && extract_snps.empty())
        log_error("no markers are listed in the file [" + param.extract + "] given by '--extract'.");

    std::string thread_source;
    param.threads = set_threads(param.threads, thread_source);
    LOG_INFO << "Threads: " << param.threads << thread_source << "; idle threads wait with " << wait_policy_text()
             << ".";
    LOG_INFO << "Program will be running on up to " << param.threads << (param.threads > 1 ? " threads." : " thread.");
    LOG_INFO << "The log will be recorded in file [" << param.out << ".log].";
    LOG_INFO << "";

    if (param.do_single_trait) {
        single_trait();
    } else if (param.do_multi_trait) {
        multi_trait();
    } else if (param.do_mme && param.pheno_pos.size() == 1) {
        mme_solve_st();
    } else if (param.do_mme && param.pheno_pos.size() > 1) {
        mme_solve_mt();
    } else if (param.do_mating) {
        mating();
    } else if (param.do_make_xrm) {
        make_xrm();
    } else if (param.do_inbreeding) {
        inbreed();
    } else if (param.do_snp_effect) {
        snpeff_cal();
    } else if (param.do_freq) {
        cal_freq();
    } else if (param.do_trans_xrm) {
        trans_xrm();
    } else if (param.do_bf2f90) {
        conv_f90();
    }
}

template class kavrin<float>;
template class kavrin<double>;

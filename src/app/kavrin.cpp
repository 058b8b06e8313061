#include "app/kavrin.h"

#include <omp.h>
#include <unistd.h>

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
std::time_t log_start_lines(int argc, char** argv) {
    LOG_INFO << APPDESC;
    const std::time_t start = std::time(nullptr);
    LOG_INFO << "Analysis started: " << KV_GREEN << std::ctime(&start) << KV_RESET;
    LOG_INFO << "Hostname: " << KV_GREEN << getHostName() << KV_RESET;
    LOG_INFO << "";
    LOG_INFO << "Commands:";
    std::string cmd;
    for (int i = 0; i < argc; ++i) {
        cmd += std::string(argv[i]) + " ";
        if (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) == 0) cmd += "\\\n  ";
    }
    LOG_INFO << cmd + "\n\n";
    bool has_out = false;
    for (int i = 1; i < argc; ++i) has_out = has_out || std::string(argv[i]) == "--out";
    if (!has_out) LOG_INFO << "Note: The '--out' option is not detected, use the default prefix 'kavrin'.";
    return start;
}

void log_end_lines(std::time_t start) {
    const std::time_t end = std::time(nullptr);
    const long long e = static_cast<long long>(std::difftime(end, start));
    LOG_INFO << "";
    LOG_INFO << "Analysis finished: " << KV_GREEN << std::ctime(&end) << KV_RESET;
    LOG_INFO << "Total running time: " << KV_YELLOW << e / 3600 << "h" << (e % 3600) / 60 << "m" << e % 60 << "s"
             << KV_RESET;
}

template <typename T>
void run_analysis(const parameter& param) {
    // The analysis object lives until the process ends.
    auto* obj = new kavrin<T>(param);
    obj->kavrin_run();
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

int kavrin_main(int argc, char** argv) {
    CLI::App app(APPDESC, "");
    parameter param;
    register_options(app, param);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);
        init_logging(argc, argv);
        log_start_lines(argc, argv);
        log_error(e.what());
    }
    init_logging(param.out + ".log", std::to_string(param.debug));
    try {
        const std::time_t start = log_start_lines(argc, argv);
        if (param.float_prec) {
            run_analysis<float>(param);
        } else {
            run_analysis<double>(param);
        }
        log_end_lines(start);
    } catch (const std::bad_alloc&) {
        log_error("out of memory.");
    } catch (const std::exception& e) {
        log_error(e.what());
    }
    return 0;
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

    if (param.threads == 0) param.threads = omp_get_max_threads();
    setenv("OMP_NUM_THREADS", std::to_string(param.threads).c_str(), 1);
    omp_set_num_threads(param.threads);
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

// Wall-clock timer of one named step. The step runs once; its start and end
// are reported as debug records, so the timing shows only with "--debug" 1
// or 2 and never changes a result.
#pragma once

#include <chrono>
#include <sstream>
#include <string>
#include <utility>

#include "logger.h"

struct stopwatch {
    template <typename Clock = std::chrono::system_clock, typename Step>
    static typename Clock::duration time(std::string name, Step&& step) {
        LOG_DEBUG << name << ": start";
        const auto t0 = Clock::now();
        std::forward<Step>(step)();
        const auto elapsed = Clock::now() - t0;
        const double seconds =
            static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / 1e9;
        std::ostringstream os;
        os << seconds;
        LOG_DEBUG << name << ": end with " << os.str() << " s";
        return elapsed;
    }
};

/*
 * Runs the program with --help, expecting status 0 and its welcome text, and checks that log_error
 * ends the process with status 1.
 */
#include <gtest/gtest.h>

#include "test_support.h"

TEST(Smoke, HelpExitsZero) {
    kvtest::TempDir dir;
    const auto res = kvtest::run_kavrin({"--help"}, dir.path());
    EXPECT_EQ(res.status, 0);
    EXPECT_NE(res.out.find("Welcome to use KAVRIN"), std::string::npos);
}

#include "logger.h"

TEST(Smoke, ErrorRecordEndsWithStatusOne) {
    EXPECT_EXIT(log_error("broken input."), ::testing::ExitedWithCode(1), "Error: .*broken input\\.");
}

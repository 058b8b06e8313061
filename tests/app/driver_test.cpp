// Pieces of the run driver: the command echo, the running-time text and the
// thread count that OpenMP and BLAS run with.
#include <dirent.h>
#include <omp.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <armadillo>
#include <gtest/gtest.h>

#include "app/driver.h"
#include "app/kavrin.h"

extern "C" int openblas_get_num_threads(void);
extern "C" int openblas_get_parallel(void);

namespace {

TEST(Driver, CommandEcho) {
    std::vector<std::string> args = {"kavrin", "--pheno", "p.txt", "--out", "res", "--pheno-pos", "2", "3"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    EXPECT_EQ(command_text(static_cast<int>(argv.size()), argv.data()),
              "kavrin \\\n  --pheno p.txt \\\n  --out res \\\n  --pheno-pos 2 3 \n\n");
    EXPECT_EQ(command_text(1, argv.data()), "kavrin \n\n");
}

TEST(Driver, RunningTimeText) {
    const std::vector<std::pair<long long, std::string>> cases = {
        {0, "0h0m0s"}, {7, "0h0m7s"}, {59, "0h0m59s"}, {60, "0h1m0s"}, {3600, "1h0m0s"}, {3725, "1h2m5s"},
        {90061, "25h1m1s"},  // hours are not wrapped into days
        {-5, "0h0m0s"},      // a clock set back during the run
    };
    for (const auto& c : cases) EXPECT_EQ(running_time_text(c.first), c.second) << c.first;
}

TEST(Driver, TimeTextEndsWithALineFeed) {
    const std::string text = time_text(0);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
}

int threads_of_this_process() {
    int n = 0;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return -1;
    while (const dirent* e = readdir(dir))
        if (e->d_name[0] != '.') ++n;
    closedir(dir);
    return n;
}

// A few BLAS and LAPACK calls large enough to run multithreaded.
void blas_work() {
    arma::mat a(300, 300, arma::fill::randu);
    arma::mat b = a * a.t();
    b.diag() += 300.0;
    arma::mat c = arma::inv_sympd(b);
    if (c.n_rows != 300) std::abort();
}

TEST(Driver, ThreadCountGovernsBlas) {
    // The OpenMP build of OpenBLAS, so that the OpenMP count applies to BLAS.
    EXPECT_EQ(openblas_get_parallel(), 2);

    // Fresh processes (a death test re-executes the test program): the exit
    // code tells whether BLAS ran on the one thread asked for.
    EXPECT_EXIT(
        {
            const int count = set_threads(1);
            blas_work();
            const bool ok = count == 1 && openblas_get_num_threads() == 1 && threads_of_this_process() == 1 &&
                            std::string(std::getenv("OMP_NUM_THREADS")) == "1" && omp_get_max_threads() == 1;
            std::exit(ok ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");

    if (omp_get_num_procs() >= 2) {
        EXPECT_EXIT(
            {
                // Raising the count from one also reaches BLAS.
                set_threads(1);
                blas_work();
                const int count = set_threads(2);
                blas_work();
                const bool ok = count == 2 && openblas_get_num_threads() == 2 && threads_of_this_process() <= 2 &&
                                std::string(std::getenv("OMP_NUM_THREADS")) == "2";
                std::exit(ok ? 0 : 3);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST(Driver, ThreadCountIsAtMostTheProcessors) {
    const int procs = omp_get_num_procs();
    EXPECT_EXIT(
        {
            const int count = set_threads(100000);
            std::exit(count == procs && omp_get_max_threads() == procs ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "#WARNING# .*'--threads' 100000 exceeds the");
    EXPECT_EXIT(
        {
            // 0: what the OpenMP runtime offers, here from OMP_NUM_THREADS.
            omp_set_num_threads(1);
            const int count = set_threads(0);
            std::exit(count == 1 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Driver, RunnableTasksOfTheLoadAverage) {
    const std::vector<std::pair<std::string, int>> cases = {
        {"0.50 0.40 0.30 3/345 12345\n", 3},
        {"12.06 9.73 7.27 10/213 8008", 10},
        {"0.00 0.00 0.00 1/1 1", 1},
        {"0.00 0.00 0.00 0/0 1", 0},
        {"0.00 0.00 0.00 5/4 1", -1},  // more running than there are
        {"0.00 0.00 0.00 -1/4 1", -1},
        {"0.00 0.00 0.00 3 1", -1},
        {"0.00 0.00 3/345", -1},
        {"", -1},
        {"load 3/345", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(runnable_tasks(c.first), c.second) << c.first;
}

TEST(Driver, FreeProcessorsAreAtMostTheOnlineOnes) {
    for (int online : {1, 4, 64}) {
        const int free = free_processors(online);
        EXPECT_GE(free, 0);
        EXPECT_LE(free, online);
    }
}

TEST(AnalysisObject, FreshObject) {
    parameter p;
    p.out = "x";
    kavrin<double> obj(p);
    EXPECT_EQ(obj.param.out, "x");
    EXPECT_EQ(obj.missing_codes,
              std::set<std::string>({"NA", "Na", ".", "-", "NaN", "NAN", "nan", "na", "N/A", "n/a", "<NA>"}));
    EXPECT_EQ(obj.missing_codes.count("nA"), 0u);
    EXPECT_EQ(obj.missing_codes.count(""), 0u);
    EXPECT_TRUE(obj.backend.empty());
    EXPECT_TRUE(obj.den_xrms.empty() && obj.spa_xrms.empty() && obj.xrm_types.empty());
    EXPECT_TRUE(obj.keep_ids.empty() && obj.phen_columns.empty());
    EXPECT_EQ(obj.LogL, 0.0);
    EXPECT_EQ(obj.n_vc, 0);
    EXPECT_EQ(obj.n_covc, 0);
    kavrin<float> single(p);
    EXPECT_EQ(single.LogL, 0.0f);
    EXPECT_TRUE((std::is_same<decltype(single.y)::elem_type, float>::value));
    EXPECT_TRUE((std::is_same<decltype(obj.add_grm)::elem_type, float>::value));
}

}  // namespace

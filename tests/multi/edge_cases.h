// Estimation where the REML maximum lies on the edge of the parameter space,
// for the single- and the multi-trait analyses: simulated data of a
// scenario, the runs of every estimation method, and their checks against
// the supremum of the dense log-likelihood over non-negative variances and
// positive semi-definite between-trait matrices (mt_dense.h), found by a
// quasi-Newton search in a Cholesky parametrisation. AI, EMAI and HI runs
// reach it within 0.01 and converge, single-precision runs within 0.05; the
// estimates written are the best point the iterations visited, their
// between-trait matrices are positive semi-definite, and h2 and r belong to
// them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <armadillo>

#include "mt_dense.h"
#include "numeric/team.h"
#include "test_random.h"
#include "test_support.h"

namespace edgefx {

using kvtest::read_file;
using kvtest::run_kavrin;
using kvtest::TempDir;
using kvtest::write_file;

struct Scenario {
    const char* name;
    arma::mat G, R;       // between-trait genetic and residual matrices (1 x 1: one trait)
    double herd = -1;     // variance of a herd term of trait 1 (< 0: no term)
    bool edge = true;     // the maximum is expected on the edge for some seed
    arma::uword n = 80;   // records
    double gxe = -1;      // variance of a genotype-by-environment term of trait 1 (< 0: no term)
    bool smooth = false;  // genetic values K z instead of a draw with covariance K
    bool herd_fixed = false;   // the herd also a fixed effect of trait 1 (its variance not identifiable)
};

// n records with an age covariate, a herd (5 levels), an environment (3
// levels) and the traits; a dense genomic-like matrix over them.
struct Data {
    arma::uword n = 0;
    int T = 0;
    arma::vec age;
    std::vector<int> herd, env;
    arma::mat Y, K;
};

inline Data simulate(const Scenario& s, arma::uword n, unsigned seed) {
    Data d;
    d.n = n;
    d.T = static_cast<int>(s.G.n_rows);
    kvtest::set_seed(seed);
    const arma::mat M = kvtest::randn<arma::mat>(n, 2 * n);
    d.K = arma::conv_to<arma::mat>::from(arma::conv_to<arma::fmat>::from(M * M.t() / (2.0 * n) + 0.1 * arma::eye(n, n)));
    d.age = arma::round((10 + 4 * kvtest::randu<arma::vec>(n)) * 1e3) / 1e3;
    for (arma::uword i = 0; i < n; ++i) {
        d.herd.push_back(static_cast<int>(i % 5));
        d.env.push_back(static_cast<int>((i / 2) % 3));
    }
    // Factors of positive semi-definite matrices of any rank.
    auto root = [](const arma::mat& S) {
        arma::vec l;
        arma::mat E;
        arma::eig_sym(l, E, S);
        return arma::mat(E * arma::diagmat(arma::sqrt(arma::clamp(l, 0.0, arma::datum::inf))));
    };
    // K z is smoother than a draw with covariance K: with no residual the
    // likelihood then has its maximum at a residual variance of zero.
    const arma::mat U = (s.smooth ? d.K : arma::mat(arma::chol(d.K, "lower"))) * kvtest::randn<arma::mat>(n, d.T) *
                        root(s.G).t();
    const arma::mat E = kvtest::randn<arma::mat>(n, d.T) * root(s.R).t();
    const arma::vec h = kvtest::randn<arma::vec>(5) * std::sqrt(std::max(s.herd, 0.0));
    d.Y = U + E;
    for (arma::uword i = 0; i < n; ++i)
        for (int t = 0; t < d.T; ++t) {
            d.Y(i, t) += 5 + t + 0.3 * d.age[i] + (t == 0 && s.herd > 0 ? h[d.herd[i]] : 0.0);
            d.Y(i, t) = std::round(d.Y(i, t) * 1e6) / 1e6;
        }
    return d;
}

inline void write_data(const Data& d, const std::string& dir) {
    std::ostringstream ph, ids;
    ph.precision(12);
    ph << "id age herd env";
    for (int t = 0; t < d.T; ++t) ph << " y" << t + 1;
    ph << "\n";
    std::string bin;
    for (arma::uword i = 0; i < d.n; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "A%03u", static_cast<unsigned>(i));
        ph << id << " " << d.age[i] << " H" << d.herd[i] << " E" << d.env[i];
        for (int t = 0; t < d.T; ++t) ph << " " << d.Y(i, t);
        ph << "\n";
        ids << id << "\n";
        for (arma::uword j = 0; j <= i; ++j) {
            const float v = static_cast<float>(d.K(i, j));
            bin.append(reinterpret_cast<const char*>(&v), sizeof v);
        }
    }
    write_file(dir + "/data.phe", ph.str());
    write_file(dir + "/grm.id", ids.str());
    write_file(dir + "/grm.bin", bin);
}

// Z Z' of a factor.
inline arma::mat incidence(const std::vector<int>& level, int levels) {
    arma::mat Z(level.size(), levels, arma::fill::zeros);
    for (std::size_t i = 0; i < level.size(); ++i) Z(i, level[i]) = 1;
    return Z * Z.t();
}

inline mtdense::Model dense_model(const Data& d, const Scenario& s) {
    mtdense::Model m;
    m.T = d.T;
    m.n = d.n;
    m.K.push_back(d.K);
    m.env.assign(d.T, {});
    if (s.herd >= 0) m.env[0].push_back(incidence(d.herd, 5));
    if (s.gxe >= 0) m.env[0].push_back(d.K % incidence(d.env, 3));
    // Per trait an intercept and the age; trait 1 also the herd levels when
    // it is fixed (rank deficient, as in the program's design).
    const arma::uword herd_cols = s.herd_fixed ? 5 : 0;
    m.X.zeros(d.n * d.T, 2 * d.T + herd_cols);
    m.y.set_size(d.n * d.T);
    for (int t = 0; t < d.T; ++t) {
        m.X.submat(t * d.n, 2 * t, t * d.n + d.n - 1, 2 * t).ones();
        m.X.submat(t * d.n, 2 * t + 1, t * d.n + d.n - 1, 2 * t + 1) = d.age;
        m.y.subvec(t * d.n, t * d.n + d.n - 1) = d.Y.col(t);
    }
    for (arma::uword i = 0; i < d.n && herd_cols; ++i) m.X(i, 2 * d.T + d.herd[i]) = 1;
    return m;
}

inline std::vector<std::string> args_of(const Data& d, const Scenario& s, const std::string& out) {
    std::vector<std::string> a = {d.T > 1 ? "--multi-trait" : "--single-trait", "--pheno", "data.phe", "--pheno-pos"};
    for (int t = 0; t < d.T; ++t) a.push_back(std::to_string(5 + t));
    a.push_back("--qcovar");
    for (int t = 0; t < d.T; ++t) a.push_back("2");
    if (s.herd_fixed) {
        a.push_back("--dcovar");
        for (int t = 0; t < d.T; ++t) a.push_back(t == 0 ? "3" : "0");
    }
    if (s.herd >= 0) {
        a.push_back("--rand");
        for (int t = 0; t < d.T; ++t) a.push_back(t == 0 ? "3" : "0");
    }
    if (s.gxe >= 0) {
        a.push_back("--rand-gxe");
        for (int t = 0; t < d.T; ++t) a.push_back(t == 0 ? "4:grm" : "0");
    }
    a.insert(a.end(), {"--xrm", "grm", "--threads", kvtest::test_threads(), "--out", out});
    return a;
}

// [variances, covariances] as written to <out>.vars and <out>.covars, and
// their third columns [h2, r].
struct Written {
    arma::vec theta, ratio;
};
inline Written written(const std::string& dir, const std::string& out, int traits) {
    std::vector<double> v, q;
    for (const char* ext : {".vars", ".covars"}) {
        if (traits == 1 && std::string(ext) == ".covars") continue;
        std::istringstream in(read_file(dir + "/" + out + ext));
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            // Cells read as text: a standard error may be "nan".
            std::istringstream f(line);
            std::string label, x, se, ratio;
            f >> label >> x >> se >> ratio;
            v.push_back(std::strtod(x.c_str(), nullptr));
            q.push_back(std::strtod(ratio.c_str(), nullptr));
        }
    }
    return Written{arma::vec(v), arma::vec(q)};
}

// h2 and r belong to the estimates written: each variance over its trait's
// total, each covariance over the root of its variances.
inline void expect_ratios(const mtdense::Model& m, const Written& w, const std::string& what) {
    for (int t = 0; t < m.T; ++t) {
        const int comps = static_cast<int>(m.env[t].size()) + m.R() + 1;
        const double total = arma::accu(w.theta.subvec(m.start(t), m.start(t) + comps - 1));
        for (int k = 0; k < comps; ++k)
            EXPECT_NEAR(w.ratio[m.start(t) + k], w.theta[m.start(t) + k] / total, 2e-5) << what;
    }
    for (int g = 0; g <= m.R(); ++g)
        for (int i = 0; i < m.T; ++i)
            for (int j = i + 1; j < m.T; ++j) {
                const double root = std::sqrt(w.theta[m.var_pos(i, g)] * w.theta[m.var_pos(j, g)]);
                const int c = m.cov_pos(g, i, j);
                if (root > 1e-4) {
                    EXPECT_NEAR(w.ratio[c], w.theta[c] / root, 2e-4 * (1 + 1e-4 / root)) << what;
                }
            }
}

// A default start for the dense search: each trait's variance shared out,
// no covariances.
inline arma::vec flat_start(const mtdense::Model& m) {
    arma::vec th(m.n_vc() + m.n_covc(), arma::fill::zeros);
    for (int t = 0; t < m.T; ++t) {
        const arma::vec yt = m.y.subvec(t * m.n, t * m.n + m.n - 1);
        const int comps = static_cast<int>(m.env[t].size()) + m.R() + 1;
        for (int k = 0; k < comps; ++k) th[m.start(t) + k] = arma::var(yt) / comps;
    }
    return th;
}

// Smallest eigenvalue of the between-trait matrices, relative to their trace.
inline double smallest_share(const mtdense::Model& m, const arma::vec& th) {
    double low = arma::datum::inf;
    for (int g = 0; g <= m.R(); ++g) {
        arma::mat S(m.T, m.T);
        for (int a = 0; a < m.T; ++a)
            for (int b = 0; b < m.T; ++b)
                S(a, b) = th[m.pos(g, a, b)];
        low = std::min(low, arma::eig_sym(S).min() / arma::trace(S));
    }
    return low;
}

struct Method {
    const char* name;
    std::vector<std::string> extra;
    double tol;   // log-likelihood units below the supremum
};

inline const std::vector<Method>& methods() {
    static const std::vector<Method> m = {
        {"AI", {}, 0.01},
        {"EMAI", {"--vc-method", "EMAI"}, 0.01},
        {"HI", {"--vc-method", "HI"}, 0.01},
        {"AI in single precision", {"--float-prec"}, 0.05},
    };
    return m;
}


// Runs every method on three simulated data sets of the scenario and checks
// them against the supremum; `bent_start` also checks the warning and the
// first log-likelihood of default starting values that needed bending.
inline void check_scenario(const Scenario& sc, bool bent_start = false) {
    // The dense computations of this process run on one thread (the runs of
    // the program take their own thread count).
    const kavrin_numeric::TeamLimit serial(1);
    int edges = 0;
    for (unsigned seed = 1; seed <= 3; ++seed) {
        TempDir dir;
        const Data d = simulate(sc, sc.n, seed);
        write_data(d, dir.path());
        const mtdense::Model m = dense_model(d, sc);
        const arma::uword np = static_cast<arma::uword>(m.n_vc() + m.n_covc());
        std::vector<arma::vec> starts = {flat_start(m)};
        std::vector<std::pair<const Method*, arma::vec>> runs;
        std::vector<std::string> logs;
        for (const Method& me : methods()) {
            const std::string out = "o" + std::to_string(runs.size());
            std::vector<std::string> a = args_of(d, sc, out);
            a.insert(a.end(), me.extra.begin(), me.extra.end());
            const auto r = run_kavrin(a, dir.path());
            ASSERT_EQ(r.status, 0) << sc.name << ", seed " << seed << ", " << me.name << "\n" << r.err;
            const Written w = written(dir.path(), out, d.T);
            const arma::vec& th = w.theta;
            ASSERT_EQ(th.n_elem, np) << sc.name;
            expect_ratios(m, w, std::string(sc.name) + ", " + me.name);
            runs.push_back({&me, th});
            logs.push_back(r.err);
            if (runs.size() == 1) starts.push_back(th);
        }
        // The supremum: the best of the searches from a flat start and
        // from the first method's estimates, and of every run's estimates.
        mtdense::Supremum sup = mtdense::maximise(m, starts);
        for (const auto& run : runs) {
            const double l = mtdense::log_likelihood(m, run.second);
            if (l > sup.logL) sup = mtdense::Supremum{run.second, l};
        }
        ASSERT_TRUE(std::isfinite(sup.logL)) << sc.name;
        for (std::size_t k = 0; k < runs.size(); ++k) {
            const Method& me = *runs[k].first;
            const arma::vec& th = runs[k].second;
            const std::string what = std::string(sc.name) + ", seed " + std::to_string(seed) + ", " + me.name;
            const double logL = mtdense::log_likelihood(m, th);
            std::printf("[ edge     ] %s | seed %u | %s | logL %.4f | supremum %.4f\n", sc.name, seed, me.name,
                        logL, sup.logL);
            EXPECT_GE(logL, sup.logL - me.tol) << what << "\nsupremum " << sup.theta.t() << "estimates "
                                               << th.t() << logs[k];
            // Between-trait matrices written (to six digits) are positive
            // semi-definite.
            EXPECT_GT(smallest_share(m, th), -1e-5) << what;
            // The estimates are the best point the iterations visited (as
            // far as the precision of the run can tell, and the five
            // decimals of the records).
            for (const mtdense::Record& rec : mtdense::iteration_records(logs[k], np))
                EXPECT_LE(mtdense::log_likelihood(m, rec.theta), logL + std::max(2e-3, me.tol))
                    << what << ": " << rec.tag << " " << rec.theta.t();
            if (me.tol < 0.05) {
                EXPECT_NE(logs[k].find("[Coverged?] Yes!"), std::string::npos) << what << "\n" << logs[k];
                EXPECT_EQ(logs[k].find("have not converged"), std::string::npos) << what;
            }
            if (logs[k].find("The maximum lies on the edge of the parameter space: ") != std::string::npos) ++edges;
        }
        if (bent_start) {
            // Bent default starts: the first log-likelihood is of the order
            // of the maximum.
            EXPECT_NE(logs[0].find("default starting values of the between-trait (co)variance matrix [grm] are "
                                   "not positive definite and have been bent."),
                      std::string::npos)
                << sc.name << ", seed " << seed;
            const auto recs = mtdense::iteration_records(logs[0], np);
            ASSERT_FALSE(recs.empty());
            EXPECT_GT(recs.front().logL, 2 * sup.logL) << sc.name << ", seed " << seed;
        }
    }
    // (Inside the parameter space, a small sample may still put the
    // maximum on the edge.)
    if (sc.edge) {
        EXPECT_GT(edges, 0) << sc.name << ": no run reported a maximum on the edge";
    }
}

}  // namespace edgefx

// "--multi-trait" estimation end to end on small simulated data with records
// dropped through missing values: the estimates written to <out>.vars and
// <out>.covars maximise the multi-trait REML log-likelihood computed densely
// here (mt_dense.h); AI, EM and EMAI agree; independent traits give the
// single-trait variances; float and double, 1 and 8 threads agree; the
// result files have their layout; bad input ends with one error record.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <armadillo>

#include "mt_dense.h"
#include "test_support.h"
#include "test_random.h"

namespace {

using kvtest::read_file;
using kvtest::run_kavrin;
using kvtest::TempDir;
using kvtest::write_file;

// Records R000.. with a herd (4 levels), a sex, an age and three traits; the
// relationship matrix also holds six animals without records. Trait 0 has a
// herd effect and a sex effect, trait 1 an age effect, trait 2 only its mean.
struct Data {
    std::vector<std::string> ids;   // records first, then the extra animals
    arma::uword n = 0;              // records
    arma::mat A;                    // over ids, rounded to float
    std::vector<int> herd;
    std::vector<std::string> sex;
    arma::vec age;
    arma::mat Y;                    // n x 3, NaN where missing
};

std::string id_of(char c, arma::uword i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%c%03u", c, static_cast<unsigned>(i));
    return buf;
}

// G, R: between-trait genetic and residual matrices; missing: drop some
// records of traits 1 and 2.
Data simulate(arma::uword n, unsigned seed, const arma::mat& G, const arma::mat& R, bool missing) {
    Data d;
    kvtest::set_seed(seed);
    const arma::uword extra = 6, N = n + extra;
    d.n = n;
    for (arma::uword i = 0; i < N; ++i) d.ids.push_back(id_of(i < n ? 'R' : 'X', i));
    const arma::mat M = kvtest::randn<arma::mat>(N, 2 * N);
    d.A = arma::conv_to<arma::mat>::from(arma::conv_to<arma::fmat>::from(M * M.t() / (2.0 * N) + 0.2 * arma::eye(N, N)));
    const arma::mat U = arma::chol(d.A, "lower") * kvtest::randn<arma::mat>(N, 3) * arma::chol(G);
    const arma::mat E = kvtest::randn<arma::mat>(n, 3) * arma::chol(R);
    const arma::vec h = kvtest::randn<arma::vec>(4) * 0.8;
    d.Y.set_size(n, 3);
    d.age = 10 + 4 * kvtest::randu<arma::vec>(n);
    for (arma::uword i = 0; i < n; ++i) {
        d.herd.push_back(static_cast<int>(i % 4));
        d.sex.push_back(i % 3 == 0 ? "M" : "F");
        d.age[i] = std::round(d.age[i] * 1e3) / 1e3;
        d.Y(i, 0) = 10 + (d.sex[i] == "M" ? 2.0 : 0.0) + h[i % 4] + U(i, 0) + E(i, 0);
        d.Y(i, 1) = 5 + 0.5 * d.age[i] + U(i, 1) + E(i, 1);
        d.Y(i, 2) = 3 + U(i, 2) + E(i, 2);
        for (arma::uword t = 0; t < 3; ++t) d.Y(i, t) = std::round(d.Y(i, t) * 1e6) / 1e6;
        if (missing && i % 11 == 3) d.Y(i, 1) = arma::datum::nan;
        if (missing && i % 13 == 5) d.Y(i, 2) = arma::datum::nan;
    }
    return d;
}

void write_data(const Data& d, const std::string& dir, const std::string& phe = "data.phe") {
    std::ostringstream ph;
    ph.precision(12);
    ph << "id herd sex age y1 y2 y3\n";
    for (arma::uword i = 0; i < d.n; ++i) {
        ph << d.ids[i] << " H" << d.herd[i] << " " << d.sex[i] << " " << d.age[i];
        for (int t = 0; t < 3; ++t) {
            if (std::isnan(d.Y(i, t)))
                ph << " NA";
            else
                ph << " " << d.Y(i, t);
        }
        ph << "\n";
    }
    write_file(dir + "/" + phe, ph.str());
    std::ostringstream ids;
    std::string bin;
    for (arma::uword a = 0; a < d.ids.size(); ++a) {
        ids << d.ids[a] << "\n";
        for (arma::uword b = 0; b <= a; ++b) {
            const float v = static_cast<float>(d.A(a, b));
            bin.append(reinterpret_cast<const char*>(&v), sizeof v);
        }
    }
    write_file(dir + "/grm.id", ids.str());
    write_file(dir + "/grm.bin", bin);
}

// The dense model of the traits `traits` (0-based), over the records with
// every one of them present; herd: trait 0 has the herd term.
mtdense::Model dense_model(const Data& d, const std::vector<int>& traits, bool herd) {
    std::vector<arma::uword> kept;
    for (arma::uword i = 0; i < d.n; ++i) {
        bool ok = true;
        for (int t : traits) ok = ok && !std::isnan(d.Y(i, t));
        if (ok) kept.push_back(i);
    }
    const arma::uvec k(kept);
    const arma::uword n = k.n_elem;
    mtdense::Model m;
    m.T = static_cast<int>(traits.size());
    m.n = n;
    m.K.push_back(d.A.submat(k, k));
    m.env.assign(m.T, {});
    std::vector<arma::mat> Xs;
    for (int a = 0; a < m.T; ++a) {
        const int t = traits[a];
        arma::mat Xt(n, 1, arma::fill::ones);
        if (t == 0) {
            Xt.insert_cols(1, 1);
            for (arma::uword i = 0; i < n; ++i) Xt(i, 1) = d.sex[k[i]] == "M" ? 1 : 0;
            if (herd) {
                arma::mat Z(n, 4, arma::fill::zeros);
                for (arma::uword i = 0; i < n; ++i) Z(i, d.herd[k[i]]) = 1;
                m.env[a].push_back(Z * Z.t());
            }
        } else if (t == 1) {
            Xt.insert_cols(1, d.age.elem(k));
        }
        Xs.push_back(Xt);
    }
    arma::uword p = 0;
    for (const auto& Xt : Xs) p += Xt.n_cols;
    m.X.zeros(n * m.T, p);
    m.y.set_size(n * m.T);
    arma::uword c = 0;
    for (int a = 0; a < m.T; ++a) {
        m.X.submat(a * n, c, a * n + n - 1, c + Xs[a].n_cols - 1) = Xs[a];
        c += Xs[a].n_cols;
        const arma::vec yt = d.Y.col(traits[a]);
        m.y.subvec(a * n, a * n + n - 1) = yt.elem(k);
    }
    return m;
}

// A tab-separated result file.
struct Table {
    std::vector<std::string> lines;    // every line as written
    std::vector<std::string> labels;   // first cell of each data line
    arma::mat values;                  // the numbers of the data lines
};
Table read_table(const std::string& file) {
    Table t;
    std::istringstream in(read_file(file));
    std::string line;
    std::vector<std::vector<double>> rows;
    while (std::getline(in, line)) {
        t.lines.push_back(line);
        if (t.lines.size() == 1) continue;
        std::vector<std::string> cells;
        std::string cell;
        std::istringstream ls(line);
        while (std::getline(ls, cell, '\t')) cells.push_back(cell);
        t.labels.push_back(cells[0]);
        std::vector<double> v;
        for (std::size_t k = 1; k < cells.size(); ++k) v.push_back(std::strtod(cells[k].c_str(), nullptr));
        rows.push_back(v);
    }
    t.values.set_size(rows.size(), rows.empty() ? 0 : rows[0].size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        for (std::size_t j = 0; j < rows[i].size(); ++j) t.values(i, j) = rows[i][j];
    return t;
}

struct Result {
    Table vars, covars;
    arma::vec theta;   // [variances, covariances] as written
};
Result read_result(const std::string& dir, const std::string& out) {
    Result r;
    r.vars = read_table(dir + "/" + out + ".vars");
    r.covars = read_table(dir + "/" + out + ".covars");
    if (r.vars.values.n_rows && r.covars.values.n_rows)
        r.theta = arma::join_cols(arma::vec(r.vars.values.col(0)), arma::vec(r.covars.values.col(0)));
    return r;
}

std::vector<std::string> mt_args(int traits, bool herd, const std::string& out) {
    std::vector<std::string> a = {"--multi-trait", "--pheno", "data.phe", "--pheno-pos", "5", "6"};
    if (traits == 3) a.push_back("7");
    a.insert(a.end(), {"--dcovar", "3", "0"});
    if (traits == 3) a.push_back("0");
    a.insert(a.end(), {"--qcovar", "0", "4"});
    if (traits == 3) a.push_back("0");
    if (herd) {
        a.insert(a.end(), {"--rand", "2", "0"});
        if (traits == 3) a.push_back("0");
    }
    a.insert(a.end(), {"--xrm", "grm", "--threads", kvtest::test_threads(), "--out", out});
    return a;
}

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<std::string> with_threads(std::vector<std::string> a, const std::string& threads) {
    for (std::size_t i = 0; i + 1 < a.size(); ++i)
        if (a[i] == "--threads") a[i + 1] = threads;
    return a;
}

// The written estimates reach the supremum of the dense log-likelihood over
// the parameter space (mt_dense.h), found from them and from a start with
// no covariances.
void expect_maximum(const mtdense::Model& m, const arma::vec& theta, const std::string& what) {
    const double logL = mtdense::reml(m, theta).logL;
    ASSERT_TRUE(std::isfinite(logL)) << what;
    arma::vec flat = theta;
    flat.tail(m.n_covc()).zeros();
    const mtdense::Supremum sup = mtdense::maximise(m, {theta, flat});
    EXPECT_GE(logL, sup.logL - 1e-3) << what << "\nsupremum " << sup.theta.t() << "estimates " << theta.t();
}

struct MtWorkflow : ::testing::Test {
    TempDir dir;
    Data d = simulate(120, 7, arma::mat{{2.0, 0.8, 0.5}, {0.8, 1.5, 0.3}, {0.5, 0.3, 1.2}},
                      arma::mat{{1.5, 0.4, 0.2}, {0.4, 1.0, 0.3}, {0.2, 0.3, 1.4}}, true);
    void SetUp() override { write_data(d, dir.path()); }
    kvtest::RunResult run(const std::vector<std::string>& args) { return run_kavrin(args, dir.path()); }
};

TEST_F(MtWorkflow, AiEstimatesMaximiseTheRemlLikelihood) {
    struct Case {
        const char* name;
        int traits;
        bool herd;
    };
    for (const Case& c : {Case{"two traits with a herd term", 2, true}, Case{"three traits", 3, false}}) {
        const std::string out = std::string("ai") + std::to_string(c.traits);
        const auto r = run(mt_args(c.traits, c.herd, out));
        ASSERT_EQ(r.status, 0) << c.name << "\n" << r.err;
        EXPECT_NE(r.err.find("[Coverged?] Yes!"), std::string::npos) << c.name;
        const Result res = read_result(dir.path(), out);
        std::vector<int> traits = {0, 1};
        if (c.traits == 3) traits.push_back(2);
        const mtdense::Model m = dense_model(d, traits, c.herd);
        ASSERT_EQ(res.theta.n_elem, static_cast<arma::uword>(m.n_vc() + m.n_covc())) << c.name;
        expect_maximum(m, res.theta, c.name);
    }
}

TEST_F(MtWorkflow, ResultFilesHaveTheirHeadersAndLayout) {
    const auto r = run(mt_args(3, true, "lay"));
    ASSERT_EQ(r.status, 0) << r.err;
    const Result res = read_result(dir.path(), "lay");
    EXPECT_EQ(res.vars.lines[0], "Item\tVar\tVar_SE\th2\th2_SE\t");
    EXPECT_EQ(res.covars.lines[0], "Item\tCOVar\tCOVar_SE\tr\tr_SE\t");
    EXPECT_EQ(res.vars.labels,
              (std::vector<std::string>{"y1_herd", "y1_grm", "y1_e", "y2_grm", "y2_e", "y3_grm", "y3_e"}));
    EXPECT_EQ(res.covars.labels, (std::vector<std::string>{"y1:y2_grm", "y1:y3_grm", "y2:y3_grm", "y1:y2_e",
                                                            "y1:y3_e", "y2:y3_e"}));
    for (const Table* t : {&res.vars, &res.covars})
        for (std::size_t i = 1; i < t->lines.size(); ++i) {
            EXPECT_EQ(std::count(t->lines[i].begin(), t->lines[i].end(), '\t'), 4) << t->lines[i];
            EXPECT_NE(t->lines[i].back(), '\t') << t->lines[i];
        }
    // h2 of one trait sum to 1; r is the covariance over the root of the
    // product of its group's variances; SEs are positive.
    const arma::mat& V = res.vars.values;
    EXPECT_NEAR(V(0, 2) + V(1, 2) + V(2, 2), 1.0, 1e-5);
    EXPECT_NEAR(V(3, 2) + V(4, 2), 1.0, 1e-5);
    const arma::mat& C = res.covars.values;
    EXPECT_NEAR(C(0, 2), C(0, 0) / std::sqrt(V(1, 0) * V(3, 0)), 1e-4);
    EXPECT_NEAR(C(5, 2), C(5, 0) / std::sqrt(V(4, 0) * V(6, 0)), 1e-4);
    EXPECT_TRUE(arma::all(arma::vectorise(V.cols(1, 1)) > 0));
    EXPECT_TRUE(arma::all(arma::vectorise(C.cols(1, 1)) > 0));
    // The log: labels and one iteration record per step.
    EXPECT_NE(r.err.find("Total 13 (co)variance components need to be estimated."), std::string::npos);
    EXPECT_NE(r.err.find("Alg. Iter. LogL. y1_V(herd) y1_V(grm) y1_V(e) y2_V(grm) y2_V(e) y3_V(grm) y3_V(e) "
                         "y1:y2_COV(grm) y1:y3_COV(grm) y2:y3_COV(grm) y1:y2_COV(e) y1:y3_COV(e) y2:y3_COV(e) "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("[AI] 1 "), std::string::npos);
}

TEST_F(MtWorkflow, AiEmAndEmaiAgree) {
    const auto ai = run(mt_args(2, true, "ai"));
    ASSERT_EQ(ai.status, 0) << ai.err;
    // EM creeps: many short iterations, on one thread.
    const auto em = run(with_threads(
        plus(mt_args(2, true, "em"), {"--vc-method", "EM", "--em-maxit", "3000", "--tol", "1e-12"}), "1"));
    ASSERT_EQ(em.status, 0) << em.err;
    EXPECT_NE(em.err.find("Update missing information for EM reml ..."), std::string::npos);
    const auto emai = run(plus(mt_args(2, true, "emai"), {"--vc-method", "EMAI"}));
    ASSERT_EQ(emai.status, 0) << emai.err;
    const Result a = read_result(dir.path(), "ai"), e = read_result(dir.path(), "em"),
                 x = read_result(dir.path(), "emai");
    const double scale = arma::abs(a.theta).max();
    EXPECT_LT(arma::abs(e.theta - a.theta).max(), 1e-3 * scale) << a.theta.t() << e.theta.t();
    EXPECT_LT(arma::abs(x.theta - a.theta).max(), 1e-4 * scale) << a.theta.t() << x.theta.t();
    // Standard errors come from the average information at the estimates.
    EXPECT_LT(arma::abs(e.vars.values.col(1) - a.vars.values.col(1)).max(), 1e-2 * scale);
}

TEST_F(MtWorkflow, FloatAndDoubleAgreeAndThreadsDoNotMatter) {
    const auto dbl = run(mt_args(2, true, "dbl"));
    ASSERT_EQ(dbl.status, 0) << dbl.err;
    const auto flt = run(plus(mt_args(2, true, "flt"), {"--float-prec", "--tol", "1e-6"}));
    ASSERT_EQ(flt.status, 0) << flt.err;
    ASSERT_EQ(run(with_threads(mt_args(2, true, "one"), "1")).status, 0);
    ASSERT_EQ(run(with_threads(mt_args(2, true, "eight"), "8")).status, 0);
    const Result a = read_result(dir.path(), "dbl"), f = read_result(dir.path(), "flt"),
                 o = read_result(dir.path(), "one"), e = read_result(dir.path(), "eight");
    const double scale = arma::abs(a.theta).max();
    EXPECT_LT(arma::abs(f.theta - a.theta).max(), 2e-3 * scale) << a.theta.t() << f.theta.t();
    EXPECT_LT(arma::abs(o.theta - e.theta).max(), 1e-5 * scale) << o.theta.t() << e.theta.t();
    EXPECT_LT(arma::abs(o.vars.values - e.vars.values).max(), 1e-5 * scale);
    EXPECT_LT(arma::abs(o.covars.values - e.covars.values).max(), 1e-5 * scale);
}

// Traits whose data are mirror images: the records come in two unrelated
// families with the same relationships and covariates; trait 1 takes equal
// values in both, trait 2 opposite ones. Swapping the families leaves the
// data and the model unchanged except for the sign of every covariance, so
// the likelihood is even in the covariances: they are estimated as zero and
// the variances as in single-trait analyses of each trait.
// Also where trait 2 has no residual variance, so that its maximum lies on
// the edge of the parameter space.
TEST(MtIndependentTraits, VariancesEqualSingleTraitRuns) {
  for (const double resid2 : {0.8, 0.0}) {
    SCOPED_TRACE("residual standard deviation of trait 2: " + std::to_string(resid2));
    TempDir dir;
    const arma::uword half = 60, n = 2 * half;
    kvtest::set_seed(17);
    const arma::mat M = kvtest::randn<arma::mat>(half, 2 * half);
    const arma::mat A0 = arma::conv_to<arma::mat>::from(
        arma::conv_to<arma::fmat>::from(M * M.t() / (2.0 * half) + 0.3 * arma::eye(half, half)));
    const arma::mat L0 = arma::chol(A0, "lower");
    const arma::vec u1 = L0 * kvtest::randn<arma::vec>(half) * std::sqrt(1.5);
    // A0 z is smoother than a draw with covariance A0: with no residual the
    // likelihood puts everything into the genetic variance.
    const arma::vec u2 = A0 * kvtest::randn<arma::vec>(half) * 0.8;
    const arma::vec e1 = kvtest::randn<arma::vec>(half), e2 = kvtest::randn<arma::vec>(half) * resid2;
    const arma::vec age = 10 + 4 * kvtest::randu<arma::vec>(half);
    std::ostringstream ph, ids;
    ph.precision(12);
    ph << "id age y1 y2\n";
    std::string bin;
    for (arma::uword i = 0; i < n; ++i) {
        const arma::uword a = i % half;
        const double ag = std::round(age[a] * 1e3) / 1e3;
        const double y1 = std::round((5 + 0.3 * ag + u1[a] + e1[a]) * 1e6) / 1e6;
        const double y2 = std::round((u2[a] + e2[a]) * 1e6) / 1e6 * (i < half ? 1.0 : -1.0);
        ph << id_of('R', i) << " " << ag << " " << y1 << " " << y2 << "\n";
        ids << id_of('R', i) << "\n";
        for (arma::uword b = 0; b <= i; ++b) {
            const bool same = (i < half) == (b < half);
            const float v = same ? static_cast<float>(A0(a, b % half)) : 0.0f;
            bin.append(reinterpret_cast<const char*>(&v), sizeof v);
        }
    }
    // Two more records, each with one trait missing: dropped by the
    // multi-trait run, left out of the single-trait files too.
    std::string phe = ph.str();
    write_file(dir.file("st.phe"), phe);
    phe += "Z001 11 NA 1.5\nZ002 12 7.5 NA\n";
    write_file(dir.file("mt.phe"), phe);
    write_file(dir.file("grm.id"), ids.str() + "Z001\nZ002\n");
    for (arma::uword i = n; i < n + 2; ++i)
        for (arma::uword b = 0; b <= i; ++b) {
            const float v = b == i ? 1.0f : 0.0f;
            bin.append(reinterpret_cast<const char*>(&v), sizeof v);
        }
    write_file(dir.file("grm.bin"), bin);

    const auto mt = run_kavrin({"--multi-trait", "--pheno", "mt.phe", "--pheno-pos", "3", "4", "--qcovar", "2",
                                "2", "--xrm", "grm", "--threads", kvtest::test_threads(), "--tol", "1e-12", "--out", "mt"},
                               dir.path());
    ASSERT_EQ(mt.status, 0) << mt.err;
    const Result m = read_result(dir.path(), "mt");
    for (int t = 0; t < 2; ++t) {
        const std::string out = "st" + std::to_string(t);
        const auto st = run_kavrin({"--single-trait", "--pheno", "st.phe", "--pheno-pos", std::to_string(3 + t),
                                    "--qcovar", "2", "--xrm", "grm", "--threads", kvtest::test_threads(), "--tol", "1e-12", "--out", out},
                                   dir.path());
        ASSERT_EQ(st.status, 0) << st.err;
        const Table s = read_table(dir.file(out + ".vars"));
        ASSERT_EQ(s.values.n_rows, 2u);
        const double Vp = s.values(0, 0) + s.values(1, 0);
        for (int k = 0; k < 2; ++k)
            EXPECT_NEAR(m.vars.values(2 * t + k, 0), s.values(k, 0), 1e-5 * Vp) << "trait " << t << "\n" << st.err;
    }
    const double scale = arma::abs(m.theta).max();
    EXPECT_LT(arma::abs(m.covars.values.col(0)).max(), 1e-5 * scale) << m.covars.values.col(0).t();
    if (resid2 == 0.0) {
        EXPECT_EQ(m.vars.values(3, 0), 0.0);
        EXPECT_NE(mt.err.find("The maximum lies on the edge of the parameter space: y2_V(e) = 0"), std::string::npos)
            << mt.err;
    }
  }
}

TEST(MtWorkflowBadInput, EachEndsWithOneErrorRecord) {
    TempDir dir;
    const Data d = simulate(40, 3, arma::eye(3, 3), arma::eye(3, 3), false);
    write_data(d, dir.path());
    // A full disk while the results are written.
    ASSERT_EQ(symlink("/dev/full", dir.file("full.vars").c_str()), 0);
    ASSERT_EQ(symlink("/dev/full", dir.file("fullc.covars").c_str()), 0);
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        std::string out;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no AI iteration", {"--ai-maxit", "0"}, "e1", "no iteration is scheduled for '--vc-method AI'"},
        {"no EM iteration", {"--vc-method", "EM", "--em-maxit", "0"}, "e2",
         "no iteration is scheduled for '--vc-method EM'"},
        {"zero prior variance", {"--vc-priors", "1,0", "1,1", "--covc-priors", "0.1", "0.1"}, "e3",
         "unqualified prior variances assigned, please check."},
        {"full disk for .vars", {}, "full", "failed to write the file [full.vars]."},
        {"full disk for .covars", {}, "fullc", "failed to write the file [fullc.covars]."},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = plus(mt_args(2, false, c.out), c.extra);
        kvtest::expect_one_error(run_kavrin(args, dir.path()), c.message, c.name);
    }
    // A trait whose records are all equal.
    Data flat = d;
    flat.Y.col(1).fill(3.0);
    write_data(flat, dir.path(), "flat.phe");
    std::vector<std::string> args = mt_args(2, false, "flat");
    args[2] = "flat.phe";
    const auto r = run_kavrin(args, dir.path());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("the records of trait [y2] do not vary"), std::string::npos) << r.err;
}

// "HE" reports the regression's estimates in one record; "HI" starts the
// AI iterations from them (bent when needed) and reaches the AI estimates.
TEST_F(MtWorkflow, HasemanElstonAndItsStartForAi) {
    const auto ai = run(mt_args(2, true, "ai"));
    ASSERT_EQ(ai.status, 0) << ai.err;
    const auto he = run(plus(mt_args(2, true, "he"), {"--vc-method", "HE"}));
    ASSERT_EQ(he.status, 0) << he.err;
    EXPECT_NE(he.err.find("Alg. y1_V(herd) y1_V(grm) y1_V(e) y2_V(grm) y2_V(e) y1:y2_COV(grm) y1:y2_COV(e) "),
              std::string::npos);
    EXPECT_NE(he.err.find("[HE] "), std::string::npos);
    EXPECT_EQ(he.err.find("[Coverged?]"), std::string::npos);
    const Result h = read_result(dir.path(), "he");
    EXPECT_EQ(h.theta.n_elem, 7u);
    EXPECT_TRUE(h.theta.is_finite());

    const auto hi = run(plus(mt_args(2, true, "hi"), {"--vc-method", "HI"}));
    ASSERT_EQ(hi.status, 0) << hi.err;
    EXPECT_NE(hi.err.find("Calculating prior values of variance components by HE regression ..."), std::string::npos);
    const bool started = hi.err.find("Updated prior values: ") != std::string::npos;
    const bool discarded = hi.err.find("bad estimations of HE regression, which will be discarded.") != std::string::npos;
    EXPECT_NE(started, discarded) << hi.err;
    const Result a = read_result(dir.path(), "ai"), x = read_result(dir.path(), "hi");
    EXPECT_LT(arma::abs(x.theta - a.theta).max(), 1e-4 * arma::abs(a.theta).max()) << a.theta.t() << x.theta.t();
}

// Priors whose between-trait matrix is not positive definite are bent with
// a warning and the run goes on.
TEST_F(MtWorkflow, IndefinitePriorsAreBentWithAWarning) {
    const auto r = run(plus(mt_args(2, false, "pri"), {"--vc-priors", "1,1", "1,1", "--covc-priors", "3", "0.2"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("the prior values of the between-trait (co)variance matrix [grm] are not positive definite "
                         "and have been bent."),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("matrix of the residuals are not positive"), std::string::npos);
}

}  // namespace

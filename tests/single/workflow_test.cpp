// The single-trait workflows run end to end on a small simulated data set;
// the results are checked against a dense REML log-likelihood and against
// Henderson's mixed-model equations, both written here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <armadillo>

#include "test_support.h"
#include "test_random.h"

namespace {

using kvtest::read_file;
using kvtest::read_table;
using kvtest::Table;
using kvtest::run_kavrin;
using kvtest::TempDir;
using kvtest::write_file;

// Records: ids R01.., a herd (4 levels, the random term), a sex factor, a
// covariate and the trait. The relationship matrix holds every record plus
// six animals without records.
struct Data {
    // The first n entries of all_ids are rec_ids in the same order, so record i is animal i;
    // dense_model and the Henderson check rely on this.
    std::vector<std::string> rec_ids, all_ids;
    std::vector<std::string> herd, sex;
    arma::vec age, y;
    arma::mat A;   // over all_ids
};

// Builds n records and n + 6 animals; the fixture uses n = 90, so 96 animals.
Data simulate(arma::uword n, unsigned seed) {
    Data d;
    kvtest::set_seed(seed);
    const arma::uword extra = 6, N = n + extra;
    for (arma::uword i = 0; i < N; ++i) {
        char buf[16];
        // Indices run on across both kinds: with n = 90 the records are R000..R089 and the animals
        // without records X090..X095.
        std::snprintf(buf, sizeof buf, "%c%03u", i < n ? 'R' : 'X', static_cast<unsigned>(i));
        d.all_ids.push_back(buf);
        if (i < n) d.rec_ids.push_back(buf);
    }
    arma::mat M = kvtest::randn<arma::mat>(N, 2 * N);
    d.A = M * M.t() / (2.0 * N) + 0.1 * arma::eye(N, N);
    // Round to float, as the file stores it.
    d.A = arma::conv_to<arma::mat>::from(arma::conv_to<arma::fmat>::from(d.A));
    // With L the lower Cholesky factor, L z has covariance L L' = A; the sqrt(2) factor gives the
    // animal effects a variance of 2 A.
    const arma::vec a = arma::chol(d.A, "lower") * kvtest::randn<arma::vec>(N) * std::sqrt(2.0);
    // Four herd effects with variance 0.8.
    const arma::vec h = kvtest::randn<arma::vec>(4) * std::sqrt(0.8);
    d.age = 10 + 4 * kvtest::randu<arma::vec>(n);
    d.y.set_size(n);
    for (arma::uword i = 0; i < n; ++i) {
        // Herds cycle H0..H3, and every third record (i % 3 == 0) is M, so 30 of 90 are male.
        d.herd.push_back("H" + std::to_string(i % 4));
        d.sex.push_back(i % 3 == 0 ? "M" : "F");
        // Intercept 20, +2 for M, 0.5 per unit of age, the herd and animal effects, and a residual
        // with standard deviation 1.5.
        d.y[i] = 20 + (d.sex[i] == "M" ? 2.0 : 0.0) + 0.5 * d.age[i] + h[i % 4] + a[i] + kvtest::randn() * 1.5;
        // Rounding y to 4 and age to 3 decimals lets the ten-significant-digit text of write_data
        // carry them unchanged, so the program and the dense checks see the same numbers.
        d.y[i] = std::round(d.y[i] * 1e4) / 1e4;
        d.age[i] = std::round(d.age[i] * 1e3) / 1e3;
    }
    return d;
}

// Writes the phenotype file (record order `order`) and the matrix files
// (animal order `morder`).
void write_data(const Data& d, const std::string& dir, const std::vector<arma::uword>& order,
                const std::vector<arma::uword>& morder) {
    std::ostringstream ph;
    // Column positions 1..5 here are what the fixture's --pheno-pos 5 (y), --dcovar 3 (sex),
    // --qcovar 4 (age) and --rand 2 (herd) point at.
    ph << "id herd sex age y\n";
    ph.precision(10);
    for (arma::uword i : order)
        ph << d.rec_ids[i] << " " << d.herd[i] << " " << d.sex[i] << " " << d.age[i] << " " << d.y[i] << "\n";
    write_file(dir + "/data.phe", ph.str());
    std::ostringstream ids;
    std::string bin;
    // Row a of the packed lower triangle holds A(morder[a], morder[b]) for b = 0..a, so 96 animals
    // give 96·97/2 = 4656 floats; grm.id names the rows in the same order.
    for (arma::uword a = 0; a < morder.size(); ++a) {
        ids << d.all_ids[morder[a]] << "\n";
        for (arma::uword b = 0; b <= a; ++b) {
            // A was already rounded to float in simulate, so this cast changes no value.
            const float v = static_cast<float>(d.A(morder[a], morder[b]));
            bin.append(reinterpret_cast<const char*>(&v), sizeof v);
        }
    }
    write_file(dir + "/grm.id", ids.str());
    write_file(dir + "/grm.bin", bin);
}

// Identity order 0..n-1, used for the unpermuted files.
std::vector<arma::uword> iota(arma::uword n) {
    std::vector<arma::uword> v(n);
    for (arma::uword i = 0; i < n; ++i) v[i] = i;
    return v;
}

// The dense model of Data: X = [1, sex levels, age], herd incidence Z.
struct Dense {
    // The intercept column equals F + M, so X has rank 3, not 4; Kh = Zh Zh' is the herd
    // covariance pattern and Ka is A over the records.
    arma::mat X, Zh, Ka, Kh;
    arma::vec y;
    arma::uword n;
};
Dense dense_model(const Data& d) {
    Dense m;
    m.n = d.rec_ids.size();
    m.X.zeros(m.n, 4);
    m.Zh.zeros(m.n, 4);
    for (arma::uword i = 0; i < m.n; ++i) {
        m.X(i, 0) = 1;
        // F goes to column 1 and M to column 2.
        m.X(i, d.sex[i] == "F" ? 1 : 2) = 1;
        m.X(i, 3) = d.age[i];
        // The digit after 'H' is the herd's column, which works for the single-digit labels H0..H3
        // that simulate writes.
        m.Zh(i, static_cast<arma::uword>(d.herd[i][1] - '0')) = 1;
    }
    m.Kh = m.Zh * m.Zh.t();
    // The top-left n × n block covers exactly the records because they come first in all_ids.
    m.Ka = d.A.submat(0, 0, m.n - 1, m.n - 1);
    m.y = d.y;
    return m;
}

// REML log-likelihood without constant, X'V^-1X over its non-zero eigenvalues.
double reml_logl(const Dense& m, const arma::vec& vc) {
    // vc is ordered herd, grm, e, the order vars_of returns.
    const arma::mat V = vc[0] * m.Kh + vc[1] * m.Ka + vc[2] * arma::eye(m.n, m.n);
    arma::mat Vi;
    // A V that is not positive definite gets -1e300, lower than any real likelihood, so such grid
    // points never beat the estimate.
    if (!arma::inv_sympd(Vi, V)) return -1e300;
    const arma::mat C = m.X.t() * Vi * m.X;
    const arma::vec ev = arma::eig_sym(C);
    // C has rank 3, so one eigenvalue is near zero; summing the logs of those above 1e-10 of the
    // largest gives the log pseudo-determinant.
    double ldC = 0;
    for (double e : ev)
        if (e > ev.max() * 1e-10) ldC += std::log(e);
    // P does not depend on which generalised inverse of C is used, so the pseudoinverse handles
    // the rank deficiency.
    const arma::mat P = Vi - Vi * m.X * arma::pinv(C) * m.X.t() * Vi;
    double ldV, s;
    // V is positive definite here, so the sign is +1 and only ldV is used.
    arma::log_det(ldV, s, V);
    // -½ (log|V| + log|X'V⁻¹X| + y'Py), the REML log-likelihood without its constant.
    return -0.5 * (ldV + ldC + arma::as_scalar(m.y.t() * P * m.y));
}

// Column 0 (Var) of the herd, grm and e rows; at() throws on a missing row, which fails the test.
arma::vec vars_of(const Table& t) {
    return arma::vec{t.rows.at("herd")[0], t.rows.at("grm")[0], t.rows.at("e")[0]};
}

// Each test gets a new temporary directory holding the same 90-record data set, written in natural
// record and animal order before the test body runs.
struct Workflow : ::testing::Test {
    TempDir dir;
    Data d = simulate(90, 4242);
    void SetUp() override { write_data(d, dir.path(), iota(90), iota(96)); }
    // The test's own flags go in front of the fixed ones; --out names the result files (out.vars,
    // out.rand, out.beta) inside the temporary directory.
    kvtest::RunResult run(std::vector<std::string> extra, const std::string& out) {
        std::vector<std::string> args = {"--pheno", "data.phe", "--pheno-pos", "5", "--dcovar", "3",
                                         "--qcovar", "4", "--rand", "2", "--xrm", "grm", "--threads", kvtest::test_threads(),
                                         "--out", out};
        args.insert(args.begin(), extra.begin(), extra.end());
        return run_kavrin(args, dir.path());
    }
};

TEST_F(Workflow, AiEstimatesMaximiseTheRemlLikelihood) {
    const auto r = run({"--single-trait"}, "ai");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("[Coverged?] Yes!"), std::string::npos);
    const arma::vec vc = vars_of(read_table(dir.file("ai.vars")));
    // Positive estimates are needed before the checks below, whose step sizes are proportional to
    // them.
    ASSERT_TRUE(arma::all(vc > 0)) << vc.t();
    const Dense m = dense_model(d);
    const double l0 = reml_logl(m, vc);
    // Score near zero.
    for (arma::uword k = 0; k < 3; ++k) {
        // Central difference with a step of 1e-4 of the component; e.g. vc[k] = 2 gives h = 2e-4
        // and the slope from logL at 2.0002 and 1.9998.
        const double h = 1e-4 * vc[k];
        arma::vec a = vc, b = vc;
        a[k] += h;
        b[k] -= h;
        EXPECT_NEAR((reml_logl(m, a) - reml_logl(m, b)) / (2 * h), 0.0, 2e-3) << "component " << k;
    }
    // No better point on a grid around the estimates.
    for (double f0 : {0.9, 0.97, 1.0, 1.03, 1.1})
        for (double f1 : {0.9, 0.97, 1.0, 1.03, 1.1})
            for (double f2 : {0.9, 0.97, 1.0, 1.03, 1.1}) {
                // 125 points scaling each component by 0.9..1.1; the centre point is the estimate
                // itself, hence the 1e-6 allowance.
                const arma::vec v{vc[0] * f0, vc[1] * f1, vc[2] * f2};
                EXPECT_LE(reml_logl(m, v), l0 + 1e-6) << v.t();
            }
}

TEST_F(Workflow, AiEmEmaiAndHiAgree) {
    ASSERT_EQ(run({"--single-trait"}, "ai").status, 0);
    const arma::vec ai = vars_of(read_table(dir.file("ai.vars")));
    // The table is kept too, for the standard errors in its column 1.
    const Table ai_t = read_table(dir.file("ai.vars"));
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // EM with up to 400 iterations, EMAI with --em-maxit 3, and HI.
    for (const Case& c : {Case{{"--vc-method", "EM", "--em-maxit", "400"}, "em"},
                          Case{{"--vc-method", "EMAI", "--em-maxit", "3"}, "emai"},
                          Case{{"--vc-method", "HI"}, "hi"}}) {
        std::vector<std::string> args = {"--single-trait"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = run(args, c.out);
        ASSERT_EQ(r.status, 0) << c.out << "\n" << r.err;
        const Table t = read_table(dir.file(c.out + ".vars"));
        const arma::vec v = vars_of(t);
        // The largest difference must stay below 0.2% of the AI total variance; e.g. a total of 5
        // allows 0.01.
        EXPECT_LT(arma::abs(v - ai).max(), 2e-3 * arma::accu(ai)) << c.out << " " << v.t() << ai.t();
        // Standard errors come from the AI matrix in every one of them.
        for (const std::string key : {"herd", "grm", "e"}) {
            EXPECT_GT(t.rows.at(key)[1], 0) << c.out << " " << key;
            // Each standard error must lie within 5% of the AI one.
            EXPECT_NEAR(t.rows.at(key)[1], ai_t.rows.at(key)[1], 0.05 * ai_t.rows.at(key)[1]) << c.out;
        }
    }
}

TEST_F(Workflow, EmaiThatConvergesInItsEmPhaseStillReportsStandardErrors) {
    // Start EM at the AI estimates: it converges within its EM entries.
    ASSERT_EQ(run({"--single-trait"}, "ai").status, 0);
    const arma::vec ai = vars_of(read_table(dir.file("ai.vars")));
    std::ostringstream pri;
    // Twelve significant digits so the priors restate the AI estimates almost exactly and EM
    // starts at the optimum.
    pri.precision(12);
    pri << ai[0] << "," << ai[1] << "," << ai[2];
    const auto r = run({"--single-trait", "--vc-method", "EMAI", "--em-maxit", "50", "--tol", "1e-6",
                        "--vc-priors", pri.str()},
                       "emai");
    ASSERT_EQ(r.status, 0) << r.err;
    // The run must still print this line although EM converges first.
    EXPECT_NE(r.err.find("Update missing information for EM reml ..."), std::string::npos);
    const Table t = read_table(dir.file("emai.vars"));
    for (const std::string key : {"herd", "grm", "e"}) {
        EXPECT_GT(t.rows.at(key)[1], 0) << key;
        // Index 3 is h2_SE in the Item Var Var_SE h2 h2_SE layout.
        EXPECT_GT(t.rows.at(key)[3], 0) << key;
    }
}

TEST_F(Workflow, MmeGivesHendersonsSolution) {
    // Fixed variances herd 0.7, grm 1.9, e 2.2; --mme takes them as given and solves for the
    // effects.
    const arma::vec vc{0.7, 1.9, 2.2};
    const auto r = run({"--mme", "--vc-priors", "0.7,1.9,2.2"}, "mme");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("V(herd)\tV(grm)\tV(e)"), std::string::npos);
    // Five decimals, tab-separated, in the order of the header line above.
    EXPECT_NE(r.err.find("0.70000\t1.90000\t2.20000\t"), std::string::npos);

    // Henderson's equations over [b | herd | all animals], dense.
    const Dense m = dense_model(d);
    const arma::uword n = m.n, N = d.all_ids.size();
    // Za maps record i to animal i, which holds because records lead all_ids; the six other
    // columns stay zero.
    arma::mat Za(n, N, arma::fill::zeros);
    for (arma::uword i = 0; i < n; ++i) Za(i, i) = 1;
    // W is n × (4 + 4 + N), 90 × 104 here.
    const arma::mat W = arma::join_rows(m.X, m.Zh, Za);
    // Fixed effects get no penalty; herds get I/0.7 and animals A⁻¹/1.9.
    arma::mat Ginv(4 + 4 + N, 4 + 4 + N, arma::fill::zeros);
    Ginv.submat(4, 4, 7, 7) = arma::eye(4, 4) / vc[0];
    Ginv.submat(8, 8, 7 + N, 7 + N) = arma::inv_sympd(d.A) / vc[1];
    const arma::mat LHS = W.t() * W / vc[2] + Ginv;
    // LHS is singular because X has rank 3, so pinv picks one of many solutions; b is not unique
    // but X b is, which is why fitted values are compared below.
    const arma::vec sol = arma::pinv(LHS) * (W.t() * m.y / vc[2]);
    const arma::vec b = sol.subvec(0, 3), h = sol.subvec(4, 7), a = sol.subvec(8, 7 + N);

    const Table rand = read_table(dir.file("mme.rand"));
    EXPECT_EQ(rand.header, (std::vector<std::string>{"ID", "herd", "grm", "residuals"}));
    ASSERT_EQ(rand.keys.size(), N);
    const Table beta = read_table(dir.file("mme.beta"));
    arma::vec bhat(4);
    // bhat is read in the file's key order, which the next line pins to the X columns.
    for (arma::uword j = 0; j < 4; ++j) bhat[j] = beta.rows.at(beta.keys[j])[0];
    EXPECT_EQ(beta.keys, (std::vector<std::string>{"mu", "sex_F", "sex_M", "age"}));
    EXPECT_LT(arma::abs(m.X * bhat - m.X * b).max(), 1e-3);
    for (arma::uword i = 0; i < N; ++i) {
        const auto& row = rand.rows.at(d.all_ids[i]);
        // Column 1 (grm) holds a solution for all 96 animals, the six without records included,
        // through A⁻¹.
        EXPECT_NEAR(row[1], a[i], 1e-4) << d.all_ids[i];
        if (i < n) {
            // Column 0 is the solution for the record's herd.
            EXPECT_NEAR(row[0], h[static_cast<arma::uword>(d.herd[i][1] - '0')], 1e-4);
            // y = X beta + herd + animal + residual
            EXPECT_NEAR(arma::as_scalar(m.X.row(i) * bhat) + row[0] + row[1] + row[2], m.y[i], 1e-3);
        } else {
            // Animals without records have no herd and no residual, written as nan.
            EXPECT_TRUE(std::isnan(row[0]));
            EXPECT_TRUE(std::isnan(row[2]));
        }
    }
    // The same with conjugate gradients.
    const auto r2 = run({"--mme", "--vc-priors", "0.7,1.9,2.2", "--pcg"}, "pcg");
    ASSERT_EQ(r2.status, 0) << r2.err;
    const Table rand2 = read_table(dir.file("pcg.rand"));
    for (arma::uword i = 0; i < N; ++i)
        EXPECT_NEAR(rand2.rows.at(d.all_ids[i])[1], a[i], 1e-3) << d.all_ids[i];
}

TEST_F(Workflow, ReorderingTheInputsChangesNoResultPerIdentifier) {
    ASSERT_EQ(run({"--single-trait"}, "base").status, 0);
    // Records reversed; animals rotated by 37 and two swapped, so grm.id no longer lists the
    // records first or in phenotype order.
    std::vector<arma::uword> po = iota(90), mo = iota(96);
    std::reverse(po.begin(), po.end());
    std::rotate(mo.begin(), mo.begin() + 37, mo.end());
    std::swap(mo[3], mo[70]);
    // Overwrites data.phe and the matrix files; the base results from the first run stay.
    write_data(d, dir.path(), po, mo);
    const auto r = run({"--single-trait"}, "perm");
    ASSERT_EQ(r.status, 0) << r.err;
    // Cells are compared with a relative tolerance of 1e-4 (1 + |x|), e.g. 2e-4 for a value of 1.
    const Table a = read_table(dir.file("base.vars")), b = read_table(dir.file("perm.vars"));
    for (const auto& kv : a.rows)
        for (std::size_t c = 0; c < kv.second.size(); ++c)
            EXPECT_NEAR(kv.second[c], b.rows.at(kv.first)[c], 1e-4 * (1 + std::abs(kv.second[c]))) << kv.first;
    const Table ra = read_table(dir.file("base.rand")), rb = read_table(dir.file("perm.rand"));
    ASSERT_EQ(ra.rows.size(), rb.rows.size());
    // Rows follow the input order: the records first, in phenotype order.
    EXPECT_EQ(rb.keys.front(), d.rec_ids.back());
    for (const auto& kv : ra.rows)
        for (std::size_t c = 0; c < kv.second.size(); ++c) {
            const double x = kv.second[c], z = rb.rows.at(kv.first)[c];
            // A nan cell must stay nan, since nan compares unequal to every value.
            if (std::isnan(x))
                EXPECT_TRUE(std::isnan(z)) << kv.first;
            else
                EXPECT_NEAR(x, z, 1e-3 * (1 + std::abs(x))) << kv.first << " " << c;
        }
    const Table ba = read_table(dir.file("base.beta")), bb = read_table(dir.file("perm.beta"));
    for (const auto& kv : ba.rows) EXPECT_NEAR(kv.second[0], bb.rows.at(kv.first)[0], 1e-3) << kv.first;
}

TEST_F(Workflow, FloatPrecisionRunsTheSame) {
    ASSERT_EQ(run({"--single-trait"}, "dbl").status, 0);
    const auto r = run({"--single-trait", "--float-prec"}, "flt");
    ASSERT_EQ(r.status, 0) << r.err;
    const arma::vec a = vars_of(read_table(dir.file("dbl.vars")));
    const arma::vec b = vars_of(read_table(dir.file("flt.vars")));
    // Variances must agree within 2% of the total and animal solutions within 0.05.
    EXPECT_LT(arma::abs(a - b).max(), 0.02 * arma::accu(a)) << a.t() << b.t();
    const Table ra = read_table(dir.file("dbl.rand")), rb = read_table(dir.file("flt.rand"));
    for (const auto& id : d.rec_ids) EXPECT_NEAR(ra.rows.at(id)[1], rb.rows.at(id)[1], 0.05) << id;
}

TEST_F(Workflow, ResultFileLayouts) {
    ASSERT_EQ(run({"--single-trait"}, "lay").status, 0);
    const std::string vars = read_file(dir.file("lay.vars"));
    // Every vars line, header included, ends with a tab, giving five tabs for five cells.
    EXPECT_EQ(vars.substr(0, vars.find('\n') + 1), "Item\tVar\tVar_SE\th2\th2_SE\t\n");
    std::istringstream vs(vars);
    std::string line;
    std::vector<std::string> first_cells;
    while (std::getline(vs, line)) {
        EXPECT_EQ(line.back(), '\t');
        EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 5) << line;
        first_cells.push_back(line.substr(0, line.find('\t')));
    }
    EXPECT_EQ(first_cells, (std::vector<std::string>{"Item", "herd", "grm", "e"}));

    const std::string beta = read_file(dir.file("lay.beta"));
    // The beta header has two tabs; the data lines below need three.
    EXPECT_EQ(beta.substr(0, beta.find('\n') + 1), "Levels\tEstimation\tSE\n");
    std::istringstream bs(beta.substr(beta.find('\n') + 1));
    while (std::getline(bs, line)) EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 3) << line;

    const std::string anova = read_file(dir.file("lay.anova"));
    std::istringstream as(anova);
    std::vector<std::string> lines;
    while (std::getline(as, line)) {
        lines.push_back(line);
        EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 5) << line;
        // Unlike vars, anova lines carry no trailing tab.
        EXPECT_NE(line.back(), '\t');
    }
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Factors\tDf\tSumSq\tMeanSq\tF\tPr(>F)");
    // sex has two levels, so 1 degree of freedom.
    EXPECT_EQ(lines[1].substr(0, 6), "sex\t1\t");
    EXPECT_EQ(lines[2].substr(0, 6), "age\t1\t");
    EXPECT_EQ(lines[3].substr(0, 5), "e\t87\t");   // 90 - 1 - 2
    // The residual row has no F or p-value, written as dots.
    EXPECT_EQ(lines[3].substr(lines[3].size() - 4), "\t.\t.");

    const std::string rand = read_file(dir.file("lay.rand"));
    EXPECT_EQ(rand.substr(0, rand.find('\n') + 1), "ID\therd\tgrm\tresiduals\t\n");
    // An animal without records: a value for the relationship term only.
    const std::size_t at = rand.find("X095\t");
    ASSERT_NE(at, std::string::npos);
    const std::string row = rand.substr(at, rand.find('\n', at) - at);
    EXPECT_EQ(row.substr(0, 9), "X095\tnan\t");
    // The residual cell is nan and is followed by the trailing tab.
    EXPECT_EQ(row.substr(row.size() - 5), "\tnan\t");
}

TEST_F(Workflow, HeWritesItsEstimatesAndSolvesForTheEffects) {
    const auto r = run({"--single-trait", "--vc-method", "HE"}, "he");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("[HE]\t"), std::string::npos);
    // HE builds V over the 90 records only.
    EXPECT_NE(r.err.find("Construct V matrix with dimension of 90 x 90."), std::string::npos);
    const Table t = read_table(dir.file("he.vars"));
    const double vp = t.rows.at("herd")[0] + t.rows.at("grm")[0] + t.rows.at("e")[0];
    // Column 2 holds each component's share of the total; the three shares sum to 1.
    EXPECT_NEAR(t.rows.at("herd")[2] + t.rows.at("grm")[2] + t.rows.at("e")[2], 1.0, 1e-6);
    EXPECT_GT(vp, 0);
    // Solutions are written for all 96 animals.
    EXPECT_EQ(read_table(dir.file("he.rand")).keys.size(), 96u);
}

// No --rand or --xrm, so only the fixed effects and a residual are fitted.
TEST_F(Workflow, LinearModelWithoutRandomTerms) {
    const auto r = run_kavrin({"--single-trait", "--pheno", "data.phe", "--pheno-pos", "5", "--dcovar", "3",
                               "--qcovar", "4", "--threads", "2", "--out", "lm"},
                              dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Alg.\tLogL\tV(e)"), std::string::npos);
    EXPECT_NE(r.err.find("[lm]\t"), std::string::npos);
    // A model with no random term writes no vars file.
    EXPECT_FALSE(kvtest::file_exists(dir.file("lm.vars")));
    // Residual variance on n - rank(X) = 90 - 3 degrees of freedom.
    const Dense m = dense_model(d);
    // Dropping the M column leaves intercept, F and age, the same column space at full rank, so
    // solve gives the least-squares fit.
    const arma::mat Xr = m.X.cols(arma::uvec{0, 1, 3});
    const arma::vec e = m.y - Xr * arma::solve(Xr, m.y);
    const Table rand = read_table(dir.file("lm.rand"));
    EXPECT_EQ(rand.header, (std::vector<std::string>{"ID", "residuals"}));
    for (arma::uword i = 0; i < m.n; ++i) EXPECT_NEAR(rand.rows.at(d.rec_ids[i])[0], e[i], 1e-3);
    const Table an = read_table(dir.file("lm.anova"));
    // Column 2 is MeanSq, SSE / 87.
    EXPECT_NEAR(an.rows.at("e")[2], arma::dot(e, e) / 87.0, 1e-3 * arma::dot(e, e) / 87.0);
}

TEST_F(Workflow, BadRunsEndWithOneErrorRecord) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    for (const Case& c : {
             Case{{"--single-trait", "--ai-maxit", "0"}, "no iteration is scheduled"},
             Case{{"--single-trait", "--vc-method", "EM", "--em-maxit", "0"}, "no iteration is scheduled"},
             Case{{"--single-trait", "--vc-priors", "1,0,1"}, "unqualified priors assigned, please check."},
             Case{{"--mme", "--vc-priors", "1,-2,1"}, "unqualified priors assigned, please check."},
         }) {
        const auto r = run(c.args, "bad");
        // Status 1 with no signal: the program ended by itself rather than being killed.
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_EQ(r.signal, 0);
        EXPECT_NE(r.err.find("Error: "), std::string::npos);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        const std::string log = read_file(dir.file("bad.log"));
        std::size_t count = 0;
        // Counts every occurrence by restarting the search one past the last hit.
        for (std::size_t p = log.find("Error: "); p != std::string::npos; p = log.find("Error: ", p + 1)) ++count;
        EXPECT_EQ(count, 1u) << log;
    }
    // HE on a trait left constant by the fixed effects.
    std::ostringstream ph;
    ph << "id herd y\n";
    // Ten records in herds H0/H1, all with y = 5, so the intercept fits y exactly.
    for (int i = 0; i < 10; ++i) ph << d.rec_ids[i] << " H" << i % 2 << " 5\n";
    write_file(dir.file("flat.phe"), ph.str());
    const auto r = run_kavrin({"--single-trait", "--pheno", "flat.phe", "--pheno-pos", "3", "--xrm", "grm",
                               "--vc-method", "HE", "--threads", "2", "--out", "flat"},
                              dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("zero or not finite"), std::string::npos) << r.err;

    // REML on as many records as independent fixed-effect columns: no
    // residual degree of freedom, so no estimate (it wrote zeros and nan).
    std::ostringstream one;
    one << "id age y\n" << d.rec_ids[0] << " 1 5\n" << d.rec_ids[1] << " 2 6\n";
    write_file(dir.file("one.phe"), one.str());
    // Each REML method must refuse the same two-record file.
    for (const std::string method : {"AI", "EM", "EMAI"}) {
        const auto s = run_kavrin({"--single-trait", "--pheno", "one.phe", "--pheno-pos", "3", "--qcovar", "2", "--xrm",
                                   "grm", "--vc-method", method, "--out", "one"},
                                  dir.path());
        EXPECT_EQ(s.status, 1) << method;
        EXPECT_NE(s.err.find("no residual degrees of freedom: 2 records for 2 independent"), std::string::npos)
            << s.err;
    }
}

}  // namespace

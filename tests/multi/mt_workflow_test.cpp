// The multi-trait "--mme" workflow end to end, on every kind of relationship
// term and with environmental random effects: the result files against a
// dense generalised-least-squares / BLUP computation written here, the
// decomposition X b + random effects + residual = y of every record, the
// log records, and bad input ending with one error record.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <armadillo>

#include "../genotype/geno_fixture.h"
#include "test_support.h"
#include "test_random.h"

namespace {

using kvtest::read_file;
using kvtest::read_table;
using kvtest::Table;
using kvtest::run_kavrin;
using kvtest::TempDir;
using kvtest::write_file;

std::string float_bytes(float v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); }

int count_of(const std::string& text, const std::string& what) {
    int c = 0;
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++c;
    return c;
}

// n recorded animals R00.., founders F0.. without records; a pedigree over
// all of them, genotypes of the recorded animals and four founders, a dense
// relationship matrix over everyone, a sparse one over the recorded animals.
struct Data {
    arma::uword n = 40, founders = 8;
    std::vector<std::string> rec, all;
    std::vector<std::string> herd, env;
    arma::vec age;
    arma::mat y;        // n x 3
    arma::mat A;        // dense matrix over `all`, float-rounded
    arma::uword na_row = 7;   // y2 missing here: the record leaves the model
};

Data simulate() {
    Data d;
    kvtest::set_seed(314);
    for (arma::uword i = 0; i < d.n; ++i) {
        char b[8];
        std::snprintf(b, sizeof b, "R%02u", static_cast<unsigned>(i));
        d.rec.push_back(b);
    }
    d.all = d.rec;
    for (arma::uword f = 0; f < d.founders; ++f) d.all.push_back("F" + std::to_string(f));
    const arma::uword N = d.all.size();
    arma::mat M = kvtest::randn<arma::mat>(N, 2 * N);
    d.A = arma::conv_to<arma::mat>::from(arma::conv_to<arma::fmat>::from(M * M.t() / (2.0 * N) + 0.3 * arma::eye(N, N)));
    d.age = arma::round(100 * (10 + 3 * kvtest::randu<arma::vec>(d.n))) / 100;
    d.y.set_size(d.n, 3);
    const arma::vec a = arma::chol(d.A, "lower") * kvtest::randn<arma::vec>(N);
    for (arma::uword i = 0; i < d.n; ++i) {
        d.herd.push_back("H" + std::to_string(i % 4));
        d.env.push_back("E" + std::to_string(i % 3));
        d.y(i, 0) = 20 + 0.4 * d.age[i] + 1.5 * a[i] + kvtest::randn();
        d.y(i, 1) = 5 - 0.2 * d.age[i] + a[i] + 0.5 * (i % 4) + kvtest::randn();
        d.y(i, 2) = 1 + 0.1 * d.age[i] + kvtest::randn();
    }
    d.y = arma::round(d.y * 1e4) / 1e4;
    return d;
}

struct MtMme : ::testing::Test {
    TempDir dir;
    Data d = simulate();

    void SetUp() override {
        // Columns: 1 id, 2 herd, 3 age, 4 env, 5 y1, 6 y2, 7 y3, 8 allna,
        // 9 "../up", 10 "y1" again.
        std::ostringstream ph;
        ph.precision(10);
        ph << "id herd age env y1 y2 y3 allna ../up y1\n";
        for (arma::uword i = 0; i < d.n; ++i) {
            ph << d.rec[i] << " " << d.herd[i] << " " << d.age[i] << " " << d.env[i] << " " << d.y(i, 0) << " ";
            if (i == d.na_row)
                ph << "NA";
            else
                ph << d.y(i, 1);
            ph << " " << d.y(i, 2) << " NA " << d.y(i, 2) << " " << d.y(i, 0) << "\n";
        }
        write_file(dir.file("data.phe"), ph.str());

        std::string bin, ids;
        for (arma::uword a = 0; a < d.all.size(); ++a) {
            ids += d.all[a] + "\n";
            for (arma::uword b = 0; b <= a; ++b) bin += float_bytes(static_cast<float>(d.A(a, b)));
        }
        write_file(dir.file("grm.bin"), bin);
        write_file(dir.file("grm.id"), ids);

        // Sparse: a banded matrix over the recorded animals (0-based records).
        std::string sp, sids;
        for (std::int32_t i = 0; i < static_cast<std::int32_t>(d.n); ++i) {
            sids += d.rec[i] + "\n";
            const std::int32_t rc[2] = {i, i};
            const float one = 1.0f;
            sp.append(reinterpret_cast<const char*>(rc), 8);
            sp += float_bytes(one);
            if (i % 2 == 1) {
                const std::int32_t off[2] = {i, i - 1};
                sp.append(reinterpret_cast<const char*>(off), 8);
                sp += float_bytes(0.5f);
            }
        }
        write_file(dir.file("sp.sparse.bin"), sp);
        write_file(dir.file("sp.sparse.id"), sids);

        std::string ped = "id father mother\n";
        for (arma::uword f = 0; f < d.founders; ++f) ped += "F" + std::to_string(f) + " 0 0\n";
        for (arma::uword i = 0; i < d.n; ++i)
            ped += d.rec[i] + " F" + std::to_string(i % 4) + " F" + std::to_string(4 + (i * 3) % 4) + "\n";
        write_file(dir.file("ped.txt"), ped);

        std::vector<std::string> gids = d.rec;
        for (int f = 0; f < 4; ++f) gids.push_back("F" + std::to_string(f));
        genofx::write_fileset(dir.file("geno"), genofx::random_codes(gids.size(), 60, 9), gids);
    }

    kvtest::RunResult run(std::vector<std::string> extra, const std::string& out) {
        std::vector<std::string> args = {"--pheno", "data.phe", "--out", out};
        args.insert(args.end(), extra.begin(), extra.end());
        if (std::find(extra.begin(), extra.end(), "--threads") == extra.end()) args.insert(args.end(), {"--threads", kvtest::test_threads()});
        return run_kavrin(args, dir.path());
    }

    // Records kept by a model of traits y1 and y2 (and y3): all but na_row.
    std::vector<arma::uword> kept() const {
        std::vector<arma::uword> k;
        for (arma::uword i = 0; i < d.n; ++i)
            if (i != d.na_row) k.push_back(i);
        return k;
    }

    // For every kept record of trait t: mu + b_age age + the row's random
    // effects and residual must give the record back.
    void expect_decomposition(const std::string& out, const std::string& trait, int t, const std::string& what,
                              double tol = 2e-4) {
        const Table beta = read_table(dir.file(out + "." + trait + ".beta"));
        ASSERT_EQ(beta.keys, (std::vector<std::string>{"mu", "age"})) << what;
        const Table rand = read_table(dir.file(out + "." + trait + ".rand"));
        ASSERT_GE(rand.header.size(), 3u) << what;
        EXPECT_EQ(rand.header[0], "ID");
        EXPECT_EQ(rand.header.back(), "residuals");
        for (arma::uword i : kept()) {
            ASSERT_TRUE(rand.rows.count(d.rec[i])) << what << " " << d.rec[i];
            double sum = beta.rows.at("mu")[0] + beta.rows.at("age")[0] * d.age[i];
            for (double v : rand.rows.at(d.rec[i])) sum += v;
            EXPECT_NEAR(sum, d.y(i, t), tol * (1 + std::abs(d.y(i, t)))) << what << " " << trait << " " << d.rec[i];
        }
        // The record dropped for its missing value is predicted only through
        // the relationship terms that know it.
        if (rand.rows.count(d.rec[d.na_row])) {
            EXPECT_TRUE(std::isnan(rand.rows.at(d.rec[d.na_row]).back())) << what;
        }
    }
};

TEST_F(MtMme, EveryKindOfTermDecomposesTheRecords) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> term_columns;   // columns of .rand between ID and residuals
    };
    const std::vector<std::string> two = {"--pheno-pos", "5", "6", "--qcovar", "3", "3"};
    const std::vector<Case> cases = {
        {"dense", {"--xrm", "grm", "--vc-priors", "2,3", "1.5,2.5", "--covc-priors", "0.8", "0.4"}, {"grm"}},
        {"sparse", {"--xrm", "sp.sparse", "--vc-priors", "2,3", "1.5,2.5", "--covc-priors", "0.8", "0.4"}, {"sp"}},
        {"pedigree", {"--pedigree", "ped.txt", "--vc-priors", "2,3", "1.5,2.5", "--covc-priors", "0.8", "0.4"}, {}},
        {"genomic", {"--bfile", "geno", "--vc-priors", "2,3", "1.5,2.5", "--covc-priors", "0.8", "0.4"}, {}},
        {"single step",
         {"--pedigree", "ped.txt", "--bfile", "geno", "--vc-priors", "2,3", "1.5,2.5", "--covc-priors", "0.8", "0.4"},
         {}},
        {"product",
         {"--xrm", "grm,grm:sp.sparse", "--vc-priors", "2,1,3", "1.5,0.5,2.5", "--covc-priors", "0.8", "0.2", "0.4"},
         {}},
        {"genotype by environment",
         {"--xrm", "grm", "--rand-gxe", "4:grm", "4:grm", "--vc-priors", "0.5,2,3", "0.7,1.5,2.5", "--covc-priors",
          "0.8", "0.4"},
         {}},
        {"environmental", {"--xrm", "grm", "--rand", "2", "0", "--vc-priors", "0.6,2,3", "1.5,2.5", "--covc-priors",
                           "0.8", "0.4"},
         {}},
    };
    int k = 0;
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--mme"};
        args.insert(args.end(), two.begin(), two.end());
        args.insert(args.end(), c.args.begin(), c.args.end());
        const std::string out = "k" + std::to_string(k++);
        const auto r = run(args, out);
        ASSERT_EQ(r.status, 0) << c.name << "\n" << r.err;
        EXPECT_EQ(count_of(r.err, "Error: "), 0) << c.name;
        expect_decomposition(out, "y1", 0, c.name);
        expect_decomposition(out, "y2", 1, c.name);
        if (!c.term_columns.empty()) {
            const Table rand = read_table(dir.file(out + ".y1.rand"));
            std::vector<std::string> want = {"ID"};
            want.insert(want.end(), c.term_columns.begin(), c.term_columns.end());
            want.push_back("residuals");
            EXPECT_EQ(rand.header, want) << c.name;
        }
        EXPECT_FALSE(kvtest::file_exists(dir.file(out + ".vars"))) << c.name;
        EXPECT_FALSE(kvtest::file_exists(dir.file(out + ".covars"))) << c.name;
    }
}

// "--multi-trait": every estimation method and every kind of term runs to
// its files, and the effects written from the final estimates decompose the
// records (after Haseman-Elston alone the solution is made from them first).
TEST_F(MtMme, MultiTraitEstimationRunsToItsFiles) {
    // tol: how closely the effect files give the records back. After
    // Haseman-Elston the solution is made for the estimates themselves;
    // after REML the effects come from Py of the last V built, one step
    // behind the final estimates: when the run has converged that step is
    // below the convergence tolerance; otherwise (and after an EM schedule,
    // which ends with one more step after its last V, tol 0) the effects are
    // only checked to be there.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        double tol;
    };
    const std::vector<Case> cases = {
        {"AI, dense", {"--xrm", "grm"}, 2e-2},
        {"HE, dense, conjugate gradients", {"--xrm", "grm", "--vc-method", "HE", "--pcg"}, 2e-4},
        {"HI, sparse", {"--xrm", "sp.sparse", "--vc-method", "HI"}, 2e-2},
        {"EMAI, pedigree", {"--pedigree", "ped.txt", "--vc-method", "EMAI"}, 2e-2},
        {"EM, genomic", {"--bfile", "geno", "--vc-method", "EM"}, 0},
        {"AI, single step", {"--pedigree", "ped.txt", "--bfile", "geno"}, 2e-2},
        {"AI, product", {"--xrm", "grm,grm:sp.sparse"}, 2e-2},
        {"AI, genotype by environment", {"--xrm", "grm", "--rand-gxe", "4:grm", "4:grm"}, 2e-2},
        {"HE, environmental", {"--xrm", "grm", "--rand", "2", "2", "--vc-method", "HE"}, 2e-4},
    };
    int k = 0;
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--multi-trait", "--pheno-pos", "5", "6", "--qcovar", "3", "3"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const std::string out = "mt" + std::to_string(k++);
        const auto r = run(args, out);
        ASSERT_EQ(r.status, 0) << c.name << "\n" << r.err;
        EXPECT_EQ(count_of(r.err, "Error: "), 0) << c.name;
        for (const std::string f : {".vars", ".covars", ".y1.rand", ".y2.rand", ".y1.beta", ".y2.beta"})
            EXPECT_TRUE(kvtest::file_exists(dir.file(out + f))) << c.name << f;
        const bool he = std::string(c.name).compare(0, 3, "HE,") == 0;
        if (c.tol == 0 || (!he && r.err.find("[Coverged?] Yes!") == std::string::npos)) continue;
        expect_decomposition(out, "y1", 0, c.name, c.tol);
        expect_decomposition(out, "y2", 1, c.name, c.tol);
    }
}

// Haseman-Elston regression does not keep a between-trait matrix positive
// semi-definite (here its genetic correlation comes out above one): such an
// estimate is bent with a warning, its correlation is that of the bent
// matrix, and the effects are solved from it.
TEST_F(MtMme, HasemanElstonEstimatesThatAreNoCovarianceMatrixAreBent) {
    const auto r = run({"--multi-trait", "--pheno-pos", "5", "6", "--qcovar", "3", "3", "--xrm", "grm", "--rand", "2",
                        "2", "--vc-method", "HE"},
                       "he");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("the Haseman-Elston estimates of the between-trait (co)variance matrix [grm] are not "
                         "positive definite and have been bent."),
              std::string::npos)
        << r.err;
    const Table vars = read_table(dir.file("he.vars")), covars = read_table(dir.file("he.covars"));
    // Rows: y1_herd, y1_grm, y1_e, y2_herd, y2_grm, y2_e; y1:y2_grm, y1:y2_e.
    for (const auto& g : {std::make_pair(std::string("y1:y2_grm"), std::string("grm")),
                          std::make_pair(std::string("y1:y2_e"), std::string("e"))}) {
        const double v1 = vars.rows.at("y1_" + g.second)[0], v2 = vars.rows.at("y2_" + g.second)[0];
        const double c = covars.rows.at(g.first)[0];
        EXPECT_LE(c * c, v1 * v2 * (1 + 1e-5)) << g.first;
        EXPECT_LE(std::abs(covars.rows.at(g.first)[2]), 1 + 1e-5) << g.first;
    }
    EXPECT_NEAR(covars.rows.at("y1:y2_grm")[2],
                covars.rows.at("y1:y2_grm")[0] / std::sqrt(vars.rows.at("y1_grm")[0] * vars.rows.at("y2_grm")[0]),
                1e-4);
    EXPECT_TRUE(kvtest::file_exists(dir.file("he.y1.rand")));
    EXPECT_TRUE(kvtest::file_exists(dir.file("he.y2.rand")));
}

// Dense GLS and BLUP over every individual of the relationship matrix, for
// three traits, directly, by conjugate gradients, in single precision and
// with one or eight threads.
TEST_F(MtMme, ThreeTraitsEqualTheDenseSolution) {
    const std::vector<std::string> base = {"--mme",        "--pheno-pos", "5",   "6",   "7",   "--qcovar",
                                           "3",            "3",           "3",   "--xrm", "grm", "--vc-priors",
                                           "2,3",          "1.5,2.5",     "0.5,1", "--covc-priors", "0.8,0.2,-0.3",
                                           "0.4,0.1,0.2"};
    const auto r = run(base, "d");
    ASSERT_EQ(r.status, 0) << r.err;

    // The dense model.
    const std::vector<arma::uword> keep = kept();
    const arma::uword n = keep.size(), T = 3, N = d.all.size();
    const arma::mat G{{2, 0.8, 0.2}, {0.8, 1.5, -0.3}, {0.2, -0.3, 0.5}};
    const arma::mat R{{3, 0.4, 0.1}, {0.4, 2.5, 0.2}, {0.1, 0.2, 1.0}};
    arma::uvec kidx(keep.size());
    for (arma::uword i = 0; i < n; ++i) kidx[i] = keep[i];
    const arma::mat K = d.A.submat(kidx, kidx);
    arma::mat X(T * n, 2 * T, arma::fill::zeros);
    arma::vec y(T * n);
    for (arma::uword t = 0; t < T; ++t)
        for (arma::uword i = 0; i < n; ++i) {
            X(t * n + i, 2 * t) = 1;
            X(t * n + i, 2 * t + 1) = d.age[keep[i]];
            y[t * n + i] = d.y(keep[i], t);
        }
    const arma::mat V = arma::kron(G, K) + arma::kron(R, arma::eye(n, n));
    const arma::mat Vi = arma::inv_sympd(V);
    const arma::mat C = arma::inv_sympd(X.t() * Vi * X);
    const arma::vec b = C * X.t() * Vi * y;
    const arma::vec Py = Vi * (y - X * b);
    const arma::mat u = arma::kron(G, d.A.cols(kidx)) * Py;   // T N: BLUP of every individual
    const arma::vec e = arma::kron(R, arma::eye(n, n)) * Py;

    const std::vector<std::string> traits = {"y1", "y2", "y3"};
    // tol for the effects; the intercept, nearly collinear with the age
    // covariate, gets ten times more.
    auto check = [&](const std::string& out, double tol, const std::string& what) {
        for (arma::uword t = 0; t < T; ++t) {
            const Table beta = read_table(dir.file(out + "." + traits[t] + ".beta"));
            EXPECT_NEAR(beta.rows.at("mu")[0], b[2 * t], 10 * tol * (1 + std::abs(b[2 * t]))) << what;
            EXPECT_NEAR(beta.rows.at("age")[0], b[2 * t + 1], 10 * tol * (1 + std::abs(b[2 * t + 1]))) << what;
            EXPECT_NEAR(beta.rows.at("age")[1], std::sqrt(C(2 * t + 1, 2 * t + 1)), tol) << what;
            const Table rand = read_table(dir.file(out + "." + traits[t] + ".rand"));
            EXPECT_EQ(rand.header, (std::vector<std::string>{"ID", "grm", "residuals"}));
            ASSERT_EQ(rand.keys.size(), N) << what;
            for (arma::uword a = 0; a < N; ++a) {
                const std::vector<double>& row = rand.rows.at(d.all[a]);
                EXPECT_NEAR(row[0], u[t * N + a], tol * (1 + std::abs(u[t * N + a]))) << what << d.all[a];
            }
            for (arma::uword i = 0; i < n; ++i)
                EXPECT_NEAR(rand.rows.at(d.rec[keep[i]])[1], e[t * n + i], tol * (1 + std::abs(e[t * n + i]))) << what;
            // Individuals without a record of the model: no residual.
            EXPECT_TRUE(std::isnan(rand.rows.at("F0")[1])) << what;
            EXPECT_TRUE(std::isnan(rand.rows.at(d.rec[d.na_row])[1])) << what;
        }
    };
    check("d", 2e-5, "direct");

    std::vector<std::string> pcg = base;
    pcg.insert(pcg.end(), {"--pcg", "--tol", "1e-10"});
    const auto rp = run(pcg, "p");
    ASSERT_EQ(rp.status, 0) << rp.err;
    EXPECT_NE(rp.err.find("Performing preconditioned conjugate gradients ..."), std::string::npos);
    check("p", 2e-5, "conjugate gradients");

    std::vector<std::string> fl = base;
    fl.push_back("--float-prec");
    const auto rf = run(fl, "f");
    ASSERT_EQ(rf.status, 0) << rf.err;
    check("f", 2e-3, "single precision");

    std::vector<std::string> one = base, eight = base;
    one.insert(one.end(), {"--threads", "1"});
    eight.insert(eight.end(), {"--threads", "8"});
    ASSERT_EQ(run(one, "t1").status, 0);
    ASSERT_EQ(run(eight, "t8").status, 0);
    for (const std::string& tr : traits) {
        const Table a = read_table(dir.file("t1." + tr + ".rand")), c = read_table(dir.file("t8." + tr + ".rand"));
        for (const auto& kv : a.rows)
            for (std::size_t q = 0; q < kv.second.size(); ++q) {
                const double x = kv.second[q], z = c.rows.at(kv.first)[q];
                if (std::isnan(x)) {
                    EXPECT_TRUE(std::isnan(z));
                } else {
                    EXPECT_NEAR(x, z, 1e-5 * (1 + std::abs(x))) << tr << " " << kv.first;
                }
            }
    }
}

TEST_F(MtMme, LogShowsTheGivenComponentsAndTheFiles) {
    const auto r = run({"--mme", "--pheno-pos", "5", "6", "--qcovar", "3", "3", "--dcovar", "2", "0", "--xrm", "grm",
                        "--vc-priors", "2,3", "1.5,2.5", "--covc-priors", "0.8", "-0.4"},
                       "lg");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string log = read_file(dir.file("lg.log"));
    for (const std::string line :
         {"Solve mixed model for multiple traits model.\n",
          "Summary of provided prior values of (co)variance components: \n",
          "y1_V(grm) y1_V(e) y2_V(grm) y2_V(e) \n", "2.00000 3.00000 1.50000 2.50000 \n",
          "y1:y2_COV(grm) y1:y2_COV(e) \n", "0.80000 -0.40000 \n", "Construct V matrix with dimension of 78 x 78.\n",
          "Solve linear equations ...\n", "Estimate fixed and random effects ...\n", "Trait: y1\n", "Trait: y2\n",
          "Coefficients of all covariates and fixed effects are saved in files [lg.y1.beta, lg.y2.beta].\n",
          "Random effects of all individuals are saved in files [lg.y1.rand, lg.y2.rand].\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_LT(log.find("Trait: y1"), log.find("Analysis of variance table:"));
    EXPECT_LT(log.find("Coefficients of all"), log.find("Random effects of all"));
    // y1 has herd and age: an analysis of variance with one line per term;
    // y2 has age only.
    const std::string an = read_file(dir.file("lg.y1.anova"));
    EXPECT_EQ(an.substr(0, an.find('\n')), "Factors\tDf\tSumSq\tMeanSq\tF\tPr(>F)");
    EXPECT_EQ(count_of(an, "\nherd\t3\t"), 1) << an;
    EXPECT_EQ(count_of(an, "\nage\t1\t"), 1) << an;
    EXPECT_NE(an.find("\ne\t34\t"), std::string::npos) << an;   // 39 records - 1 - 3 - 1
    EXPECT_NE(an.find("\t.\t.\n"), std::string::npos);
    EXPECT_TRUE(kvtest::file_exists(dir.file("lg.y2.anova")));
    const Table beta = read_table(dir.file("lg.y1.beta"));
    EXPECT_EQ(beta.keys, (std::vector<std::string>{"mu", "herd_H0", "herd_H1", "herd_H2", "herd_H3", "age"}));
}

TEST_F(MtMme, BadInputEndsWithOneErrorRecord) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* message;
    };
    const std::vector<std::string> pri = {"--vc-priors", "2,3", "1.5,2.5", "--covc-priors", "0.8", "0.4"};
    const std::vector<Case> cases = {
        {"position out of range", {"--pheno-pos", "5", "99"}, "phenotype position is out of boundary."},
        {"position repeated", {"--pheno-pos", "5", "5"}, "is given more than once"},
        {"too few variances", {"--pheno-pos", "5", "6", "--vc-priors", "2", "1.5,2.5", "--covc-priors", "0.8", "0.4"},
         "but only 1 variance components are provided"},
        {"too many covariances",
         {"--pheno-pos", "5", "6", "--vc-priors", "2,3", "1.5,2.5", "--covc-priors", "0.8,0.1", "0.4"},
         "covariance for the 1th relationship matrix"},
        {"missing covariance group", {"--pheno-pos", "5", "6", "--vc-priors", "2,3", "1.5,2.5", "--covc-priors", "0.8"},
         "including residuals"},
        {"covariances without variances", {"--pheno-pos", "5", "6", "--covc-priors", "0.8", "0.4"},
         "should be provided"},
        {"genetic matrix not positive semi-definite",
         {"--pheno-pos", "5", "6", "--vc-priors", "2,3", "1.5,2.5", "--covc-priors", "1.8", "0.4"},
         "[grm] do not form a positive semi-definite matrix"},
        {"residual matrix not positive semi-definite",
         {"--pheno-pos", "5", "6", "--vc-priors", "2,3", "1.5,2.5", "--covc-priors", "0.8", "-3"},
         "the residuals do not form a positive semi-definite matrix"},
        {"zero variance", {"--pheno-pos", "5", "6", "--vc-priors", "2,0", "1.5,2.5", "--covc-priors", "0.8", "0.4"},
         "unqualified prior variances assigned, please check."},
        {"not a number", {"--pheno-pos", "5", "6", "--vc-priors", "2,3", "1.5,2.5", "--covc-priors", "nan", "0.4"},
         "Error: "},
        {"trait with every value missing", {"--pheno-pos", "5", "8"}, "no effective records"},
        {"unsafe trait name", {"--pheno-pos", "5", "9"}, "can not be part of a file name"},
        {"two traits of one name", {"--pheno-pos", "5", "10"}, "two traits are named [y1]"},
    };
    int k = 0;
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--mme", "--xrm", "grm"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const bool has_priors = std::find(c.args.begin(), c.args.end(), "--covc-priors") != c.args.end();
        if (!has_priors) args.insert(args.end(), pri.begin(), pri.end());
        const std::string out = "bad" + std::to_string(k++);
        kvtest::expect_one_error(run(args, out), c.message, c.name);
        EXPECT_FALSE(kvtest::file_exists(dir.file(out + ".y1.rand"))) << c.name;
    }
    // Nothing was written beside or above the output prefix.
    EXPECT_FALSE(kvtest::file_exists(dir.path() + "/../up.rand"));
}

TEST_F(MtMme, AFullDiskEndsWithAnErrorRecord) {
    // The first result file of the run is a link to a full device.
    ASSERT_EQ(symlink("/dev/full", dir.file("full.y1.rand").c_str()), 0);
    const auto r = run({"--mme", "--pheno-pos", "5", "6", "--xrm", "grm", "--vc-priors", "2,3", "1.5,2.5",
                        "--covc-priors", "0.8", "0.4"},
                       "full");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(count_of(r.err, "Error: "), 1) << r.err;
    EXPECT_NE(r.err.find("failed to write the file [full.y1.rand]"), std::string::npos) << r.err;
    ASSERT_EQ(symlink("/dev/full", dir.file("full2.y2.beta").c_str()), 0);
    const auto r2 = run({"--mme", "--pheno-pos", "5", "6", "--xrm", "grm", "--vc-priors", "2,3", "1.5,2.5",
                         "--covc-priors", "0.8", "0.4"},
                        "full2");
    EXPECT_EQ(r2.status, 1) << r2.err;
    EXPECT_NE(r2.err.find("failed to write the file [full2.y2.beta]"), std::string::npos) << r2.err;
}

}  // namespace

// The pedigree and single-step matrices as the program writes them with
// "--make-xrm" and "--inbreeding": read back from their files and checked
// against hand values, against each other (inverse times matrix) and
// against dense computations written here.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <armadillo>

#include "geno_fixture.h"
#include "test_support.h"

namespace {

// Sparse file: records of int32 row, int32 column, float32 value.
arma::mat read_sparse(const std::string& prefix, std::vector<std::string>& ids) {
    // Ids from the .sparse.id file fix the matrix size. Each complete 12-byte record fills one
    // entry. A record whose row or column falls outside 0..n-1 is reported as a failure and
    // skipped, so the test goes on without writing past the matrix.
    ids = genofx::read_ids(prefix + ".sparse.id");
    const std::string bytes = kvtest::read_file(prefix + ".sparse.bin");
    const std::size_t n = ids.size();
    // A length that is not a multiple of 12 fails here. The loop bound k + 12 <= size then drops
    // the trailing partial record.
    EXPECT_EQ(bytes.size() % 12, 0u);
    arma::mat M(n, n, arma::fill::zeros);
    for (std::size_t k = 0; k + 12 <= bytes.size(); k += 12) {
        std::int32_t r, c;
        float v;
        // memcpy copies each field out of the byte string without needing aligned addresses. The
        // bytes are read in host byte order.
        std::memcpy(&r, bytes.data() + k, 4);
        std::memcpy(&c, bytes.data() + k + 4, 4);
        std::memcpy(&v, bytes.data() + k + 8, 4);
        if (r < 0 || c < 0 || std::size_t(r) >= n || std::size_t(c) >= n) {
            ADD_FAILURE() << "record out of range in " << prefix;
            continue;
        }
        // Setting both (r, c) and (c, r) gives a symmetric result whether the file holds one
        // triangle or both. A later record for the same pair overwrites an earlier one.
        M(r, c) = M(c, r) = v;
    }
    return M;
}

// Largest absolute entry of Minv * M - I, which is 0 for an exact inverse. M.n_rows gives both
// sizes of the identity, so M must be square.
double inverse_error(const arma::mat& Minv, const arma::mat& M) {
    return arma::abs(Minv * M - arma::eye(M.n_rows, M.n_rows)).max();
}

// Offspring listed before their parents; selfing; a mating of full sibs
// (z, F = 0.25) whose offspring w has inbred parents; unknown parents.
const char* kPedigree =
    "id father mother\n"
    "w z y\n"
    "z x y\n"
    "x s d\n"
    "y s d\n"
    "q p p\n"
    "r q NA\n"
    "h s 0\n"
    "s 0 0\n"
    "d 0 0\n"
    "p 0 0\n";

}  // namespace

// One run asks for A, D and both sparse inverses. All four files must list the same ids in the
// same order, so one index map serves every matrix.
TEST(PedigreeXrm, MakeXrmWritesPedigreeMatricesAndExactInverses) {
    kvtest::TempDir dir;
    kvtest::write_file(dir.file("ped.txt"), kPedigree);
    const auto res = kvtest::run_kavrin({"--make-xrm", "--pedigree", "ped.txt", "--add", "--add-inv", "--dom",
                                         "--dom-inv", "--out", "o"},
                                        dir.path());
    ASSERT_EQ(res.status, 0) << res.err;
    std::vector<std::string> ids, inv_ids, d_ids, dinv_ids;
    const arma::mat A = genofx::read_dense(dir.file("o.PA"), ids);
    const arma::mat Ainv = read_sparse(dir.file("o.PAinv"), inv_ids);
    const arma::mat D = genofx::read_dense(dir.file("o.PD"), d_ids);
    const arma::mat Dinv = read_sparse(dir.file("o.PDinv"), dinv_ids);
    // Ten rows: the ten listed individuals. "0" and "NA" parents add no id.
    ASSERT_EQ(ids.size(), 10u);
    EXPECT_EQ(inv_ids, ids);
    EXPECT_EQ(d_ids, ids);
    EXPECT_EQ(dinv_ids, ids);
    // Hand values are looked up by id, so they hold whatever order the program writes.
    std::map<std::string, std::size_t> at;
    for (std::size_t i = 0; i < ids.size(); ++i) at[ids[i]] = i;
    // Every parent precedes its offspring in the written order.
    EXPECT_LT(at["z"], at["w"]);
    EXPECT_LT(at["x"], at["z"]);
    EXPECT_LT(at["q"], at["r"]);
    // Hand values: x, y are full sibs of unrelated founders, so A = 0.5 and D = 0.25. A(x,h) = 0.5
    // * A(x,s) = 0.25, since h's other parent is unknown. A(z,z) = 1 + 0.5 * A(x,y) = 1.25. A(z,y)
    // = (0.5 + 1) / 2 = 0.75, so F(w) = 0.375. q is p selfed, so A(q,q) = 1 + 0.5 * A(p,p) = 1.5,
    // A(p,q) = 1.0 and A(r,q) = 0.5 * 1.5.
    struct Hand {
        std::string x, y;
        double a, d;
    };
    const std::vector<Hand> hand = {
        {"x", "y", 0.5, 0.25},   {"x", "h", 0.25, 0},     {"z", "z", 1.25, 1.0625},
        {"w", "w", 1.375, 1.0 + 0.375 * 0.375}, {"q", "q", 1.5, 1.25}, {"r", "q", 0.75, 0},
        {"p", "q", 1.0, 0.5},    {"s", "d", 0, 0},
    };
    for (const auto& h : hand) {
        EXPECT_NEAR(A(at[h.x], at[h.y]), h.a, 1e-6) << h.x << "," << h.y;
        EXPECT_NEAR(D(at[h.x], at[h.y]), h.d, 1e-6) << h.x << "," << h.y;
    }
    // The sparse inverse accounts for the inbred parents of w and for selfing.
    EXPECT_LT(inverse_error(Ainv, A), 1e-5);
    // Both inverses are read back from float32 values, so they are compared within a tolerance,
    // and D gets the looser one.
    EXPECT_LT(inverse_error(Dinv, D), 1e-4);
}

// The keep list and the remove list leave the same six individuals. Dropped ones such as x and d
// are parents of kept ones, so the inverse must be that of the reduced A, not a block of the full
// inverse.
TEST(PedigreeXrm, DroppedIndividualsGiveTheInverseOfTheReducedMatrix) {
    kvtest::TempDir dir;
    kvtest::write_file(dir.file("ped.txt"), kPedigree);
    kvtest::write_file(dir.file("keep.txt"), "w\nz\ny\ns\nr\np\n");
    kvtest::write_file(dir.file("remove.txt"), "x\nd\nq\nh\n");
    // Every expectation is checked once for each option, with SCOPED_TRACE naming which one
    // failed.
    for (const std::string opt : {"--keep", "--remove"}) {
        SCOPED_TRACE(opt);
        const std::string list = opt == "--keep" ? "keep.txt" : "remove.txt";
        const auto res = kvtest::run_kavrin(
            {"--make-xrm", "--pedigree", "ped.txt", "--add", "--add-inv", opt, list, "--out", "o"}, dir.path());
        ASSERT_EQ(res.status, 0) << res.err;
        std::vector<std::string> ids, inv_ids;
        const arma::mat A = genofx::read_dense(dir.file("o.PA"), ids);
        const arma::mat Ainv = read_sparse(dir.file("o.PAinv"), inv_ids);
        EXPECT_EQ(ids.size(), 6u);
        EXPECT_EQ(inv_ids, ids);
        // d is a parent of y but must not come back as a row of its own.
        EXPECT_EQ(std::count(ids.begin(), ids.end(), "d"), 0);
        EXPECT_LT(inverse_error(Ainv, A), 1e-5);
    }
}

// Only three individuals are kept, yet their coefficients still come from the full pedigree. For
// example, F(w) = 0.375 needs x, y, s and d, which are not kept.
TEST(PedigreeXrm, InbreedingFromAPedigree) {
    kvtest::TempDir dir;
    kvtest::write_file(dir.file("ped.txt"), kPedigree);
    kvtest::write_file(dir.file("keep.txt"), "z\nw\nq\n");
    const auto res = kvtest::run_kavrin(
        {"--inbreeding", "--pedigree", "ped.txt", "--keep", "keep.txt", "--out", "o"}, dir.path());
    ASSERT_EQ(res.status, 0) << res.err;
    // Kept individuals in pedigree order: q (selfed, F = 0.5), z (0.25), w
    // (0.375).
    std::istringstream inb(kvtest::read_file(dir.file("o.inb.coeff")));
    std::map<std::string, double> F;
    std::vector<std::string> order;
    // The file is read as whitespace-separated id and value pairs until an id can no longer be
    // read.
    for (std::string id; inb >> id;) {
        inb >> F[id];
        order.push_back(id);
    }
    EXPECT_EQ(order.size(), 3u);
    EXPECT_NEAR(F["q"], 0.5, 1e-6);
    EXPECT_NEAR(F["z"], 0.25, 1e-6);
    EXPECT_NEAR(F["w"], 0.375, 1e-6);
    // r(z, w) = A(z,w) / sqrt(A(z,z) A(w,w)) with A(z,w) = (1.25 + 0.75) / 2.
    const std::string r = kvtest::read_file(dir.file("o.r.coeff"));
    std::istringstream rin(r);
    bool found = false;
    // Each record is two ids and a value. The pair may come in either order.
    for (std::string a, b; rin >> a >> b;) {
        double v;
        rin >> v;
        if ((a == "z" && b == "w") || (a == "w" && b == "z")) {
            found = true;
            // A(z,w) = (1.25 + 0.75) / 2 = 1.0, so r = 1 / sqrt(1.71875), about 0.763.
            EXPECT_NEAR(v, 1.0 / std::sqrt(1.25 * 1.375), 1e-5);
        }
    }
    EXPECT_TRUE(found) << r;
}

namespace {

// PLINK files with random genotypes of the listed individuals.
void write_plink(const std::string& prefix, const std::vector<std::string>& ids, int markers, unsigned seed) {
    // Writes the .fam with unknown parents and sex, the .bim with markers on chromosome 1 every
    // 100 positions, and the .bed as the PLINK magic bytes plus SNP-major mode. The same seed
    // gives the same genotypes.
    std::mt19937 rng(seed);
    std::string fam, bim, bed = {char(0x6c), char(0x1b), char(0x01)};
    for (const auto& id : ids) fam += "f " + id + " 0 0 0 -9\n";
    for (int j = 0; j < markers; ++j) bim += "1 m" + std::to_string(j) + " 0 " + std::to_string(100 * (j + 1)) + " A G\n";
    std::uniform_int_distribution<int> code(0, 2);
    const unsigned char codes[3] = {0, 2, 3};  // hom first allele, het, hom second
    for (int j = 0; j < markers; ++j) {
        // Each marker packs four individuals per byte, two bits each, with the first individual in
        // the lowest bits. (n + 3) / 4 rounds up, so 6 ids take 2 bytes and the last 4 bits stay
        // zero. The missing code 1 is never drawn.
        std::string rec((ids.size() + 3) / 4, '\0');
        for (std::size_t k = 0; k < ids.size(); ++k)
            rec[k / 4] = char(static_cast<unsigned char>(rec[k / 4]) | (codes[code(rng)] << (2 * (k % 4))));
        bed += rec;
    }
    kvtest::write_file(prefix + ".fam", fam);
    kvtest::write_file(prefix + ".bim", bim);
    kvtest::write_file(prefix + ".bed", bed);
}

}  // namespace

// Five genotyped individuals are in the pedigree and "outsider" is not. H still has the ten
// pedigree rows, so the outsider adds no row.
TEST(PedigreeXrm, SingleStepMatricesFromPedigreeAndGenotypes) {
    kvtest::TempDir dir;
    kvtest::write_file(dir.file("ped.txt"), kPedigree);
    // Genotyped: five pedigree individuals and one outside it.
    write_plink(dir.file("g"), {"w", "x", "outsider", "q", "s", "h"}, 80, 7);
    const auto res = kvtest::run_kavrin(
        {"--make-xrm", "--pedigree", "ped.txt", "--bfile", "g", "--add", "--add-inv", "--out", "o"}, dir.path());
    ASSERT_EQ(res.status, 0) << res.err;
    std::vector<std::string> h_ids, hinv_ids;
    const arma::mat H = genofx::read_dense(dir.file("o.HA"), h_ids);
    const arma::mat Hinv = read_sparse(dir.file("o.HAinv"), hinv_ids);
    EXPECT_EQ(h_ids.size(), 10u);
    EXPECT_EQ(hinv_ids, h_ids);
    // With genotypes given, only the H files are written, not separate pedigree or genomic
    // matrices.
    EXPECT_FALSE(kvtest::file_exists(dir.file("o.PA.bin")));
    EXPECT_FALSE(kvtest::file_exists(dir.file("o.GA.bin")));
    EXPECT_LT(inverse_error(Hinv, H), 1e-3);

    // "--add-inv" alone: the same H-inverse.
    const auto res2 =
        kvtest::run_kavrin({"--make-xrm", "--pedigree", "ped.txt", "--bfile", "g", "--add-inv", "--out", "o2"},
                           dir.path());
    ASSERT_EQ(res2.status, 0) << res2.err;
    std::vector<std::string> ids2;
    const arma::mat Hinv2 = read_sparse(dir.file("o2.HAinv"), ids2);
    EXPECT_EQ(ids2, hinv_ids);
    // The tolerance scales with the largest entry of Hinv.
    EXPECT_LT(arma::abs(Hinv2 - Hinv).max(), 1e-3 * arma::abs(Hinv).max());
    // Without "--add", no dense H is written.
    EXPECT_FALSE(kvtest::file_exists(dir.file("o2.HA.bin")));
}

// Every case must end with exit status 1, no signal, and the "Error: " prefix together with its
// message on stderr.
TEST(PedigreeXrm, UnusableInputEndsWithOneErrorRecord) {
    kvtest::TempDir dir;
    kvtest::write_file(dir.file("ped.txt"), kPedigree);
    kvtest::write_file(dir.file("none.txt"), "nobody\n");
    write_plink(dir.file("apart"), {"u1", "u2", "u3"}, 20, 3);
    write_plink(dir.file("single"), {"w", "u2", "u3"}, 20, 5);
    write_plink(dir.file("twice"), {"w", "x", "w", "q"}, 20, 9);
    kvtest::write_file(dir.file("header.txt"), "id father mother\n");
    struct Bad {
        std::vector<std::string> args;
        std::string message;
    };
    // Cases: a keep list matching nobody; genotypes sharing no one with the pedigree; only w
    // shared; a pedigree of just a header; w repeated in the .fam, with and without a pedigree.
    const std::vector<Bad> bad = {
        {{"--make-xrm", "--pedigree", "ped.txt", "--keep", "none.txt"},
         "no effective individuals left from pedigree after being merged."},
        {{"--make-xrm", "--pedigree", "ped.txt", "--bfile", "apart"},
         "no shared individuals between pedigree and genotype."},
        {{"--make-xrm", "--pedigree", "ped.txt", "--bfile", "single", "--add-inv"},
         "at least two genotyped individuals in the pedigree are needed"},
        {{"--make-xrm", "--pedigree", "header.txt"}, "no individuals have been found in the pedigree file [header.txt]."},
        {{"--inbreeding", "--pedigree", "header.txt"}, "no individuals have been found in the pedigree file [header.txt]."},
        {{"--make-xrm", "--bfile", "twice"}, "the individual [w] is repeated in the file [twice.fam]."},
        {{"--make-xrm", "--pedigree", "ped.txt", "--bfile", "twice", "--add-inv"},
         "the individual [w] is repeated in the file [twice.fam]."},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.message);
        const auto res = kvtest::run_kavrin(b.args, dir.path());
        EXPECT_EQ(res.status, 1);
        EXPECT_EQ(res.signal, 0);
        EXPECT_NE(res.err.find("Error: "), std::string::npos);
        EXPECT_NE(res.err.find(b.message), std::string::npos) << res.err;
    }
}

/*
 * Tests merge_ids, which flags each phenotype record whose individual is pooled and fills the pool
 * of individuals from the pedigree, genotype, relationship-term, keep and remove sources. It also
 * tests union_ids, which orders the individuals to predict. Table-driven cases compare the flag
 * vector and the pool with expected values. A captured-stderr case checks that the genotype
 * warning is printed once, and death tests check that impossible alignments exit with code 1 and
 * one error record. kPhen is shared by all cases, so each expected flag vector is indexed by its
 * five records.
 */
#include <gtest/gtest.h>

#include "io/alignment.h"
#include "io_test_util.h"

namespace {

using Ids = std::vector<std::string>;
using Flags = std::vector<bool>;
using Pool = std::set<std::string>;

// Only name and ids are set; every other field of the term keeps its default value.
DenXRM dense(const std::string& name, Ids ids) {
    DenXRM t;
    t.name = name;
    t.ids = std::move(ids);
    return t;
}

SpaXRM sparse(const std::string& name, Ids ids) {
    SpaXRM t;
    t.name = name;
    t.ids = std::move(ids);
    return t;
}

// Fields follow the argument order of merge_ids, so a case's brace list reads ped, geno, spa, den,
// keep, remove.
struct Sources {
    Ids ped, geno;
    std::vector<SpaXRM> spa;
    std::vector<DenXRM> den;
    Ids keep, remove;
};

// "b" appears twice, so every expected flag vector gives positions 1 and 3 the same value: flags
// belong to records, not to individuals.
const Ids kPhen = {"a", "b", "c", "b", "d"};

TEST(Alignment, FlagsTheRecordsOfPooledIndividuals) {
    struct Case {
        const char* name;
        Sources in;
        Flags shared;
        Pool pool;
    };
    // With a pedigree, its ids form the pool and genotype ids outside it ("y") are dropped. A keep
    // list intersects and a remove list subtracts. With only a remove list the pool stays empty
    // and the flags drop the removed records, ignoring "zz". Term ids are added to the pool even
    // when the pedigree lacks them ("r").
    const std::vector<Case> cases = {
        {"no source: every record", {}, {1, 1, 1, 1, 1}, {}},
        {"pedigree wins over genotypes", {{"a", "b", "x"}, {"a", "y"}, {}, {}, {}, {}}, {1, 1, 0, 1, 0}, {"a", "b", "x"}},
        {"genotypes alone", {{}, {"b", "c", "z"}, {}, {}, {}, {}}, {0, 1, 1, 1, 0}, {"b", "c", "z"}},
        {"keep list restricts the pool", {{"a", "b", "c", "x"}, {}, {}, {}, {"a", "x", "q"}, {}}, {1, 0, 0, 0, 0},
         {"a", "x"}},
        {"keep list alone", {{}, {}, {}, {}, {"d", "c"}, {}}, {0, 0, 1, 0, 1}, {"c", "d"}},
        {"remove list with a pedigree", {{"a", "b", "c"}, {}, {}, {}, {}, {"b"}}, {1, 0, 1, 0, 0}, {"a", "c"}},
        {"remove list alone removes the listed records", {{}, {}, {}, {}, {}, {"b", "zz"}}, {1, 0, 1, 0, 1}, {}},
        {"terms", {{}, {}, {sparse("S", {"a", "b", "c", "d"})}, {dense("D", {"e", "d", "c", "b", "a"})}, {}, {}},
         {1, 1, 1, 1, 1}, {"a", "b", "c", "d", "e"}},
        {"pedigree and a term holding its individuals", {{"a", "b", "q"}, {}, {}, {dense("D", {"a", "b", "r"})}, {}, {}},
         {1, 1, 0, 1, 0}, {"a", "b", "q", "r"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Seeding the pool with "stale" checks that merge_ids replaces the pool instead of adding
        // to it; several cases expect it to come out empty.
        Pool pool = {"stale"};
        Flags shared;
        merge_ids(kPhen, c.in.ped, c.in.geno, c.in.spa, c.in.den, c.in.keep, c.in.remove, pool, shared);
        EXPECT_EQ(shared, c.shared);
        EXPECT_EQ(pool, c.pool);
    }
}

TEST(Alignment, GenotypesOutsideThePedigreeAreReportedOnce) {
    Pool pool;
    Flags shared;
    ::testing::internal::CaptureStderr();
    merge_ids(kPhen, {"a", "b"}, {"x", "a", "y"}, {}, {}, {}, {}, pool, shared);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string warning = "some individuals in genotype do not exist in pedigree, these individuals will be ignored.";
    const auto first = err.find(warning);
    ASSERT_NE(first, std::string::npos);
    // Searching again from just past the first hit shows that "x" and "y" together raise one
    // warning, not one per ignored individual.
    EXPECT_EQ(err.find(warning, first + 1), std::string::npos);
}

TEST(Alignment, ImpossibleAlignmentsEndWithOneErrorRecord) {
    struct Case {
        const char* name;
        Sources in;
        std::string message;
    };
    const std::string none = "no shared individuals between provided files, please check the individual id in all files.";
    // The named individual is the first phenotype record missing from the term: 'c' (index 2)
    // before 'd', and 'a' for a term with no ids. A pedigree that lacks a term's phenotype
    // individual is reported under the term name 'pedigree'.
    const std::vector<Case> cases = {
        {"remove empties the pool", {{"a", "b"}, {}, {}, {}, {}, {"a", "b"}}, "all individuals have been removed."},
        {"remove takes every record", {{}, {}, {}, {}, {}, {"a", "b", "c", "d"}}, "all individuals have been removed."},
        {"keep names no pooled individual", {{"a"}, {}, {}, {}, {"zz"}, {}}, none},
        {"no record in the pool", {{}, {"x", "y"}, {}, {}, {}, {}}, none},
        {"term lacks a pooled individual",
         {{}, {}, {sparse("T.A", {"a", "b"})}, {dense("T.GA", {"a", "b", "c", "d"})}, {}, {}},
         "individual 'c' of the phenotype file is missing from the relationship term 'T.A'."},
        {"pedigree lacks a term's individual", {{"a", "b"}, {}, {}, {dense("G", {"a", "b", "c"})}, {}, {}},
         "individual 'c' of the phenotype file is missing from the relationship term 'pedigree'."},
        {"term lacks a genotyped individual", {{}, {"a", "b", "c", "d"}, {}, {dense("T", {"a", "b", "c"})}, {}, {}},
         "individual 'd' of the phenotype file is missing from the relationship term 'T'."},
        {"term without individuals", {{}, {}, {}, {dense("E", {})}, {}, {}},
         "individual 'a' of the phenotype file is missing from the relationship term 'E'."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pool pool;
        Flags shared;
        EXPECT_EXIT(merge_ids(kPhen, c.in.ped, c.in.geno, c.in.spa, c.in.den, c.in.keep, c.in.remove, pool, shared),
                    ::testing::ExitedWithCode(1), iotest::error_re(c.message));
    }
}

TEST(Alignment, PredictsModelIndividualsThenThePoolInByteOrder) {
    struct Case {
        const char* name;
        Ids model;
        Pool pool;
        Ids expected;
    };
    // Model ids keep their order and duplicates, and pool ids already among them ("A9", "b") are
    // skipped. The rest follow in byte order: "A10" < "B" < "a", because digits and upper case
    // sort before lower case. In the last case the string of high bytes sorts after "y".
    const std::vector<Case> cases = {
        {"no pool", {"b", "a", "b"}, {}, {"b", "a", "b"}},
        {"byte order of the extra individuals", {"b", "A9", "b"}, {"a", "B", "A9", "A10", "b"},
         {"b", "A9", "b", "A10", "B", "a"}},
        {"no model individual", {}, {"x", "\xC3\xA9", "y"}, {"x", "y", "\xC3\xA9"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(union_ids(c.model, c.pool), c.expected);
    }
}

}  // namespace

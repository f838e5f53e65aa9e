// STORE OUT= of a KORVEL fit, read back: the solution's covariance (item 6,
// packed) and the post-fit matrix (item 16, square) are the CovB shown
// (Kenward-Roger's adjusted one under KR); the square matrix of the tests
// (item 9) is X'V^-1X, the inverse of the model-based CovB; the effects'
// denominator df (item 18, one per effect, the intercept that no test
// takes missing) are the DenDF of the Type 3 tests, Satterthwaite's and
// Kenward-Roger's included. Of two STORE statements the last is written,
// in KORVEL and in PELTRAX, with a note that says so.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

using examples_test::load_table;
using examples_test::Table;
using examples_test::table_number;

using Items = std::map<int, std::vector<std::string>>;

Items stored_items(const examples_test::ProgramRun& r) {
    const Table store = load_table(r.out / "st.csv");
    Items items;
    EXPECT_TRUE(store.exists) << r.log;
    for (std::size_t i = 0; i < store.rows.size(); ++i)
        items[std::stoi(store.cell(i, "Item"))].push_back(store.cell(i, "Value"));
    return items;
}

std::vector<double> numbers(const std::vector<std::string>& cells) {
    std::vector<double> v;
    for (const std::string& c : cells) v.push_back(std::stod(c));
    return v;
}

TEST(KorvelStore, ItemsAgreeWithCovBAndTheTests) {
    std::map<std::string, Items> items;
    for (const char* ddfm : {"satterthwaite", "kr"}) {
        SCOPED_TRACE(ddfm);
        const examples_test::ProgramRun r = examples_test::program_runs("ovr_korvel_store").once(
            ddfm, std::string("proc korvel data=sleepstudy_unbalanced;\n  class Subject;\n"
                              "  model Reaction = Days / solution covb ddfm=") +
                      ddfm + ";\n  random intercept Days / subject=Subject type=un;\n  store out=st;\nrun;\n");
        const Items it = stored_items(r);
        items[ddfm] = it;
        const Table covb = load_table(r.out / "s1_covb.csv");
        const Table tests = load_table(r.out / "s1_tests3.csv");
        ASSERT_TRUE(covb.exists && tests.exists) << r.log;
        ASSERT_TRUE(it.count(6) && it.count(9) && it.count(16) && it.count(18)) << r.out;
        const std::vector<double> c6 = numbers(it.at(6)), c9 = numbers(it.at(9)), c16 = numbers(it.at(16));
        ASSERT_EQ(c6.size(), 3u);
        ASSERT_EQ(c9.size(), 4u);
        ASSERT_EQ(c16.size(), 4u);
        for (std::size_t i = 0, k = 0; i < 2; ++i)
            for (std::size_t j = 0; j <= i; ++j, ++k) {
                const double shown = table_number(covb, i, "Col" + std::to_string(j + 1));
                EXPECT_NEAR(c6[k], shown, 1e-6 * std::fabs(shown)) << i << "," << j;
                EXPECT_DOUBLE_EQ(c16[i * 2 + j], c6[k]) << i << "," << j;
                EXPECT_DOUBLE_EQ(c16[j * 2 + i], c6[k]) << i << "," << j;
            }
        const std::vector<std::string>& df = it.at(18);
        ASSERT_EQ(df.size(), 2u);
        EXPECT_EQ(df[0], ".");
        EXPECT_NEAR(std::stod(df[1]), table_number(tests, 0, "DenDF"), 1e-6);
        EXPECT_NE(std::stod(df[1]), std::round(std::stod(df[1])));  // the method's own df
    }
    // X'V^-1X times the model-based covariance is the identity.
    const std::vector<double> a = numbers(items["satterthwaite"].at(9)), c = numbers(items["satterthwaite"].at(16));
    for (std::size_t i = 0; i < 2; ++i)
        for (std::size_t j = 0; j < 2; ++j)
            EXPECT_NEAR(a[i * 2] * c[j] + a[i * 2 + 1] * c[2 + j], i == j ? 1.0 : 0.0, 1e-9) << i << "," << j;
    // Kenward-Roger adjusts the covariance it hands over.
    EXPECT_GT(numbers(items["kr"].at(6))[0], numbers(items["satterthwaite"].at(6))[0]);
}

// The bridge is shared: both procedures write the store the last STORE
// statement names, and only that one.
TEST(KorvelStore, TheLastOfTwoStoreStatementsIsWritten) {
    for (const char* proc : {"korvel", "peltrax"}) {
        SCOPED_TRACE(proc);
        const examples_test::ProgramRun r =
            examples_test::program_runs("ovr_korvel_store")
                .once(std::string("two_") + proc,
                      std::string("proc ") + proc +
                          " data=orthodont;\n  class Subject;\n  model distance = age;\n"
                          "  random intercept / subject=Subject;\n  store out=st1;\n  store "
                          "out=st2;\nrun;\n");
        EXPECT_EQ(r.status, 0) << r.log;
        EXPECT_TRUE(std::filesystem::exists(r.out / "st2.csv")) << r.log;
        EXPECT_FALSE(std::filesystem::exists(r.out / "st1.csv"));
        EXPECT_NE(r.log.find("NOTE: The step has 2 STORE statements: only the last one is used."),
                  std::string::npos)
            << r.log;
        if (std::string(proc) == "korvel")
            EXPECT_NE(r.log.find("The item store st2 was written with"), std::string::npos)
                << r.log;
    }
}

}  // namespace

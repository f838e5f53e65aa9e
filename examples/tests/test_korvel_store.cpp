// STORE OUT= of a KORVEL fit, read back: the covariance of the fixed
// effects kept after the fit (item 16, packed) and the square matrix the
// tests read (item 9) are the model-based CovB, the solution's covariance
// (item 6) the CovB shown (Kenward-Roger's adjusted one under KR), and the
// effects' denominator df (item 18, one per effect, the untested intercept
// missing) the DenDF of the Type 3 tests.
#include <gtest/gtest.h>

#include <cmath>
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
    struct Case {
        const char* ddfm;
        bool adjusted;  // CovB is Kenward-Roger's adjusted covariance
    };
    std::map<std::string, Items> items;
    std::map<std::string, examples_test::ProgramRun> runs;
    for (const Case& c : {Case{"satterthwaite", false}, Case{"kr", true}}) {
        SCOPED_TRACE(c.ddfm);
        const examples_test::ProgramRun r = examples_test::program_runs("ovr_korvel_store").once(
            c.ddfm, std::string("proc korvel data=sleepstudy_unbalanced;\n  class Subject;\n"
                                "  model Reaction = Days / solution covb ddfm=") +
                        c.ddfm +
                        ";\n  random intercept Days / subject=Subject type=un;\n  store out=st;\nrun;\n");
        runs.emplace(c.ddfm, r);
        const Items it = stored_items(r);
        items[c.ddfm] = it;
        const Table covb = load_table(r.out / "s1_covb.csv");
        const Table tests = load_table(r.out / "s1_tests3.csv");
        ASSERT_TRUE(covb.exists && tests.exists) << r.log;
        ASSERT_TRUE(it.count(6) && it.count(9) && it.count(16) && it.count(18)) << r.out;
        const std::vector<double> c6 = numbers(it.at(6)), c9 = numbers(it.at(9));
        ASSERT_EQ(c6.size(), 3u);
        ASSERT_EQ(c9.size(), 4u);
        ASSERT_EQ(it.at(16).size(), 3u);
        for (std::size_t i = 0, k = 0; i < 2; ++i)
            for (std::size_t j = 0; j <= i; ++j, ++k)
                EXPECT_NEAR(c6[k], table_number(covb, i, "Col" + std::to_string(j + 1)),
                            1e-6 * std::fabs(c6[k]));
        // The square matrix is the packed one of item 16, both halves.
        const std::vector<double> c16 = numbers(it.at(16));
        EXPECT_DOUBLE_EQ(c9[0], c16[0]);
        EXPECT_DOUBLE_EQ(c9[1], c16[1]);
        EXPECT_DOUBLE_EQ(c9[2], c16[1]);
        EXPECT_DOUBLE_EQ(c9[3], c16[2]);
        if (!c.adjusted)
            for (std::size_t k = 0; k < 3; ++k) EXPECT_DOUBLE_EQ(c16[k], c6[k]) << k;
        const std::vector<std::string>& df = it.at(18);
        ASSERT_EQ(df.size(), 2u);
        EXPECT_EQ(df[0], ".");
        EXPECT_NEAR(std::stod(df[1]), table_number(tests, 0, "DenDF"), 1e-6);
    }
    // Kenward-Roger adjusts what it shows, not the model-based item 16.
    const std::vector<double> model_based = numbers(items["satterthwaite"].at(16));
    const std::vector<double> kr16 = numbers(items["kr"].at(16)), kr6 = numbers(items["kr"].at(6));
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(kr16[k], model_based[k], 1e-6 * std::fabs(model_based[k])) << k;
    EXPECT_GT(kr6[0], kr16[0]);
}

}  // namespace

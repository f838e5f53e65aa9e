// The PELTRAX example of the analysis of means
// (examples/peltrax_inference_anom.ovr) runs through the whole host with its
// tables saved. DIFF=ANOM compares each LS-mean of grp with the average of
// all three, weighted by their inverse variances; the second level reads
// "Avg". Estimates, errors and p-values against lm, and the Nelson-adjusted
// p-values against the multivariate t of mvtnorm
// (examples/tests/reference/peltrax_inference_anom_reference.{R,csv}).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

double anom_ref(const std::string& name) {
    static const std::map<std::string, double> all = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_inference_anom_reference.csv"});
    return examples_test::reference_value(all, "glmcounts", "anom", name);
}

TEST(PeltraxAnom, EachLevelAgainstTheWeightedAverage) {
    const examples_test::ProgramRun& r = examples_test::example_run("peltrax_inference_anom");
    ASSERT_EQ(r.status, 0) << "see " << r.out;
    for (int statement = 0; statement < 2; ++statement) {
        SCOPED_TRACE(statement);
        const std::string name = statement == 0 ? "diffs" : "diffs_2";
        const examples_test::Table d = examples_test::step_table(r.out, 1, name);
        ASSERT_TRUE(d.exists) << r.out;
        ASSERT_EQ(d.rows.size(), 3u);
        const char* levels[] = {"a", "b", "c"};
        for (std::size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(levels[i]);
            const std::string lev = levels[i];
            EXPECT_EQ(d.cell(i, "grp"), lev);
            EXPECT_EQ(d.cell(i, "_grp"), "Avg");
            EXPECT_NEAR(examples_test::table_number(d, i, "Estimate"), anom_ref("est:" + lev), 1e-9);
            EXPECT_NEAR(examples_test::table_number(d, i, "StdErr"), anom_ref("se:" + lev), 1e-9);
            EXPECT_NEAR(examples_test::table_number(d, i, "Probt"), anom_ref("p:" + lev), 1e-9);
            if (statement == 1) {
                EXPECT_EQ(d.cell(i, "Adjustment"), "Nelson");
                EXPECT_NEAR(examples_test::table_number(d, i, "Adjp"), anom_ref("adjp:" + lev), 2e-3);
            }
        }
    }
    // The ANOM plot of the adjusted comparisons: its decision limits lie
    // symmetric about the weighted average, which is each LS-mean less its
    // difference.
    EXPECT_TRUE(fs::exists(r.out / "graphs" / "AnomPlot-1.svg")) << r.out;
    {
        // The effect names the horizontal axis.
        std::ifstream in(r.out / "graphs" / "AnomPlot-1.svg");
        const std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(doc.find("text-anchor=\"middle\" font-size=\"11\">grp<"), std::string::npos);
    }
    const examples_test::Table plot = examples_test::step_table(r.out, 1, "anomplotdata");
    ASSERT_TRUE(plot.exists) << r.out;
    ASSERT_EQ(plot.rows.size(), 3u);
    const char* levels[] = {"a", "b", "c"};
    for (std::size_t i = 0; i < 3; ++i) {
        const double centre = (examples_test::table_number(plot, i, "LDL") + examples_test::table_number(plot, i, "UDL")) / 2;
        EXPECT_NEAR(centre, examples_test::table_number(plot, i, "Mean") - anom_ref(std::string("est:") + levels[i]), 1e-9)
            << levels[i];
    }
}

// The unadjusted ANOM statement's differences print no adjustment
// columns, which the adjusted statement of the same step prints; its saved
// table keeps them.
TEST(PeltraxAnom, UnadjustedDifferencesPrintNoAdjustmentColumns) {
    const examples_test::ProgramRun& r = examples_test::example_run("peltrax_inference_anom");
    std::ifstream in(r.out / "peltrax_inference_anom.html");
    const std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<std::string> common = {"Effect", "grp",   "_grp",  "Estimate", "Standard Error",
                                             "DF",     "t Value", "Pr &gt; |t|"};
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const examples_test::HtmlTable plain = examples_test::html_table(html, "Differences of grp Least Squares Means", 0);
    const examples_test::HtmlTable nelson = examples_test::html_table(html, "Differences of grp Least Squares Means", 1);
    ASSERT_TRUE(plain.exists && nelson.exists) << r.out;
    EXPECT_EQ(plain.headers, with(common, {"Alpha", "Lower", "Upper"}));
    EXPECT_EQ(nelson.headers, with(common, {"Adjustment", "Adj P", "Alpha", "Lower", "Upper", "Adj Lower", "Adj Upper"}));
    const examples_test::Table kept = examples_test::step_table(r.out, 1, "diffs");
    ASSERT_TRUE(kept.exists);
    EXPECT_TRUE(std::isnan(examples_test::table_number(kept, 0, "Adjp")));
}

}  // namespace

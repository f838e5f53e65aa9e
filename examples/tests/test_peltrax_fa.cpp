// The PELTRAX example of the factor-analytic structures FA0(q) and FA1(q)
// (examples/peltrax_fa.ovr) runs through the whole host as
// `ovr --save-tables` runs it: FA0(2) and FA1(1) of a random intercept and
// slope reach lme4's REML fit with an unstructured G
// (examples/tests/reference/peltrax_fa_reference.{R,csv}); G rebuilt from
// the loadings and diagonal values is lme4's.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::Table;
using examples_test::table_number;

double ref(const std::string& quantity, const std::string& name = "") {
    return examples_test::reference_in(fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_fa_reference.csv", "lme4",
                                       quantity, name);
}

Table table(int step, const std::string& name) {
    return examples_test::step_table(examples_test::example_output("peltrax_fa"), step, name);
}

TEST(PeltraxFa, Fa0AndFa1ReachTheUnstructuredFit) {
    const struct {
        int step;
        std::vector<std::string> labels;
        int diagonal;  // diagonal values before the loadings
    } fits[] = {{1, {"FA(1,1)", "FA(2,1)", "FA(2,2)", "Residual"}, 0}, {2, {"FA(1)", "FA(1,1)", "FA(2,1)", "Residual"}, 1}};
    for (const auto& f : fits) {
        SCOPED_TRACE(f.step);
        EXPECT_NEAR(table_number(table(f.step, "fitstatistics"), 0, "Value"), ref("m2ll"), 1e-4);
        const Table cp = table(f.step, "covparms");
        ASSERT_EQ(cp.rows.size(), f.labels.size());
        for (std::size_t i = 0; i < f.labels.size(); ++i) EXPECT_EQ(cp.cell(i, "CovParm"), f.labels[i]);
        std::vector<double> v;
        for (std::size_t i = 0; i < f.labels.size(); ++i) v.push_back(table_number(cp, i, "Estimate"));
        // Loadings (l11; l21, l22) of FA0(2), or (l1, l2) and d of FA1(1).
        const double d = f.diagonal ? v[0] : 0.0;
        const double l11 = v[size_t(f.diagonal)], l21 = v[size_t(f.diagonal) + 1];
        const double l22 = f.diagonal ? 0.0 : v[2];
        EXPECT_NEAR(l11 * l11 + d, ref("G", "11"), 1e-4 * ref("G", "11"));
        EXPECT_NEAR(l21 * l11, ref("G", "21"), 1e-4 * std::fabs(ref("G", "21")));
        EXPECT_NEAR(l21 * l21 + l22 * l22 + d, ref("G", "22"), 1e-4 * ref("G", "22"));
        EXPECT_NEAR(v.back(), ref("residual"), 1e-4 * ref("residual"));
    }
}

}  // namespace

// Linear models without RANDOM and REPEATED statements
// (examples/tests/programs/linear.ovr) run through the whole host with saved
// tables, against R's lm on the same data (korvel_linear_reference.{R,csv}):
// the residual variance in closed form (RSS / (N - rank) under REML, RSS / N
// under ML), -2 (restricted) log likelihood, the solution with its standard
// errors and the Type 3 F statistics; with and without weights. Such a fit
// has nothing to iterate: it shows no iteration history.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::load_table;
using examples_test::Table;

double ref(const std::string& model, const std::string& quantity, const std::string& name = "") {
    static const std::map<std::string, double> all = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_linear_reference.csv"});
    return examples_test::reference_value(all, model, quantity, name);
}

const fs::path& program_output() {
    static const fs::path out = [] {
        auto& runs = examples_test::program_runs("ovr_korvel_linear");
        int status = 0;
        const fs::path dir = runs.run("linear", runs.program_text("linear"), &status);
        EXPECT_LE(status, ::host::cli::kExitWarnings) << "see " << dir;
        return dir;
    }();
    return out;
}

Table step_table(int step, const std::string& name) {
    return load_table(program_output() / ("s" + std::to_string(step) + "_" + name + ".csv"));
}

double number(const Table& t, std::size_t row, const std::string& column) {
    return examples_test::table_number(t, row, column);
}

double rel(double got, double want) { return std::fabs(got - want) / std::max(std::fabs(want), 1e-300); }

struct LinearCase {
    int step;
    const char* model;       // model name of the reference file
    const char* likelihood;  // its -2 log likelihood quantity
    const char* descr;       // the FitStatistics row holding it
};

class KorvelLinear : public ::testing::TestWithParam<LinearCase> {};

TEST_P(KorvelLinear, ClosedFormFitAgreesWithLm) {
    const LinearCase& c = GetParam();
    const Table cp = step_table(c.step, "covparms");
    ASSERT_TRUE(cp.exists) << "no CovParms in " << program_output();
    ASSERT_EQ(cp.rows.size(), 1u);
    EXPECT_EQ(cp.cell(0, "CovParm"), "Residual");
    EXPECT_LT(rel(number(cp, 0, "Estimate"), ref(c.model, "residual")), 1e-11);

    const Table fit = step_table(c.step, "fitstatistics");
    ASSERT_TRUE(fit.exists) << "no FitStatistics";
    EXPECT_EQ(fit.cell(0, "Descr"), c.descr);
    EXPECT_LT(rel(number(fit, 0, "Value"), ref(c.model, c.likelihood)), 1e-11);

    // Rows in design-column order; the last level of grp is the zero level.
    const Table sol = step_table(c.step, "solutionf");
    ASSERT_TRUE(sol.exists) << "no SolutionF";
    ASSERT_EQ(sol.rows.size(), 7u);
    const struct {
        std::size_t row;
        const char* effect;
        const char* level;
        const char* name;  // R's coefficient, null for the zero level
    } rows[] = {{0, "Intercept", "", "(Intercept)"}, {1, "grp", "a", "grpa"}, {2, "grp", "b", "grpb"},
                {3, "grp", "c", "grpc"}, {4, "grp", "d", nullptr}, {5, "x1", "", "x1"},
                {6, "x2", "", "x2"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.effect + std::string(" ") + r.level);
        EXPECT_EQ(sol.cell(r.row, "Effect"), r.effect);
        EXPECT_EQ(sol.cell(r.row, "grp"), r.level);
        if (r.name == nullptr) {
            EXPECT_EQ(number(sol, r.row, "Estimate"), 0.0);
            continue;
        }
        EXPECT_LT(rel(number(sol, r.row, "Estimate"), ref(c.model, "estimate", r.name)), 1e-10);
        EXPECT_LT(rel(number(sol, r.row, "StdErr"), ref(c.model, "stderr", r.name)), 1e-10);
        EXPECT_EQ(number(sol, r.row, "DF"), 74.0);
    }

    const Table t3 = step_table(c.step, "tests3");
    ASSERT_TRUE(t3.exists) << "no Tests3";
    ASSERT_EQ(t3.rows.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string effect = t3.cell(i, "Effect");
        SCOPED_TRACE(effect);
        EXPECT_LT(rel(number(t3, i, "FValue"), ref(c.model, "t3_f", effect)), 1e-9);
        EXPECT_EQ(number(t3, i, "DenDF"), 74.0);
    }

    // Nothing was iterated.
    EXPECT_FALSE(step_table(c.step, "iterhistory").exists);
}

INSTANTIATE_TEST_SUITE_P(Models, KorvelLinear,
                         ::testing::Values(LinearCase{1, "reml", "m2rll", "-2 Res Log Likelihood"},
                                           LinearCase{2, "ml", "m2ll", "-2 Log Likelihood"},
                                           LinearCase{3, "weighted", "m2rll", "-2 Res Log Likelihood"}),
                         [](const ::testing::TestParamInfo<LinearCase>& info) { return info.param.model; });

// OUTP= and OUTPM= of the same models (steps 4 and 5, default graphics on)
// row by row against lm: predictions with their standard errors and 95%
// limits, residuals, studentized residuals (rstandard), Pearson and scaled
// residuals (sqrt(w) r / sigma) and the scaled response. Without random
// effects the two data sets hold the same values.
TEST(KorvelLinearPredictions, DataSetsAgreeWithLm) {
    static const examples_test::Table ref_rows =
        load_table(fs::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_linear_outp_reference.csv");
    ASSERT_TRUE(ref_rows.exists);
    const struct {
        const char* file;
        const char* model;
        bool scaled;
    } sets[] = {{"lp.csv", "reml", false},
                {"lpm.csv", "reml", true},
                {"lpw.csv", "weighted", false},
                {"lpmw.csv", "weighted", true}};
    const struct {
        const char* column;
        const char* reference;
        bool scaled_only;
    } columns[] = {{"Pred", "pred", false},          {"StdErrPred", "se", false},
                   {"Lower", "lower", false},        {"Upper", "upper", false},
                   {"Resid", "resid", false},        {"StudentResid", "student", false},
                   {"PearsonResid", "pearson", false}, {"ScaledResid", "scaled", true},
                   {"ScaledDep", "scaled_dep", true}};
    for (const auto& set : sets) {
        SCOPED_TRACE(set.file);
        const Table t = load_table(program_output() / set.file);
        ASSERT_TRUE(t.exists) << "no " << set.file << " in " << program_output();
        std::vector<std::size_t> want;
        for (std::size_t i = 0; i < ref_rows.rows.size(); ++i)
            if (ref_rows.cell(i, "model") == set.model) want.push_back(i);
        ASSERT_EQ(t.rows.size(), want.size());
        for (std::size_t k = 0; k < want.size(); ++k) {
            EXPECT_EQ(number(t, k, "DF"), 74.0) << "row " << k + 1;
            EXPECT_EQ(number(t, k, "Alpha"), 0.05) << "row " << k + 1;
            for (const auto& c : columns) {
                if (c.scaled_only && !set.scaled) continue;
                const double expected = number(ref_rows, want[k], c.reference);
                EXPECT_NEAR(number(t, k, c.column), expected, 1e-9 * std::max(1.0, std::fabs(expected)))
                    << c.column << " row " << k + 1;
            }
        }
    }
}

}  // namespace

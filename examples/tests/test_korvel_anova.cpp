// Variance components by the method of moments (METHOD=TYPE1, TYPE2, TYPE3;
// examples/tests/programs/anova.ovr) with their analysis-of-variance tables,
// against sums of squares, expected mean squares and error terms computed
// from projections in R (korvel_anova_reference.{R,csv}): the one-way
// dyestuff layout, and an unbalanced split plot whose B and A are tested
// against synthesized error terms with Satterthwaite degrees of freedom.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::load_table;
using examples_test::Table;

double ref(const std::string& model, const std::string& quantity, const std::string& name) {
    static const std::map<std::string, double> all = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_anova_reference.csv"});
    return examples_test::reference_value(all, model, quantity, name);
}

const fs::path& program_output() {
    static const fs::path out = [] {
        auto& runs = examples_test::program_runs("ovr_korvel_anova");
        int status = 0;
        return runs.run("anova", runs.program_text("anova"), &status);
    }();
    return out;
}

Table step_table(int step, const std::string& name) {
    return load_table(program_output() / ("s" + std::to_string(step) + "_" + name + ".csv"));
}

double number(const Table& t, std::size_t row, const std::string& column) {
    return examples_test::table_number(t, row, column);
}

// The terms of an expected mean square or an error term: "Var(Residual) +
// 0.0909 Var(wp) + Q(B)" gives {Var(Residual): 1, Var(wp): 0.0909, Q(B): 1};
// "1.0383 MS(wp) - 0.0383 MS(Residual)" a negative second coefficient.
std::map<std::string, double> terms(const std::string& text) {
    std::map<std::string, double> out;
    std::istringstream in(text);
    std::string word;
    double sign = 1, coefficient = 1;
    while (in >> word) {
        if (word == "+" || word == "-") {
            sign = word == "-" ? -1 : 1;
            continue;
        }
        if (word[0] == '-' && word.size() > 1 && !std::isdigit(static_cast<unsigned char>(word[1]))) {
            sign = -1;
            word = word.substr(1);
        }
        if (std::isdigit(static_cast<unsigned char>(word[0]))) {
            coefficient = std::stod(word);
            continue;
        }
        out[word] = sign * coefficient;
        sign = 1;
        coefficient = 1;
    }
    return out;
}

struct AnovaCase {
    int step;
    const char* model;
    std::vector<const char*> sources;  // the rows before the residual's
    std::vector<const char*> random;   // the random effects
};

class KorvelAnova : public ::testing::TestWithParam<AnovaCase> {};

TEST_P(KorvelAnova, TableAgreesWithProjections) {
    const AnovaCase& c = GetParam();
    const Table t = step_table(c.step, "type1");
    ASSERT_TRUE(t.exists) << "no Type1 in " << program_output();
    ASSERT_EQ(t.rows.size(), c.sources.size() + 1);
    const auto close = [](double got, double want, double tolerance) {
        return std::fabs(got - want) <= tolerance * std::max(std::fabs(want), 1.0);
    };
    for (std::size_t i = 0; i < c.sources.size(); ++i) {
        const std::string e = c.sources[i];
        SCOPED_TRACE(e);
        EXPECT_EQ(t.cell(i, "Source"), e);
        EXPECT_EQ(number(t, i, "DF"), ref(c.model, "df", e));
        EXPECT_TRUE(close(number(t, i, "SS"), ref(c.model, "ss", e), 1e-9)) << t.cell(i, "SS");
        EXPECT_TRUE(close(number(t, i, "MS"), ref(c.model, "ms", e), 1e-9)) << t.cell(i, "MS");
        EXPECT_TRUE(close(number(t, i, "ErrorDF"), ref(c.model, "errordf", e), 1e-8)) << t.cell(i, "ErrorDF");
        EXPECT_TRUE(close(number(t, i, "FValue"), ref(c.model, "f", e), 1e-8)) << t.cell(i, "FValue");
        EXPECT_TRUE(close(number(t, i, "ProbF"), ref(c.model, "p", e), 1e-7)) << t.cell(i, "ProbF");
        // The texts show their coefficients to six characters.
        const auto ems = terms(t.cell(i, "EMS"));
        EXPECT_EQ(ems.at("Var(Residual)"), 1.0) << t.cell(i, "EMS");
        std::size_t expected_terms = 1;
        for (const char* j : c.random) {
            const double want = ref(c.model, "ems", e + " " + j);
            const auto it = ems.find(std::string("Var(") + j + ")");
            if (std::fabs(want) < 1e-12) {
                EXPECT_EQ(it, ems.end()) << t.cell(i, "EMS");
                continue;
            }
            ++expected_terms;
            ASSERT_NE(it, ems.end()) << t.cell(i, "EMS");
            EXPECT_NEAR(it->second, want, std::max(5e-4 * std::fabs(want), 6e-5)) << t.cell(i, "EMS");
        }
        const bool fixed = std::find(c.random.begin(), c.random.end(), e) == c.random.end();
        if (fixed) {
            EXPECT_EQ(ems.count("Q(" + e + ")"), 1u) << t.cell(i, "EMS");
            ++expected_terms;
        }
        EXPECT_EQ(ems.size(), expected_terms) << t.cell(i, "EMS");
        const auto error = terms(t.cell(i, "ErrorTerm"));
        std::size_t error_terms = 0;
        for (const std::string& j : {std::string(c.random[0]), std::string(c.random.back()), std::string("Residual")}) {
            const double want = ref(c.model, "error", e + " " + j);
            const auto it = error.find("MS(" + j + ")");
            if (want == 0) {
                EXPECT_EQ(it, error.end()) << t.cell(i, "ErrorTerm");
                continue;
            }
            ASSERT_NE(it, error.end()) << t.cell(i, "ErrorTerm");
            EXPECT_NEAR(it->second, want, std::max(5e-4 * std::fabs(want), 6e-5)) << t.cell(i, "ErrorTerm");
        }
        for (const auto& [name, value] : error) error_terms += value != 0;
        EXPECT_GE(error_terms, 1u);
    }
    const std::size_t r = c.sources.size();
    EXPECT_EQ(t.cell(r, "Source"), "Residual");
    EXPECT_EQ(number(t, r, "DF"), ref(c.model, "df", "Residual"));
    EXPECT_TRUE(close(number(t, r, "SS"), ref(c.model, "ss", "Residual"), 1e-9));
    EXPECT_TRUE(close(number(t, r, "MS"), ref(c.model, "ms", "Residual"), 1e-9));
    EXPECT_EQ(t.cell(r, "EMS"), "Var(Residual)");
    EXPECT_EQ(t.cell(r, "ErrorTerm"), ".");
    // The estimates are the solution of the moment equations.
    const Table cp = step_table(c.step, "covparms");
    ASSERT_TRUE(cp.exists);
    for (std::size_t i = 0; i < cp.rows.size(); ++i) {
        const std::string name = cp.cell(i, "CovParm");
        EXPECT_TRUE(close(number(cp, i, "Estimate"), ref(c.model, "covparm", name), 1e-9)) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, KorvelAnova,
                         ::testing::Values(AnovaCase{1, "dyestuff", {"Batch"}, {"Batch"}},
                                           AnovaCase{2, "splitplot", {"B", "A", "wp"}, {"A", "wp"}}),
                         [](const ::testing::TestParamInfo<AnovaCase>& info) { return info.param.model; });

// The exact texts of the one-way layout; the intercept's row only with
// INTERCEPT, its error term the batches' mean square; Types 2 and 3 of
// balanced one-way data are Type 1.
TEST(KorvelAnovaTexts, OneWayRowsAndTypes) {
    const Table t1 = step_table(1, "type1");
    ASSERT_TRUE(t1.exists);
    EXPECT_EQ(t1.cell(0, "EMS"), "Var(Residual) + 5 Var(Batch)");
    EXPECT_EQ(t1.cell(0, "ErrorTerm"), "MS(Residual)");
    for (const auto& [step, name] : {std::pair{3, "type3"}, std::pair{5, "type2"}}) {
        SCOPED_TRACE(name);
        const Table t = step_table(step, name);
        ASSERT_TRUE(t.exists) << "no " << name;
        const std::size_t first = step == 3 ? 1 : 0;
        ASSERT_EQ(t.rows.size(), first + 2);
        for (const char* column : {"DF", "SS", "MS", "ErrorDF", "FValue", "ProbF"})
            EXPECT_NEAR(number(t, first, column), number(t1, 0, column), 1e-9 * std::fabs(number(t1, 0, column)))
                << column;
        EXPECT_EQ(t.cell(first, "EMS"), t1.cell(0, "EMS"));
        if (step != 3) continue;
        EXPECT_EQ(t.cell(0, "Source"), "Intercept");
        EXPECT_EQ(t.cell(0, "EMS"), "Var(Residual) + 5 Var(Batch) + Q(Intercept)");
        EXPECT_EQ(t.cell(0, "ErrorTerm"), "MS(Batch)");
        EXPECT_EQ(number(t, 0, "ErrorDF"), 5.0);
        EXPECT_NEAR(number(t, 0, "FValue"), number(t, 0, "MS") / number(t1, 0, "MS"), 1e-9 * number(t, 0, "FValue"));
    }
    EXPECT_FALSE(step_table(1, "type3").exists);
}

// A random effect without a sum of squares of its own leaves the moment
// equations without a unique solution: the step ends without tables, and
// the next step runs.
TEST(KorvelAnovaTexts, SingularEquationsStopTheStep) {
    EXPECT_FALSE(step_table(4, "type3").exists);
    EXPECT_FALSE(step_table(4, "covparms").exists);
    EXPECT_TRUE(step_table(5, "type2").exists);
}

// CL: each moment estimate's confidence limits are those of a scaled
// chi-square whose degrees of freedom are Satterthwaite's for the
// combination of mean squares that makes the estimate; the residual's its
// own. The split plot's A rests on one degree of freedom, its upper limit
// far above the estimate.
TEST(KorvelAnovaLimits, SatterthwaiteLimitsOfTheMomentEstimates) {
    for (const auto& [step, model] : {std::pair{6, "dyestuff"}, std::pair{7, "splitplot"}}) {
        SCOPED_TRACE(model);
        const Table cp = step_table(step, "covparms");
        ASSERT_TRUE(cp.exists) << "see " << program_output();
        EXPECT_LT(cp.col("StdErr"), 0);
        for (std::size_t i = 0; i < cp.rows.size(); ++i) {
            const std::string name = cp.cell(i, "CovParm");
            SCOPED_TRACE(name);
            EXPECT_EQ(number(cp, i, "Alpha"), 0.05);
            for (const char* side : {"lower", "upper"}) {
                const double want = ref(model, side, name);
                const std::string column = side[0] == 'l' ? "Lower" : "Upper";
                EXPECT_NEAR(number(cp, i, column), want, 1e-7 * std::fabs(want)) << cp.cell(i, column);
            }
        }
    }
}

// A random effect that the fixed effects leave without degrees of freedom
// gives its moment equation a zero row: the equations are singular, the
// step says so and ends with an error, and no table claims estimates.
TEST(KorvelAnovaSingular, SingularMomentEquationsAreNamed) {
    for (const char* type : {"type1", "type3"}) {
        auto& runs = examples_test::program_runs("ovr_korvel_anova");
        const examples_test::ProgramRun r = runs.once(
            std::string("singular_") + type,
            std::string("proc korvel data=sleepstudy method=") + type +
                ";\n  class Subject;\n  model Reaction = Subject;\n  random Subject;\nrun;\n");
        const std::vector<int> statuses = examples_test::step_statuses(r.log);
        ASSERT_EQ(statuses.size(), 1u) << r.log;
        EXPECT_EQ(statuses[0], 1012) << type;
        EXPECT_NE(r.log.find("the moment equations of METHOD=TYPE1, TYPE2 or TYPE3 are singular"), std::string::npos)
            << r.log;
        EXPECT_FALSE(fs::exists(r.out / (std::string("s1_") + type + ".csv"))) << type;
        EXPECT_FALSE(fs::exists(r.out / "s1_covparms.csv")) << type;
    }
}

}  // namespace

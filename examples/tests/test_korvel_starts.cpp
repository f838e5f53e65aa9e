// The REPEATED structures fitted from their default starting values: the
// MIVQUE0 start, repaired into a valid matrix of each structure and kept
// inside the structure's bounds, leads the fit to the restricted-likelihood
// optimum written out in R (examples/tests/reference/korvel_default_starts.R);
// METHOD=MIVQUE0 ends with valid estimates of its own.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

struct Case {
    const char* type;
    const char* model;  // the reference's name
};

const std::vector<Case> kCases = {
    {"hf", "orthodont_hf"},         {"ante(1)", "orthodont_ante1"},    {"toeph", "orthodont_toeph"},
    {"armah(1,1)", "orthodont_armah"}, {"arma(1,1)", "orthodont_arma"},
};

std::string step(const std::string& options, const std::string& repeated) {
    return "proc korvel data=orthodont" + options +
           ";\n  class Subject Sex;\n  model distance = age Sex age*Sex;\n  repeated / subject=Subject " + repeated +
           ";\nrun;\n";
}

// Every TYPE= twice, by REML and by METHOD=MIVQUE0, then CS with LOCAL=EXP
// with the residual variance profiled and as a parameter.
const examples_test::ProgramRun& run() {
    static const examples_test::ProgramRun r = [] {
        std::string text;
        for (const Case& c : kCases) text += step("", std::string("type=") + c.type);
        for (const Case& c : kCases) text += step(" method=mivque0", std::string("type=") + c.type);
        text += step("", "type=cs local=exp(age)");
        text += step(" noprofile", "type=cs local=exp(age)");
        return examples_test::program_runs("ovr_korvel_starts").once("starts", text);
    }();
    return r;
}

std::filesystem::path reference() {
    return std::filesystem::path(OVR_EXAMPLES_DIR) / "tests" / "reference" / "korvel_default_starts.csv";
}

double m2rll(int s) {
    const examples_test::Table fit = examples_test::step_table(run().out, s, "fitstatistics");
    return fit.exists ? examples_test::table_number(fit, 0, "Value") : std::nan("");
}

TEST(KorvelStarts, EveryTypeConvergesToTheRestrictedOptimum) {
    const std::vector<int> statuses = examples_test::step_statuses(run().log);
    ASSERT_EQ(statuses.size(), 2 * kCases.size() + 2) << run().log;
    for (size_t i = 0; i < kCases.size(); ++i) {
        const Case& c = kCases[i];
        const int s = int(i) + 1;
        EXPECT_EQ(statuses[i], 0) << c.type;
        const examples_test::Table conv = examples_test::step_table(run().out, s, "convergencestatus");
        EXPECT_EQ(conv.cell(0, "Reason"), "Convergence criteria met.") << c.type;
        EXPECT_NEAR(m2rll(s), examples_test::reference_in(reference(), c.model, "m2rll"), 1e-5) << c.type;
        // The estimates in the reference's order (variances, then the
        // structure's own parameters).
        const examples_test::Table cov = examples_test::step_table(run().out, s, "covparms");
        const std::vector<examples_test::Row> all = examples_test::read_csv(reference());
        size_t row = 0;
        for (const auto& r : all) {
            if (r.size() < 4 || r[0] != c.model || r[1] != "covparm") continue;
            ASSERT_LT(row, cov.rows.size()) << c.type;
            const double want = std::stod(r[3]);
            EXPECT_NEAR(examples_test::table_number(cov, row, "Estimate"), want, 2e-3 * std::fabs(want) + 1e-4)
                << c.type << " " << r[2];
            ++row;
        }
        EXPECT_EQ(row, cov.rows.size()) << c.type;
    }
}

// METHOD=MIVQUE0 keeps its repaired estimates: a valid V, so a finite
// restricted likelihood that cannot lie below the optimum.
TEST(KorvelStarts, MivqueEstimatesAreValidMatrices) {
    const std::vector<int> statuses = examples_test::step_statuses(run().log);
    ASSERT_EQ(statuses.size(), 2 * kCases.size() + 2);
    for (size_t i = 0; i < kCases.size(); ++i) {
        const int s = int(kCases.size() + i) + 1;
        EXPECT_EQ(statuses[size_t(s - 1)], 0) << kCases[i].type;
        const double got = m2rll(s);
        ASSERT_TRUE(std::isfinite(got)) << kCases[i].type;
        EXPECT_GE(got, examples_test::reference_in(reference(), kCases[i].model, "m2rll") - 1e-6) << kCases[i].type;
    }
}

// LOCAL=EXP beside CS: the residual variance profiled or a parameter of its
// own gives one optimum.
TEST(KorvelStarts, LocalExponentialWithoutProfiling) {
    const int profiled = int(2 * kCases.size()) + 1;
    for (const int s : {profiled, profiled + 1}) {
        const examples_test::Table conv = examples_test::step_table(run().out, s, "convergencestatus");
        EXPECT_EQ(conv.cell(0, "Reason"), "Convergence criteria met.") << s;
    }
    EXPECT_NEAR(m2rll(profiled + 1), m2rll(profiled), 1e-5);
}

}  // namespace

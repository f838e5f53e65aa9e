// The PELTRAX example of EMPIRICAL covariances
// (examples/peltrax_inference_empirical.ovr) runs through the whole host
// with its tables saved: the standard errors of the estimates, the CovB
// table and an ESTIMATE row of a Poisson glm agree with sandwich::vcovHC of
// the same fit (examples/tests/reference/peltrax_inference_empirical_reference.{R,csv})
// for the classical form and its DF, ROOT and FIRORES variants (HC0 to
// HC3), and the covariance table carries the adjusted label.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

double ref(const std::string& type, const std::string& name) {
    static const std::map<std::string, double> all = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_inference_empirical_reference.csv"});
    return examples_test::reference_value(all, "poisson", type, name);
}

const examples_test::ProgramRun& example() {
    const examples_test::ProgramRun& r = examples_test::example_run("peltrax_inference_empirical");
    EXPECT_LE(r.status, ::host::cli::kExitWarnings) << "see " << r.out;
    return r;
}

double err(double got, double want) { return std::fabs(got - want) / std::max(std::fabs(want), 1e-3); }

struct Kind {
    int step;
    const char* type;
};

class PeltraxEmpirical : public ::testing::TestWithParam<Kind> {};

TEST_P(PeltraxEmpirical, StandardErrorsCovarianceAndEstimatesReadTheSandwich) {
    const Kind& k = GetParam();
    const fs::path& out = example().out;
    const examples_test::Table pe = examples_test::step_table(out, k.step, "parameterestimates");
    ASSERT_TRUE(pe.exists) << "no ParameterEstimates in " << out;
    ASSERT_EQ(pe.rows.size(), 5u);
    // Rows: Intercept, grp a, grp b, grp c (singular), x.
    const struct {
        std::size_t row;
        const char* name;
        int column;  // of CovB, from 1
    } params[] = {{0, "Intercept", 1}, {1, "a", 2}, {2, "b", 3}, {4, "x", 5}};
    for (const auto& p : params) {
        SCOPED_TRACE(p.name);
        EXPECT_LT(err(examples_test::table_number(pe, p.row, "StdErr"), ref(k.type, std::string("se:") + p.name)),
                  1e-7);
    }
    EXPECT_EQ(pe.cell(3, "StdErr"), ".");

    const examples_test::Table covb = examples_test::step_table(out, k.step, "covb");
    ASSERT_TRUE(covb.exists) << "no CovB";
    for (const auto& a : params)
        for (const auto& b : params) {
            if (b.column > a.column) continue;
            SCOPED_TRACE(std::string(a.name) + "," + b.name);
            const double got = examples_test::table_number(covb, a.row, "Col" + std::to_string(b.column));
            EXPECT_NEAR(got, ref(k.type, std::string("cov:") + a.name + "," + b.name), 1e-9);
        }

    const examples_test::Table est = examples_test::step_table(out, k.step, "estimates");
    ASSERT_TRUE(est.exists) << "no Estimates";
    EXPECT_LT(err(examples_test::table_number(est, 0, "StdErr"), ref(k.type, "se:a vs c")), 1e-7);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PeltraxEmpirical,
                         ::testing::Values(Kind{1, "HC0"}, Kind{2, "HC1"}, Kind{3, "HC2"}, Kind{4, "HC3"}),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.type); });

// The covariance table of a sandwich is labelled as adjusted.
TEST(PeltraxEmpiricalLabels, CovarianceTableIsLabelledAdjusted) {
    std::ifstream in(example().out / "peltrax_inference_empirical.lst");
    const std::string listing((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(listing.find("Adjusted Covariance Matrix for Fixed Effects"), std::string::npos);
}

}  // namespace

namespace {

// Random effects without SUBJECT= make the whole group one subject, from
// which no sandwich can be formed: the step ends at its statements with a
// message, never with a model-based matrix labelled as the sandwich.
TEST(PeltraxEmpiricalLabels, FitWithOneSubjectSaysTheSandwichIsNotFormed) {
    const examples_test::ProgramRun r = examples_test::program_runs("ovr_peltrax_inference_empirical")
                                            .once("empirical_random",
                                                  "proc peltrax data=sleepstudy empirical;\n"
                                                  "  class Subject;\n"
                                                  "  model Reaction = Days / solution covb;\n"
                                                  "  random Subject;\n"
                                                  "run;\n");
    EXPECT_EQ(examples_test::step_statuses(r.log), std::vector<int>{3000}) << r.log;
    EXPECT_NE(r.log.find("EMPIRICAL needs the subjects of the RANDOM statements"), std::string::npos) << r.log;
    std::ifstream in(r.out / "empirical_random.lst");
    const std::string listing((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(listing.find("Adjusted Covariance Matrix"), std::string::npos);
}

// COVB(DETAILS) with the sandwich by observations: the model-based matrix
// (the glm's vcov) in CovBModelBased, and CovBDetails comparing the two
// matrices through the relative matrix M^-1/2 A M^-1/2.
TEST(PeltraxEmpiricalDetails, ModelBasedMatrixAndComparisonBesideTheSandwich) {
    const fs::path& out = example().out;
    const examples_test::Table model = examples_test::step_table(out, 1, "covbmodelbased");
    ASSERT_TRUE(model.exists) << "no CovBModelBased in " << out;
    const struct {
        std::size_t row;
        const char* name;
        int column;
    } params[] = {{0, "Intercept", 1}, {1, "a", 2}, {2, "b", 3}, {4, "x", 5}};
    for (const auto& a : params)
        for (const auto& b : params) {
            if (b.column > a.column) continue;
            SCOPED_TRACE(std::string(a.name) + "," + b.name);
            EXPECT_NEAR(examples_test::table_number(model, a.row, "Col" + std::to_string(b.column)),
                        ref("model", std::string("cov:") + a.name + "," + b.name), 1e-9);
        }
    const examples_test::Table d = examples_test::step_table(out, 1, "covbdetails");
    ASSERT_TRUE(d.exists) << "no CovBDetails in " << out;
    auto row_of = [&](const std::string& descr) {
        for (std::size_t r = 0; r < d.rows.size(); ++r)
            if (d.cell(r, "Descr") == descr) return r;
        ADD_FAILURE() << "no row " << descr;
        return std::size_t(0);
    };
    EXPECT_LT(err(examples_test::table_number(d, row_of("Trace"), "ModelBased"), ref("details", "trace:model")), 1e-7);
    EXPECT_LT(err(examples_test::table_number(d, row_of("Trace"), "Adjusted"), ref("details", "trace:HC0")), 1e-7);
    EXPECT_LT(err(examples_test::table_number(d, row_of("Trace of the Relative Matrix"), "Adjusted"),
                  ref("details", "relative_trace")),
              1e-7);
    EXPECT_LT(err(examples_test::table_number(d, row_of("Discrepancy"), "Adjusted"), ref("details", "discrepancy")),
              1e-6);
    EXPECT_LT(err(examples_test::table_number(d, row_of("Concordance"), "Adjusted"), ref("details", "concordance")),
              1e-7);
}

}  // namespace

// The PELTRAX example of empirical covariances after Laplace and quadrature
// fits (examples/peltrax_inference_integral.ovr) runs through the whole host
// with its tables saved. For the cbpp herds (binomial, random intercept per
// herd) the standard errors of the fixed effects and of the herd variance,
// the CovB table and an ESTIMATE row read the sandwich of the herds'
// gradients of their log marginal likelihoods, plain, DF and MBN, against a
// written-out Laplace and Gauss-Hermite likelihood in R differentiated by
// numDeriv (examples/tests/reference/peltrax_inference_integral_reference.{R,csv}).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

double ref(const std::string& model, const std::string& kind, const std::string& name) {
    static const std::map<std::string, double> all = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_inference_integral_reference.csv"});
    return examples_test::reference_value(all, model, kind, name);
}

const examples_test::ProgramRun& example() {
    const examples_test::ProgramRun& r = examples_test::example_run("peltrax_inference_integral");
    EXPECT_LE(r.status, ::host::cli::kExitWarnings) << "see " << r.out;
    return r;
}

double err(double got, double want) {
    return std::fabs(got - want) / std::max(std::fabs(want), 1e-12);
}

const std::vector<const char*> kFixed{"Intercept", "period1", "period2", "period3"};

struct Kind {
    int step;
    const char* model;
    const char* kind;
};

class PeltraxIntegralSandwich : public ::testing::TestWithParam<Kind> {};

TEST_P(PeltraxIntegralSandwich, StandardErrorsCovarianceAndEstimatesReadTheHerdsSandwich) {
    const Kind& k = GetParam();
    const fs::path& out = example().out;
    // The difference between the two sides is that of the central
    // differences of the gradient behind the Hessian (relative step 1e-7).
    constexpr double kTol = 2e-5;
    const examples_test::Table pe = examples_test::step_table(out, k.step, "parameterestimates");
    ASSERT_TRUE(pe.exists) << "no ParameterEstimates in " << out;
    for (std::size_t r = 0; r < kFixed.size(); ++r) {
        SCOPED_TRACE(kFixed[r]);
        EXPECT_LT(err(examples_test::table_number(pe, r, "Estimate"),
                      ref(k.model, "fit", std::string("est:") + kFixed[r])),
                  1e-5);
        EXPECT_LT(err(examples_test::table_number(pe, r, "StdErr"),
                      ref(k.model, k.kind, std::string("se:") + kFixed[r])),
                  kTol);
    }
    const examples_test::Table cp = examples_test::step_table(out, k.step, "covparms");
    ASSERT_TRUE(cp.exists) << "no CovParms";
    EXPECT_LT(err(examples_test::table_number(cp, 0, "StdErr"), ref(k.model, k.kind, "se:var")), kTol);
    const examples_test::Table covb = examples_test::step_table(out, k.step, "covb");
    ASSERT_TRUE(covb.exists) << "no CovB";
    for (std::size_t a = 0; a < kFixed.size(); ++a)
        for (std::size_t b = 0; b <= a; ++b) {
            SCOPED_TRACE(std::string(kFixed[a]) + "," + kFixed[b]);
            const double got = examples_test::table_number(covb, a, "Col" + std::to_string(b + 1));
            const double want =
                ref(k.model, k.kind, std::string("cov:") + kFixed[a] + "," + kFixed[b]);
            const double scale = ref(k.model, k.kind, std::string("se:") + kFixed[a]) *
                                 ref(k.model, k.kind, std::string("se:") + kFixed[b]);
            EXPECT_NEAR(got, want, 2 * kTol * scale);
        }
    const examples_test::Table est = examples_test::step_table(out, k.step, "estimates");
    ASSERT_TRUE(est.exists) << "no Estimates";
    EXPECT_LT(err(examples_test::table_number(est, 0, "StdErr"), ref(k.model, k.kind, "se:period 1 vs 2")),
              kTol);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PeltraxIntegralSandwich,
                         ::testing::Values(Kind{1, "laplace", "CR0"}, Kind{2, "laplace", "DF"},
                                           Kind{3, "laplace", "MBN"}, Kind{4, "quad7", "CR0"},
                                           Kind{5, "quad7", "MBN"}, Kind{6, "laplace", "model"}),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             return std::string(info.param.model) + "_" + info.param.kind;
                         });

// The sandwich differs from the model-based covariance in the reference, so
// the cases above cannot pass by reading the model-based one; and the
// sandwich fits are labelled as adjusted while the model-based one is not.
TEST(PeltraxIntegralSandwichChecks, SandwichIsLabelledAndDiffersFromTheModelBasedCovariance) {
    for (const char* model : {"laplace", "quad7"})
        for (const char* name : {"se:period1", "se:var"})
            EXPECT_GT(err(ref(model, "CR0", name), ref(model, "model", name)), 1e-2) << model << name;
    const examples_test::ProgramRun& r = example();
    EXPECT_EQ(r.log.find("The empirical covariance of the estimates could not be formed"), std::string::npos)
        << r.log;
    std::ifstream in(r.out / "peltrax_inference_integral.lst");
    const std::string listing((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int adjusted = 0;
    for (std::size_t at = listing.find("Adjusted Covariance Matrix for Fixed Effects"); at != std::string::npos;
         at = listing.find("Adjusted Covariance Matrix for Fixed Effects", at + 1))
        ++adjusted;
    EXPECT_EQ(adjusted, 5) << listing;
}

// COVB(DETAILS) after the sandwich: the model-based matrix (CovBModelBased)
// beside the sandwich (CovB) and CovBDetails comparing them; after the
// model-based fit, CovBDetails of that matrix alone. Traces and the
// relative trace tr(M^-1 A) against the reference matrices.
TEST(PeltraxIntegralSandwichChecks, CovbDetailsComparesTheSandwichWithTheModelBasedMatrix) {
    const fs::path& out = example().out;
    const examples_test::Table model = examples_test::step_table(out, 1, "covbmodelbased");
    ASSERT_TRUE(model.exists) << "no CovBModelBased in " << out;
    double trace_model = 0, trace_sandwich = 0;
    for (std::size_t a = 0; a < kFixed.size(); ++a) {
        const std::string key = std::string("cov:") + kFixed[a] + "," + kFixed[a];
        trace_model += ref("laplace", "model", key);
        trace_sandwich += ref("laplace", "CR0", key);
        for (std::size_t b = 0; b <= a; ++b) {
            const double want = ref("laplace", "model", std::string("cov:") + kFixed[a] + "," + kFixed[b]);
            EXPECT_NEAR(examples_test::table_number(model, a, "Col" + std::to_string(b + 1)), want,
                        2e-5 * std::sqrt(ref("laplace", "model", key) *
                                         ref("laplace", "model", std::string("cov:") + kFixed[b] + "," + kFixed[b])));
        }
    }
    const examples_test::Table d = examples_test::step_table(out, 1, "covbdetails");
    ASSERT_TRUE(d.exists) << "no CovBDetails in " << out;
    EXPECT_EQ(d.cell(0, "Descr"), "Order");
    EXPECT_EQ(examples_test::table_number(d, 0, "ModelBased"), 4.0);
    EXPECT_EQ(d.cell(2, "Descr"), "Trace");
    EXPECT_LT(err(examples_test::table_number(d, 2, "ModelBased"), trace_model), 2e-5);
    EXPECT_LT(err(examples_test::table_number(d, 2, "Adjusted"), trace_sandwich), 2e-5);
    EXPECT_EQ(d.rows.size(), 14u);
    EXPECT_EQ(d.cell(13, "Descr"), "Trace of the Relative Matrix");
    EXPECT_EQ(d.cell(13, "ModelBased"), ".");
    // Without an adjusted matrix: one column of the model-based summary.
    const examples_test::Table plain = examples_test::step_table(out, 6, "covbdetails");
    ASSERT_TRUE(plain.exists) << "no CovBDetails for the model-based fit";
    EXPECT_EQ(plain.rows.size(), 10u);
    EXPECT_LT(plain.col("Adjusted"), 0);
    EXPECT_LT(err(examples_test::table_number(plain, 2, "ModelBased"), trace_model), 2e-5);
    EXPECT_FALSE(examples_test::step_table(out, 6, "covbmodelbased").exists);
}

}  // namespace

namespace {

// PREDVAR after a Laplace fit: the PredictionVariance table is the joint
// covariance of the fixed effects over every design column and the herds'
// random-effects prediction errors. The fixed block is the reference's
// written-out matrix where the columns are kept and 0 in the row and column
// of the dropped last period; the cross and random blocks are glmmTMB's
// inverted joint precision of the same fit
// (examples/tests/reference/peltrax_prediction_variance_reference.{R,csv}),
// whose random-effects diagonal SolutionR's prediction errors repeat.
double joint_ref(std::size_t i, std::size_t j, const std::string& model = "laplace") {
    static const std::map<std::string, double> all = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_prediction_variance_reference.csv"});
    if (i < j) std::swap(i, j);
    return examples_test::reference_value(all, model, "joint", std::to_string(i + 1) + "," + std::to_string(j + 1));
}

TEST(PeltraxIntegralPredictionVariance, TableHoldsTheJointCovarianceOfEstimatesAndPredictionErrors) {
    static const examples_test::ProgramRun r = examples_test::program_runs("ovr_peltrax_predvar").once("predvar", R"(
proc peltrax data=cbpp method=laplace predvar;
  class herd period;
  model incidence/size = period / dist=binomial;
  random intercept / subject=herd solution;
  nloptions gconv=1e-12;
run;
)");
    EXPECT_EQ(r.status, 0) << "see " << r.out;
    const examples_test::Table pv = examples_test::step_table(r.out, 1, "predictionvariance");
    ASSERT_TRUE(pv.exists) << "no PredictionVariance in " << r.out;
    constexpr std::size_t kDesign = 5, kHerds = 15, kOrder = kDesign + kHerds;
    ASSERT_EQ(pv.rows.size(), kOrder);
    const examples_test::Table sr = examples_test::step_table(r.out, 1, "solutionr");
    ASSERT_TRUE(sr.exists && sr.rows.size() == kHerds) << "no SolutionR in " << r.out;
    // The reference's row of each table row: the kept fixed effects, then
    // the herds by their numbers (the table's subjects in their own order).
    std::vector<std::size_t> at(kOrder, 0);
    for (std::size_t a = 0; a < 4; ++a) at[a] = a;
    for (std::size_t k = 0; k < kHerds; ++k) {
        const std::string subject = sr.cell(k, "Subject");
        const int herd = std::stoi(subject.substr(subject.find_last_of(' ') + 1));
        at[kDesign + k] = 3 + std::size_t(herd);
    }
    auto value = [&](std::size_t a, std::size_t b) {
        return examples_test::table_number(pv, a, "Col" + std::to_string(b + 1));
    };
    for (std::size_t a = 0; a < kOrder; ++a) {
        EXPECT_EQ(examples_test::table_number(pv, a, "Row"), double(a + 1));
        for (std::size_t b = 0; b < kOrder; ++b) {
            SCOPED_TRACE(std::to_string(a) + "," + std::to_string(b));
            EXPECT_EQ(value(a, b), value(b, a));
            if (a == 4 || b == 4) {
                EXPECT_EQ(value(a, b), 0.0);
                continue;
            }
            const double scale = std::sqrt(joint_ref(at[a], at[a]) * joint_ref(at[b], at[b]));
            if (a < 4 && b < 4) {
                const std::size_t i = std::max(a, b), j = std::min(a, b);
                EXPECT_NEAR(value(a, b), ref("laplace", "model", std::string("cov:") + kFixed[i] + "," + kFixed[j]),
                            2e-5 * scale);
            }
            EXPECT_NEAR(value(a, b), joint_ref(at[a], at[b]), 2e-5 * scale);
        }
    }
    for (std::size_t k = 0; k < kHerds; ++k) {
        const double se = examples_test::table_number(sr, k, "StdErrPred");
        EXPECT_NEAR(se * se, value(kDesign + k, kDesign + k), 1e-10 * se * se) << k;
    }
}

// An unstructured 2 x 2 G per subject (Poisson counts, random intercept and
// slope): the joint matrix carries the prediction errors' covariance within
// each subject and between subjects, glmmTMB's to its convergence.
TEST(PeltraxIntegralPredictionVariance, UnstructuredBlocksWithinAndBetweenSubjects) {
    static const examples_test::ProgramRun r = examples_test::program_runs("ovr_peltrax_predvar").once("predvar_un", R"(
proc peltrax data=counts method=laplace predvar;
  class s;
  model y = x / dist=poisson;
  random intercept x / subject=s type=un solution;
  nloptions gconv=1e-12;
run;
)");
    EXPECT_EQ(r.status, 0) << "see " << r.out;
    const examples_test::Table pv = examples_test::step_table(r.out, 1, "predictionvariance");
    const examples_test::Table sr = examples_test::step_table(r.out, 1, "solutionr");
    constexpr std::size_t kOrder = 2 + 2 * 30;
    ASSERT_TRUE(pv.exists && sr.exists) << "see " << r.out;
    ASSERT_EQ(pv.rows.size(), kOrder);
    ASSERT_EQ(sr.rows.size(), kOrder - 2);
    std::vector<std::size_t> at{0, 1};
    for (std::size_t k = 0; k + 2 < kOrder; ++k) {
        const std::string subject = sr.cell(k, "Subject");
        const std::size_t number = std::stoul(subject.substr(subject.find_last_of(' ') + 1));
        at.push_back(2 * number + (sr.cell(k, "Effect") == "Intercept" ? 0 : 1));
    }
    for (std::size_t a = 0; a < kOrder; ++a)
        for (std::size_t b = 0; b < kOrder; ++b) {
            const double want = joint_ref(at[a], at[b], "un");
            const double scale = std::sqrt(joint_ref(at[a], at[a], "un") * joint_ref(at[b], at[b], "un"));
            EXPECT_NEAR(examples_test::table_number(pv, a, "Col" + std::to_string(b + 1)), want, 5e-5 * scale)
                << a << "," << b;
        }
}

}  // namespace

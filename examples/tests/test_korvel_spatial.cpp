// Spatial and banded covariance structures through the whole host: REPEATED
// SP(POW), SP(EXP) and SP(GAU) in Days on the unbalanced sleep study (the
// distances between a subject's days are irregular there), and the banded
// unstructured R of TYPE=UN(2), by REML and ML, against the optima of the
// likelihood written out directly in R (korvel_spatial.R,
// korvel_parms_grid.R).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"
#include "host/cli/run_program.h"

namespace {

namespace fs = std::filesystem;

using examples_test::load_table;
using examples_test::Table;

const examples_test::ProgramRuns& kRuns = examples_test::program_runs("ovr_spatial");

const std::map<std::string, double>& reference() {
    static const std::map<std::string, double> ref = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_spatial.csv",
         fs::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_parms_grid.csv"});
    return ref;
}

struct FitCase {
    const char* model;    // reference model
    std::string program;  // the step
    std::vector<std::string> covparms;  // CovParm of each row
    bool reml;
    bool fixed;  // the reference has the fixed effects
};

std::string sleep_program(const char* type, const char* method) {
    return std::string("proc korvel data=sleepstudy_unbalanced method=") + method +
           " convh=1e-12;\n  class Subject;\n  model Reaction = Days / solution;\n"
           "  repeated / subject=Subject type=" + type + ";\nrun;\n";
}

std::string band_program(const char* method) {
    return std::string("proc korvel data=orthodont method=") + method +
           " convh=1e-12;\n  class Subject Sex;\n  model distance = age Sex age*Sex;\n"
           "  repeated / subject=Subject type=un(2);\nrun;\n";
}

// The -2 log likelihood of the saved FitStatistics (relative tolerance
// `tol`) and, when `fixed`, the two fixed effects (1e-6) against the
// reference rows of `model`.
void expect_likelihood_and_fixed(const fs::path& out, const std::map<std::string, double>& ref,
                                 const std::string& model, double tol, bool fixed) {
    const Table fit = load_table(out / "s1_fitstatistics.csv");
    ASSERT_FALSE(fit.rows.empty()) << "see " << out;
    const double m2ll = ref.at(model + "|m2ll|");
    EXPECT_NEAR(std::stod(fit.cell(0, "Value")), m2ll, tol * m2ll) << model;
    if (!fixed) return;
    const Table sf = load_table(out / "s1_solutionf.csv");
    ASSERT_EQ(sf.rows.size(), 2u) << "see " << out;
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string effect = sf.cell(i, "Effect");
        const double want = ref.at(model + "|fixed|" + effect);
        EXPECT_NEAR(std::stod(sf.cell(i, "Estimate")), want, 1e-6 * std::fabs(want)) << effect;
    }
}

class KorvelSpatial : public ::testing::TestWithParam<FitCase> {};

TEST_P(KorvelSpatial, TheFitReachesTheLikelihoodOptimum) {
    const FitCase& fc = GetParam();
    int status = 0;
    const fs::path out = kRuns.run(fc.model, fc.program, &status);
    EXPECT_LE(status, host::cli::kExitWarnings) << "see " << out;
    const auto& ref = reference();
    const std::string model = fc.model;
    const Table convergence = load_table(out / "s1_convergencestatus.csv");
    EXPECT_EQ(convergence.cell(0, "Status"), "0") << convergence.cell(0, "Reason") << ", see " << out;
    const Table cp = load_table(out / "s1_covparms.csv");
    ASSERT_EQ(cp.rows.size(), fc.covparms.size()) << "see " << out;
    for (std::size_t i = 0; i < fc.covparms.size(); ++i) {
        const std::string name = cp.cell(i, "CovParm");
        EXPECT_EQ(name, fc.covparms[i]) << "row " << i;
        const auto it = ref.find(model + "|covparm|" + name);
        // Elements outside a band are held at 0.
        const double want = it == ref.end() ? 0.0 : it->second;
        EXPECT_NEAR(std::stod(cp.cell(i, "Estimate")), want, 1e-5 * std::max(std::fabs(want), 1.0)) << name;
    }
    expect_likelihood_and_fixed(out, ref, model, 1e-8, fc.fixed);
}

const std::vector<std::string> kBandRows = {"UN(1,1)", "UN(2,1)", "UN(2,2)", "UN(3,1)", "UN(3,2)",
                                            "UN(3,3)", "UN(4,1)", "UN(4,2)", "UN(4,3)", "UN(4,4)"};

INSTANTIATE_TEST_SUITE_P(
    Programs, KorvelSpatial,
    ::testing::Values(
        FitCase{"sleep_sp_pow_reml", sleep_program("sp(pow)(Days)", "reml"), {"SP(POW)", "Residual"}, true, true},
        FitCase{"sleep_sp_pow_ml", sleep_program("sp(pow)(Days)", "ml"), {"SP(POW)", "Residual"}, false, true},
        FitCase{"sleep_sp_exp_reml", sleep_program("sp(exp)(Days)", "reml"), {"SP(EXP)", "Residual"}, true, true},
        FitCase{"sleep_sp_exp_ml", sleep_program("sp(exp)(Days)", "ml"), {"SP(EXP)", "Residual"}, false, true},
        FitCase{"sleep_sp_gau_reml", sleep_program("sp(gau)(Days)", "reml"), {"SP(GAU)", "Residual"}, true, true},
        FitCase{"sleep_sp_gau_ml", sleep_program("sp(gau)(Days)", "ml"), {"SP(GAU)", "Residual"}, false, true},
        // The whole triangle is listed; the elements at lag 2 and 3 stay 0.
        FitCase{"orthodont_un2_reml", band_program("reml"), kBandRows, true, false},
        FitCase{"orthodont_un2_ml", band_program("ml"), kBandRows, false, false},
        // A banded G: UN(1) is diagonal.
        FitCase{"orthodont_gband",
                "proc korvel data=orthodont convh=1e-12;\n  class Subject Sex;\n"
                "  model distance = age Sex age*Sex;\n"
                "  random intercept age / subject=Subject type=un(1);\nrun;\n",
                {"UN(1,1)", "UN(2,1)", "UN(2,2)", "Residual"}, true, false}),
    [](const ::testing::TestParamInfo<FitCase>& info) { return std::string(info.param.model); });

// UNR is UN in variances and correlations: with and without a band its
// optimum is UN's, Var(i) = UN(i,i) and Corr(i,j) = UN(i,j) / sqrt(UN(i,i)
// UN(j,j)); the correlations outside the band stay 0.
TEST(KorvelUnr, TheOptimumIsUnstructuredInCorrelations) {
    const auto& ref = reference();
    static const std::map<std::string, double> un = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_reference.csv"});
    struct Case {
        const char* name;
        const char* type;
        const std::map<std::string, double>* values;
        const char* model;
        const char* m2ll;
    };
    const Case cases[] = {{"unr_full", "unr", &un, "orthodont_un", "m2rll"},
                          {"unr_band", "unr(2)", &ref, "orthodont_un2_reml", "m2ll"}};
    for (const Case& c : cases) {
        int status = 0;
        const fs::path out = kRuns.run(c.name,
                                       std::string("proc korvel data=orthodont convh=1e-12;\n  class Subject Sex;\n"
                                                   "  model distance = age Sex age*Sex;\n"
                                                   "  repeated / subject=Subject type=") + c.type + ";\nrun;\n",
                                       &status);
        EXPECT_LE(status, host::cli::kExitWarnings) << "see " << out;
        auto element = [&](int i, int j) {
            const auto it = c.values->find(std::string(c.model) + "|covparm|UN(" + std::to_string(i) + "," +
                                           std::to_string(j) + ")");
            return it == c.values->end() ? 0.0 : it->second;
        };
        const Table cp = load_table(out / "s1_covparms.csv");
        ASSERT_EQ(cp.rows.size(), 10u) << "see " << out;
        std::size_t row = 0;
        for (int i = 1; i <= 4; ++i, ++row) {
            EXPECT_EQ(cp.cell(row, "CovParm"), "Var(" + std::to_string(i) + ")");
            EXPECT_NEAR(std::stod(cp.cell(row, "Estimate")), element(i, i), 1e-5 * element(i, i)) << c.name;
        }
        for (int i = 2; i <= 4; ++i)
            for (int j = 1; j < i; ++j, ++row) {
                EXPECT_EQ(cp.cell(row, "CovParm"), "Corr(" + std::to_string(i) + "," + std::to_string(j) + ")");
                const double want = element(i, j) / std::sqrt(element(i, i) * element(j, j));
                EXPECT_NEAR(std::stod(cp.cell(row, "Estimate")), want, 1e-5) << c.name << " " << i << "," << j;
            }
        const double m2ll = c.values->at(std::string(c.model) + "|" + c.m2ll + "|");
        EXPECT_NEAR(std::stod(load_table(out / "s1_fitstatistics.csv").cell(0, "Value")), m2ll, 1e-8 * m2ll)
            << c.name;
    }
}

// A missing coordinate leaves its observation out of the fit: Place is Days
// on the rows of the unbalanced sleep study and missing on the others, so
// the fit on the whole study is the unbalanced one. A character coordinate
// is refused before any fit.
TEST(KorvelSpatialInput, CoordinatesMustBeNumericAndPresent) {
    int status = 0;
    fs::path out = kRuns.run("coordinate_missing",
                             "proc korvel data=sleepstudy_places convh=1e-12;\n  class Subject;\n"
                             "  model Reaction = Days;\n"
                             "  repeated / subject=Subject type=sp(pow)(Place);\nrun;\n",
                             &status);
    EXPECT_LE(status, host::cli::kExitWarnings) << "see " << out;
    const Table nobs = load_table(out / "s1_nobs.csv");
    ASSERT_EQ(nobs.rows.size(), 3u) << "see " << out;
    EXPECT_EQ(nobs.cell(0, "N"), "180");
    EXPECT_EQ(nobs.cell(1, "N"), "154");
    EXPECT_EQ(nobs.cell(2, "N"), "26");
    const Table fit = load_table(out / "s1_fitstatistics.csv");
    ASSERT_FALSE(fit.rows.empty()) << "see " << out;
    const double m2ll = reference().at("sleep_sp_pow_reml|m2ll|");
    EXPECT_NEAR(std::stod(fit.cell(0, "Value")), m2ll, 1e-8 * m2ll);

    out = kRuns.run("coordinate_text",
                    "proc korvel data=orthodont;\n  class Subject Sex;\n  model distance = age;\n"
                    "  repeated / subject=Subject type=sp(pow)(Sex);\nrun;\n",
                    &status);
    EXPECT_GT(status, host::cli::kExitWarnings) << "see " << out;
    EXPECT_FALSE(fs::exists(out / "s1_covparms.csv"));
}

// A geometrically anisotropic exponential R (range, scale of the second
// rotated axis, angle) on ten fields of jittered plots, by REML and ML,
// against the optimum of the likelihood written out in R from a grid of
// starts (korvel_aniso.R). The parameters are compared in one form of the
// equivalent ones: scale at most 1, the angle in [0, pi).
TEST(KorvelSpatialAnisotropy, TheFitReachesTheLikelihoodOptimum) {
    static const std::map<std::string, double> ref = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_aniso.csv"});
    const double pi = std::acos(-1.0);
    for (const char* method : {"reml", "ml"}) {
        const std::string model = std::string("aniso_expga_") + method;
        int status = 0;
        const fs::path out = kRuns.run(model,
                                       std::string("proc korvel data=aniso_fields method=") + method +
                                           " convh=1e-12;\n  class field;\n  model y = x / solution;\n"
                                           "  repeated / subject=field type=sp(expga)(east north);\nrun;\n",
                                       &status);
        ASSERT_LE(status, host::cli::kExitWarnings) << "see " << out;
        const Table convergence = load_table(out / "s1_convergencestatus.csv");
        EXPECT_EQ(convergence.cell(0, "Status"), "0") << model << ", see " << out;
        const Table cp = load_table(out / "s1_covparms.csv");
        ASSERT_EQ(cp.rows.size(), 4u) << "see " << out;
        const std::vector<std::string> names = {"SP(EXPGA)", "Scale", "Angle", "Residual"};
        double v[4];
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(cp.cell(i, "CovParm"), names[i]) << model;
            v[i] = std::stod(cp.cell(i, "Estimate"));
        }
        if (v[1] > 1.0) {
            v[0] /= v[1];
            v[1] = 1.0 / v[1];
            v[2] += pi / 2;
        }
        v[2] = std::fmod(std::fmod(v[2], pi) + pi, pi);
        const char* keys[] = {"range", "scale", "angle", "Residual"};
        for (int i = 0; i < 4; ++i) {
            const double want = ref.at(model + "|covparm|" + keys[i]);
            EXPECT_NEAR(v[i], want, 1e-4 * std::fabs(want)) << model << " " << keys[i];
        }
        expect_likelihood_and_fixed(out, ref, model, 1e-9, true);
    }
}

}  // namespace

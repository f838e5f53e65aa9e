// Covariance structures through the whole host: programs run as
// `ovr --save-tables` runs them; their CovParms tables carry the parameter
// names and subjects a user reads, and their estimates agree with the
// references of other mixed-model software (examples/tests/reference).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"
#include "host/cli/run_program.h"
#include "host/core/run_config.h"

namespace {

namespace fs = std::filesystem;

using examples_test::load_table;
using examples_test::Table;

// (model, quantity, name) -> value, from the reference files.
std::map<std::string, double> load_reference() {
    const fs::path dir = fs::path(OVR_EXAMPLES_DIR) / "tests/reference";
    std::vector<fs::path> files = {dir / "korvel_reference.csv"};
    if (fs::exists(dir / "korvel_structures.csv")) files.push_back(dir / "korvel_structures.csv");
    files.push_back(dir / "korvel_banded_reference.csv");
    files.push_back(dir / "korvel_factor.csv");
    files.push_back(dir / "korvel_kr2.csv");
    return examples_test::load_references(files);
}

const examples_test::ProgramRuns& kRuns = examples_test::program_runs("ovr_structures");

// Runs a one-step program on the example data; returns its output folder.
fs::path run_program(const std::string& name, const std::string& text, int* status) {
    return kRuns.run(name, text, status);
}

struct StructureCase {
    const char* name;
    const char* program;
    const char* model;  // reference model, or null: names only
    std::vector<std::pair<const char*, const char*>> rows;  // Cov Parm and Subject of each row
    double tolerance = 1e-6;                                 // relative, estimates and -2 Res Log Like
    int max_iterations = 0;  // when set: the fit converges within this many iterations
};

class KorvelStructures : public ::testing::TestWithParam<StructureCase> {};

TEST_P(KorvelStructures, CovParmsNameTheParametersAndAgreeWithTheReference) {
    const StructureCase& sc = GetParam();
    int status = 0;
    const fs::path out = run_program(sc.name, sc.program, &status);
    EXPECT_LE(status, host::cli::kExitWarnings) << "see " << out;
    const Table cp = load_table(out / "s1_covparms.csv");
    ASSERT_EQ(cp.rows.size(), sc.rows.size()) << "see " << out;
    static const std::map<std::string, double> ref = load_reference();
    for (std::size_t i = 0; i < sc.rows.size(); ++i) {
        EXPECT_EQ(cp.cell(i, "CovParm"), sc.rows[i].first) << "row " << i;
        EXPECT_EQ(cp.cell(i, "Subject"), sc.rows[i].second) << "row " << i;
        if (sc.model == nullptr) continue;
        const double want = ref.at(std::string(sc.model) + "|covparm|" + sc.rows[i].first);
        const double got = std::stod(cp.cell(i, "Estimate"));
        // A correlation near 0 is compared on its own scale (-1 to 1): the
        // reference's is 5e-8 off the optimum at -0.0375 (its REML gradient
        // in that direction is ten times ours).
        const std::string label = sc.rows[i].first;
        const bool correlation = label == "AR(1)" || label == "ARH(1)" || label == "CSH";
        const double scale = correlation ? std::max(std::fabs(want), 1.0) : std::fabs(want);
        EXPECT_NEAR(got, want, sc.tolerance * scale) << sc.rows[i].first;
    }
    const Table convergence = load_table(out / "s1_convergencestatus.csv");
    EXPECT_EQ(convergence.cell(0, "Status"), "0") << convergence.cell(0, "Reason");
    if (sc.max_iterations > 0) {
        const Table history = load_table(out / "s1_iterhistory.csv");
        ASSERT_FALSE(history.rows.empty());
        EXPECT_LE(std::stoi(history.cell(history.rows.size() - 1, "Iteration")), sc.max_iterations);
    }
    if (sc.model == nullptr) return;
    const Table fit = load_table(out / "s1_fitstatistics.csv");
    ASSERT_FALSE(fit.rows.empty());
    const double want = ref.at(std::string(sc.model) + "|m2rll|");
    EXPECT_NEAR(std::stod(fit.cell(0, "Value")), want, sc.tolerance * std::fabs(want));
}

const char* const kIntercept = "proc korvel data=orthodont convh=1e-12;\n"
                               "  class Subject Sex;\n"
                               "  model distance = age Sex age*Sex;\n"
                               "  random intercept / subject=Subject;\n"
                               "  repeated / subject=Subject type=ar(1);\n"
                               "run;\n";

// Orthodont with one REPEATED structure by Subject.
const char* repeated_program(const char* type, const char* convh) {
    static std::map<std::string, std::string> texts;
    const std::string text = std::string("proc korvel data=orthodont convh=") + convh +
                             ";\n  class Subject Sex;\n  model distance = age Sex age*Sex;\n"
                             "  repeated / subject=Subject type=" + type + ";\nrun;\n";
    return texts.emplace(text, text).first->second.c_str();
}
const char* kUnstructured(const char* convh) { return repeated_program("un", convh); }

// Rows of an FA structure's parameters on orthodont: the diagonal's, then
// the loadings (i, j) by rows, every one by Subject.
std::vector<std::pair<const char*, const char*>> factor_rows(std::vector<const char*> names) {
    std::vector<std::pair<const char*, const char*>> rows;
    for (const char* n : names) rows.emplace_back(n, "Subject");
    return rows;
}
const std::vector<std::pair<const char*, const char*>> kUnRows = {
    {"UN(1,1)", "Subject"}, {"UN(2,1)", "Subject"}, {"UN(2,2)", "Subject"}, {"UN(3,1)", "Subject"},
    {"UN(3,2)", "Subject"}, {"UN(3,3)", "Subject"}, {"UN(4,1)", "Subject"}, {"UN(4,2)", "Subject"},
    {"UN(4,3)", "Subject"}, {"UN(4,4)", "Subject"}};

INSTANTIATE_TEST_SUITE_P(
    Programs, KorvelStructures,
    ::testing::Values(
        // A random intercept and serially correlated errors: three
        // parameters, the residual variance scaling the AR(1) correlations.
        StructureCase{"int_ar1", kIntercept, "orthodont_int_ar1",
                      {{"Intercept", "Subject"}, {"AR(1)", "Subject"}, {"Residual", ""}}},
        // Unstructured R: the Newton steps go on where the decrease they
        // predict is below what the objective can show, so the flattest
        // direction reaches the optimum too (the reference's own criterion
        // is near 1e-8 in the parameters).
        StructureCase{"un_tight", kUnstructured("1e-14"), "orthodont_un", kUnRows, 1e-7, 4},
        // A criterion no fit can reach: the step that cannot move ends the
        // fit at once, converged, instead of repeating to the iteration limit.
        StructureCase{"un_unreachable", kUnstructured("1e-40"), "orthodont_un", kUnRows, 1e-7, 5},
        // Heterogeneous variances and Toeplitz covariances (korvel_structures.R).
        StructureCase{"arh1", repeated_program("arh(1)", "1e-12"), "orthodont_arh1",
                      {{"Var(1)", "Subject"}, {"Var(2)", "Subject"}, {"Var(3)", "Subject"},
                       {"Var(4)", "Subject"}, {"ARH(1)", "Subject"}}},
        StructureCase{"csh", repeated_program("csh", "1e-12"), "orthodont_csh",
                      {{"Var(1)", "Subject"}, {"Var(2)", "Subject"}, {"Var(3)", "Subject"},
                       {"Var(4)", "Subject"}, {"CSH", "Subject"}}},
        StructureCase{"toep", repeated_program("toep", "1e-12"), "orthodont_toep",
                      {{"TOEP(2)", "Subject"}, {"TOEP(3)", "Subject"}, {"TOEP(4)", "Subject"},
                       {"Residual", ""}}},
        // Factor-analytic R (korvel_factor.R): FA0(4) is the unstructured
        // matrix by its Cholesky factor; FA(1) and FA1(1) one factor with
        // a diagonal of four variances or of one (FA(1) has a flat direction:
        // one more Newton step brings it onto the reference).
        StructureCase{"fa0", repeated_program("fa0(4)", "1e-12"), "orthodont_fa0",
                      factor_rows({"FA(1,1)", "FA(2,1)", "FA(2,2)", "FA(3,1)", "FA(3,2)", "FA(3,3)",
                                   "FA(4,1)", "FA(4,2)", "FA(4,3)", "FA(4,4)"}),
                      1e-6},
        StructureCase{"fa", repeated_program("fa(1)", "1e-16"), "orthodont_fa",
                      factor_rows({"FA(1)", "FA(2)", "FA(3)", "FA(4)", "FA(1,1)", "FA(2,1)",
                                   "FA(3,1)", "FA(4,1)"}),
                      1e-6},
        StructureCase{"fa1", repeated_program("fa1(1)", "1e-12"), "orthodont_fa1",
                      factor_rows({"FA(1)", "FA(1,1)", "FA(2,1)", "FA(3,1)", "FA(4,1)"}), 1e-6},
        // G-side FA0(2) with the residual variance profiled: the loadings
        // scale with its square root.
        StructureCase{"fa0_random",
                      "proc korvel data=sleepstudy convh=1e-12;\n  class Subject;\n"
                      "  model Reaction = Days;\n"
                      "  random intercept Days / subject=Subject type=fa0(2);\nrun;\n",
                      "sleepstudy_fa0",
                      {{"FA(1,1)", "Subject"}, {"FA(2,1)", "Subject"}, {"FA(2,2)", "Subject"},
                       {"Residual", ""}},
                      1e-6},
        StructureCase{"vc_names",
                      "proc korvel data=sleepstudy;\n  class Subject;\n"
                      "  model Reaction = Days;\n"
                      "  random intercept Days / subject=Subject type=vc;\nrun;\n",
                      nullptr,
                      {{"Intercept", "Subject"}, {"Days", "Subject"}, {"Residual", ""}}},
        StructureCase{"dyestuff_names",
                      "proc korvel data=dyestuff;\n  class Batch;\n  model Yield = ;\n"
                      "  random Batch;\nrun;\n",
                      nullptr, {{"Batch", "<none>"}, {"Residual", "<none>"}}},
        StructureCase{"un_names",
                      "proc korvel data=orthodont;\n  class Subject Sex;\n"
                      "  model distance = age;\n"
                      "  random intercept age / subject=Subject type=un;\nrun;\n",
                      nullptr,
                      {{"UN(1,1)", "Subject"}, {"UN(2,1)", "Subject"}, {"UN(2,2)", "Subject"},
                       {"Residual", ""}}}),
    [](const ::testing::TestParamInfo<StructureCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// COVTEST: each parameter's standard error from the asymptotic covariance
// (korvel_structures.R: 2 H^-1 of the REML criterion at the optimum), its z,
// and the normal tail: two-sided for CS, which may be negative, one-sided for
// the residual variance, which is bounded below.
TEST(KorvelCovtest, WaldTestsOfTheCovarianceParameters) {
    int status = 0;
    const fs::path out = run_program("covtest",
                                     "proc korvel data=orthodont covtest convh=1e-12;\n"
                                     "  class Subject Sex;\n  model distance = age Sex age*Sex;\n"
                                     "  repeated / subject=Subject type=cs;\nrun;\n",
                                     &status);
    EXPECT_LE(status, host::cli::kExitWarnings) << "see " << out;
    const Table cp = load_table(out / "s1_covparms.csv");
    ASSERT_EQ(cp.rows.size(), 2u) << "see " << out;
    static const std::map<std::string, double> ref = load_reference();
    // R: 2 * pnorm(-CS / SE) and pnorm(-Residual / SE) at the reference values.
    const double p_value[] = {0.0020830300790997901, 1.640297099898819e-10};
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string name = cp.cell(i, "CovParm");
        const double se = ref.at("orthodont_cs|stderr|" + name);
        const double estimate = std::stod(cp.cell(i, "Estimate"));
        EXPECT_NEAR(std::stod(cp.cell(i, "StdErr")), se, 1e-6 * se) << name;
        EXPECT_NEAR(std::stod(cp.cell(i, "ZValue")), estimate / se, 1e-6 * estimate / se) << name;
        EXPECT_NEAR(std::stod(cp.cell(i, "ProbZ")), p_value[i], 1e-5 * p_value[i]) << name;
    }
}

// Orthodont with a random intercept and AR(1) errors, fitted tightly with
// the PROC options given, and the reference values of that fit
// (korvel_asycov_reference.R).
fs::path run_intercept_ar1(const std::string& name, const std::string& options, int* status) {
    return run_program(name,
                       "proc korvel data=orthodont " + options + " convh=1e-12;\n"
                       "  class Subject Sex;\n  model distance = age Sex age*Sex;\n"
                       "  random intercept / subject=Subject;\n"
                       "  repeated / subject=Subject type=ar(1);\nrun;\n",
                       status);
}

const std::map<std::string, double>& asycov_reference() {
    static const std::map<std::string, double> ref = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_asycov_reference.csv"});
    return ref;
}

// ASYCOV and ASYCORR: the asymptotic covariance of the parameters (2 H^-1
// of -2 log restricted likelihood at the optimum) and its correlations, a
// row per parameter, against numDeriv's Hessian of the criterion written out
// in R (korvel_asycov_reference.R).
TEST(KorvelCovtest, AsymptoticCovarianceAndCorrelationTables) {
    int status = 0;
    const fs::path out = run_intercept_ar1("asycov", "asycov asycorr", &status);
    EXPECT_LE(status, host::cli::kExitWarnings) << "see " << out;
    const std::map<std::string, double>& ref = asycov_reference();
    const char* const names[] = {"Intercept", "AR(1)", "Residual"};
    const auto want = [&](const char* quantity, int i, int j) {
        return ref.at(std::string("orthodont_int_ar1|") + quantity + "|" + names[i] + " " + std::to_string(j + 1));
    };
    for (const char* quantity : {"asycov", "asycorr"}) {
        SCOPED_TRACE(quantity);
        const Table t = load_table(out / (std::string("s1_") + quantity + ".csv"));
        ASSERT_EQ(t.rows.size(), 3u) << "see " << out;
        const bool corr = std::string(quantity) == "asycorr";
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(t.cell(size_t(i), "Row"), std::to_string(i + 1));
            EXPECT_EQ(t.cell(size_t(i), "CovParm"), names[i]);
            for (int j = 0; j < 3; ++j) {
                const double got = std::stod(t.cell(size_t(i), "CovP" + std::to_string(j + 1)));
                const double scale = corr ? 1.0 : std::sqrt(want("asycov", i, i) * want("asycov", j, j));
                EXPECT_NEAR(got, want(quantity, i, j), 1e-5 * scale) << i << "," << j;
            }
        }
    }
    // Without the options neither table is written; a model without
    // covariance structures writes neither, with a note.
    EXPECT_FALSE(fs::exists(run_program("no_asycov", kIntercept, &status) / "s1_asycov.csv"));
    const fs::path linear = run_program("asycov_linear",
                                        "proc korvel data=orthodont asycov asycorr;\n  class Sex;\n"
                                        "  model distance = age Sex;\nrun;\n",
                                        &status);
    EXPECT_TRUE(fs::exists(linear / "s1_covparms.csv")) << "see " << linear;
    EXPECT_FALSE(fs::exists(linear / "s1_asycov.csv"));
    EXPECT_FALSE(fs::exists(linear / "s1_asycorr.csv"));
}

// CL with ALPHA=0.1 and without COVTEST: the limits of the two variances
// are those of a scaled chi-square with 2 Z^2 degrees of freedom, the AR(1)
// correlation's the normal Wald limits (korvel_asycov_reference.R).
TEST(KorvelCovtest, ConfidenceLimitsOfTheCovarianceParameters) {
    int status = 0;
    const fs::path out = run_intercept_ar1("covparm_cl", "cl alpha=0.1", &status);
    EXPECT_LE(status, host::cli::kExitWarnings) << "see " << out;
    const std::map<std::string, double>& ref = asycov_reference();
    const Table cp = load_table(out / "s1_covparms.csv");
    ASSERT_EQ(cp.rows.size(), 3u) << "see " << out;
    EXPECT_LT(cp.col("StdErr"), 0);
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string name = cp.cell(i, "CovParm");
        SCOPED_TRACE(name);
        EXPECT_EQ(std::stod(cp.cell(i, "Alpha")), 0.1);
        const double lower = ref.at("orthodont_int_ar1|lower|" + name);
        const double upper = ref.at("orthodont_int_ar1|upper|" + name);
        const double width = upper - lower;
        EXPECT_NEAR(std::stod(cp.cell(i, "Lower")), lower, 1e-5 * width);
        EXPECT_NEAR(std::stod(cp.cell(i, "Upper")), upper, 1e-5 * width);
    }
}

}  // namespace

namespace {

// A banded G, TYPE=UN(1): the intercept-slope covariance is held at 0, so the
// information criteria count two variances and the residual (plus the two
// fixed-effect ranks under ML), as korvel_banded_reference.R computes them
// from lme4's fit of the same model; lme4's own ML AIC counts the same.
TEST(KorvelBandedStructure, InformationCriteriaCountTheEstimatedParameters) {
    static const std::map<std::string, double> ref = load_reference();
    const char* columns[] = {"Neg2LogLike", "Parms", "AIC", "AICC", "HQIC", "BIC", "CAIC"};
    for (const char* method : {"reml", "ml"}) {
        int status = 0;
        const fs::path out = run_program(
            std::string("banded_") + method,
            std::string("proc korvel data=sleepstudy ic convh=1e-12 method=") + method +
                ";\n  class Subject;\n  model Reaction = Days;\n"
                "  random intercept Days / subject=Subject type=un(1);\nrun;\n",
            &status);
        EXPECT_LE(status, host::cli::kExitWarnings) << "see " << out;
        const Table ic = load_table(out / "s1_infocrit.csv");
        ASSERT_EQ(ic.rows.size(), 1u) << "see " << out;
        for (const char* c : columns) {
            const double want = ref.at(std::string("sleep_un1_") + method + "|infocrit|" + c);
            EXPECT_NEAR(std::stod(ic.cell(0, c)), want, 1e-7 * std::fabs(want)) << method << " " << c;
        }
    }
}

}  // namespace

namespace {

// METHOD=MIVQUE0 reads a full FA0(n) as the unstructured matrix it equals:
// its loadings are the Cholesky factor of the UN estimates.
TEST(KorvelFactorStart, Mivque0LoadingsFactorTheUnstructuredEstimates) {
    const auto program = [](const char* type) {
        return std::string("proc korvel data=sleepstudy method=mivque0;\n  class Subject;\n"
                           "  model Reaction = Days;\n  random intercept Days / subject=Subject type=") +
               type + ";\nrun;\n";
    };
    int status = 0;
    const Table un = load_table(run_program("mivque0_un", program("un"), &status) / "s1_covparms.csv");
    const Table fa = load_table(run_program("mivque0_fa0", program("fa0(2)"), &status) / "s1_covparms.csv");
    ASSERT_EQ(un.rows.size(), 4u);
    ASSERT_EQ(fa.rows.size(), 4u);
    const auto at = [](const Table& t, std::size_t i) { return std::stod(t.cell(i, "Estimate")); };
    const double l11 = std::sqrt(at(un, 0)), l21 = at(un, 1) / l11;
    const double l22 = std::sqrt(at(un, 2) - l21 * l21);
    EXPECT_EQ(fa.cell(0, "CovParm"), "FA(1,1)");
    EXPECT_NEAR(at(fa, 0), l11, 1e-9 * l11);
    EXPECT_NEAR(at(fa, 1), l21, 1e-9 * l11);
    EXPECT_NEAR(at(fa, 2), l22, 1e-9 * l11);
    EXPECT_NEAR(at(fa, 3), at(un, 3), 1e-9 * at(un, 3));
}

}  // namespace

namespace {

// SolutionF of orthodont with one REPEATED structure under a DDFM= method:
// StdErr and DF by row name (effect, then the Sex level of the row).
struct SolutionRows {
    std::map<std::string, double> stderr_of, df_of;
};
SolutionRows solution_rows(const std::string& name, const char* type, const char* ddfm) {
    const std::string text = std::string("proc korvel data=orthodont convh=1e-14;\n  class Subject Sex;\n"
                                         "  model distance = age Sex age*Sex / solution ddfm=") +
                             ddfm + ";\n  repeated / subject=Subject type=" + type + ";\nrun;\n";
    int status = 0;
    const Table t = load_table(run_program(name, text, &status) / "s1_solutionf.csv");
    EXPECT_FALSE(t.rows.empty()) << name;
    SolutionRows out;
    for (std::size_t i = 0; i < t.rows.size(); ++i) {
        std::string row = t.cell(i, "Effect");
        const std::string sex = t.cell(i, "Sex");
        if (!sex.empty() && sex != "<none>") row += " " + sex;
        if (t.cell(i, "StdErr").empty() || t.cell(i, "StdErr") == ".") continue;
        out.stderr_of[row] = std::stod(t.cell(i, "StdErr"));
        out.df_of[row] = std::stod(t.cell(i, "DF"));
    }
    return out;
}

// KR2 adds to the Kenward-Roger covariance a term of the second derivatives
// of V: for AR(1) the standard errors of both methods agree with the dense
// formulas of korvel_kr2.R (the pieces of the fit are good to about 1e-7).
TEST(KorvelKenwardRoger2, SecondDerivativeTermOfAnAr1Structure) {
    static const std::map<std::string, double> ref = load_reference();
    const std::vector<std::pair<std::string, std::string>> names = {
        {"Intercept", "Intercept"}, {"age", "age"}, {"Sex Female", "Sex"}, {"age*Sex Female", "age*Sex"}};
    for (const char* ddfm : {"kr", "kr2"}) {
        const SolutionRows got = solution_rows(std::string("ar1_") + ddfm, "ar(1)", ddfm);
        for (const auto& [row, ref_name] : names) {
            ASSERT_EQ(got.stderr_of.count(row), 1u) << ddfm << " " << row;
            const double want = ref.at("orthodont_ar1|stderr_" + std::string(ddfm) + "|" + ref_name);
            EXPECT_NEAR(got.stderr_of.at(row), want, 1e-6 * want) << ddfm << " " << row;
        }
    }
}

// For a structure linear in its parameters (CS, UN) every second derivative
// of V is 0: KR2 is KR, standard errors and df alike.
TEST(KorvelKenwardRoger2, LinearStructuresGiveTheKenwardRogerValues) {
    for (const char* type : {"cs", "un"}) {
        const SolutionRows kr = solution_rows(std::string("lin_kr_") + type, type, "kr");
        const SolutionRows kr2 = solution_rows(std::string("lin_kr2_") + type, type, "kr2");
        ASSERT_EQ(kr.stderr_of.size(), kr2.stderr_of.size()) << type;
        for (const auto& [row, se] : kr.stderr_of) {
            EXPECT_NEAR(kr2.stderr_of.at(row), se, 1e-12 * se) << type << " " << row;
            EXPECT_NEAR(kr2.df_of.at(row), kr.df_of.at(row), 1e-10 * kr.df_of.at(row)) << type << " " << row;
        }
    }
}

}  // namespace

namespace {

// NOPROFILE makes the residual variance a parameter of the optimisation:
// the same optimum as profiling it (V keeps no residual variance of 1).
TEST(KorvelNoProfile, ResidualVarianceIsEstimated) {
    const auto program = [](const char* option) {
        return std::string("proc korvel data=sleepstudy convh=1e-14 ") + option +
               ";\n  class Subject;\n  model Reaction = Days / solution;\n"
               "  random intercept Days / subject=Subject type=un;\nrun;\n";
    };
    int status = 0;
    const fs::path profiled = run_program("profiled", program(""), &status);
    const fs::path parameter = run_program("noprofile", program("noprofile"), &status);
    EXPECT_LE(status, host::cli::kExitWarnings) << "see " << parameter;
    for (const char* name : {"s1_covparms.csv", "s1_fitstatistics.csv", "s1_solutionf.csv"}) {
        const Table a = load_table(profiled / name), b = load_table(parameter / name);
        ASSERT_EQ(a.rows.size(), b.rows.size()) << name;
        const std::string column = std::string(name) == "s1_fitstatistics.csv" ? "Value"
                                   : std::string(name) == "s1_covparms.csv"     ? "Estimate"
                                                                                 : "StdErr";
        for (std::size_t i = 0; i < a.rows.size(); ++i) {
            const double want = std::stod(a.cell(i, column));
            EXPECT_NEAR(std::stod(b.cell(i, column)), want, 1e-8 * std::fabs(want)) << name << " " << i;
        }
    }
    EXPECT_EQ(load_table(parameter / "s1_covparms.csv").cell(3, "CovParm"), "Residual");
}

}  // namespace

namespace {

// G-side FA1(1) with the residual variance profiled: on two random columns
// l l' + d I spans every positive definite G (d its smaller eigenvalue), so
// the fit is the unstructured one of lme4 (korvel_reference.R): the same
// -2 Res Log Likelihood and G, reached through a diagonal variance that
// scales with the residual variance and loadings that scale with its root.
TEST(KorvelFactorRandom, Fa1OfTwoColumnsIsTheUnstructuredG) {
    static const std::map<std::string, double> ref = load_reference();
    int status = 0;
    const fs::path out = run_program("fa1_random",
                                     "proc korvel data=sleepstudy convh=1e-14;\n  class Subject;\n"
                                     "  model Reaction = Days;\n"
                                     "  random intercept Days / subject=Subject type=fa1(1);\nrun;\n",
                                     &status);
    const Table cp = load_table(out / "s1_covparms.csv");
    ASSERT_EQ(cp.rows.size(), 4u) << "see " << out;
    EXPECT_EQ(cp.cell(0, "CovParm"), "FA(1)");
    EXPECT_EQ(cp.cell(2, "CovParm"), "FA(2,1)");
    const auto at = [&](std::size_t i) { return std::stod(cp.cell(i, "Estimate")); };
    const double d = at(0), l1 = at(1), l2 = at(2);
    const auto un = [&](const char* n) { return ref.at(std::string("sleepstudy_un_reml|covparm|") + n); };
    const double g11 = un("UN(1,1)"), g21 = un("UN(2,1)"), g22 = un("UN(2,2)");
    EXPECT_NEAR(l1 * l1 + d, g11, 1e-6 * g11);
    EXPECT_NEAR(l1 * l2, g21, 1e-6 * g11);
    EXPECT_NEAR(l2 * l2 + d, g22, 1e-6 * g11);
    const double smaller = 0.5 * (g11 + g22) - std::sqrt(0.25 * (g11 - g22) * (g11 - g22) + g21 * g21);
    EXPECT_NEAR(d, smaller, 1e-6 * g11);
    EXPECT_NEAR(at(3), un("Residual"), 1e-6 * un("Residual"));
    const Table fit = load_table(out / "s1_fitstatistics.csv");
    const double want = ref.at("sleepstudy_un_reml|m2rll|");
    EXPECT_NEAR(std::stod(fit.cell(0, "Value")), want, 1e-9 * want);
}

// A random intercept over FA0(4) errors is over-parameterised: s J + L L'
// with L lower triangular spans every unstructured V_i, so its optimum is
// the unstructured one (korvel_reference.R), along a flat ridge of (s, L).
// On the way a leading loading reaches its bound 0 while the objective
// falls on its negative side; since a factor's sign does not matter, the
// fit must go on with the column negated rather than stop there (it ended
// at 425.49, above the optimum 424.55). The fit also starts from given
// values, which put that loading on its bound at once.
TEST(KorvelFactorRandom, InterceptOverFa0ErrorsReachesTheUnstructuredOptimum) {
    static const std::map<std::string, double> ref = load_reference();
    const char* const starts[] = {"", "  parms 4 1 -0.5 0 0.3 1.5 0.9 -0.3 0.5 0.9 1.1;\n"};
    for (const char* parms : starts) {
        SCOPED_TRACE(parms);
        int status = 0;
        const fs::path out = run_program(
            *parms ? "int_fa0_parms" : "int_fa0",
            std::string("proc korvel data=orthodont convh=1e-12;\n  class Subject Sex;\n"
                        "  model distance = age Sex age*Sex;\n"
                        "  random intercept / subject=Subject;\n"
                        "  repeated / subject=Subject type=fa0(4);\n") +
                parms + "run;\n",
            &status);
        EXPECT_LE(status, host::cli::kExitWarnings) << "see " << out;
        const Table cp = load_table(out / "s1_covparms.csv");
        ASSERT_EQ(cp.rows.size(), 11u) << "see " << out;
        EXPECT_EQ(cp.cell(0, "CovParm"), "Intercept");
        const auto at = [&](std::size_t i) { return std::stod(cp.cell(i, "Estimate")); };
        const double s0 = at(0);
        double L[4][4] = {};
        for (int r = 0, i = 1; r < 4; ++r)
            for (int c = 0; c <= r; ++c) L[r][c] = at(std::size_t(i++));
        for (int r = 0; r < 4; ++r) EXPECT_GE(L[r][r], 0.0) << "FA(" << r + 1 << "," << r + 1 << ")";
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c <= r; ++c) {
                double v = s0;
                for (int j = 0; j <= c; ++j) v += L[r][j] * L[c][j];
                const std::string name = "UN(" + std::to_string(r + 1) + "," + std::to_string(c + 1) + ")";
                const double want = ref.at("orthodont_un|covparm|" + name);
                EXPECT_NEAR(v, want, 1e-5 * ref.at("orthodont_un|covparm|UN(1,1)")) << name;
            }
        const Table fit = load_table(out / "s1_fitstatistics.csv");
        const double want = ref.at("orthodont_un|m2rll|");
        EXPECT_NEAR(std::stod(fit.cell(0, "Value")), want, 1e-9 * want);
        const Table convergence = load_table(out / "s1_convergencestatus.csv");
        EXPECT_EQ(convergence.cell(0, "Status"), "0") << convergence.cell(0, "Reason");
    }
}

}  // namespace

namespace {

// A REPEATED subject inside the RANDOM subject: the rows of one REPEATED
// subject form one R block wherever they stand in the data. Each model runs
// on its data as shipped, sorted by visit (the rows of a subject far apart)
// and shuffled; every order gives the fit of the shipped one, and that fit
// is the reference's (korvel_row_order.R: lme4, or REML written out).
struct RowOrderRow {
    const char* cov_parm;
    const char* subject;
    const char* reference;  // name in the reference, or null: the same in every order only
};

struct RowOrderCase {
    const char* name;
    const char* data;
    const char* visit;  // the rows sorted by this numeric column, ties by `subject_column`
    const char* subject_column;
    const char* statements;  // CLASS, MODEL, RANDOM and REPEATED
    const char* model;       // reference model
    std::vector<RowOrderRow> rows;
    int subjects;      // Dimensions: 1 when the group is fitted as one subject
    double tolerance;  // relative, estimates against the reference (default convergence)
};

// The data file `data` with its rows in another order, written into `dir`:
// "visit" sorts by the visit column, ties by the subject column; "shuffled"
// takes row 37 i + 11 (mod n) as its i-th row.
void write_reordered(const fs::path& dir, const RowOrderCase& rc, const std::string& order) {
    const fs::path from = fs::path(OVR_EXAMPLES_DIR) / "data" / (std::string(rc.data) + ".csv");
    std::ifstream in(from);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    const std::vector<examples_test::Row> cells = examples_test::read_csv(from);
    ASSERT_EQ(cells.size(), lines.size());
    ASSERT_GT(lines.size(), 2u);
    const std::size_t n = lines.size() - 1;
    std::vector<std::size_t> at(n);
    for (std::size_t i = 0; i < n; ++i) at[i] = i + 1;
    if (order == "visit") {
        const auto& head = cells.front();
        const auto v = std::find(head.begin(), head.end(), rc.visit) - head.begin();
        const auto s = std::find(head.begin(), head.end(), rc.subject_column) - head.begin();
        ASSERT_LT(std::size_t(v), head.size());
        ASSERT_LT(std::size_t(s), head.size());
        std::stable_sort(at.begin(), at.end(), [&](std::size_t a, std::size_t b) {
            const double va = std::stod(cells[a][size_t(v)]), vb = std::stod(cells[b][size_t(v)]);
            return va != vb ? va < vb : cells[a][size_t(s)] < cells[b][size_t(s)];
        });
    } else if (order == "shuffled") {
        ASSERT_EQ(std::gcd(n, std::size_t(37)), 1u);
        for (std::size_t i = 0; i < n; ++i) at[i] = (37 * i + 11) % n + 1;
    }
    fs::create_directories(dir);
    std::ofstream out(dir / from.filename());
    out << lines.front() << "\n";
    for (const std::size_t k : at) out << lines[k] << "\n";
}

class KorvelRowOrder : public ::testing::TestWithParam<RowOrderCase> {};

TEST_P(KorvelRowOrder, EveryRowOrderGivesTheReferenceFit) {
    const RowOrderCase& rc = GetParam();
    static const std::map<std::string, double> ref = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_row_order.csv"});
    const std::string program =
        std::string("proc korvel data=") + rc.data + ";\n  " + rc.statements + "\nrun;\n";
    Table shipped_cp, shipped_fit;
    for (const std::string order : {"shipped", "visit", "shuffled"}) {
        SCOPED_TRACE(order);
        const std::string name = std::string("order_") + rc.name + "_" + order;
        const fs::path data = kRuns.root() / ("data_" + name);
        write_reordered(data, rc, order);
        int status = 0;
        const fs::path out = kRuns.run(name, program, &status, data);
        EXPECT_LE(status, host::cli::kExitWarnings) << "see " << out;
        const Table convergence = load_table(out / "s1_convergencestatus.csv");
        EXPECT_EQ(convergence.cell(0, "Status"), "0") << convergence.cell(0, "Reason");
        const Table dims = load_table(out / "s1_dimensions.csv");
        ASSERT_EQ(dims.cell(3, "Descr"), "Subjects");
        EXPECT_EQ(dims.cell(3, "Value"), std::to_string(rc.subjects));
        const Table cp = load_table(out / "s1_covparms.csv");
        const Table fit = load_table(out / "s1_fitstatistics.csv");
        ASSERT_EQ(cp.rows.size(), rc.rows.size()) << "see " << out;
        ASSERT_FALSE(fit.rows.empty()) << "see " << out;
        const double m2rll = std::stod(fit.cell(0, "Value"));
        const double want_m2rll = examples_test::reference_value(ref, rc.model, "m2rll", "");
        EXPECT_NEAR(m2rll, want_m2rll, 1e-6);
        for (std::size_t i = 0; i < rc.rows.size(); ++i) {
            const RowOrderRow& row = rc.rows[i];
            EXPECT_EQ(cp.cell(i, "CovParm"), row.cov_parm) << "row " << i;
            EXPECT_EQ(cp.cell(i, "Subject"), row.subject) << "row " << i;
            const double got = std::stod(cp.cell(i, "Estimate"));
            if (row.reference != nullptr) {
                const double want =
                    examples_test::reference_value(ref, rc.model, "covparm", row.reference);
                EXPECT_NEAR(got, want, rc.tolerance * std::fabs(want))
                    << row.cov_parm << " " << row.subject;
            }
            // The orders differ in rounding only.
            if (order == "shipped") continue;
            const double first = std::stod(shipped_cp.cell(i, "Estimate"));
            EXPECT_NEAR(got, first, 1e-7 * std::fabs(first) + 1e-10)
                << row.cov_parm << " " << row.subject;
        }
        if (order == "shipped") {
            shipped_cp = cp;
            shipped_fit = fit;
        } else {
            const double first = std::stod(shipped_fit.cell(0, "Value"));
            EXPECT_NEAR(m2rll, first, 1e-10 * first);
        }
    }
}

const char* const kOrthodontClasses = "class Subject Sex;\n  model distance = age Sex;\n  ";
const char* const kNestedClasses = "class block plot;\n  model y = x;\n  ";

std::string statements(const char* classes, const char* rest) {
    return std::string(classes) + rest;
}

const std::string kSameText = statements(
    kOrthodontClasses, "random age / subject=Subject;\n  repeated / subject=Subject type=cs;");
const std::string kInSex =
    statements(kOrthodontClasses,
               "random intercept / subject=Sex;\n  repeated / subject=Subject(Sex) type=cs;");
const std::string kSubjectBesideSex = statements(
    kOrthodontClasses, "random intercept / subject=Sex;\n  repeated / subject=Subject type=cs;");
const std::string kOutside =
    statements("class Subject Sex;\n  model distance = age;\n  ",
               "random intercept / subject=Subject;\n  repeated / subject=Sex type=cs;");
const std::string kSecondRandom =
    statements("class Subject Sex;\n  model distance = age;\n  ",
               "random intercept / subject=Sex;\n  random age / subject=Subject(Sex);\n"
               "  repeated / subject=Subject(Sex) type=cs;");
const std::string kWithEffect =
    statements("class Subject Sex agec;\n  model distance = age Sex;\n  ",
               "random intercept / subject=Sex;\n"
               "  repeated agec / subject=Subject(Sex) type=un;");
const std::string kInBlock = statements(
    kNestedClasses, "random intercept / subject=block;\n  repeated / subject=plot(block) type=cs;");
const std::string kPlotsToo =
    statements(kNestedClasses,
               "random intercept / subject=block;\n  random intercept / subject=plot(block);\n"
               "  repeated / subject=plot(block) type=cs;");

std::vector<RowOrderRow> un_rows() {
    static const char* const names[] = {"UN(1,1)", "UN(2,1)", "UN(2,2)", "UN(3,1)", "UN(3,2)",
                                        "UN(3,3)", "UN(4,1)", "UN(4,2)", "UN(4,3)", "UN(4,4)"};
    std::vector<RowOrderRow> rows = {{"Intercept", "Sex", nullptr}};
    for (const char* n : names) rows.push_back({n, "Subject(Sex)", n});
    return rows;
}

INSTANTIATE_TEST_SUITE_P(
    Models, KorvelRowOrder,
    ::testing::Values(
        // The same SUBJECT= effect in both statements: one subject, one block.
        // (Fits with a random slope stop at the default criterion some 3e-4
        // from the reference's variances, 1e-6 from its -2 Res Log Like.)
        RowOrderCase{
            "same_text",
            "orthodont",
            "age",
            "Subject",
            kSameText.c_str(),
            "row_order_slope",
            {{"age", "Subject", "age"}, {"CS", "Subject", "CS"}, {"Residual", "", "Residual"}},
            27,
            1e-3},
        // Subject(Sex) inside Sex: two subjects of many blocks each. With Sex
        // among the fixed effects its variance leaves the REML criterion
        // unchanged, so it is compared between the orders only.
        RowOrderCase{"in_sex",
                     "orthodont",
                     "age",
                     "Subject",
                     kInSex.c_str(),
                     "row_order_nested",
                     {{"Intercept", "Sex", nullptr},
                      {"CS", "Subject(Sex)", "CS"},
                      {"Residual", "", "Residual"}},
                     2,
                     1e-6},
        // Subject written without Sex: the data show each of its levels
        // inside one level of Sex.
        RowOrderCase{
            "beside_sex",
            "orthodont",
            "age",
            "Subject",
            kSubjectBesideSex.c_str(),
            "row_order_nested",
            {{"Intercept", "Sex", nullptr}, {"CS", "Subject", "CS"}, {"Residual", "", "Residual"}},
            2,
            1e-6},
        // The REPEATED subject holds many RANDOM subjects: the group is one
        // subject, whose R blocks are the levels of Sex.
        RowOrderCase{"outside_subject",
                     "orthodont",
                     "age",
                     "Subject",
                     kOutside.c_str(),
                     "row_order_outside",
                     {{"Intercept", "Subject", "Intercept"},
                      {"CS", "Sex", "CS"},
                      {"Residual", "", "Residual"}},
                     1,
                     1e-6},
        // A second RANDOM statement by the REPEATED subject; Sex out of the
        // fixed effects, so that every variance counts.
        RowOrderCase{"second_random",
                     "orthodont",
                     "age",
                     "Subject",
                     kSecondRandom.c_str(),
                     "row_order_sex",
                     {{"Intercept", "Sex", "Intercept"},
                      {"age", "Subject(Sex)", "age"},
                      {"CS", "Subject(Sex)", "CS"},
                      {"Residual", "", "Residual"}},
                     2,
                     1e-3},
        // A REPEATED effect places the rows within a block.
        RowOrderCase{"with_effect", "orthodont_agec", "age", "Subject", kWithEffect.c_str(),
                     "row_order_un", un_rows(), 2, 1e-4},
        // plot(block) inside block (nested.csv, visits by x).
        RowOrderCase{"in_block",
                     "nested",
                     "x",
                     "plot",
                     kInBlock.c_str(),
                     "row_order_blocks",
                     {{"Intercept", "block", "Intercept"},
                      {"CS", "plot(block)", "CS"},
                      {"Residual", "", "Residual"}},
                     8,
                     1e-5},
        // A random intercept by plot(block) as well: it and CS share one
        // variance, so only their fit and the residual are the reference's.
        RowOrderCase{"plots_too",
                     "nested",
                     "x",
                     "plot",
                     kPlotsToo.c_str(),
                     "row_order_blocks",
                     {{"Intercept", "block", nullptr},
                      {"Intercept", "plot(block)", nullptr},
                      {"CS", "plot(block)", nullptr},
                      {"Residual", "", "Residual"}},
                     8,
                     1e-6}),
    [](const ::testing::TestParamInfo<RowOrderCase>& info) {
        return std::string(info.param.name);
    });

}  // namespace

// Statement options that change the model KORVEL fits, through the whole
// host: REPEATED LOCAL, LOCALW and NONLOCALW, RANDOM GDATA= with and without
// RATIOS, the residual variance as a parameter (NOPROFILE, PARMS HOLD=),
// REPEATED without SUBJECT=, nested SUBJECT= effects; the estimates, the
// likelihood and the Dimensions and Model Information rows, against values
// written out in R (examples/tests/reference/korvel_statements.R); and the
// combinations refused with a message.
#include <gtest/gtest.h>

#include <algorithm>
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

using examples_test::load_table;
using examples_test::Table;

const examples_test::ProgramRuns& kRuns = examples_test::program_runs("ovr_statements");

const fs::path kReference = fs::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_statements.csv";

constexpr const char* kOrthodont = "data=orthodont convh=1e-12;\n  class Subject Sex;\n"
                                   "  model distance = age Sex age*Sex;\n";
constexpr const char* kFreqWeights = "data=freqweights convh=1e-12;\n  class id trt;\n  model y = x trt;\n"
                                     "  weight w;\n";
constexpr const char* kDyestuff = "data=dyestuff convh=1e-12;\n  class Batch;\n  model Yield = ;\n";
constexpr const char* kNested = "data=nested convh=1e-12;\n  class block plot;\n  model y = x;\n";

// The value of row `descr` of a two-column description table.
std::string described(const Table& t, const std::string& descr) {
    for (size_t i = 0; i < t.rows.size(); ++i)
        if (t.cell(i, "Descr") == descr) return t.cell(i, "Value");
    return "<none>";
}

// A program on orthodont with PROC options, MODEL options and statements.
std::string orthodont_program(const char* proc, const char* model_options, const char* statements) {
    return std::string("proc korvel data=orthodont") + proc + ";\n  class Subject Sex;\n  model distance = age Sex age*Sex" +
           model_options + ";\n" + statements + "\nrun;\n";
}

struct FitCase {
    const char* name;
    const char* head;        // PROC options and the statements up to MODEL
    const char* statements;  // after MODEL
    const char* model;       // reference model
    std::vector<const char*> parameters;  // reference names, in table order
    std::map<std::string, std::string> dimensions;  // Dimensions rows checked
    const char* residual_method;  // Model Information "Residual Variance Method"
};

class KorvelStatementFits : public ::testing::TestWithParam<FitCase> {};

TEST_P(KorvelStatementFits, AgreeWithTheReference) {
    const FitCase& c = GetParam();
    const std::string text = std::string("proc korvel ") + c.head + c.statements + "\nrun;\n";
    const examples_test::ProgramRun run = kRuns.once(c.name, text);
    EXPECT_EQ(run.status, 0) << run.log;
    const Table cp = load_table(run.out / "s1_covparms.csv");
    ASSERT_EQ(cp.rows.size(), c.parameters.size()) << "see " << run.out;
    for (size_t i = 0; i < c.parameters.size(); ++i) {
        const double want = examples_test::reference_in(kReference, c.model, "covparm", c.parameters[i]);
        EXPECT_NEAR(std::stod(cp.cell(i, "Estimate")), want, 2e-6 * std::max(std::fabs(want), 1.0))
            << c.parameters[i];
    }
    const Table fit = load_table(run.out / "s1_fitstatistics.csv");
    ASSERT_FALSE(fit.rows.empty());
    const double want = examples_test::reference_in(kReference, c.model, "m2rll");
    EXPECT_NEAR(std::stod(fit.cell(0, "Value")), want, 1e-7 * std::fabs(want));
    const Table dims = load_table(run.out / "s1_dimensions.csv");
    for (const auto& [row, value] : c.dimensions) EXPECT_EQ(described(dims, row), value) << row;
    if (c.residual_method)
        EXPECT_EQ(described(load_table(run.out / "s1_modelinfo.csv"), "Residual Variance Method"),
                  c.residual_method);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, KorvelStatementFits,
    ::testing::Values(
        // LOCAL: R = s2 (v AR(1) + I), the nugget beside the profiled variance.
        FitCase{"ar1_local", kOrthodont, "  repeated / subject=Subject type=ar(1) local;", "orthodont_ar1_local",
                {"Variance", "AR(1)", "Residual"}, {{"Covariance Parameters", "3"}}, "Profile"},
        // LOCALW: the weights stay out of the variance, R = s2 (v I + W^-1).
        FitCase{"localw", kFreqWeights, "  repeated / subject=id localw;", "freqweights_localw",
                {"Variance", "Residual"}, {{"Covariance Parameters", "2"}}, nullptr},
        // NONLOCALW: R = s2 (W^-1/2 v AR(1) W^-1/2 + I).
        FitCase{"ar1_nonlocalw", kFreqWeights, "  repeated / subject=id type=ar(1) nonlocalw;",
                "freqweights_ar1_nonlocalw", {"Variance", "AR(1)", "Residual"}, {}, nullptr},
        // GDATA= is G itself: the residual variance is a parameter.
        FitCase{"gdata", kDyestuff, "  random Batch / gdata=gdata_twice;", "dyestuff_gdata", {"Residual"},
                {{"Covariance Parameters", "1"}}, "Parameter"},
        FitCase{"gdata_rcv", kDyestuff, "  random Batch / gdata=gdata_twice_rcv;", "dyestuff_gdata",
                {"Residual"}, {{"Covariance Parameters", "1"}}, "Parameter"},
        // With RATIOS it is G over the residual variance, found by profiling
        // it out; still the one parameter beside the fixed G.
        FitCase{"gdata_ratios", kDyestuff, "  random Batch / gdata=gdata_twice ratios;", "dyestuff_gdata_ratios",
                {"Residual"}, {{"Covariance Parameters", "1"}}, "Parameter"},
        // NOPROFILE and held PARMS values make the residual variance a
        // parameter of an implicit REPEATED statement.
        FitCase{"noprofile",
                "data=orthodont convh=1e-12 noprofile;\n  class Subject Sex;\n  model distance = age Sex age*Sex;\n",
                "  random intercept / subject=Subject;", "orthodont_int", {"Intercept", "Residual"},
                {{"Covariance Parameters", "2"}}, "Parameter"},
        FitCase{"parms_hold", kOrthodont, "  random intercept / subject=Subject;\n  parms (4) (2) / hold=1;",
                "orthodont_int_hold", {"Intercept", "Residual"}, {{"Covariance Parameters", "2"}}, "Parameter"},
        FitCase{"profiled", kOrthodont, "  random intercept / subject=Subject;", "orthodont_int",
                {"Intercept", "Residual"}, {{"Covariance Parameters", "2"}}, "Profile"},
        // Without SUBJECT= every observation is a subject of its own: the fit
        // is the one without a REPEATED statement.
        FitCase{"repeated_no_subject", kOrthodont, "  repeated / type=vc;", "orthodont_ols", {"Residual"},
                {{"Subjects", "108"}, {"Max Obs per Subject", "1"}}, nullptr},
        // A SUBJECT= effect nested in another: the fit goes by the outer one,
        // the inner one's levels numbered within it, in either order.
        FitCase{"nested", kNested, "  random intercept / subject=block;\n  random intercept / subject=plot(block);",
                "nested_subjects", {"Intercept block", "Intercept plot(block)", "Residual"},
                {{"Columns in Z per Subject", "4"}, {"Subjects", "8"}, {"Max Obs per Subject", "12"}}, nullptr},
        // LOCAL=EXP beside a RANDOM statement.
        FitCase{"int_local_exp",
                "data=orthodont convh=1e-12;\n  class Subject Sex;\n  model distance = age Sex;\n",
                "  random intercept / subject=Subject;\n  repeated / local=exp(age);", "orthodont_int_local_exp",
                {"Intercept", "EXP age", "Residual"}, {{"Covariance Parameters", "3"}}, nullptr},
        FitCase{"nested_inner_first", kNested,
                "  random intercept / subject=plot(block);\n  random intercept / subject=block;", "nested_subjects",
                {"Intercept plot(block)", "Intercept block", "Residual"},
                {{"Columns in Z per Subject", "4"}, {"Subjects", "8"}}, nullptr}),
    [](const ::testing::TestParamInfo<FitCase>& info) { return std::string(info.param.name); });

// LOCAL, LOCALW and NONLOCALW with and without WEIGHT, the residual variance
// profiled and (NOPROFILE) a parameter: with WEIGHT age the weights go
// outside both terms, on the residual term alone, or on the AR(1) term
// alone; without WEIGHT every weight is 1 and the three are one model,
// R = v AR(1) + r I. Each against the REML optimum written out in R: the
// estimates, -2 Res Log Like, and the three parameters in Dimensions and AIC.
TEST(KorvelStatementWeights, LocalModesWithAndWithoutWeight) {
    const struct {
        const char* name;
        const char* proc;
        bool weighted;
        const char* mode;
        const char* model;
    } cases[] = {
        {"local_w", "", true, "local", "orthodont_ar1_local_weighted"},
        {"localw_w", "", true, "localw", "orthodont_ar1_localw_weighted"},
        {"nonlocalw_w", "", true, "nonlocalw", "orthodont_ar1_nonlocalw_weighted"},
        {"local_none", "", false, "local", "orthodont_ar1_local"},
        {"localw_none", "", false, "localw", "orthodont_ar1_local"},
        {"nonlocalw_none", "", false, "nonlocalw", "orthodont_ar1_local"},
        {"localw_w_noprofile", " noprofile", true, "localw", "orthodont_ar1_localw_weighted"},
        {"localw_none_noprofile", " noprofile", false, "localw", "orthodont_ar1_local"},
    };
    const std::vector<const char*> names = {"Variance", "AR(1)", "Residual"};
    for (const auto& c : cases) {
        const std::string text = std::string("proc korvel data=orthodont") + c.proc +
                                 ";\n  class Subject Sex;\n  model distance = age Sex age*Sex;\n" +
                                 (c.weighted ? "  weight age;\n" : "") +
                                 "  repeated / subject=Subject type=ar(1) " + c.mode + ";\nrun;\n";
        const examples_test::ProgramRun run = kRuns.once(std::string("weights_") + c.name, text);
        EXPECT_EQ(run.status, 0) << c.name << "\n" << run.log;
        const Table cp = load_table(run.out / "s1_covparms.csv");
        ASSERT_EQ(cp.rows.size(), names.size()) << c.name << " see " << run.out;
        for (size_t i = 0; i < names.size(); ++i) {
            const double want =
                examples_test::reference_in(kReference, c.model, "covparm", names[i]);
            EXPECT_NEAR(std::stod(cp.cell(i, "Estimate")), want, 2e-4 * std::fabs(want))
                << c.name << " " << names[i];
        }
        const Table fit = load_table(run.out / "s1_fitstatistics.csv");
        ASSERT_TRUE(fit.exists) << c.name;
        const double m2rll = std::stod(fit.cell(0, "Value"));
        EXPECT_NEAR(m2rll, examples_test::reference_in(kReference, c.model, "m2rll"), 1e-6)
            << c.name;
        EXPECT_EQ(described(load_table(run.out / "s1_dimensions.csv"), "Covariance Parameters"),
                  "3")
            << c.name;
        EXPECT_NEAR(std::stod(described(fit, "AIC (lower is better)")), m2rll + 6.0, 1e-8)
            << c.name;
    }
}

// An AR(1) without SUBJECT= has one observation per subject: nothing to
// correlate, and the fit equals the one without the REPEATED statement.
TEST(KorvelStatementSubjects, RepeatedWithoutSubjectFitsEachObservationAlone) {
    const examples_test::ProgramRun run =
        kRuns.once("ar1_no_subject", std::string("proc korvel ") + kOrthodont + "  repeated / type=ar(1);\nrun;\n");
    EXPECT_EQ(run.status, 0) << run.log;
    const Table fit = load_table(run.out / "s1_fitstatistics.csv");
    ASSERT_FALSE(fit.rows.empty());
    EXPECT_NEAR(std::stod(fit.cell(0, "Value")), examples_test::reference_in(kReference, "orthodont_ols", "m2rll"),
                1e-6);
    const Table dims = load_table(run.out / "s1_dimensions.csv");
    EXPECT_EQ(dims.cell(3, "Descr"), "Subjects");
    EXPECT_EQ(dims.cell(3, "Value"), "108");
}

// Combinations that cannot be fitted end the step with a message naming
// the reason and status 1012.
TEST(KorvelStatementRefusals, ByAMessageAndAStatus) {
    const struct {
        const char* name;
        const char* program;
        const char* message;
    } cases[] = {
        {"kr2_local",
         "proc korvel data=orthodont;\n  class Subject Sex;\n  model distance = age Sex age*Sex / ddfm=kr2;\n"
         "  repeated / subject=Subject type=ar(1) local;\nrun;\n",
         "DDFM=KENWARDROGER2 cannot be used with a residual variance of the REPEATED statement"},
        {"empirical_one_subject",
         "proc korvel data=orthodont empirical;\n  class Subject Sex;\n  model distance = age Sex age*Sex;\n"
         "  random intercept / subject=Subject;\n  random intercept / subject=Sex;\nrun;\n",
         "EMPIRICAL needs more than one subject"},
    };
    for (const auto& c : cases) {
        const examples_test::ProgramRun run = kRuns.once(c.name, c.program);
        EXPECT_NE(run.log.find(c.message), std::string::npos) << c.name << "\n" << run.log;
        EXPECT_EQ(examples_test::step_statuses(run.log), std::vector<int>{1012}) << c.name;
    }
}



// REPEATED SSCP: the unstructured R from the least-squares residuals'
// crossproducts, evaluated without iterating; under REML divided by the
// count less the rank of the effects constant within subjects.
TEST(KorvelStatementSscp, EstimatesAreTheResidualCrossproducts) {
    for (const char* method : {"reml", "ml"}) {
        const std::string text = std::string("proc korvel data=orthodont method=") + method +
                                 ";\n  class Subject Sex;\n  model distance = age Sex age*Sex;\n"
                                 "  repeated / subject=Subject type=un sscp;\nrun;\n";
        const examples_test::ProgramRun run = kRuns.once(std::string("sscp_") + method, text);
        EXPECT_EQ(run.status, 0) << run.log;
        const Table cp = load_table(run.out / "s1_covparms.csv");
        ASSERT_EQ(cp.rows.size(), 10u) << "see " << run.out;
        for (size_t i = 0; i < cp.rows.size(); ++i) {
            const double want = examples_test::reference_in(kReference, std::string("orthodont_sscp_") + method,
                                                            "covparm", cp.cell(i, "CovParm"));
            EXPECT_NEAR(std::stod(cp.cell(i, "Estimate")), want, 1e-9 * std::fabs(want)) << cp.cell(i, "CovParm");
        }
        EXPECT_EQ(described(load_table(run.out / "s1_modelinfo.csv"), "Estimation Method"), "SSCP");
        EXPECT_FALSE(load_table(run.out / "s1_iterhistory.csv").rows.size() > 1) << "SSCP does not iterate";
    }
}

// MAKE: the rows of the tables named go to the OUT= data sets; the note on
// MAKE comes once however many MAKE statements there are.
TEST(KorvelStatementMake, WritesTheTablesRows) {
    const examples_test::ProgramRun run =
        kRuns.once("make", std::string("proc korvel ") + kOrthodont +
                               "  random intercept / subject=Subject;\n  make 'CovParms' out=cp;\n"
                               "  make 'FitStatistics' out=fs;\nrun;\n");
    EXPECT_EQ(run.status, 0) << run.log;
    const Table saved = load_table(run.out / "s1_covparms.csv");
    const Table made = load_table(run.out / "cp.csv");
    ASSERT_TRUE(made.exists) << "see " << run.out;
    ASSERT_EQ(made.rows.size(), saved.rows.size());
    for (size_t i = 0; i < made.rows.size(); ++i)
        EXPECT_EQ(made.cell(i, "Estimate"), saved.cell(i, "Estimate"));
    EXPECT_EQ(load_table(run.out / "fs.csv").rows.size(), load_table(run.out / "s1_fitstatistics.csv").rows.size());
    const std::string note = "MAKE statements send the rows of the tables they name";
    const size_t at = run.log.find(note);
    EXPECT_NE(at, std::string::npos) << run.log;
    EXPECT_EQ(run.log.find(note, at + 1), std::string::npos) << "the note comes once";
}

// MAKE of a table the step never makes (a misspelt name, a table no option
// asks for) leaves no data set and says so: a warning, step status 4; a
// table made in the same step is still written.
TEST(KorvelStatementMake, ATableNeverMadeIsWarnedOf) {
    const struct {
        const char* name;
        const char* make;    // the table a second MAKE names
        const char* random;  // RANDOM options
        bool made;
    } cases[] = {
        {"misspelt", "NoSuchTable", "", false},
        {"not_asked", "SolutionR", "", false},
        {"asked", "SolutionR", " solution", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const examples_test::ProgramRun run = kRuns.once(
            std::string("make_") + c.name,
            std::string("proc korvel ") + kOrthodont + "  random intercept / subject=Subject" +
                c.random + ";\n  make 'CovParms' out=cp;\n  make '" + c.make + "' out=x1;\nrun;\n");
        const std::string warning = std::string("WARNING: Output '") + c.make + "' was not created";
        EXPECT_EQ(run.status, c.made ? 0 : 1) << run.log;  // 1: a step ended with warnings
        EXPECT_EQ(run.log.find(warning) != std::string::npos, !c.made) << run.log;
        EXPECT_EQ(std::filesystem::exists(run.out / "x1.csv"), c.made);
        EXPECT_TRUE(std::filesystem::exists(run.out / "cp.csv"));
    }
}

// The degrees-of-freedom method without DDFM=: NOCONTAIN, CONTAIN and the
// PROC statement's DFBW choose it before the default does.
TEST(KorvelStatementDdfm, ContainmentOptionsChooseTheMethod) {
    const struct {
        const char* name;
        const char* proc;
        const char* model_options;
        const char* statements;
        const char* method;
        const char* sex_df;
    } cases[] = {
        {"dfbw", " dfbw", "", "  random intercept / subject=Subject;", "Between-Within", "25"},
        {"nocontain", "", " / nocontain", "  random intercept / subject=Subject;", "Residual", "104"},
        {"contain", "", " / contain", "  repeated / subject=Subject type=cs;", "Containment", "104"},
    };
    for (const auto& c : cases) {
        const examples_test::ProgramRun run =
            kRuns.once(std::string("ddfm_") + c.name, orthodont_program(c.proc, c.model_options, c.statements));
        EXPECT_EQ(run.status, 0) << run.log;
        EXPECT_EQ(described(load_table(run.out / "s1_modelinfo.csv"), "Degrees of Freedom Method"), c.method)
            << c.name;
        const Table tests = load_table(run.out / "s1_tests3.csv");
        bool found = false;
        for (size_t i = 0; i < tests.rows.size(); ++i)
            if (tests.cell(i, "Effect") == "Sex") {
                found = true;
                EXPECT_EQ(tests.cell(i, "DenDF"), c.sex_df) << c.name;
            }
        EXPECT_TRUE(found) << c.name;
    }
}

// Options the statements drop or refuse, each with its message and status.
TEST(KorvelStatementMessages, DroppedAndRefusedOptions) {
    const struct {
        const char* name;
        const char* proc;
        const char* model_options;
        const char* statements;
        const char* message;
        int status;
    } cases[] = {
        {"sat_empirical", " empirical", " / ddfm=satterthwaite", "  random intercept / subject=Subject;",
         "DDFM=SATTERTHWAITE cannot be used with EMPIRICAL", 0},
        {"kr_empirical", " empirical", " / ddfm=kr", "  random intercept / subject=Subject;",
         "DDFM=KENWARDROGER and KENWARDROGER2 cannot be used with EMPIRICAL", 0},
        {"anovaf_empirical", " anovaf empirical", "", "  repeated / subject=Subject type=cs;",
         "ANOVAF cannot be used with EMPIRICAL", 0},
        {"anovafr", " anovafr", "", "  repeated / subject=Subject type=cs;", "ANOVAFR is taken as ANOVAF", 0},
        {"anovaf_random", " anovaf", "", "  random intercept / subject=Subject;",
         "ANOVAF cannot be used with RANDOM statements", 3000},
        {"anovaf_no_subject", " anovaf", "", "  repeated / type=cs;",
         "ANOVAF needs SUBJECT= or GROUP= on the REPEATED statement", 3000},
        {"lsmeans_alpha", "", "", "  random intercept / subject=Subject;\n  lsmeans Sex / alpha=1.5;",
         "The ALPHA= value of the LSMEANS statement is not between 0 and 1", 0},
        {"estimate_alpha", "", "", "  random intercept / subject=Subject;\n  estimate 'age' age 1 / alpha=1.5;",
         "The ALPHA= value of the ESTIMATE statement is not between 0 and 1", 0},
        {"adjust_kr", "", " / ddfm=kr", "  random intercept / subject=Subject;\n  lsmeans Sex / diff adjust=tukey;",
         "The LSMEANS adjustment for multiple comparisons uses approximate degrees of freedom", 0},
        {"second_model", "", "", "  model distance = age;\n  random intercept / subject=Subject;",
         "Only the last MODEL statement is used", 0},
        {"second_performance", "", "", "  performance nthreads=1;\n  performance nthreads=2;",
         "Only the last PERFORMANCE statement is used", 0},
    };
    for (const auto& c : cases) {
        const examples_test::ProgramRun run =
            kRuns.once(std::string("msg_") + c.name, orthodont_program(c.proc, c.model_options, c.statements));
        EXPECT_NE(run.log.find(c.message), std::string::npos) << c.name << "\n" << run.log;
        const std::vector<int> statuses = examples_test::step_statuses(run.log);
        ASSERT_EQ(statuses.size(), 1u) << c.name;
        EXPECT_EQ(statuses[0], c.status) << c.name;
    }
}

// REPEATED direct products over two CLASS effects: a row is placed by both,
// at (level of the first) x (levels of the second) + (level of the second),
// so R = UN (x) AR(1), UN (x) CS or UN (x) UN over the ten days of a subject.
// The first two start at PARMS values near the optimum.
TEST(KorvelStatementProducts, TwoRepeatedEffects) {
    const fs::path reference = fs::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_repeated_products.csv";
    const struct {
        const char* name;
        const char* type;
        const char* parms;
        const char* model;
        std::vector<const char*> parameters;
    } cases[] = {
        {"un_ar1", "un@ar(1)", "(1100) (480) (3500) (0.78)", "sleep_un_ar1", {"UN(1,1)", "UN(2,1)", "UN(2,2)", "AR(1)"}},
        {"un_cs", "un@cs", "(1270) (260) (3000) (0.67)", "sleep_un_cs", {"UN(1,1)", "UN(2,1)", "UN(2,2)", "Corr"}},
        // UN@UN from its default start: the likelihood (its estimates, with
        // the second factor's first element held at 1, are checked in
        // FitFromTheirOwnStarts below).
        {"un_un", "un@un", nullptr, "sleep_un_un", {}},
    };
    for (const auto& c : cases) {
        const std::string text = std::string("proc korvel data=sleepstudy_halfstep convh=1e-12;\n"
                                             "  class Subject Half Step;\n  model Reaction = Days;\n"
                                             "  repeated Half Step / subject=Subject type=") +
                                 c.type + ";\n" + (c.parms ? std::string("  parms ") + c.parms + ";\n" : "") +
                                 "run;\n";
        const examples_test::ProgramRun run = kRuns.once(std::string("product_") + c.name, text);
        EXPECT_EQ(run.status, 0) << run.log;
        const Table cp = load_table(run.out / "s1_covparms.csv");
        if (!c.parameters.empty())
            ASSERT_EQ(cp.rows.size(), c.parameters.size()) << c.name << " see " << run.out << "\n" << run.log;
        for (size_t i = 0; i < c.parameters.size(); ++i) {
            const double want = examples_test::reference_in(reference, c.model, "covparm", c.parameters[i]);
            EXPECT_NEAR(std::stod(cp.cell(i, "Estimate")), want, 2e-5 * std::max(std::fabs(want), 1.0))
                << c.name << " " << c.parameters[i];
        }
        const Table fit = load_table(run.out / "s1_fitstatistics.csv");
        ASSERT_FALSE(fit.rows.empty());
        EXPECT_NEAR(std::stod(fit.cell(0, "Value")), examples_test::reference_in(reference, c.model, "m2rll"), 1e-4)
            << c.name;
    }
}

// The direct products fitted from the starts KORVEL makes itself, on two
// measures of each orthodont visit: the default start (MIVQUE0 repaired into
// valid factors) and the estimates of METHOD=MIVQUE0 given as PARMS. The
// data hold the rows twice, BY Order: as listed, and sorted by Var and Time
// with the subjects reversed; each group is the REML optimum written out in
// R (examples/tests/reference/korvel_product_starts.R). UN@UN holds its
// second factor's first element at 1, so it estimates 12 parameters.
TEST(KorvelStatementProducts, FitFromTheirOwnStarts) {
    const fs::path reference =
        fs::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_product_starts.csv";
    const std::vector<examples_test::Row> all = examples_test::read_csv(reference);
    const struct {
        const char* name;
        const char* type;
        const char* model;
        int estimated;  // parameters counted by AIC
    } cases[] = {
        {"un_un", "un@un", "two_un_un", 12},
        {"un_ar1", "un@ar(1)", "two_un_ar1", 4},
        {"un_cs", "un@cs", "two_un_cs", 4},
    };
    const auto program = [](const char* options, const char* type, const std::string& parms) {
        return std::string("proc korvel data=orthodont_two_measures") + options +
               ";\n  class Subject Var Time;\n  model y = Var Var*Time;\n"
               "  repeated Var Time / subject=Subject type=" +
               type + ";\n" + parms + "  by Order;\nrun;\n";
    };
    for (const auto& c : cases) {
        std::vector<double> want;
        for (const auto& r : all)
            if (r.size() >= 4 && r[0] == c.model && r[1] == "covparm")
                want.push_back(std::stod(r[3]));
        const double optimum = examples_test::reference_in(reference, c.model, "m2rll");
        // METHOD=MIVQUE0: valid matrices in both groups, so a likelihood
        // that cannot lie below the optimum.
        const examples_test::ProgramRun mivque = kRuns.once(
            std::string("start_") + c.name + "_mivque0", program(" method=mivque0", c.type, ""));
        EXPECT_EQ(mivque.status, 0) << c.name << "\n" << mivque.log;
        std::string parms = "  parms";
        for (int g = 1; g <= 2; ++g) {
            const std::string suffix = "_g" + std::to_string(g) + ".csv";
            const Table fit = load_table(mivque.out / ("s1_fitstatistics" + suffix));
            ASSERT_TRUE(fit.exists) << c.name << " MIVQUE0 group " << g;
            EXPECT_GE(std::stod(fit.cell(0, "Value")), optimum - 1e-6) << c.name << " group " << g;
            const Table cp = load_table(mivque.out / ("s1_covparms" + suffix));
            ASSERT_EQ(cp.rows.size(), want.size()) << c.name;
            for (size_t i = 0; g == 1 && i < cp.rows.size(); ++i)
                parms += " (" + cp.cell(i, "Estimate") + ")";
        }
        parms += ";\n";
        for (const auto& [start, text] :
             {std::pair<std::string, std::string>{"default", program("", c.type, "")},
              {"from_mivque0", program("", c.type, parms)}}) {
            const examples_test::ProgramRun run =
                kRuns.once(std::string("start_") + c.name + "_" + start, text);
            EXPECT_EQ(run.status, 0) << c.name << " " << start << "\n" << run.log;
            for (int g = 1; g <= 2; ++g) {
                const std::string suffix = "_g" + std::to_string(g) + ".csv";
                const std::string where =
                    std::string(c.name) + " " + start + " group " + std::to_string(g);
                const Table conv = load_table(run.out / ("s1_convergencestatus" + suffix));
                EXPECT_EQ(conv.cell(0, "Status"), "0") << where << ": " << conv.cell(0, "Reason");
                const Table fit = load_table(run.out / ("s1_fitstatistics" + suffix));
                ASSERT_TRUE(fit.exists) << where;
                const double m2rll = std::stod(fit.cell(0, "Value"));
                EXPECT_NEAR(m2rll, optimum, 1e-5) << where;
                EXPECT_NEAR(std::stod(described(fit, "AIC (lower is better)")),
                            m2rll + 2.0 * c.estimated, 1e-8)
                    << where;
                const Table cp = load_table(run.out / ("s1_covparms" + suffix));
                ASSERT_EQ(cp.rows.size(), want.size()) << where;
                for (size_t i = 0; i < want.size(); ++i)
                    EXPECT_NEAR(std::stod(cp.cell(i, "Estimate")), want[i],
                                1e-3 * std::fabs(want[i]) + 1e-4)
                        << where << " " << cp.cell(i, "CovParm");
            }
        }
    }
    // On its way UN@UN's line search tries points where R is not positive
    // definite (ITDETAILS names them) and steps back from each.
    const examples_test::ProgramRun details =
        kRuns.once("start_un_un_itdetails", program(" itdetails", "un@un", ""));
    EXPECT_NE(details.log.find("R matrix of F01 is not positive definite"), std::string::npos)
        << details.log;
    for (int g = 1; g <= 2; ++g) {
        const std::string suffix = "_g" + std::to_string(g) + ".csv";
        EXPECT_EQ(load_table(details.out / ("s1_convergencestatus" + suffix)).cell(0, "Status"),
                  "0")
            << g;
        EXPECT_NEAR(
            std::stod(load_table(details.out / ("s1_fitstatistics" + suffix)).cell(0, "Value")),
            examples_test::reference_in(reference, "two_un_un", "m2rll"), 1e-5)
            << g;
    }
}

// Two rows of a subject at one combination of the two effects are refused
// naming both rows and both effects (by Half, each level holds 18 rows of
// every combination).
TEST(KorvelStatementProducts, ACombinationTwiceIsRefused) {
    const examples_test::ProgramRun run =
        kRuns.once("product_twice", "proc korvel data=sleepstudy_halfstep;\n  class Subject Half Step;\n"
                                    "  model Reaction = Days;\n  repeated Half Step / subject=Half type=un@cs;\nrun;\n");
    EXPECT_NE(run.log.find("take the same level of the REPEATED effect Half Step"), std::string::npos) << run.log;
    EXPECT_NE(run.status, 0);
}

// The values of the item store's rows by item code, in row order.
std::map<int, std::vector<double>> stored_items(const Table& st) {
    std::map<int, std::vector<double>> items;
    for (size_t i = 0; i < st.rows.size(); ++i)
        items[std::stoi(st.cell(i, "Item"))].push_back(std::stod(st.cell(i, "Value")));
    return items;
}

// STORE: the items the fit hands to the item store carry their values.
TEST(KorvelStatementStore, ItemsCarryTheirValues) {
    const examples_test::ProgramRun run =
        kRuns.once("store", orthodont_program("", " / s", "  random intercept / subject=Subject;\n  store out=st;"));
    EXPECT_EQ(run.status, 0) << run.log;
    const Table st = load_table(run.out / "st.csv");
    ASSERT_TRUE(st.exists) << "see " << run.out;
    std::map<int, std::vector<double>> items = stored_items(st);
    const Table sol = load_table(run.out / "s1_solutionf.csv");
    ASSERT_EQ(items[3].size(), 6u);
    ASSERT_EQ(sol.rows.size(), 6u);
    for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(items[3][i], std::stod(sol.cell(i, "Estimate")), 1e-4) << i;
    EXPECT_EQ(items[6].size(), 21u);
    // The variance of the intercept estimate against its standard error.
    EXPECT_NEAR(std::sqrt(items[6][0]), std::stod(sol.cell(0, "StdErr")), 1e-4);
    const struct {
        int item;
        std::vector<double> values;
    } exact[] = {{13, {1, 11, 1, 11}}, {14, {11}}, {15, {11}}, {25, {24.023148148148148}}};
    for (const auto& c : exact) {
        ASSERT_EQ(items[c.item].size(), c.values.size()) << c.item;
        for (size_t k = 0; k < c.values.size(); ++k) EXPECT_NEAR(items[c.item][k], c.values[k], 1e-9) << c.item;
    }
    // The covariance of the fixed effects as a square matrix (16), X'V^-1X
    // (9) and the denominator df of each effect (18), those of the tests.
    ASSERT_EQ(items[16].size(), 36u);
    EXPECT_EQ(items[16][1], items[6][1]);
    EXPECT_EQ(items[16][6], items[6][1]);
    EXPECT_EQ(items[9].size(), 36u);
    ASSERT_EQ(items[18].size(), 4u);
    const Table tests = load_table(run.out / "s1_tests3.csv");
    ASSERT_EQ(tests.rows.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(items[18][i + 1], std::stod(tests.cell(i, "DenDF"))) << i;
}

// A statement whose effects are read against the MODEL statement's cannot
// come before it.
TEST(KorvelStatementOrder, BeforeModelIsRefused) {
    for (const char* statement : {"random intercept / subject=Subject;", "repeated / subject=Subject;",
                                  "estimate 'a' age 1;", "lsmeans Sex;", "contrast 'a' Sex 1 -1;"}) {
        const examples_test::ProgramRun run =
            kRuns.once("order", std::string("proc korvel data=orthodont;\n  class Subject Sex;\n  ") + statement +
                                    "\n  model distance = age Sex;\nrun;\n");
        EXPECT_NE(run.log.find("statement must follow the MODEL statement"), std::string::npos) << statement << run.log;
        EXPECT_EQ(examples_test::step_statuses(run.log), std::vector<int>{2000}) << statement;
    }
}

// A REPEATED structure without an effect places a subject's rows by their
// order: a row the design cannot use (a missing age) is noted, unless the
// structure is diagonal.
TEST(KorvelStatementMessages, RowsLeftOutOfAStructureWithoutAnEffect) {
    const std::string note = "the REPEATED structure without an effect places the rows of a subject";
    for (const auto& [type, noted] : {std::pair<const char*, bool>{"ar(1)", true}, {"un", true}, {"vc", false}}) {
        const examples_test::ProgramRun run =
            kRuns.once(std::string("left_out_") + (type[0] == 'a' ? "ar1" : type),
                       std::string("proc korvel data=orthodont_noage;\n  class Subject Sex;\n  model distance = age Sex;\n"
                                   "  repeated / subject=Subject type=") + type + ";\nrun;\n");
        EXPECT_EQ(run.status, 0) << run.log;
        EXPECT_EQ(run.log.find(note) != std::string::npos, noted) << type << "\n" << run.log;
    }
}

// The levels of the random effects come from every row, also those without a
// response (198 columns of Z on sleepstudy with missing reactions); NOFULLZ
// takes them from the rows with a response (178). The likelihood is the
// same: the columns of levels without a response are 0.
TEST(KorvelStatementLevels, NoFullZLeavesOutTheLevelsWithoutAResponse) {
    std::vector<double> m2rll;
    for (const auto& [option, columns] : {std::pair<const char*, const char*>{"", "198"}, {" / nofullz", "178"}}) {
        const examples_test::ProgramRun run =
            kRuns.once(std::string("fullz") + (option[0] ? "_no" : ""),
                       std::string("proc korvel data=sleepstudy_missing;\n  class Subject Days;\n  model Reaction = ;\n"
                                   "  random Subject Subject*Days") + option + ";\nrun;\n");
        EXPECT_EQ(run.status, 0) << run.log;
        EXPECT_EQ(described(load_table(run.out / "s1_dimensions.csv"), "Columns in Z"), columns) << option;
        const Table fit = load_table(run.out / "s1_fitstatistics.csv");
        ASSERT_FALSE(fit.rows.empty());
        m2rll.push_back(std::stod(fit.cell(0, "Value")));
    }
    EXPECT_NEAR(m2rll[0], m2rll[1], 1e-6);
    EXPECT_NEAR(m2rll[0], 1696.806, 5e-4);
}

// LOGNOTE under SPARSE notes the steps of the sparse equations in order.
TEST(KorvelStatementMessages, LogNotesOfTheSparseEquations) {
    const examples_test::ProgramRun run = kRuns.once(
        "lognote_sparse", "proc korvel data=dyestuff sparse lognote;\n  class Batch;\n  model Yield = ;\n"
                          "  random Batch;\nrun;\n");
    EXPECT_EQ(run.status, 0) << run.log;
    size_t at = 0;
    for (const char* note : {"Forming the sparse equations", "Leaving the zero entries out of the sparse equations",
                             "Ordering the sparse equations", "The sparse equations are ordered"}) {
        const size_t found = run.log.find(note, at);
        EXPECT_NE(found, std::string::npos) << note << "\n" << run.log;
        if (found != std::string::npos) at = found;
    }
}

// SP(MATERN) keeps the Matern values of recent distances in a cache sized
// by SEARCHFAC= (0.2 of the 120 pairs of a field by default, 60 slots at 0.5,
// none at 0): the estimates are the same with the cache on and off.
TEST(KorvelStatementCache, MaternEstimatesWithAndWithoutTheCache) {
    std::vector<std::vector<double>> estimates;
    for (const auto& [name, searchfac] : {std::pair<const char*, const char*>{"matern_off", " searchfac=0"},
                                          {"matern", ""}, {"matern_half", " searchfac=0.5"}}) {
        const examples_test::ProgramRun run = kRuns.once(
            name, std::string("proc korvel data=aniso_fields lognote;\n  class field;\n  model y = x;\n"
                              "  repeated / subject=field type=sp(matern)(east north)") + searchfac + ";\nrun;\n");
        EXPECT_EQ(run.status, 0) << run.log;
        EXPECT_NE(run.log.find("The spatial covariance cache is sized."), std::string::npos) << run.log;
        const Table cp = load_table(run.out / "s1_covparms.csv");
        ASSERT_EQ(cp.rows.size(), 3u) << searchfac;
        std::vector<double> e;
        for (size_t i = 0; i < cp.rows.size(); ++i) e.push_back(std::stod(cp.cell(i, "Estimate")));
        e.push_back(std::stod(load_table(run.out / "s1_fitstatistics.csv").cell(0, "Value")));
        estimates.push_back(e);
    }
    for (size_t k = 1; k < estimates.size(); ++k)
        for (size_t i = 0; i < estimates[0].size(); ++i)
            EXPECT_NEAR(estimates[k][i], estimates[0][i], 1e-9 * std::max(1.0, std::fabs(estimates[0][i]))) << k << " " << i;
}

// Words that are another word's alias do what it does: each program parses
// and gives the same tables and notes as the one with the word it stands for.
TEST(KorvelStatementWords, AliasesActAsTheirWords) {
    const struct {
        const char* name;
        const char* alias;     // PROC options with the alias
        const char* original;  // the same with the word it stands for
    } cases[] = {
        {"scaledpanel", " plots=scaledpanel", " plots=vcirypanel"},
        {"plot", " plot=residualpanel", " plots=residualpanel"},
        {"maxt", " maxt=100", " maxtime=100"},
    };
    // Statement words: EST of CONTRAST and ESTIMATE is E.
    const struct {
        const char* name;
        const char* alias;
        const char* original;
    } statements[] = {
        {"estimate_est", "  estimate 'age' age 1 / est;", "  estimate 'age' age 1 / e;"},
        {"contrast_est", "  contrast 'sex' Sex 1 -1 / est;", "  contrast 'sex' Sex 1 -1 / e;"},
    };
    auto notes = [](const std::string& log) {
        std::string kept;
        for (size_t at = log.find("NOTE:"); at != std::string::npos; at = log.find("NOTE:", at + 1)) {
            const std::string line = log.substr(at, log.find('\n', at) - at);
            if (line.find("Module") == std::string::npos) kept += line + "\n";  // loaded once per process
        }
        return kept;
    };
    auto files = [](const fs::path& dir) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().extension() == ".csv") names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    for (const auto& c : cases) {
        const char* statements = "  random intercept / subject=Subject;";
        const examples_test::ProgramRun a =
            kRuns.once(std::string("word_") + c.name, orthodont_program(c.alias, "", statements));
        const examples_test::ProgramRun b =
            kRuns.once(std::string("word_") + c.name + "_original", orthodont_program(c.original, "", statements));
        EXPECT_EQ(a.status, 0) << a.log;
        EXPECT_EQ(a.status, b.status) << c.name;
        EXPECT_EQ(notes(a.log), notes(b.log)) << c.name;
        EXPECT_EQ(files(a.out), files(b.out)) << c.name;
    }
    for (const auto& c : statements) {
        const std::string random = "  random intercept / subject=Subject;\n";
        const examples_test::ProgramRun a =
            kRuns.once(std::string("word_") + c.name, orthodont_program("", "", (random + c.alias).c_str()));
        const examples_test::ProgramRun b = kRuns.once(std::string("word_") + c.name + "_original",
                                                       orthodont_program("", "", (random + c.original).c_str()));
        EXPECT_EQ(a.status, 0) << a.log;
        EXPECT_EQ(files(a.out), files(b.out)) << c.name;
    }
}

// Words the statements take that change nothing here: each program parses,
// runs as without the word, and names the word in a note.
TEST(KorvelStatementWords, WordsWithoutEffectAreNamed) {
    const struct {
        const char* name;
        const char* proc;
        const char* model_options;
        const char* statements;
        std::vector<const char*> words;
    } cases[] = {
        {"converge", " converge=1e-8", "", "", {"CONVERGE="}},
        {"code_read", "", "", "  code read;", {"READ"}},
        {"lsmeans", "", "", "  lsmeans Sex / by no pair simple to yes;", {"BY", "NO", "PAIR", "SIMPLE", "TO", "YES"}},
        {"model_values", "", " / best=1 eff=1 newobs=1 nstep=1 predplot=1 singledf=1 tuple=1", "",
         {"BEST=", "EFF=", "NEWOBS=", "NSTEP=", "PREDPLOT=", "SINGLEDF=", "TUPLE="}},
        {"model_flags", "", " / dfp plot vcirm", "", {"DFP", "PLOT", "VCIRM"}},
        {"repeated_int", "", "", "  repeated int / subject=Subject;", {"INTERCEPT"}},
        {"repeated_intercept", "", "", "  repeated intercept / subject=Subject;", {"INTERCEPT"}},
        {"repeated_resid", "", "", "  repeated resid / subject=Subject;", {"RESIDUAL"}},
        {"repeated_residual", "", "", "  repeated residual / subject=Subject;", {"RESIDUAL"}},
        {"repeated_diag", "", "", "  repeated diag / subject=Subject;", {"DIAG"}},
        {"lsmeans_est", "", "", "  lsmeans Sex / est;", {"EST"}},
        {"lsmestimate_plots", "", "",
         "  lsmestimate Sex 'f-m' 1 -1 / adjust=simulate(seed=1) plots=(boxplot(hist nokernel orient=horiz npanel=2\n"
         "    nrows=1 cols=2 type=x order=y bycat free separate label logical c l est noest pvalue) distplot(normal\n"
         "    nonormal box nobox kernel histogram nohistogram unpackpanel level bylevel npanelpos=1) only unpack);",
         {"PLOTS="}},
        {"lsmestimate_words", "", "",
         "  lsmestimate Sex 'f-m' 1 -1 / threads nothreads testmean alt=1 epsilon=0.01 maxtime=5 by to all;",
         {"THREADS", "NOTHREADS", "TESTMEAN", "ALT=", "EPSILON=", "MAXTIME=", "BY", "TO", "ALL"}},
        {"slice_plots", "", "",
         "  slice Sex / plots=(meanplot(cl clband join connect asc desc ilink sliceby=Sex plotby=Sex panelby=Sex)\n"
         "    diffplot(abs noabs center nolines) diffogram controlplot ctrlplot anomplot linesplot lineplot line\n"
         "    boxplot(nobox) distplot oddsratio all none);",
         {"PLOTS="}},
        {"slice_words", "", "",
         "  slice Sex / corr cov bylevel elsm exp ilink joint ftest chisq lower uppertailed stepdown tdiff\n"
         "    adjdfe=row df=3 singular=1e-8 testvalue=0 alt=1 seed=2 nsamp=10 epsilon=0.1 maxtime=3 bounds=(1 2)\n"
         "    divisor=2 om=orthodont at age=9 int thread nothreads testmean debug by no pair simple to yes all\n"
         "    slice=(Sex) lines linestable nomeans oneway twoway hscale=1 wscale=1 adjust=nelson;",
         {"CORR", "COV", "BYLEVEL", "ELSM", "EXP", "ILINK", "JOINT", "CHISQ", "LOWER", "UPPER", "STEPDOWN",
          "TDIFF", "ADJDFE=", "DF=", "SINGULAR=", "TESTVALUE=", "ALT=", "SEED=", "NSAMP=", "EPSILON=", "MAXTIME=",
          "BOUNDS=", "DIVISOR=", "OBSMARGINS", "AT", "INTERCEPT", "THREADS", "NOTHREADS", "TESTMEAN", "DEBUG",
          "BY", "NO", "PAIR", "SIMPLE", "TO", "YES", "ALL", "SLICE=", "LINES", "LINESTABLE", "NOMEANS", "ONEWAY",
          "TWOWAY", "HSCALE=", "WSCALE=", "ADJUST=NELSON"}},
    };
    for (const auto& c : cases) {
        const examples_test::ProgramRun run =
            kRuns.once(std::string("noeffect_") + c.name, orthodont_program(c.proc, c.model_options, c.statements));
        const std::vector<int> statuses = examples_test::step_statuses(run.log);
        ASSERT_EQ(statuses.size(), 1u) << c.name << "\n" << run.log;
        EXPECT_NE(statuses[0], 2000) << c.name << "\n" << run.log;  // parsed
        for (const char* w : c.words)
            EXPECT_NE(run.log.find(std::string("The option ") + w + " has no effect"), std::string::npos)
                << c.name << " " << w << "\n" << run.log;
    }
}

// REPEATED LOCAL=ADD: each row's variance is the residual variance plus
// theta times its covariate, against the likelihood written out in R
// (examples/tests/reference/korvel_local_add.R).
TEST(KorvelStatementLocal, AddTermsOfACovariate) {
    const fs::path reference = fs::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_local_add.csv";
    const examples_test::ProgramRun run =
        kRuns.once("local_add", "proc korvel data=orthodont convh=1e-12;\n  class Subject Sex;\n"
                                "  model distance = age Sex;\n  repeated / local=add(age);\nrun;\n");
    EXPECT_EQ(run.status, 0) << run.log;
    const Table cp = load_table(run.out / "s1_covparms.csv");
    ASSERT_EQ(cp.rows.size(), 2u) << run.log;
    for (size_t i = 0; i < 2; ++i) {
        const double want = examples_test::reference_in(reference, "orthodont_local_add", "covparm", cp.cell(i, "CovParm"));
        // The likelihood is flat along the ADD parameter to 1e-12 over a
        // relative change of some 1e-5.
        EXPECT_NEAR(std::stod(cp.cell(i, "Estimate")), want, 5e-5 * std::fabs(want)) << cp.cell(i, "CovParm");
    }
    const Table fit = load_table(run.out / "s1_fitstatistics.csv");
    ASSERT_FALSE(fit.rows.empty());
    EXPECT_NEAR(std::stod(fit.cell(0, "Value")),
                examples_test::reference_in(reference, "orthodont_local_add", "m2rll"), 1e-6);
    EXPECT_EQ(described(load_table(run.out / "s1_dimensions.csv"), "Covariance Parameters"), "2");
}

// REPEATED LOCAL=POM: each row's variance is the residual variance times
// the power of its mean under the fixed effects of its data set, against the
// likelihood written out in R (examples/tests/reference/korvel_local_pom.R);
// under NOPROFILE the residual variance is the structure's own "Variance".
// A data set with fewer values than columns of X ends the step.
TEST(KorvelStatementLocal, PowerOfTheMean) {
    const fs::path reference = fs::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_local_pom.csv";
    const struct {
        const char* name;
        const char* proc;
        std::vector<std::pair<const char*, const char*>> rows;  // CovParm, reference name
    } cases[] = {
        {"local_pom", "", {{"POM", "POM"}, {"Residual", "Residual"}}},
        {"local_pom_noprofile", " noprofile", {{"Variance", "Residual"}, {"POM", "POM"}}},
    };
    for (const auto& c : cases) {
        const examples_test::ProgramRun run =
            kRuns.once(c.name, std::string("proc korvel data=orthodont convh=1e-12") + c.proc +
                                   ";\n  class Subject Sex;\n  model distance = age Sex;\n"
                                   "  repeated / local=pom(orthodont_pom);\nrun;\n");
        EXPECT_EQ(run.status, 0) << run.log;
        const Table cp = load_table(run.out / "s1_covparms.csv");
        ASSERT_EQ(cp.rows.size(), c.rows.size()) << c.name << "\n" << run.log;
        for (size_t i = 0; i < c.rows.size(); ++i) {
            EXPECT_EQ(cp.cell(i, "CovParm"), c.rows[i].first) << c.name;
            const double want =
                examples_test::reference_in(reference, "orthodont_local_pom", "covparm", c.rows[i].second);
            // Without profiling the fit stops some 1e-6 short along POM.
            EXPECT_NEAR(std::stod(cp.cell(i, "Estimate")), want, 1e-5 * std::fabs(want)) << c.name << " " << i;
        }
        const Table fit = load_table(run.out / "s1_fitstatistics.csv");
        ASSERT_FALSE(fit.rows.empty());
        EXPECT_NEAR(std::stod(fit.cell(0, "Value")),
                    examples_test::reference_in(reference, "orthodont_local_pom", "m2rll"), 1e-6)
            << c.name;
        EXPECT_EQ(described(load_table(run.out / "s1_dimensions.csv"), "Covariance Parameters"), "2") << c.name;
    }
    const examples_test::ProgramRun short_set =
        kRuns.once("local_pom_short", "proc korvel data=orthodont;\n  class Subject Sex;\n  model distance = age Sex;\n"
                                      "  repeated / local=pom(orthodont_pom_short);\nrun;\n");
    EXPECT_NE(short_set.log.find("The POM data set has fewer observations than needed"), std::string::npos)
        << short_set.log;
    EXPECT_EQ(examples_test::step_statuses(short_set.log), std::vector<int>{1012});
}

// Under SPARSE the means the item store keeps are the same.
TEST(KorvelStatementStore, MeansUnderSparse) {
    const examples_test::ProgramRun run = kRuns.once(
        "store_sparse", orthodont_program(" sparse", "", "  random Subject;\n  store out=st;"));
    EXPECT_EQ(run.status, 0) << run.log;
    const Table st = load_table(run.out / "st.csv");
    ASSERT_TRUE(st.exists) << "see " << run.out;
    std::map<int, std::vector<double>> items = stored_items(st);
    EXPECT_EQ(items[13], (std::vector<double>{1, 11, 1, 11}));
    EXPECT_EQ(items[14], std::vector<double>{11});
    EXPECT_EQ(items[15], std::vector<double>{11});
    ASSERT_EQ(items[25].size(), 1u);
    EXPECT_NEAR(items[25][0], 24.023148148148148, 1e-9);
}

}  // namespace

namespace {

// BY variable lists: a-NUMERIC-b and a-CHARACTER-b are the variables of that
// type between a and b in data-set order, _NUMERIC_ and _CHARACTER_ every
// variable of the type, _ALL_ every variable (here each row then forms a
// group of its own, too small to fit). The fixture's columns are Site (text),
// Block, Rep, Label (text), x and y.
TEST(KorvelStatementBy, VariableListsExpand) {
    const struct {
        const char* name;
        const char* by;
        int groups;
        const char* first_line;  // the first group's BY line
    } cases[] = {
        {"by_numeric_range", "Site-NUMERIC-Rep", 4, "Block=1 Rep=1"},
        {"by_character_range", "Block Rep-CHARACTER-Label notsorted", 8, "Block=1 Label=a"},
        {"by_char_range", "Block Rep-char-Label notsorted", 8, "Block=1 Label=a"},
        {"by_all_character", "_CHARACTER_ notsorted", 8, "Site=S Label=a"},
        {"by_all_char", "_char_ notsorted", 8, "Site=S Label=a"},
        {"by_all_numeric", "_NUMERIC_ notsorted", 32, ""},
        {"by_all", "_ALL_ notsorted", 32, ""},
    };
    for (const auto& c : cases) {
        const examples_test::ProgramRun run = kRuns.once(
            c.name, std::string("proc korvel data=by_lists noinfo;\n  model y = x;\n  by ") + c.by + ";\nrun;\n");
        int fitted = 0;
        for (const auto& e : fs::directory_iterator(run.out)) {
            const std::string f = e.path().filename().string();
            fitted += f.rfind("s1_covparms_g", 0) == 0 && e.path().extension() == ".csv";
        }
        if (*c.first_line) {
            EXPECT_EQ(run.status, 0) << c.name << "\n" << run.log;
            EXPECT_EQ(fitted, c.groups) << c.name;
            std::string listing;
            for (const auto& e : fs::directory_iterator(run.out))
                if (e.path().extension() == ".lst") {
                    std::ifstream in(e.path());
                    listing.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
                }
            EXPECT_NE(listing.find(std::string(" ") + c.first_line + " -"), std::string::npos) << c.name;
        } else {
            // One row to a group: each is refused by name.
            size_t refused = 0;
            for (size_t at = run.log.find("The model cannot be fitted"); at != std::string::npos;
                 at = run.log.find("The model cannot be fitted", at + 1))
                ++refused;
            EXPECT_EQ(refused, size_t(c.groups)) << c.name;
        }
    }
    const examples_test::ProgramRun backwards =
        kRuns.once("by_backwards", "proc korvel data=by_lists;\n  model y = x;\n  by Label-NUMERIC-Site;\nrun;\n");
    EXPECT_NE(backwards.log.find("The variable list of the BY statement cannot be expanded"), std::string::npos)
        << backwards.log;
    EXPECT_EQ(examples_test::step_statuses(backwards.log), std::vector<int>{2000});
}

}  // namespace

namespace {

// INT, Intercept, RESID, RESIDUAL and DIAG in RANDOM and REPEATED name a
// variable of the input data set when it has one, and are the words
// otherwise: on a copy of orthodont whose column int equals age,
// `random int` fits age's random slope (as `random age` does); on orthodont
// it is the random intercept.
TEST(KorvelStatementWords, IntNamesAVariableWhenThereIsOne) {
    const struct {
        const char* name;
        const char* data;
        const char* effect;
        const char* row;  // the CovParm of the random effect
        double estimate, residual, m2rll;
    } cases[] = {
        {"int_variable", "orthodont_int", "int", "int", 0.025479636, 2.0068623909, 436.72110172},
        {"int_as_age", "orthodont_int", "age", "age", 0.025479636, 2.0068623909, 436.72110172},
        {"int_word", "orthodont", "int", "Intercept", 3.2986340262, 1.9220548044, 433.7572492},
        {"intercept_word", "orthodont", "intercept", "Intercept", 3.2986340262, 1.9220548044, 433.7572492},
    };
    for (const auto& c : cases) {
        const examples_test::ProgramRun run =
            kRuns.once(c.name, std::string("proc korvel data=") + c.data +
                                   ";\n  class Subject Sex;\n  model distance = age Sex age*Sex;\n  random " +
                                   c.effect + " / subject=Subject;\nrun;\n");
        EXPECT_EQ(run.status, 0) << c.name << "\n" << run.log;
        const Table cp = load_table(run.out / "s1_covparms.csv");
        ASSERT_EQ(cp.rows.size(), 2u) << c.name << "\n" << run.log;
        EXPECT_EQ(cp.cell(0, "CovParm"), c.row) << c.name;
        EXPECT_NEAR(std::stod(cp.cell(0, "Estimate")), c.estimate, 1e-6 * c.estimate) << c.name;
        EXPECT_NEAR(std::stod(cp.cell(1, "Estimate")), c.residual, 1e-6 * c.residual) << c.name;
        const Table fit = load_table(run.out / "s1_fitstatistics.csv");
        ASSERT_FALSE(fit.rows.empty());
        EXPECT_NEAR(std::stod(fit.cell(0, "Value")), c.m2rll, 1e-6) << c.name;
    }
}

}  // namespace

namespace {

// PROC NAMELEN= sets the width of the effect names: 20 by default, where a
// longer name shortens its parts, the full name within NAMELEN=40.
TEST(KorvelStatementWords, NamelenSetsTheEffectNameWidth) {
    const struct {
        const char* name;
        const char* proc;
        const char* effect;
    } cases[] = {
        {"namelen_default", "", "age_at_vi*Sex_of_the"},
        {"namelen_40", " namelen=40", "age_at_visit_years*Sex_of_the_child"},
    };
    for (const auto& c : cases) {
        const examples_test::ProgramRun run = kRuns.once(
            c.name, std::string("proc korvel data=orthodont_long") + c.proc +
                        ";\n  class Subject Sex_of_the_child;\n"
                        "  model distance = age_at_visit_years*Sex_of_the_child / solution;\n"
                        "  random age_at_visit_years*Sex_of_the_child / subject=Subject;\nrun;\n");
        EXPECT_EQ(run.status, 0) << c.name << "\n" << run.log;
        EXPECT_EQ(load_table(run.out / "s1_covparms.csv").cell(0, "CovParm"), c.effect) << c.name;
        EXPECT_EQ(load_table(run.out / "s1_solutionf.csv").cell(1, "Effect"), c.effect) << c.name;
    }
}

}  // namespace

// The PELTRAX examples of covariance tests, run through the whole host.
// examples/peltrax_covtest.ovr: tests under linear constraints, at the
// starting values, from a TESTDATA= data set and across GROUP= levels,
// against restricted REML fits in R (examples/tests/reference/
// peltrax_covtest_reference.{R,csv}: the criterion written out and
// minimised under each constraint, lme4 for the homogeneity test) and the
// sleep-study tests of peltrax_covparms_reference.csv.
// examples/peltrax_covtest_bounds.ovr: tests on the boundary, the table's
// title and footnotes, RESTART, the notes of free parameters on a bound
// and limits of a correlation (peltrax_covtest_bounds_reference.{R,csv}).
// The p-values against closed forms of the chi-square tails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::Table;

double ref(const std::string& model, const std::string& quantity, const std::string& name) {
    return examples_test::reference_in(fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_covtest_reference.csv",
                                       model, quantity, name);
}
double covparms_ref(const std::string& quantity, const std::string& name) {
    return examples_test::reference_in(fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_covparms_reference.csv",
                                       "un", quantity, name);
}

Table table(int step) {
    return examples_test::load_table(examples_test::example_output("peltrax_covtest") /
                                     ("s" + std::to_string(step) + "_covtests.csv"));
}

double number(const Table& t, std::size_t row, const std::string& column) {
    return examples_test::table_number(t, row, column);
}

// Upper tails of chi-square with 1 to 4 degrees of freedom.
double tail(double x, int df) {
    switch (df) {
        case 1: return std::erfc(std::sqrt(x / 2));
        case 2: return std::exp(-x / 2);
        case 3: return tail(x, 1) + std::sqrt(2 * x / M_PI) * std::exp(-x / 2);
        default: return std::exp(-x / 2) * (1 + x / 2);
    }
}

// The rows of a Covtests table, in order: label, DF, note, ChiSq against
// the reference statistic, Objective against the full objective plus it,
// ProbChiSq against the closed form `p` of the row's reference.
struct ExpectedRow {
    const char* label;
    int df;
    const char* note;
    double chisq;
};
template <class P>
void expect_rows(const Table& t, double full, const std::vector<ExpectedRow>& rows, P p) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const ExpectedRow& r = rows[i];
        SCOPED_TRACE(r.label + std::string(" row ") + std::to_string(i));
        EXPECT_EQ(t.cell(i, "Label"), r.label);
        EXPECT_EQ(number(t, i, "DF"), r.df);
        EXPECT_EQ(t.cell(i, "Note"), r.note);
        const double x = number(t, i, "ChiSq");
        EXPECT_NEAR(x, r.chisq, 1e-6 * std::max(1.0, r.chisq));
        EXPECT_NEAR(number(t, i, "Objective"), full + r.chisq, 1e-6 * std::max(1.0, r.chisq));
        const double want = p(x, r);
        EXPECT_NEAR(number(t, i, "ProbChiSq"), want, 1e-9 * want + 1e-300);
    }
}

// GENERAL rows, START and TESTDATA=: DF is the rank of the constraints or
// the count of fixed parameters (the profiled residual not among them);
// constraints and starting values read the plain chi-square ("DF"), rows
// that each fix one parameter at 0 read as fixed values (a variance and a
// covariance on the boundary: "MI"); a TESTDATA= test is labelled by its
// data set, one row per observation of CovP variables.
TEST(PeltraxCovtest, ConstraintsStartingValuesAndTestData) {
    const Table t = table(1);
    ASSERT_TRUE(t.exists) << "no Covtests in " << examples_test::example_output("peltrax_covtest");
    ASSERT_EQ(t.rows.size(), 8u);
    expect_rows(t, covparms_ref("m2ll", "full"),
                {
                    {"equal variances", 1, "DF", ref("sleep", "chisq", "equal")},
                    {"equal, no covariance", 2, "DF", ref("sleep", "chisq", "equal_nocov")},
                    {"intercept only", 2, "MI", covparms_ref("chisq", "un22")},
                    {"Starting values", 3, "DF", ref("sleep", "chisq", "start_profiled")},
                    {"WORK.COVTEST_VALUES", 1, "DF", covparms_ref("chisq", "diagg")},
                    {"WORK.COVTEST_VALUES", 2, "MI", covparms_ref("chisq", "un11")},
                    {"WORK.COVTEST_ESTIMATE", 2, "MI", covparms_ref("chisq", "un22")},
                },
                [](double x, const ExpectedRow& r) {
                    return std::string(r.note) == "MI" ? 0.5 * tail(x, 1) + 0.5 * tail(x, 2) : tail(x, r.df);
                });
}

// ESTIMATES: the estimates after the refit, one column per parameter
// headed by its name (Est1 ... Est4 in the table's data), which meet the
// constraint UN(1,1) = UN(2,2) and R's constrained minimum; a fixed value
// shows as given.
TEST(PeltraxCovtest, EstimatesColumns) {
    const Table t = table(1);
    ASSERT_TRUE(t.exists);
    const char* names[] = {"UN(1,1)", "UN(2,1)", "UN(2,2)", "Residual"};
    EXPECT_EQ(t.col("CovP1"), -1);
    EXPECT_NEAR(number(t, 0, "Est1"), number(t, 0, "Est3"), 1e-9 * number(t, 0, "Est1"));
    for (int k : {0, 1, 3})
        EXPECT_NEAR(number(t, 0, "Est" + std::to_string(k + 1)), ref("sleep", "est_equal", names[k]),
                    1e-4 * std::fabs(ref("sleep", "est_equal", names[k])))
            << names[k];
    EXPECT_EQ(number(t, 2, "Est3"), 0.0);
    std::ifstream in(examples_test::example_output("peltrax_covtest") / "peltrax_covtest.lst");
    const std::string listing((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t at = listing.find("Tests of Covariance Parameters");
    ASSERT_NE(at, std::string::npos);
    const std::string first = listing.substr(at, listing.find("Model Information", at) - at);
    size_t last = 0;
    for (const char* name : names) {
        const size_t found = first.find(std::string("Est ") + name);
        ASSERT_NE(found, std::string::npos) << name << "\n" << first;
        EXPECT_GT(found, last) << name;
        last = found;
    }
}

// MAXITER=1 stops the constrained refit after one iteration: the
// restricted objective there is above the constrained minimum, the ChiSq
// shown without a p-value; the note IT, its footnote and a warning in the
// log say the refit stopped before it converged.
TEST(PeltraxCovtest, IterationLimitShowsTheStatisticWithoutAPValue) {
    const Table t = table(1);
    ASSERT_EQ(t.rows.size(), 8u);
    EXPECT_EQ(t.cell(7, "Label"), "one iteration");
    EXPECT_EQ(number(t, 7, "DF"), 1.0);
    EXPECT_GT(number(t, 7, "ChiSq"), ref("sleep", "chisq", "equal") + 1e-6);
    EXPECT_EQ(t.cell(7, "ProbChiSq"), ".");
    EXPECT_EQ(t.cell(7, "Note"), "IT");
    for (size_t i = 0; i < 7; ++i) EXPECT_NE(t.cell(i, "Note"), "IT") << i;
    const std::string& log = examples_test::example_run("peltrax_covtest").log;
    EXPECT_NE(log.find("WARNING: The optimization stopped in iteration 1: The iteration or function-call limit"),
              std::string::npos)
        << log;
    std::ifstream in(examples_test::example_output("peltrax_covtest") / "peltrax_covtest.lst");
    const std::string listing((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(listing.find("IT: the refit stopped at the MAXITER= limit before it converged; no p-value is shown."),
              std::string::npos);
}

// Without a profiled scale START holds every parameter, the residual
// variance too: -2 log L at the starting values themselves.
TEST(PeltraxCovtest, StartingValuesWithTheResidualOptimised) {
    const Table t = table(2);
    ASSERT_TRUE(t.exists);
    ASSERT_EQ(t.rows.size(), 1u);
    EXPECT_EQ(number(t, 0, "DF"), 4.0);
    EXPECT_EQ(t.cell(0, "Note"), "DF");
    const double f0 = covparms_ref("m2ll", "full") + ref("sleep", "chisq", "start");
    EXPECT_NEAR(number(t, 0, "Objective"), f0, 1e-9 * f0);
    EXPECT_NEAR(number(t, 0, "ChiSq"), ref("sleep", "chisq", "start"), 1e-6);
    EXPECT_NEAR(number(t, 0, "ProbChiSq"), tail(number(t, 0, "ChiSq"), 4), 1e-12);
}

// HOMOGENEITY: the intercept variances of the two sexes constrained equal,
// one constraint, the plain chi-square(1); lme4's fits with one variance per
// sex and one for both.
TEST(PeltraxCovtest, HomogeneityAcrossGroupLevels) {
    const Table t = table(3);
    ASSERT_TRUE(t.exists);
    ASSERT_EQ(t.rows.size(), 1u);
    EXPECT_EQ(t.cell(0, "Label"), "Homogeneity");
    EXPECT_EQ(number(t, 0, "DF"), 1.0);
    EXPECT_EQ(t.cell(0, "Note"), "DF");
    const double x = ref("orthodont", "chisq", "homogeneity");
    EXPECT_NEAR(number(t, 0, "ChiSq"), x, 1e-7);
    EXPECT_NEAR(number(t, 0, "Objective"), ref("orthodont", "m2ll", "by_sex") + x, 1e-7);
    EXPECT_NEAR(number(t, 0, "ProbChiSq"), tail(number(t, 0, "ChiSq"), 1), 1e-12);
}

// Containment df with GROUP=Sex (27 children, 11 girls and 16 boys, four
// ages each): Sex lies within the random intercept's GROUP= effect, so it
// and Intercept take that effect's count, 27 columns less the 2 that
// Intercept and Sex span, 25; age, in no random effect, the residual
// 108 - 3 - 25 = 80. KORVEL gives the same df for the same normal model.
TEST(PeltraxCovtest, GroupEffectContainsTheFixedEffectOfItsVariable) {
    const fs::path out = examples_test::example_output("peltrax_covtest");
    const Table pe = examples_test::load_table(out / "s3_parameterestimates.csv");
    ASSERT_TRUE(pe.exists);
    ASSERT_EQ(pe.rows.size(), 4u);
    const char* const effects[] = {"Intercept", "age", "Sex", "Sex"};
    const double df[] = {25, 80, 25};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(pe.cell(i, "Effect"), effects[i]);
        EXPECT_EQ(number(pe, i, "DF"), df[i]) << effects[i];
    }
    const Table t3 = examples_test::load_table(out / "s3_tests3.csv");
    ASSERT_TRUE(t3.exists);
    ASSERT_EQ(t3.rows.size(), 2u);
    EXPECT_EQ(number(t3, 0, "DenDF"), 80.0);
    EXPECT_EQ(number(t3, 1, "DenDF"), 25.0);
}

// CLASSICAL: the herd variance at its bound 0 with the plain chi-square(1)
// tail, not half of it; with CLASSICAL on every statement the table has no
// Note column. The statistic against the final linearised model in R.
TEST(PeltraxCovtest, ClassicalReadsThePlainChiSquare) {
    const Table t = table(4);
    ASSERT_TRUE(t.exists);
    ASSERT_EQ(t.rows.size(), 1u);
    EXPECT_EQ(t.col("Note"), -1);
    const double x = examples_test::reference_in(
        fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_pl_reference.csv", "binomial_rspl", "covtest_chisq",
        "Intercept");
    EXPECT_NEAR(number(t, 0, "ChiSq"), x, 1e-4 * x);
    EXPECT_NEAR(number(t, 0, "ProbChiSq"), tail(number(t, 0, "ChiSq"), 1), 1e-12);
}

// examples/peltrax_covtest_bounds.ovr against lme4 refits and REML
// criteria minimised in R (examples/tests/reference/
// peltrax_covtest_bounds_reference.{R,csv}).
double bounds_ref(const std::string& model, const std::string& quantity, const std::string& name) {
    return examples_test::reference_in(
        fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_covtest_bounds_reference.csv", model, quantity, name);
}
Table bounds_table(int step) {
    return examples_test::load_table(examples_test::example_output("peltrax_covtest_bounds") /
                                     ("s" + std::to_string(step) + "_covtests.csv"));
}
// The text between the listing's title of step `step`'s Covtests table and
// the next table.
std::string covtests_listing(int step) {
    std::ifstream in(examples_test::example_output("peltrax_covtest_bounds") / "peltrax_covtest_bounds.lst");
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = 0;
    for (int k = 0; k < step; ++k) {
        at = all.find("Tests of Covariance Parameters", at + 1);
        if (at == std::string::npos) return {};
    }
    const size_t end = all.find("Tests of Covariance Parameters", at + 1);
    return all.substr(at, end == std::string::npos ? std::string::npos : end - at);
}
double tail6(double x) { return std::exp(-x / 2) * (1 + x / 2 + x * x / 8); }

// An unstructured G of order 3: taking one random effect out (its variance
// on the bound 0, its two covariances at 0) reads 1/2 chi2_2 + 1/2 chi2_3,
// from the estimates or from the starting values (RESTART); DIAGG reads
// chi2_3; ZEROG, with three variances on the bound and three covariances
// not, the plain chi2_6. The title says the tests are based on the
// restricted likelihood; the footnotes explain DF, MI and --.
TEST(PeltraxCovtest, OneEffectOutOfAnUnstructuredBlock) {
    const Table t = bounds_table(1);
    ASSERT_TRUE(t.exists);
    ASSERT_EQ(t.rows.size(), 5u);
    expect_rows(t, bounds_ref("three", "m2ll", "full"),
                {
                    {"no w effect", 3, "MI", bounds_ref("three", "chisq", "no_w")},
                    {"no w effect, restart", 3, "MI", bounds_ref("three", "chisq", "no_w")},
                    {"no intercept effect", 3, "MI", bounds_ref("three", "chisq", "no_intercept")},
                    {"Diagonal G", 3, "DF", bounds_ref("three", "chisq", "diagg")},
                    {"No G matrix", 6, "--", bounds_ref("three", "chisq", "zerog")},
                },
                [](double x, const ExpectedRow& r) {
                    const std::string note = r.note;
                    return note == "MI" ? 0.5 * tail(x, 2) + 0.5 * tail(x, 3) : note == "DF" ? tail(x, 3) : tail6(x);
                });
    const std::string listing = covtests_listing(1);
    EXPECT_NE(listing.find("Based on the Restricted Likelihood"), std::string::npos) << listing;
    const size_t df = listing.find("DF: the p-value is from a chi-square with DF degrees of freedom.");
    const size_t mi = listing.find("MI: the p-value is from a mixture of chi-squares.");
    const size_t plain = listing.find("--: the p-value is from a chi-square; the reference may not be exact.");
    ASSERT_NE(df, std::string::npos) << listing;
    ASSERT_NE(mi, std::string::npos);
    ASSERT_NE(plain, std::string::npos);
    EXPECT_LT(df, mi);
    EXPECT_LT(mi, plain);
    EXPECT_EQ(listing.find("bounds of the covariance parameters were not in force"), std::string::npos);
}

// A variance free on its bound 0 in the full fit: the plain chi-square,
// and after each refit, which leaves it there, a note in the log whose
// text depends on RESTART and ESTIMATES. The statistic and the estimates
// against the REML criterion minimised in R with the subjects' variance
// held at 20.
TEST(PeltraxCovtest, FreeParameterOnItsBound) {
    const Table t = bounds_table(2);
    ASSERT_TRUE(t.exists);
    ASSERT_EQ(t.rows.size(), 4u);
    const double x = bounds_ref("two", "chisq", "s20");
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(number(t, i, "DF"), 1.0);
        EXPECT_EQ(t.cell(i, "Note"), "--");
        EXPECT_NEAR(number(t, i, "ChiSq"), x, 1e-6);
        EXPECT_NEAR(number(t, i, "ProbChiSq"), tail(number(t, i, "ChiSq"), 1), 1e-12);
    }
    for (std::size_t i : {1u, 3u}) {
        EXPECT_EQ(number(t, i, "Est1"), 20.0);
        EXPECT_NEAR(number(t, i, "Est2"), 0.0, 1e-10);
        EXPECT_NEAR(number(t, i, "Est3"), bounds_ref("two", "est_s20", "Residual"), 1e-5);
    }
    const std::string& log = examples_test::example_run("peltrax_covtest_bounds").log;
    const std::string texts[] = {
        "ended on a bound of its refit; the test's",
        "ended on a bound of its refit (see the Est columns)",
        "ended on a bound of its refit from the starting values; the test's",
        "ended on a bound of its refit from the starting values (see the Est columns)",
    };
    size_t at = 0;
    for (const std::string& text : texts) {
        const size_t found = log.find(text, at);
        ASSERT_NE(found, std::string::npos) << text << "\n" << log;
        at = found;
    }
    EXPECT_NE(covtests_listing(2).find("--: the p-value is from a chi-square"), std::string::npos);
}

// Under NOBOUND the test reads the chi-square with DF degrees of freedom,
// and the footnote adds that the bounds were not in force. PARMS: the
// value the test holds and the estimates of the free parameters.
TEST(PeltraxCovtest, NoBoundFootnote) {
    const Table t = bounds_table(3);
    ASSERT_TRUE(t.exists);
    ASSERT_EQ(t.rows.size(), 1u);
    EXPECT_EQ(t.cell(0, "Note"), "DF");
    EXPECT_NEAR(number(t, 0, "ChiSq"), covparms_ref("chisq", "diagg"), 1e-6);
    EXPECT_NEAR(number(t, 0, "ProbChiSq"), tail(number(t, 0, "ChiSq"), 1), 1e-12);
    const char* names[] = {"UN(1,1)", "UN(2,1)", "UN(2,2)", "Residual"};
    for (int k : {0, 2, 3})
        EXPECT_NEAR(number(t, 0, "CovP" + std::to_string(k + 1)), covparms_ref("est", names[k]),
                    1e-4 * std::fabs(covparms_ref("est", names[k])))
            << names[k];
    EXPECT_EQ(number(t, 0, "CovP2"), 0.0);
    EXPECT_EQ(t.col("Est1"), -1);
    const std::string listing = covtests_listing(2 + 1);
    const size_t df = listing.find("DF: the p-value is from a chi-square with DF degrees of freedom.");
    const size_t bounds = listing.find("The bounds of the covariance parameters were not in force.");
    ASSERT_NE(df, std::string::npos) << listing;
    ASSERT_NE(bounds, std::string::npos);
    EXPECT_LT(df, bounds);
}

// Profile likelihood-ratio limits of an AR(1) correlation under NOBOUND
// (its search kept within +-0.9999989463287873, the residual variance
// refitted at each trial value) against roots of the REML criterion in R;
// the p-value of the rise at each limit is 1 - 0.95.
TEST(PeltraxCovtest, LimitsOfACorrelationWithoutBounds) {
    const Table cp = examples_test::load_table(examples_test::example_output("peltrax_covtest_bounds") /
                                               "s4_covparms.csv");
    ASSERT_TRUE(cp.exists);
    ASSERT_EQ(cp.cell(0, "CovParm"), "AR(1)");
    EXPECT_NEAR(number(cp, 0, "Estimate"), bounds_ref("ar1", "est", "AR(1)"), 1e-6);
    EXPECT_NEAR(number(cp, 0, "LowerLRCL"), bounds_ref("ar1", "plr", "lower"), 2e-6);
    EXPECT_NEAR(number(cp, 0, "UpperLRCL"), bounds_ref("ar1", "plr", "upper"), 2e-6);
    EXPECT_NEAR(number(cp, 0, "probLRLower"), 0.05, 1e-5);
    EXPECT_NEAR(number(cp, 0, "probLRUpper"), 0.05, 1e-5);
}

}  // namespace

namespace {

const examples_test::ProgramRun& limit_run() {
    static const examples_test::ProgramRun r = examples_test::program_runs("ovr_peltrax_covtest_stops").once("stops", R"(
/* The fit starts at its estimates and needs one iteration; the refit of
   DIAGG needs more and stops at the optimiser's iteration limit. */
proc peltrax data=sleepstudy;
  class Subject;
  model Reaction = Days;
  random intercept Days / subject=Subject type=un;
  parms (612.08955) (9.60455) (35.07166) (654.94104);
  covtest diagg;
  nloptions maxiter=1;
run;

/* Profile limits after a test that fixes parameters, and without it. */
proc peltrax data=sleepstudy;
  class Subject;
  model Reaction = Days;
  random intercept Days / subject=Subject type=un;
  covtest diagg;
  covtest zerog / cl(type=plr);
run;

proc peltrax data=sleepstudy;
  class Subject;
  model Reaction = Days;
  random intercept Days / subject=Subject type=un;
  covtest zerog / cl(type=plr);
run;
)");
    return r;
}

}  // namespace

// A refit the optimiser stops by one of its own codes: the warning names the
// iteration and the optimiser's reason, and the row has no statistic and no
// note.
TEST(PeltraxCovtest, StoppedRefitNamesTheIterationAndTheReason) {
    const examples_test::ProgramRun& r = limit_run();
    ASSERT_LE(r.status, ::host::cli::kExitWarnings) << r.log;
    EXPECT_NE(r.log.find("WARNING: The optimization stopped in iteration 1: The iteration or function-call limit was "
                         "reached"),
              std::string::npos)
        << r.log;
    const Table t = examples_test::load_table(r.out / "s1_covtests.csv");
    ASSERT_EQ(t.rows.size(), 1u);
    EXPECT_EQ(t.cell(0, "Label"), "Diagonal G");
    for (const char* column : {"Objective", "ChiSq", "ProbChiSq"}) EXPECT_EQ(t.cell(0, column), ".") << column;
    EXPECT_EQ(t.cell(0, "Note"), "");
}

// Each test's refit holds its fixed parameters out of the derivative passes
// and gives them back: the profile limits after a test that fixed every G
// parameter but one are those of the fit without it.
TEST(PeltraxCovtest, ProfileLimitsAfterATestAreThoseWithoutIt) {
    const examples_test::ProgramRun& r = limit_run();
    const Table after = examples_test::load_table(r.out / "s2_covparms.csv");
    const Table alone = examples_test::load_table(r.out / "s3_covparms.csv");
    ASSERT_TRUE(after.exists);
    ASSERT_EQ(after.rows.size(), alone.rows.size());
    ASSERT_GE(after.col("LowerLRCL"), 0);
    std::size_t limits = 0;
    for (std::size_t i = 0; i < after.rows.size(); ++i)
        for (const char* column : {"Estimate", "LowerLRCL", "UpperLRCL"}) {
            SCOPED_TRACE(std::to_string(i) + " " + column);
            ASSERT_EQ(after.cell(i, column) == ".", alone.cell(i, column) == ".");
            if (alone.cell(i, column) == ".") continue;
            limits += std::string(column) != "Estimate";
            EXPECT_NEAR(number(after, i, column), number(alone, i, column), 1e-9 * std::fabs(number(alone, i, column)));
        }
    EXPECT_EQ(limits, 8u);  // both sides of the two variances, their covariance and the residual
    EXPECT_EQ(examples_test::load_table(r.out / "s2_covtests.csv").rows.size(), 2u);
}

namespace {

// A refit the optimiser cannot start: the unstructured G of the test values
// (1, 5, 1) is not positive definite, so the Laplace objective has no value
// at the refit's starting point. The warning gives the optimiser's reason
// without an iteration (the refit made none; not the full fit's last one),
// the row has no statistic and no note, and the fit is left as it was: the
// next test of the step equals the same test of a step without the failed
// one, and the step's status is that of a clean run.
TEST(PeltraxCovtest, RefitThatCannotStartIsNamedWithoutAnIteration) {
    static const examples_test::ProgramRun r =
        examples_test::program_runs("ovr_peltrax_covtest_nostart").once("nostart", R"(
proc peltrax data=counts method=laplace;
  class s;
  model y = x / dist=poisson;
  random intercept x / subject=s type=un;
  covtest 'not positive definite' 1 5 1;
  covtest zerog;
run;
proc peltrax data=counts method=laplace;
  class s;
  model y = x / dist=poisson;
  random intercept x / subject=s type=un;
  covtest zerog;
run;
)");
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_NE(r.log.find("WARNING: The optimization stopped: The objective function cannot be computed at the "
                         "starting point."),
              std::string::npos)
        << r.log;
    EXPECT_EQ(r.log.find("The optimization stopped in iteration"), std::string::npos) << r.log;
    const Table t = examples_test::load_table(r.out / "s1_covtests.csv");
    const Table alone = examples_test::load_table(r.out / "s2_covtests.csv");
    ASSERT_EQ(t.rows.size(), 2u);
    ASSERT_EQ(alone.rows.size(), 1u);
    EXPECT_EQ(t.cell(0, "Label"), "not positive definite");
    EXPECT_EQ(t.cell(0, "DF"), "3");
    for (const char* column : {"Objective", "ChiSq", "ProbChiSq"}) EXPECT_EQ(t.cell(0, column), ".") << column;
    EXPECT_EQ(t.cell(0, "Note"), "");
    for (const char* column : {"Label", "DF", "Objective", "ChiSq", "ProbChiSq", "Note"})
        EXPECT_EQ(t.cell(1, column), alone.cell(0, column)) << column;
    const Table cp = examples_test::load_table(r.out / "s1_covparms.csv");
    const Table cp_alone = examples_test::load_table(r.out / "s2_covparms.csv");
    ASSERT_EQ(cp.rows.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(cp.cell(k, "Estimate"), cp_alone.cell(k, "Estimate")) << k;
}

}  // namespace

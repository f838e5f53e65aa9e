// The PELTRAX example of Kenward-Roger df after a pseudo-likelihood fit
// (examples/peltrax_inference_kr.ovr) runs through the whole host with its
// tables saved. For an unbalanced sleep study with a random intercept and
// slope (REML), the ESTIMATE rows read the adjusted covariance Phi_A and
// their own df, and the CONTRAST of both fixed effects its df and scaled F,
// against a dense R computation with the fit's own (observed-information)
// asymptotic covariance of the parameters
// (examples/tests/reference/peltrax_inference_kr_reference.{R,csv}).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

double ref(const std::string& kind, const std::string& name) {
    static const std::map<std::string, double> all = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_inference_kr_reference.csv"});
    return examples_test::reference_value(all, "sleep", kind, name);
}

const examples_test::ProgramRun& example() {
    const examples_test::ProgramRun& r = examples_test::example_run("peltrax_inference_kr");
    EXPECT_LE(r.status, ::host::cli::kExitWarnings) << "see " << r.out;
    return r;
}

double err(double got, double want) { return std::fabs(got - want) / std::max(std::fabs(want), 1e-12); }

TEST(PeltraxKenwardRoger, EstimatesReadTheAdjustedCovarianceAndTheirOwnDf) {
    const examples_test::Table est = examples_test::step_table(example().out, 1, "estimates");
    ASSERT_TRUE(est.exists) << "no Estimates in " << example().out;
    const char* rows[] = {"day5", "days"};
    for (std::size_t r = 0; r < 2; ++r) {
        SCOPED_TRACE(rows[r]);
        EXPECT_LT(err(examples_test::table_number(est, r, "Estimate"), ref("kr", std::string("est:") + rows[r])),
                  1e-7);
        EXPECT_LT(err(examples_test::table_number(est, r, "StdErr"), ref("kr", std::string("se:") + rows[r])),
                  1e-6);
        EXPECT_LT(err(examples_test::table_number(est, r, "DF"), ref("kr", std::string("df:") + rows[r])), 1e-5);
    }
    // The adjusted error differs from the model-based one here, so the row
    // above cannot pass on the unadjusted covariance.
    EXPECT_GT(err(ref("kr", "se:days"), ref("model", "se:Days")), 5e-4);
}

TEST(PeltraxKenwardRoger, ContrastTakesItsDfAndScaledF) {
    const examples_test::Table c = examples_test::step_table(example().out, 1, "contrasts");
    ASSERT_TRUE(c.exists) << "no Contrasts";
    EXPECT_EQ(examples_test::table_number(c, 0, "NumDF"), 2.0);
    EXPECT_LT(err(examples_test::table_number(c, 0, "DenDF"), ref("kr", "df:both")), 1e-5);
    EXPECT_LT(err(examples_test::table_number(c, 0, "FValue"), ref("kr", "f:both")), 1e-6);
    // pbkrtest's expected information gives df and scale a little apart.
    EXPECT_LT(err(examples_test::table_number(c, 0, "DenDF"), ref("pbkrtest", "df:both")), 0.05);
}

}  // namespace

namespace {

// The test of Days in Tests3 is the one-row test of the adjusted
// covariance: F = (b / se_A)^2 with the row's df.
TEST(PeltraxKenwardRoger, TestOfFixedEffectReadsTheAdjustedCovariance) {
    const examples_test::Table t3 = examples_test::step_table(example().out, 1, "tests3");
    ASSERT_TRUE(t3.exists) << "no Tests3 in " << example().out;
    const double z = ref("kr", "est:days") / ref("kr", "se:days");
    EXPECT_LT(err(examples_test::table_number(t3, 0, "FValue"), z * z), 1e-6);
    EXPECT_LT(err(examples_test::table_number(t3, 0, "DenDF"), ref("kr", "df:days")), 1e-5);
}

}  // namespace

namespace {

// The balanced sleep study with two arms (examples/peltrax_inference_kr_balanced.ovr):
// the adjusted covariance takes the place of the model-based one in the
// estimates, CovB and the LS-means, each estimate and LS-mean has its own
// df, and COVB(DETAILS) summarises both matrices; against a dense R
// computation with the fit's observed information
// (examples/tests/reference/peltrax_inference_kr_balanced_reference.{R,csv}).
double balanced(const std::string& kind, const std::string& name) {
    static const std::map<std::string, double> all = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_inference_kr_balanced_reference.csv"});
    return examples_test::reference_value(all, "arms", kind, name);
}

const examples_test::ProgramRun& balanced_example() {
    const examples_test::ProgramRun& r = examples_test::example_run("peltrax_inference_kr_balanced");
    EXPECT_LE(r.status, ::host::cli::kExitWarnings) << "see " << r.out;
    return r;
}

// The REML optimum is flat: its variances agree with the reference to about
// 1e-6 relative, and so do the matrices built from them.
constexpr double kMatrixTol = 2e-6;

TEST(PeltraxKenwardRogerSolution, EstimatesReadTheAdjustedCovarianceAndTheirOwnDf) {
    const examples_test::Table pe = examples_test::step_table(balanced_example().out, 1, "parameterestimates");
    ASSERT_TRUE(pe.exists) << "no ParameterEstimates in " << balanced_example().out;
    // Rows: Intercept, Arm A, Arm B (singular), Days.
    const struct {
        std::size_t row;
        const char* name;
    } rows[] = {{0, "Intercept"}, {1, "ArmA"}, {3, "Days"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string n = r.name;
        // An estimate near 0 is compared on the scale of its error.
        EXPECT_NEAR(examples_test::table_number(pe, r.row, "Estimate"), balanced("fit", "est:" + n),
                    1e-6 * balanced("kr", "se:" + n));
        EXPECT_LT(err(examples_test::table_number(pe, r.row, "StdErr"), balanced("kr", "se:" + n)), 1e-6);
        EXPECT_LT(err(examples_test::table_number(pe, r.row, "DF"), balanced("kr", "df:" + n)), 1e-5);
        // pbkrtest's expected information lands within a few percent.
        EXPECT_LT(err(examples_test::table_number(pe, r.row, "StdErr"), balanced("pbkrtest", "se:" + n)), 0.02);
    }
    EXPECT_EQ(pe.cell(2, "StdErr"), ".");
    // The adjustment moves the arm's error, so the rows above cannot pass
    // on the model-based covariance.
    EXPECT_GT(err(balanced("kr", "se:ArmA"), balanced("model", "se:ArmA")), 0.05);
}

TEST(PeltraxKenwardRogerSolution, LsmeansAndTheirDifferenceReadTheAdjustedCovariance) {
    const fs::path& out = balanced_example().out;
    const examples_test::Table lsm = examples_test::step_table(out, 1, "lsmeans");
    ASSERT_TRUE(lsm.exists) << "no LSMeans in " << out;
    for (std::size_t r = 0; r < 2; ++r) {
        const std::string level = r == 0 ? "A" : "B";
        SCOPED_TRACE(level);
        EXPECT_LT(err(examples_test::table_number(lsm, r, "Estimate"), balanced("lsmeans", "est:" + level)), 1e-7);
        EXPECT_LT(err(examples_test::table_number(lsm, r, "StdErr"), balanced("lsmeans", "se:" + level)), 1e-6);
        EXPECT_LT(err(examples_test::table_number(lsm, r, "DF"), balanced("lsmeans", "df:" + level)), 1e-5);
    }
    const examples_test::Table diffs = examples_test::step_table(out, 1, "diffs");
    ASSERT_TRUE(diffs.exists) << "no Diffs in " << out;
    EXPECT_LT(err(examples_test::table_number(diffs, 0, "StdErr"), balanced("lsmeans", "se:A-B")), 1e-6);
    EXPECT_LT(err(examples_test::table_number(diffs, 0, "DF"), balanced("lsmeans", "df:A-B")), 1e-5);
}

TEST(PeltraxKenwardRogerSolution, CovbDetailsShowsBothMatricesAndTheirSummaries) {
    const fs::path& out = balanced_example().out;
    const examples_test::Table model = examples_test::step_table(out, 1, "covbmodelbased");
    const examples_test::Table adjusted = examples_test::step_table(out, 1, "covb");
    ASSERT_TRUE(model.exists && adjusted.exists) << out;
    // Design rows and columns: Intercept, Arm A, Arm B (zeros), Days.
    const std::size_t at[] = {0, 1, 3};
    const char* names[] = {"Intercept", "ArmA", "Days"};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j <= i; ++j) {
            const std::string key = std::string("cov:") + names[i] + "," + names[j];
            SCOPED_TRACE(key);
            const std::string col = "Col" + std::to_string(at[j] + 1);
            const double scale = balanced("kr", std::string("se:") + names[i]) * balanced("kr", std::string("se:") + names[j]);
            EXPECT_NEAR(examples_test::table_number(model, at[i], col), balanced("model", key), kMatrixTol * scale);
            EXPECT_NEAR(examples_test::table_number(adjusted, at[i], col), balanced("kr", key), kMatrixTol * scale);
        }
    const examples_test::Table d = examples_test::step_table(out, 1, "covbdetails");
    ASSERT_TRUE(d.exists) << "no CovBDetails in " << out;
    const struct {
        const char* descr;
        const char* name;
    } rows[] = {{"Order", "order"},
                {"Nonzero Entries", "nonzero"},
                {"Trace", "trace"},
                {"Log Determinant", "logdet"},
                {"Positive Eigenvalues", "positive"},
                {"Largest Eigenvalue", "largest"},
                {"Smallest Nonzero Eigenvalue", "smallest"},
                {"Condition Number", "condition"},
                {"Frobenius Norm", "frobenius"},
                {"Largest Absolute Row Sum", "infinity"}};
    ASSERT_EQ(d.rows.size(), std::size(rows) + 4);
    for (std::size_t r = 0; r < std::size(rows); ++r) {
        SCOPED_TRACE(rows[r].descr);
        EXPECT_EQ(d.cell(r, "Descr"), rows[r].descr);
        EXPECT_LT(err(examples_test::table_number(d, r, "ModelBased"), balanced("summary_model", rows[r].name)),
                  kMatrixTol);
        EXPECT_LT(err(examples_test::table_number(d, r, "Adjusted"), balanced("summary_adjusted", rows[r].name)),
                  kMatrixTol);
    }
    const struct {
        const char* descr;
        const char* name;
        double tol;
    } compare[] = {{"Concordance", "concordance", 1e-7},
                   {"Discrepancy", "discrepancy", 1e-4},
                   {"Norm of the Difference", "difference", 1e-5},
                   {"Trace of the Relative Matrix", "relative_trace", 1e-6}};
    for (std::size_t k = 0; k < std::size(compare); ++k) {
        const std::size_t r = std::size(rows) + k;
        SCOPED_TRACE(compare[k].descr);
        EXPECT_EQ(d.cell(r, "Descr"), compare[k].descr);
        EXPECT_EQ(d.cell(r, "ModelBased"), ".");
        EXPECT_LT(err(examples_test::table_number(d, r, "Adjusted"), balanced("summary_adjusted", compare[k].name)),
                  compare[k].tol);
    }
}

}  // namespace

namespace {

// A structure that is not linear in its parameters
// (examples/peltrax_inference_kr_ar1.ovr): the sleep study with AR(1)
// residuals within a subject (step 1), and with a random intercept besides
// (step 2). The adjustment carries the terms of the second derivatives of V
// by the correlation and the residual variance; against a dense R
// computation with the fit's observed information
// (examples/tests/reference/peltrax_inference_kr_ar1_reference.{R,csv}).
double ar1(const std::string& model, const std::string& kind, const std::string& name) {
    static const std::map<std::string, double> all = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_inference_kr_ar1_reference.csv"});
    return examples_test::reference_value(all, model, kind, name);
}

const examples_test::ProgramRun& ar1_example() {
    const examples_test::ProgramRun& r = examples_test::example_run("peltrax_inference_kr_ar1");
    EXPECT_LE(r.status, ::host::cli::kExitWarnings) << "see " << r.out;
    return r;
}

class PeltraxKenwardRogerAr1 : public ::testing::TestWithParam<int> {};

TEST_P(PeltraxKenwardRogerAr1, EstimatesRowsAndContrastReadTheAdjustmentWithSecondDerivatives) {
    const int step = GetParam();
    const std::string m = step == 1 ? "ar1" : "ar1g";
    const fs::path& out = ar1_example().out;
    const examples_test::Table pe = examples_test::step_table(out, step, "parameterestimates");
    ASSERT_TRUE(pe.exists) << "no ParameterEstimates in " << out;
    const char* names[] = {"Intercept", "Days"};
    for (std::size_t r = 0; r < 2; ++r) {
        SCOPED_TRACE(names[r]);
        const std::string n = names[r];
        EXPECT_LT(err(examples_test::table_number(pe, r, "Estimate"), ar1(m, "kr", "est:" + n)), 1e-6);
        EXPECT_LT(err(examples_test::table_number(pe, r, "StdErr"), ar1(m, "kr", "se:" + n)), 2e-5);
        EXPECT_LT(err(examples_test::table_number(pe, r, "DF"), ar1(m, "kr", "df:" + n)), 2e-4);
    }
    // Without the second-derivative terms the error of Days would be off by
    // about one percent: the row above cannot pass without them.
    EXPECT_GT(err(ar1(m, "nosecond", "se:Days"), ar1(m, "kr", "se:Days")), 5e-3);

    const examples_test::Table est = examples_test::step_table(out, step, "estimates");
    ASSERT_TRUE(est.exists) << "no Estimates";
    EXPECT_LT(err(examples_test::table_number(est, 0, "StdErr"), ar1(m, "kr", "se:day5")), 2e-5);
    EXPECT_LT(err(examples_test::table_number(est, 0, "DF"), ar1(m, "kr", "df:day5")), 2e-4);
    const examples_test::Table c = examples_test::step_table(out, step, "contrasts");
    ASSERT_TRUE(c.exists) << "no Contrasts";
    EXPECT_LT(err(examples_test::table_number(c, 0, "DenDF"), ar1(m, "kr", "df:both")), 2e-4);
    EXPECT_LT(err(examples_test::table_number(c, 0, "FValue"), ar1(m, "kr", "f:both")), 2e-5);
}

INSTANTIATE_TEST_SUITE_P(Models, PeltraxKenwardRogerAr1, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 1 ? std::string("ResidualsOnly") : std::string("WithIntercept");
                         });

// DDFM=KENWARDROGER2 on the same two models (steps 3 and 4): the errors
// read Phi_A plus the second form's term r_i = tr(P J P V_i) written out
// over the whole data in R; the df stay those of the first form. The term
// moves the errors by more than the tolerance, so the rows cannot pass
// without it.
class PeltraxKenwardRoger2Ar1 : public ::testing::TestWithParam<int> {};

TEST_P(PeltraxKenwardRoger2Ar1, ErrorsCarryTheSecondFormTerm) {
    const int step = GetParam();
    const std::string m = step == 3 ? "ar1" : "ar1g";
    const fs::path& out = ar1_example().out;
    const examples_test::Table pe = examples_test::step_table(out, step, "parameterestimates");
    ASSERT_TRUE(pe.exists) << "no ParameterEstimates in " << out;
    const char* names[] = {"Intercept", "Days"};
    for (std::size_t r = 0; r < 2; ++r) {
        SCOPED_TRACE(names[r]);
        const std::string n = names[r];
        EXPECT_LT(err(examples_test::table_number(pe, r, "StdErr"), ar1(m, "kr2", "se:" + n)), 2e-5);
        EXPECT_GT(err(ar1(m, "kr2", "se:" + n), ar1(m, "kr", "se:" + n)), 1e-4);
        EXPECT_LT(err(examples_test::table_number(pe, r, "DF"), ar1(m, "kr", "df:" + n)), 2e-4);
    }
    const examples_test::Table est = examples_test::step_table(out, step, "estimates");
    ASSERT_TRUE(est.exists) << "no Estimates";
    EXPECT_LT(err(examples_test::table_number(est, 0, "StdErr"), ar1(m, "kr2", "se:day5")), 2e-5);
    const examples_test::Table c = examples_test::step_table(out, step, "contrasts");
    ASSERT_TRUE(c.exists) << "no Contrasts";
    EXPECT_LT(err(examples_test::table_number(c, 0, "DenDF"), ar1(m, "kr", "df:both")), 2e-4);
    EXPECT_LT(err(examples_test::table_number(c, 0, "FValue"), ar1(m, "kr2", "f:both")), 2e-5);
}

INSTANTIATE_TEST_SUITE_P(Models, PeltraxKenwardRoger2Ar1, ::testing::Values(3, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 3 ? std::string("ResidualsOnly") : std::string("WithIntercept");
                         });

}  // namespace

namespace {

// LS-means, their Tukey-adjusted differences and Bonferroni-adjusted
// LSMESTIMATE rows with their joint test under DDFM=KENWARDROGER
// (examples/peltrax_inference_kr_lsmeans.ovr): a balanced split plot with a
// random plot effect, where the adjusted covariance is the model-based one
// and the observed information of the variances is the expected one, so
// that the procedure's quantities are emmeans' and pbkrtest's on the same
// REML fit (examples/tests/reference/peltrax_inference_kr_lsmeans_reference.{R,csv}).
// The LS-means of the whole-plot factor take the whole-plot df, those of the
// subplot factor their own Kenward-Roger df; the multiplicity adjustments
// read the df of the effect's own test.
double krl(const std::string& quantity, const std::string& name) {
    static const std::map<std::string, double> all = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_inference_kr_lsmeans_reference.csv"});
    return examples_test::reference_value(all, "sp", quantity, name);
}

const examples_test::ProgramRun& krl_example() {
    const examples_test::ProgramRun& r = examples_test::example_run("peltrax_inference_kr_lsmeans");
    EXPECT_LE(r.status, ::host::cli::kExitWarnings) << "see " << r.out;
    return r;
}

// Relative error, with an absolute floor for p-values near 0.
double rel(double got, double want) { return std::fabs(got - want) / std::max(std::fabs(want), 1e-6); }

struct KrLsmCase {
    const char* table;  // saved table of the step
    const char* factor;
};

class PeltraxKenwardRogerLsmeans : public ::testing::TestWithParam<KrLsmCase> {};

TEST_P(PeltraxKenwardRogerLsmeans, LsmeansAndTukeyDifferencesMatchEmmeans) {
    const KrLsmCase& c = GetParam();
    const std::string f = c.factor;
    const fs::path& out = krl_example().out;
    const examples_test::Table lsm = examples_test::step_table(out, 1, std::string("lsmeans") + c.table);
    ASSERT_TRUE(lsm.exists) << "no LSMeans of " << f << " in " << out;
    ASSERT_EQ(lsm.rows.size(), 3u);
    for (std::size_t r = 0; r < 3; ++r) {
        const std::string n = f + lsm.cell(r, f);
        SCOPED_TRACE(n);
        for (const char* q : {"Estimate", "StdErr", "DF", "Lower", "Upper", "Probt"})
            EXPECT_LT(rel(examples_test::table_number(lsm, r, q), krl(std::string("lsm:") + q, n)), 1e-6) << q;
        // ILINK of the identity link: the mean scale is the linear one.
        EXPECT_EQ(examples_test::table_number(lsm, r, "Mu"), examples_test::table_number(lsm, r, "Estimate"));
        EXPECT_EQ(examples_test::table_number(lsm, r, "UpperMu"), examples_test::table_number(lsm, r, "Upper"));
    }
    const examples_test::Table d = examples_test::step_table(out, 1, std::string("diffs") + c.table);
    ASSERT_TRUE(d.exists) << "no Diffs of " << f;
    ASSERT_EQ(d.rows.size(), 3u);
    for (std::size_t r = 0; r < 3; ++r) {
        const std::string n = f + d.cell(r, f) + "-" + d.cell(r, "_" + f);
        SCOPED_TRACE(n);
        for (const char* q : {"Estimate", "StdErr", "DF", "Probt", "Lower", "Upper", "Adjp", "AdjLower", "AdjUpper"})
            EXPECT_LT(rel(examples_test::table_number(d, r, q), krl(std::string("diff:") + q, n)), 1e-6) << q;
    }
}

INSTANTIATE_TEST_SUITE_P(Factors, PeltraxKenwardRogerLsmeans,
                         ::testing::Values(KrLsmCase{"", "A"}, KrLsmCase{"_2", "B"}),
                         [](const ::testing::TestParamInfo<KrLsmCase>& info) { return std::string(info.param.factor); });

TEST(PeltraxKenwardRogerLsmestimate, RowsTheirBonferroniAdjustmentAndJointTestMatchEmmeans) {
    const fs::path& out = krl_example().out;
    const examples_test::Table t = examples_test::step_table(out, 1, "lsmestimates");
    ASSERT_TRUE(t.exists) << "no LSMEstimates in " << out;
    ASSERT_EQ(t.rows.size(), 2u);
    for (std::size_t r = 0; r < 2; ++r) {
        const std::string n = t.cell(r, "Label");
        SCOPED_TRACE(n);
        EXPECT_EQ(t.cell(r, "Adjustment"), "Bonferroni");
        for (const char* q : {"Estimate", "StdErr", "DF", "Probt", "Lower", "Upper", "Adjp", "AdjLower", "AdjUpper"})
            EXPECT_LT(rel(examples_test::table_number(t, r, q), krl(std::string("lse:") + q, n)), 1e-6) << q;
    }
    const examples_test::Table j = examples_test::step_table(out, 1, "lsmftest");
    ASSERT_TRUE(j.exists) << "no joint test";
    EXPECT_EQ(examples_test::table_number(j, 0, "NumDF"), 2.0);
    EXPECT_LT(rel(examples_test::table_number(j, 0, "DenDF"), krl("krmodcomp:DenDF", "A")), 1e-6);
    EXPECT_LT(rel(examples_test::table_number(j, 0, "FValue"), krl("krmodcomp:FValue", "A")), 1e-6);
    EXPECT_LT(rel(examples_test::table_number(j, 0, "ProbF"), krl("joint:ProbF", "A")), 1e-6);
}

// LINES: two LS-means share a letter exactly when their Tukey-adjusted
// p-value (emmeans') exceeds alpha; the equality columns say the same, and
// the letter rows alternate with connector rows whose estimate is "._".
TEST_P(PeltraxKenwardRogerLsmeans, LettersShowWhichTukeyComparisonsDiffer) {
    const KrLsmCase& c = GetParam();
    const std::string f = c.factor;
    const examples_test::Table t = examples_test::step_table(krl_example().out, 1, std::string("lsmlines") + c.table);
    ASSERT_TRUE(t.exists) << "no LSMLines of " << f;
    ASSERT_EQ(t.rows.size(), 5u);
    std::vector<std::string> level;
    std::vector<std::string> letters;
    for (std::size_t r = 0; r < t.rows.size(); r += 2) {
        EXPECT_EQ(t.cell(r, "Method"), f == "A" ? "Tukey" : "Tukey-Kramer");
        level.push_back(t.cell(r, f));
        std::string own;
        for (const char* col : {"Line1", "Line2", "Line3"}) {
            const std::string x = t.cell(r, col);
            if (x != "<none>" && !x.empty() && x != " ") own += x;
        }
        letters.push_back(own);
        if (r + 1 < t.rows.size()) {
            EXPECT_EQ(t.cell(r + 1, "Estimate"), "._");
        }
    }
    // Displayed from the largest LS-mean down.
    for (std::size_t i = 0; i + 1 < level.size(); ++i)
        EXPECT_GE(examples_test::table_number(t, 2 * i, "Estimate"), examples_test::table_number(t, 2 * i + 2, "Estimate"));
    for (std::size_t i = 0; i < level.size(); ++i)
        for (std::size_t j = 0; j < level.size(); ++j) {
            if (i == j) continue;
            const std::string a = std::min(level[i], level[j]), b = std::max(level[i], level[j]);
            const bool same = krl("diff:Adjp", f + a + "-" + b) > 0.05;
            bool share = false;
            for (char x : letters[i]) share = share || letters[j].find(x) != std::string::npos;
            EXPECT_EQ(share, same) << level[i] << " and " << level[j];
            EXPECT_EQ(examples_test::table_number(t, 2 * i, "EqLS" + std::to_string(j + 1)), same ? 1.0 : 0.0);
        }
}

// LINES over an LS-mean that is not estimable (an empty cell of A*B): its
// differences have no p-value, so no letters are formed; a warning names the
// effect, the step ends with an error status, and the LS-means and their
// differences are still written.
TEST(PeltraxLsmeansLines, MissingPValuesGiveNoLettersAndAnErrorStatus) {
    examples_test::ProgramRuns& runs = examples_test::program_runs("ovr_peltrax_inference_kr_lsmeans");
    int status = 0;
    const fs::path out = runs.run("lines_empty_cell",
                                  "proc peltrax data=twoway_emptycell;\n"
                                  "  class A B;\n"
                                  "  model y = A B A*B;\n"
                                  "  lsmeans A / diff lines;\n"
                                  "run;\n",
                                  &status);
    EXPECT_GE(status, 2) << "see " << out;
    EXPECT_TRUE(examples_test::step_table(out, 1, "lsmeans").exists);
    EXPECT_TRUE(examples_test::step_table(out, 1, "diffs").exists);
    EXPECT_FALSE(examples_test::step_table(out, 1, "lsmlines").exists);
    std::ifstream log(out / "lines_empty_cell.log");
    const std::string messages((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(messages.find("p-values of the differences of the LS-means of A are missing"), std::string::npos)
        << messages;
}

// SLICE=A: the LS-means of A*B within each level of A tested equal, with the
// Kenward-Roger df of each slice's own F test (pbkrtest's KRmodcomp).
TEST(PeltraxKenwardRogerLsmeans, SlicesTestTheLsmeansWithinEachLevel) {
    const fs::path& out = krl_example().out;
    const examples_test::Table t = examples_test::step_table(out, 1, "slices");
    ASSERT_TRUE(t.exists) << "no Slices in " << out;
    ASSERT_EQ(t.rows.size(), 3u);
    for (std::size_t r = 0; r < 3; ++r) {
        const std::string n = "A" + t.cell(r, "A");
        SCOPED_TRACE(n);
        EXPECT_EQ(t.cell(r, "Effect"), "A*B");
        for (const char* q : {"NumDF", "DenDF", "FValue", "ProbF"})
            EXPECT_LT(rel(examples_test::table_number(t, r, q), krl(std::string("slice:") + q, n)), 1e-6) << q;
    }
}

// SLICEDIFF=A with ADJUST=TUKEY: within each level of A the LS-means of B
// compared pairwise, level i minus level j, the slice's variable blank in
// both levels, the Tukey adjustment per level of A; emmeans' pairs(by = A)
// on the same fit.
TEST(PeltraxKenwardRogerLsmeans, SliceDiffsMatchPairsWithinEachLevel) {
    const fs::path& out = krl_example().out;
    const examples_test::Table t = examples_test::step_table(out, 1, "slicediffs");
    ASSERT_TRUE(t.exists) << "no SliceDiffs in " << out;
    ASSERT_EQ(t.rows.size(), 9u);
    const char* pairs[] = {"1-2", "1-3", "2-3"};
    const struct {
        const char* column;
        const char* quantity;
    } columns[] = {{"Estimate", "estimate"}, {"StdErr", "SE"},       {"DF", "df"},
                   {"Probt", "p.value"},     {"Lower", "lower.CL"},  {"Upper", "upper.CL"},
                   {"Adjp", "Adjp"},         {"AdjLower", "AdjLower"}, {"AdjUpper", "AdjUpper"}};
    for (std::size_t r = 0; r < 9; ++r) {
        const std::string a = std::to_string(r / 3 + 1);
        const std::string n = "A" + a + ":" + pairs[r % 3];
        SCOPED_TRACE(n);
        EXPECT_EQ(t.cell(r, "SimpleEffectLevel"), "A " + a);
        EXPECT_EQ(t.cell(r, "A"), "");
        EXPECT_EQ(t.cell(r, "_A"), "");
        EXPECT_EQ(t.cell(r, "B") + "-" + t.cell(r, "_B"), pairs[r % 3]);
        EXPECT_EQ(t.cell(r, "Adjustment"), "Tukey-Kramer");
        // Limits near 0 are compared on the scale of the data.
        for (const auto& c : columns) {
            const double want = krl(std::string("slicediff:") + c.quantity, n);
            EXPECT_NEAR(examples_test::table_number(t, r, c.column), want, 1e-6 * std::max(1.0, std::fabs(want)))
                << c.column;
        }
    }
}

// SLICEDIFFTYPE=CONTROL('1' '1') for SLICEDIFF=B: within each level of B the
// other levels of A against A 1 (the control's B level is the slice's);
// emmeans' trt.vs.ctrl by B, unadjusted.
TEST(PeltraxKenwardRogerLsmeans, SliceDiffsAgainstTheControlWithinEachLevel) {
    const fs::path& out = krl_example().out;
    const examples_test::Table t = examples_test::step_table(out, 1, "slicediffs_2");
    ASSERT_TRUE(t.exists) << "no second SliceDiffs in " << out;
    ASSERT_EQ(t.rows.size(), 6u);
    for (std::size_t r = 0; r < 6; ++r) {
        const std::string b = std::to_string(r / 2 + 1);
        const std::string level = std::to_string(r % 2 + 2);
        const std::string n = "B" + b + ":" + level + "-1";
        SCOPED_TRACE(n);
        EXPECT_EQ(t.cell(r, "A"), level);
        EXPECT_EQ(t.cell(r, "_A"), "1");
        for (const auto& c : {std::pair<const char*, const char*>{"Estimate", "estimate"}, {"StdErr", "SE"}, {"DF", "df"},
                              {"Probt", "p.value"}})
            EXPECT_LT(rel(examples_test::table_number(t, r, c.first), krl(std::string("slicectl:") + c.second, n)), 1e-6)
                << c.first;
    }
}

// F on A*B: the nine cell LS-means tested equal (the first minus each
// other), pbkrtest's KRmodcomp: scaled F and its df, the Wald chi-square.
TEST(PeltraxKenwardRogerLsmeans, FTestOfTheLsmeansMatchesKrmodcomp) {
    const examples_test::Table t = examples_test::step_table(krl_example().out, 1, "lsmeansftest");
    ASSERT_TRUE(t.exists) << "no LSMeansFtest";
    ASSERT_EQ(t.rows.size(), 1u);
    EXPECT_EQ(t.cell(0, "Effect"), "A*B");
    EXPECT_EQ(examples_test::table_number(t, 0, "NumDF"), 8.0);
    for (const char* q : {"DenDF", "FValue", "ProbF", "ChiSq"})
        EXPECT_LT(rel(examples_test::table_number(t, 0, q), krl(std::string("ftest:") + q, "A*B")), 1e-6) << q;
    EXPECT_NEAR(examples_test::table_number(t, 0, "ProbChiSq"),
                std::exp(-examples_test::table_number(t, 0, "ChiSq") / 2) *
                    [](double h) { return 1 + h + h * h / 2 + h * h * h / 6; }(examples_test::table_number(t, 0, "ChiSq") / 2),
                1e-12);
}

// A SLICE= effect that no LS-means effect of its statement contains gets a
// warning and no table, not silence.
TEST(PeltraxKenwardRogerLsmeans, SliceNotContainedIsReported) {
    examples_test::ProgramRuns& runs = examples_test::program_runs("ovr_peltrax_inference_kr_lsmeans");
    int status = 0;
    const fs::path dir = runs.run("slice_not_contained",
                                  "proc peltrax data=splitplot_balanced;\n"
                                  "  class wp A B;\n"
                                  "  model y = A B A*B;\n"
                                  "  random intercept / subject=wp;\n"
                                  "  lsmeans B / slice=A slicediff=A;\n"
                                  "run;\n",
                                  &status);
    EXPECT_EQ(status, ::host::cli::kExitWarnings);
    std::ifstream log(dir / "slice_not_contained.log");
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("The SLICE= effect A is not contained in an effect of its LSMEANS statement"), std::string::npos);
    EXPECT_NE(text.find("The SLICEDIFF= effect A is not contained"), std::string::npos);
    EXPECT_FALSE(examples_test::step_table(dir, 1, "slices").exists);
    EXPECT_FALSE(examples_test::step_table(dir, 1, "slicediffs").exists);
    EXPECT_TRUE(examples_test::step_table(dir, 1, "lsmeans").exists);
}

std::string text_of(const fs::path& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The title of a table of differences names the effect, and with an
// adjustment the method in a second line, the same text as its Adjustment
// column: Tukey for the balanced A, Tukey-Kramer for B and for the slices of
// A*B; without ADJUST= the title stops after the effects.
TEST(PeltraxKenwardRogerLsmeans, DifferencesTitlesNameTheAdjustment) {
    const examples_test::ProgramRun& run = krl_example();
    const std::string listing = text_of(run.out / "peltrax_inference_kr_lsmeans.lst");
    const std::vector<std::vector<std::string>> titles = {
        {"Differences of A Least Squares Means", "Adjustment for Multiple Comparisons: Tukey", ""},
        {"Differences of B Least Squares Means", "Adjustment for Multiple Comparisons: Tukey-Kramer", ""},
        {"Differences of A*B Least Squares Means within the Levels of A",
         "Adjustment for Multiple Comparisons: Tukey-Kramer", ""},
        {"Differences of A*B Least Squares Means within the Levels of B", ""},
        {"Least Squares Means Estimates", "Adjustment for Multiplicity: Bonferroni", ""}};
    for (const std::vector<std::string>& title : titles)
        EXPECT_TRUE(examples_test::listing_has_lines(listing, title)) << title[0] << " not in " << run.out;
    const examples_test::Table a = examples_test::step_table(run.out, 1, "diffs");
    ASSERT_TRUE(a.exists);
    EXPECT_EQ(a.cell(0, "Adjustment"), "Tukey");
}

// Each LS-means, Diffs and letters table prints the columns its own
// statement asks for: the levels of its own effect, the mean scale only
// with ILINK, the limits only with CL; what another statement of the step
// asks for stays in the saved data. The letters table prints the levels,
// the LS-mean in the LS-means' own format and the letters; the method,
// alpha and equality flags stay in the data.
TEST(PeltraxKenwardRogerLsmeans, TablesPrintTheColumnsTheirStatementAsksFor) {
    const examples_test::ProgramRun& run = krl_example();
    const std::string html = text_of(run.out / "peltrax_inference_kr_lsmeans.html");
    using Headers = std::vector<std::string>;
    const Headers stats = {"Estimate", "Standard Error", "DF", "t Value", "Pr &gt; |t|"};
    auto with = [](Headers a, const Headers& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Headers mean = {"Mean", "Standard Error Mean"}, limits = {"Alpha", "Lower", "Upper"},
                  mean_limits = {"Lower Mean", "Upper Mean"};
    // A, B: CL and ILINK; A*B: CL; A*B again: neither.
    const std::vector<Headers> lsmeans = {
        with(with(with(with({"Effect", "A"}, stats), mean), limits), mean_limits),
        with(with(with(with({"Effect", "B"}, stats), mean), limits), mean_limits),
        with(with({"Effect", "A", "B"}, stats), limits), with({"Effect", "A", "B"}, stats)};
    for (int k = 0; k < 4; ++k) {
        const examples_test::HtmlTable t = examples_test::html_table(html, "Least Squares Means", k);
        ASSERT_TRUE(t.exists) << "LS-means table " << k;
        EXPECT_EQ(t.headers, lsmeans[size_t(k)]) << "LS-means table " << k;
    }
    const examples_test::Table kept = examples_test::step_table(run.out, 1, "lsmeans_4");
    ASSERT_TRUE(kept.exists);
    EXPECT_EQ(examples_test::table_number(kept, 0, "Alpha"), 0.05);
    EXPECT_TRUE(std::isnan(examples_test::table_number(kept, 0, "Lower")));
    const examples_test::HtmlTable d = examples_test::html_table(html, "Differences of A Least Squares Means");
    ASSERT_TRUE(d.exists);
    EXPECT_EQ(d.headers, with(with(with({"Effect", "A", "_A"}, stats), {"Adjustment", "Adj P"}),
                              with(limits, {"Adj Lower", "Adj Upper"})));
    for (const char* f : {"A", "B"}) {
        const examples_test::HtmlTable l = examples_test::html_table(
            html, std::string("Letters of the ") + (f[0] == 'A' ? "Tukey" : "Tukey-Kramer") + " comparisons of the " +
                      f + " LS-means (alpha 0.05)");
        ASSERT_TRUE(l.exists) << f;
        ASSERT_EQ(l.rows.size(), 5u) << f;
        // A uses two letters, B one.
        EXPECT_EQ(l.headers, f[0] == 'A' ? Headers({"Effect", f, "Estimate", " ", " "})
                                         : Headers({"Effect", f, "Estimate", " "}))
            << f;
        const examples_test::Table lines =
            examples_test::step_table(run.out, 1, f[0] == 'A' ? "lsmlines" : "lsmlines_2");
        for (std::size_t r = 0; r < 5; r += 2) {
            const std::string& shown = l.rows[r][2];
            ASSERT_EQ(shown.size() - shown.find('.'), 5u) << f << " " << shown;
            EXPECT_NEAR(std::stod(shown), examples_test::table_number(lines, r, "Estimate"), 5e-5);
        }
    }
    // The LSMESTIMATE rows in the LS-means' formats: four decimals, and
    // p-values as p-values.
    const examples_test::HtmlTable e = examples_test::html_table(html, "Least Squares Means Estimates");
    ASSERT_TRUE(e.exists);
    ASSERT_EQ(e.rows.size(), 2u);
    EXPECT_EQ(e.rows[0][3], "-1.7392");
    EXPECT_EQ(e.rows[1][7], "0.0030");
}

// The letters table carries the Margins and covariate columns of the step's
// LS-means, with the values its LS-means have there: AT x=1 with balanced
// margins, then observed margins at the mean of x.
TEST(PeltraxLsmeansLines, LettersCarryTheMarginsAndCovariates) {
    const examples_test::ProgramRun r = examples_test::program_runs("ovr_peltrax_inference_kr_lsmeans")
                                            .once("lines_margins",
                                                  "proc peltrax data=glmcounts;\n"
                                                  "  class grp;\n"
                                                  "  model count = grp x / dist=poisson;\n"
                                                  "  lsmeans grp / lines at x=1;\n"
                                                  "  lsmeans grp / lines om;\n"
                                                  "run;\n");
    EXPECT_EQ(r.status, 0) << r.log;
    for (const char* k : {"", "_2"}) {
        SCOPED_TRACE(k);
        const examples_test::Table means = examples_test::step_table(r.out, 1, std::string("lsmeans") + k);
        const examples_test::Table lines = examples_test::step_table(r.out, 1, std::string("lsmlines") + k);
        ASSERT_TRUE(means.exists && lines.exists) << r.out;
        ASSERT_EQ(lines.rows.size(), 5u);
        for (std::size_t i = 0; i < lines.rows.size(); ++i) {
            EXPECT_EQ(lines.cell(i, "Margins"), means.cell(0, "Margins"));
            EXPECT_EQ(lines.cell(i, "x"), means.cell(0, "x"));
        }
    }
    EXPECT_EQ(examples_test::step_table(r.out, 1, "lsmlines").cell(0, "x"), "1");
    EXPECT_EQ(examples_test::step_table(r.out, 1, "lsmlines_2").cell(0, "Margins"), "WORK.GLMCOUNTS");
}

// The Tails column of SliceDiffs appears when the statements' slice
// differences differ in sidedness: "Upper" for the one-sided control
// comparisons, "Both" for the pairs.
TEST(PeltraxKenwardRogerLsmeans, SliceDiffsShowTailsWhenSidednessDiffers) {
    const examples_test::ProgramRun r = examples_test::program_runs("ovr_peltrax_inference_kr_lsmeans")
                                            .once("slice_tails",
                                                  "proc peltrax data=splitplot_balanced;\n"
                                                  "  class wp A B;\n"
                                                  "  model y = A B A*B;\n"
                                                  "  random intercept / subject=wp;\n"
                                                  "  lsmeans A*B / slicediff=A slicedifftype=controlu;\n"
                                                  "  lsmeans A*B / slicediff=A adjust=bon;\n"
                                                  "run;\n");
    EXPECT_EQ(r.status, 0) << r.log;
    const examples_test::Table up = examples_test::step_table(r.out, 1, "slicediffs");
    const examples_test::Table both = examples_test::step_table(r.out, 1, "slicediffs_2");
    ASSERT_TRUE(up.exists && both.exists) << r.out;
    ASSERT_EQ(up.rows.size(), 6u);
    ASSERT_EQ(both.rows.size(), 9u);
    for (std::size_t i = 0; i < up.rows.size(); ++i) EXPECT_EQ(up.cell(i, "Tails"), "Upper");
    for (std::size_t i = 0; i < both.rows.size(); ++i) {
        EXPECT_EQ(both.cell(i, "Tails"), "Both");
        EXPECT_EQ(both.cell(i, "Adjustment"), "Bonferroni");
    }
    EXPECT_TRUE(examples_test::listing_has_lines(
        text_of(r.out / "slice_tails.lst"), {"Differences of A*B Least Squares Means within the Levels of A",
                                             "Adjustment for Multiple Comparisons: Bonferroni", ""}));
}

// A SLICE= variable that is no classification effect (the response) stops
// the step with a message that says what may be named, not a placeholder.
TEST(PeltraxKenwardRogerLsmeans, SliceOnTheResponseIsRefusedWithItsText) {
    const examples_test::ProgramRun r = examples_test::program_runs("ovr_peltrax_inference_kr_lsmeans")
                                            .once("slice_response",
                                                  "proc peltrax data=splitplot_balanced;\n"
                                                  "  class wp A B;\n"
                                                  "  model y = A B A*B;\n"
                                                  "  random intercept / subject=wp;\n"
                                                  "  lsmeans A*B / slice=y;\n"
                                                  "run;\n");
    EXPECT_GT(r.status, ::host::cli::kExitWarnings);
    EXPECT_NE(r.log.find("has a variable that is not a CLASS variable"), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("no text yet"), std::string::npos) << r.log;
}

}  // namespace

namespace {

// KENWARDROGER(FIRSTORDER) and KENWARDROGER(LINEAR) on the two AR(1) models
// (steps 5 and 6): the adjusted covariance without the terms of the second
// derivatives of V, against the same dense R computation with those terms
// left out; the df stay those of the full adjustment, and ModelInfo names
// the first-order form.
class PeltraxKenwardRogerFirstOrderAr1 : public ::testing::TestWithParam<int> {};

TEST_P(PeltraxKenwardRogerFirstOrderAr1, ErrorsLeaveOutTheSecondDerivatives) {
    const int step = GetParam();
    const std::string m = step == 5 ? "ar1" : "ar1g";
    const fs::path& out = ar1_example().out;
    const examples_test::Table pe = examples_test::step_table(out, step, "parameterestimates");
    ASSERT_TRUE(pe.exists) << "no ParameterEstimates in " << out;
    const char* names[] = {"Intercept", "Days"};
    for (std::size_t r = 0; r < 2; ++r) {
        SCOPED_TRACE(names[r]);
        const std::string n = names[r];
        EXPECT_LT(err(examples_test::table_number(pe, r, "StdErr"), ar1(m, "first", "se:" + n)), 2e-5);
        EXPECT_LT(err(examples_test::table_number(pe, r, "DF"), ar1(m, "kr", "df:" + n)), 2e-4);
    }
    // The terms left out move the error of Days by more than the tolerance.
    EXPECT_GT(err(ar1(m, "first", "se:Days"), ar1(m, "kr", "se:Days")), 1e-4);
    const examples_test::Table est = examples_test::step_table(out, step, "estimates");
    ASSERT_TRUE(est.exists) << "no Estimates";
    EXPECT_LT(err(examples_test::table_number(est, 0, "StdErr"), ar1(m, "first", "se:day5")), 2e-5);
    EXPECT_LT(err(examples_test::table_number(est, 0, "DF"), ar1(m, "kr", "df:day5")), 2e-4);
    const examples_test::Table c = examples_test::step_table(out, step, "contrasts");
    ASSERT_TRUE(c.exists) << "no Contrasts";
    EXPECT_LT(err(examples_test::table_number(c, 0, "FValue"), ar1(m, "first", "f:both")), 2e-5);
    const examples_test::Table info = examples_test::step_table(out, step, "modelinfo");
    ASSERT_TRUE(info.exists) << "no ModelInfo";
    bool named = false;
    for (std::size_t r = 0; r < info.rows.size(); ++r)
        for (const std::string& cell : info.rows[r]) named = named || examples_test::trim(cell) == "Kenward-Roger (first order)";
    EXPECT_TRUE(named);
}

INSTANTIATE_TEST_SUITE_P(Models, PeltraxKenwardRogerFirstOrderAr1, ::testing::Values(5, 6),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 5 ? std::string("FirstOrder") : std::string("Linear");
                         });

}  // namespace

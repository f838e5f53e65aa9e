// The PELTRAX example of nominal answers with a random intercept of its own
// for each generalized logit (examples/peltrax_nominal_category_ml.ovr: GROUP=
// names the response) runs through the whole host. The Laplace and
// seven-point quadrature fits agree with the criterion written out in R
// (examples/tests/reference/peltrax_nominal_category_ml_reference.{R,csv}:
// each person's two intercepts at their mode by Newton's method, 7 x 7
// Gauss-Hermite points about it, nlminb, standard errors from numDeriv's
// Hessian): -2 log likelihood, coefficients by column and category, the two
// variances, all with their standard errors. With two categories the one
// logit's intercept per subject is the binary model's; with the variances
// per category held at 0 an intercept shared beside them is the shared fit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::Table;

double number(const Table& t, std::size_t row, const std::string& column) {
    return examples_test::table_number(t, row, column);
}

// Steps a and a + 1 of a run give the same fit: estimates (and standard
// errors when se_tol > 0), the last covariance parameters of step a against
// those of step a + 1, and -2 log likelihood to a relative tolerance.
void expect_same_fit(const fs::path& out, int a, double tol, double se_tol, double fit_tol) {
    SCOPED_TRACE(a);
    const Table pa = examples_test::step_table(out, a, "parameterestimates");
    const Table pb = examples_test::step_table(out, a + 1, "parameterestimates");
    ASSERT_TRUE(pa.exists && pb.exists);
    ASSERT_EQ(pa.rows.size(), pb.rows.size());
    for (std::size_t i = 0; i < pa.rows.size(); ++i) {
        EXPECT_NEAR(number(pa, i, "Estimate"), number(pb, i, "Estimate"), tol);
        if (se_tol > 0 && number(pb, i, "Estimate") != 0)
            EXPECT_NEAR(number(pa, i, "StdErr"), number(pb, i, "StdErr"), se_tol);
    }
    const Table ca = examples_test::step_table(out, a, "covparms");
    const Table cb = examples_test::step_table(out, a + 1, "covparms");
    ASSERT_TRUE(ca.exists && cb.exists);
    ASSERT_GE(ca.rows.size(), cb.rows.size());
    const std::size_t extra = ca.rows.size() - cb.rows.size();
    for (std::size_t i = 0; i < cb.rows.size(); ++i)
        EXPECT_NEAR(number(ca, extra + i, "Estimate"), number(cb, i, "Estimate"), tol);
    const Table fa = examples_test::step_table(out, a, "fitstatistics");
    const Table fb = examples_test::step_table(out, a + 1, "fitstatistics");
    ASSERT_TRUE(fa.exists && fb.exists);
    EXPECT_NEAR(number(fa, 0, "Value"), number(fb, 0, "Value"), fit_tol * number(fb, 0, "Value"));
}

struct Case {
    int step;
    const char* model;
};

class PeltraxNominalCategoryMl : public ::testing::TestWithParam<Case> {};

TEST_P(PeltraxNominalCategoryMl, AgreesWithTheCriterionWrittenOutInR) {
    const Case& c = GetParam();
    const fs::path file = fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_nominal_category_ml_reference.csv";
    const auto want = [&](const std::string& quantity, const std::string& name = "") {
        return examples_test::reference_in(file, c.model, quantity, name);
    };
    const fs::path out = examples_test::example_output("peltrax_nominal_category_ml");
    const Table conv = examples_test::step_table(out, c.step, "convergencestatus");
    ASSERT_TRUE(conv.exists);
    EXPECT_EQ(conv.cell(0, "Status"), "0") << conv.cell(0, "Reason");

    // Each column has a row per category but the reference one; a zero
    // level has none.
    const std::vector<std::string> columns = {"Intercept", "Anger", "GenderF", "", "btypecurse", "btypescold", ""};
    const Table pe = examples_test::step_table(out, c.step, "parameterestimates");
    ASSERT_TRUE(pe.exists);
    ASSERT_EQ(pe.rows.size(), 2 * columns.size());
    for (std::size_t r = 0; r < pe.rows.size(); ++r) {
        const std::string category = r % 2 == 0 ? "no" : "perhaps";
        const std::string column = columns[r / 2];
        SCOPED_TRACE(column + ":" + category);
        EXPECT_EQ(pe.cell(r, "resp"), category);
        if (column.empty()) {
            EXPECT_EQ(number(pe, r, "Estimate"), 0.0);
            continue;
        }
        const double estimate = want("estimate", column + ":" + category);
        const double se = want("stderr", column + ":" + category);
        EXPECT_NEAR(number(pe, r, "Estimate"), estimate, 1e-6 * std::max(1.0, std::fabs(estimate)));
        EXPECT_NEAR(number(pe, r, "StdErr"), se, 1e-4 * se);
    }
    // A variance per category but the reference one, labelled by its level.
    const Table cp = examples_test::step_table(out, c.step, "covparms");
    ASSERT_TRUE(cp.exists);
    ASSERT_EQ(cp.rows.size(), 2u);
    for (std::size_t r = 0; r < 2; ++r) {
        const std::string group = r == 0 ? "resp no" : "resp perhaps";
        SCOPED_TRACE(group);
        EXPECT_EQ(cp.cell(r, "Group"), group);
        EXPECT_NEAR(number(cp, r, "Estimate"), want("estimate", group), 1e-6 * want("estimate", group));
        EXPECT_NEAR(number(cp, r, "StdErr"), want("stderr", group), 1e-4 * want("stderr", group));
    }
    const Table fit = examples_test::step_table(out, c.step, "fitstatistics");
    ASSERT_TRUE(fit.exists);
    EXPECT_NEAR(number(fit, 0, "Value"), want("neg2loglik"), 1e-9 * want("neg2loglik"));
}

INSTANTIATE_TEST_SUITE_P(Methods, PeltraxNominalCategoryMl, ::testing::Values(Case{1, "laplace"}, Case{2, "quad7"}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.model); });

// Two categories: the one generalized logit of P(r2 = "N") against "Y" with
// its intercept per person (GROUP=r2) is the binary logit of the same event
// with the person's intercept, by the Laplace approximation and by
// quadrature alike, the persons' predicted intercepts and their prediction
// errors too; without GROUP= the intercept shared by the one logit is the
// same model again. (The two fits start from different points; the
// gradient criterion stops both where the estimates agree to about 1e-7,
// before the Laplace fit of the logit stalls at a gradient of about 4e-5.)
TEST(PeltraxNominalCategoryMlTwoCategories, EqualsTheBinaryFit) {
    std::string text;
    for (const char* method : {"laplace", "quad(qpoints=5)"})
        for (const char* form : {"multinomial link=glogit", "binary"}) {
            const bool nominal = std::string(form) != "binary";
            text += std::string("proc peltrax data=verbagg method=") + method + ";\n  class " +
                    (nominal ? "r2 " : "") + "btype id;\n  model r2 = Anger btype / dist=" + form +
                    " solution;\n  random intercept / subject=id" + (nominal ? " group=r2" : "") +
                    " solution;\n  nloptions gconv=0 absgconv=1e-4;\nrun;\n";
        }
    const examples_test::ProgramRun r =
        examples_test::program_runs("ovr_peltrax_nominal_category_ml").once("two_categories", text);
    ASSERT_EQ(r.status, 0) << r.log;
    for (int step : {1, 3}) {
        expect_same_fit(r.out, step, 1e-5, 1e-4, 1e-8);
        EXPECT_EQ(examples_test::step_table(r.out, step, "covparms").rows.size(), 1u);
        // The persons' intercepts and their prediction errors.
        const Table sa = examples_test::step_table(r.out, step, "solutionr");
        const Table sb = examples_test::step_table(r.out, step + 1, "solutionr");
        ASSERT_TRUE(sa.exists && sb.exists);
        ASSERT_EQ(sa.rows.size(), sb.rows.size());
        for (std::size_t i = 0; i < sa.rows.size(); ++i) {
            EXPECT_NEAR(number(sa, i, "Estimate"), number(sb, i, "Estimate"), 1e-5) << i;
            EXPECT_NEAR(number(sa, i, "StdErrPred"), number(sb, i, "StdErrPred"), 1e-5) << i;
        }
    }
}

// Effects per category beside one shared by the categories: with the
// variances per category held at 0 (G singular, the form without G^-1) the
// fit is the one with the shared intercept alone, by the Laplace
// approximation and by quadrature.
TEST(PeltraxNominalCategoryMlShared, HeldZeroVariancesGiveTheSharedFit) {
    std::string text;
    for (const char* method : {"laplace", "quad(qpoints=3)"})
        for (bool both : {true, false})
            text += std::string("proc peltrax data=verbagg_want method=") + method +
                    ";\n  class resp id;\n  model resp = Anger / dist=multinomial link=glogit solution;\n" +
                    (both ? "  random intercept / subject=id group=resp;\n" : "") +
                    "  random intercept / subject=id;\n" + (both ? "  parms (0) (0) (3) / hold=1,2;\n" : "") +
                    "  nloptions gconv=0 absgconv=1e-7;\nrun;\n";
    const examples_test::ProgramRun r =
        examples_test::program_runs("ovr_peltrax_nominal_category_ml").once("shared", text);
    ASSERT_EQ(r.status, 0) << r.log;
    for (int step : {1, 3}) {
        expect_same_fit(r.out, step, 1e-6, 0, 1e-10);
        const Table ca = examples_test::step_table(r.out, step, "covparms");
        ASSERT_EQ(ca.rows.size(), 3u);
        EXPECT_EQ(number(ca, 0, "Estimate"), 0.0);
        EXPECT_EQ(number(ca, 1, "Estimate"), 0.0);
    }
}

// OUTPUT after a fit with intercepts per category (and one shared by the
// categories): each category row's linear predictor is its fixed part plus
// the person's intercept of that category from SolutionR (plus the shared
// one), the reference category's 0, and the probabilities are the softmax of
// the rows' predictors.
TEST(PeltraxNominalCategoryMlOutput, PredictionsTakeEachCategorysRandomEffects) {
    std::string text;
    for (bool shared : {false, true})
        text += std::string("proc peltrax data=verbagg_want method=laplace;\n  class resp btype id;\n") +
                "  model resp = Anger btype / dist=multinomial link=glogit;\n" +
                "  random intercept / subject=id group=resp solution;\n" +
                (shared ? "  random intercept / subject=id solution;\n" : "") +
                "  output out=pred" + (shared ? "2" : "1") + " pred=eta pred(noblup)=etaf pred(ilink)=mu;\nrun;\n";
    const examples_test::ProgramRun r =
        examples_test::program_runs("ovr_peltrax_nominal_category_ml").once("output", text);
    ASSERT_EQ(r.status, 0) << r.log;
    for (int step : {1, 2}) {
        SCOPED_TRACE(step);
        const Table sr = examples_test::step_table(r.out, step, "solutionr");
        const Table out = examples_test::load_table(r.out / ("pred" + std::to_string(step) + ".csv"));
        ASSERT_TRUE(sr.exists && out.exists);
        // The person's intercepts by (subject, group): a blank group is shared.
        std::map<std::string, double> u;
        for (std::size_t i = 0; i < sr.rows.size(); ++i)
            u[sr.cell(i, "Subject") + "|" + sr.cell(i, "Group")] = number(sr, i, "Estimate");
        ASSERT_EQ(out.rows.size(), 3u * 720u);  // a row per category of each answer
        for (std::size_t i = 0; i < out.rows.size(); i += 3) {
            double total = 0;
            for (std::size_t j = i; j < i + 3; ++j) {
                const std::string level = out.cell(j, "_LEVEL_");
                const std::string subject = "id " + out.cell(j, "id");
                double want = 0;
                if (level != "yes") {
                    want = u.at(subject + "|" + level);
                    if (step == 2) want += u.at(subject + "|");
                }
                EXPECT_NEAR(number(out, j, "eta") - number(out, j, "etaf"), want, 1e-9) << j;
                total += std::exp(number(out, j, "eta"));
            }
            for (std::size_t j = i; j < i + 3; ++j)
                EXPECT_NEAR(number(out, j, "mu"), std::exp(number(out, j, "eta")) / total, 1e-12) << j;
        }
    }
}

// The multilevel grid has no layout for generalized logits: QUAD(FASTQUAD)
// leaves FASTQUAD aside with a note and fits by the one-level grid over
// all of a person's intercepts.
TEST(PeltraxNominalCategoryMlFastQuadrature, IsTheOneLevelGridWithANote) {
    std::string text;
    for (const char* method : {"quad(fastquad qpoints=3)", "quad(qpoints=3)"})
        text += std::string("proc peltrax data=verbagg_want method=") + method +
                ";\n  class resp id;\n  model resp = Anger / dist=multinomial link=glogit solution;\n"
                "  random intercept / subject=id group=resp;\n  nloptions gconv=0 absgconv=1e-6;\nrun;\n";
    const examples_test::ProgramRun r = examples_test::program_runs("ovr_peltrax_nominal_category_ml").once("fastquad", text);
    ASSERT_EQ(r.status, 0) << r.log;
    EXPECT_NE(r.log.find("FASTQUAD is not used with generalized logits"), std::string::npos) << r.log;
    expect_same_fit(r.out, 1, 1e-12, 1e-12, 1e-14);
}

}  // namespace

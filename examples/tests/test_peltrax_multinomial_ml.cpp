// The PELTRAX example of ordered answers with a random intercept fitted by
// maximum likelihood (examples/peltrax_multinomial_ml.ovr) runs through the
// whole host. The Laplace and seven-point quadrature fits agree with the
// marginal likelihood written out in R
// (examples/tests/reference/peltrax_multinomial_ml_reference.{R,csv}: Gauss-
// Hermite nodes by Golub-Welsch, modes by Newton's method, nlminb, standard
// errors from numDeriv's Hessian; checked there against ordinal::clmm):
// -2 log likelihood, cut-points, slopes and variance with their standard
// errors; the same for the answers as nominal categories. Frequencies give
// the fit of the repeated rows, under
// pseudo-likelihood and the Laplace approximation alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::Table;

double ref(const std::string& model, const std::string& quantity, const std::string& name = "") {
    return examples_test::reference_in(
        fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_multinomial_ml_reference.csv", model, quantity, name);
}

double number(const Table& t, std::size_t row, const std::string& column) {
    return examples_test::table_number(t, row, column);
}

struct Case {
    int step;
    const char* model;
};

class PeltraxMultinomialMl : public ::testing::TestWithParam<Case> {};

TEST_P(PeltraxMultinomialMl, AgreesWithTheMarginalLikelihoodWrittenOutInR) {
    const Case& c = GetParam();
    const fs::path out = examples_test::example_output("peltrax_multinomial_ml");
    const Table conv = examples_test::step_table(out, c.step, "convergencestatus");
    ASSERT_TRUE(conv.exists);
    EXPECT_EQ(conv.cell(0, "Status"), "0") << conv.cell(0, "Reason");

    // A cut-point per answer but the last, then the columns after the
    // intercept; a zero level has no parameter.
    const std::vector<std::pair<const char*, const char*>> rows = {
        {"no", "no"},       {"perhaps", "perhaps"},       {"", "Anger"}, {"", "GenderF"},
        {"", ""},           {"", "btypecurse"},           {"", "btypescold"}, {"", ""}};
    const Table pe = examples_test::step_table(out, c.step, "parameterestimates");
    ASSERT_TRUE(pe.exists);
    ASSERT_EQ(pe.rows.size(), rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const std::string name = rows[r].second;
        SCOPED_TRACE(name);
        EXPECT_EQ(pe.cell(r, "resp"), rows[r].first);
        if (name.empty()) {
            EXPECT_EQ(number(pe, r, "Estimate"), 0.0);
            continue;
        }
        const double want = ref(c.model, "estimate", name);
        EXPECT_NEAR(number(pe, r, "Estimate"), want, 1e-5 * std::max(1.0, std::fabs(want)));
        EXPECT_NEAR(number(pe, r, "StdErr"), ref(c.model, "stderr", name), 1e-5 * ref(c.model, "stderr", name));
    }

    const Table cp = examples_test::step_table(out, c.step, "covparms");
    ASSERT_TRUE(cp.exists);
    ASSERT_EQ(cp.rows.size(), 1u);
    EXPECT_NEAR(number(cp, 0, "Estimate"), ref(c.model, "estimate", "Intercept"), 1e-5);
    EXPECT_NEAR(number(cp, 0, "StdErr"), ref(c.model, "stderr", "Intercept"), 1e-5);

    const Table fit = examples_test::step_table(out, c.step, "fitstatistics");
    ASSERT_TRUE(fit.exists);
    EXPECT_NEAR(number(fit, 0, "Value"), ref(c.model, "neg2loglik"), 1e-8 * ref(c.model, "neg2loglik"));
}

INSTANTIATE_TEST_SUITE_P(Methods, PeltraxMultinomialMl, ::testing::Values(Case{1, "laplace"}, Case{2, "quad7"}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.model); });

// The nominal steps: generalized logits against "yes" with the person's
// intercept shared by both logits, against the marginal likelihood written
// out in R (examples/tests/reference/peltrax_nominal_ml_reference.{R,csv}).
// Each column has a row per category but the reference one; a zero level
// has none.
class PeltraxNominalMl : public ::testing::TestWithParam<Case> {};

TEST_P(PeltraxNominalMl, AgreesWithTheMarginalLikelihoodWrittenOutInR) {
    const Case& c = GetParam();
    const fs::path file = fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_nominal_ml_reference.csv";
    const auto want = [&](const std::string& quantity, const std::string& name = "") {
        return examples_test::reference_in(file, c.model, quantity, name);
    };
    const fs::path out = examples_test::example_output("peltrax_multinomial_ml");
    const Table conv = examples_test::step_table(out, c.step, "convergencestatus");
    ASSERT_TRUE(conv.exists);
    EXPECT_EQ(conv.cell(0, "Status"), "0") << conv.cell(0, "Reason");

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
        EXPECT_NEAR(number(pe, r, "Estimate"), estimate, 1e-5 * std::max(1.0, std::fabs(estimate)));
        EXPECT_NEAR(number(pe, r, "StdErr"), se, 1e-4 * se);
    }
    const Table cp = examples_test::step_table(out, c.step, "covparms");
    ASSERT_TRUE(cp.exists);
    ASSERT_EQ(cp.rows.size(), 1u);
    EXPECT_NEAR(number(cp, 0, "Estimate"), want("estimate", "Intercept"), 1e-5 * want("estimate", "Intercept"));
    EXPECT_NEAR(number(cp, 0, "StdErr"), want("stderr", "Intercept"), 1e-4 * want("stderr", "Intercept"));
    const Table fit = examples_test::step_table(out, c.step, "fitstatistics");
    ASSERT_TRUE(fit.exists);
    EXPECT_NEAR(number(fit, 0, "Value"), want("neg2loglik"), 1e-9 * want("neg2loglik"));
}

INSTANTIATE_TEST_SUITE_P(Methods, PeltraxNominalMl, ::testing::Values(Case{3, "laplace"}, Case{4, "quad7"}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.model); });

// Frequencies: the answers of each person counted once per distinct answer
// (verbagg_want_person_counts, 475 rows with FREQ) give the fit of the 720
// single answers, by pseudo-likelihood and by the Laplace approximation.
// Containment df: the person intercepts add 120 - 3 columns beyond the
// fixed effects, as Anger and Gender are constant within person. The
// cut-points take that count; the other effects, not contained in the
// intercept, the residual df: 720 rows less the rank of the one-response
// design (intercept, Anger, Gender, btype: 5) less 117.
TEST(PeltraxMultinomialMlDf, PersonInterceptsAddTheirContainmentCount) {
    const fs::path out = examples_test::example_output("peltrax_multinomial_ml");
    const Table pe = examples_test::step_table(out, 1, "parameterestimates");
    ASSERT_TRUE(pe.exists);
    ASSERT_GE(pe.rows.size(), 6u);
    for (std::size_t r : {0, 1}) EXPECT_EQ(number(pe, r, "DF"), 117) << r;
    for (std::size_t r : {2, 3, 5}) EXPECT_EQ(number(pe, r, "DF"), 720 - 5 - 117) << r;
}

TEST(PeltraxMultinomialMlFrequencies, CountsGiveTheFitOfTheRepeatedRows) {
    std::string text;
    for (const char* method : {"rspl", "laplace"})
        for (const char* data : {"verbagg_want", "verbagg_want_person_counts"}) {
            text += std::string("proc peltrax data=") + data + " method=" + method +
                    ";\n  class resp Gender btype id;\n"
                    "  model resp = Anger Gender btype / dist=multinomial solution;\n"
                    "  random intercept / subject=id;\n";
            if (std::string(data) != "verbagg_want") text += "  freq count;\n";
            text += std::string("  nloptions ") + (std::string(method) == "rspl" ? "gconv=1e-12" : "gconv=0 absgconv=1e-6") +
                    ";\nrun;\n";
        }
    const examples_test::ProgramRun r =
        examples_test::program_runs("ovr_peltrax_multinomial_ml").once("frequencies", text);
    ASSERT_EQ(r.status, 0) << r.log;
    for (int step : {1, 3}) {
        SCOPED_TRACE(step);
        const Table a = examples_test::step_table(r.out, step, "parameterestimates");
        const Table b = examples_test::step_table(r.out, step + 1, "parameterestimates");
        ASSERT_TRUE(a.exists && b.exists);
        ASSERT_EQ(a.rows.size(), b.rows.size());
        for (std::size_t i = 0; i < a.rows.size(); ++i) {
            EXPECT_NEAR(number(a, i, "Estimate"), number(b, i, "Estimate"), 1e-5);
            if (number(a, i, "Estimate") != 0) EXPECT_NEAR(number(a, i, "StdErr"), number(b, i, "StdErr"), 1e-5);
        }
        const Table ca = examples_test::step_table(r.out, step, "covparms");
        const Table cb = examples_test::step_table(r.out, step + 1, "covparms");
        ASSERT_TRUE(ca.exists && cb.exists);
        EXPECT_NEAR(number(ca, 0, "Estimate"), number(cb, 0, "Estimate"), 1e-5);
        const Table fa = examples_test::step_table(r.out, step, "fitstatistics");
        const Table fb = examples_test::step_table(r.out, step + 1, "fitstatistics");
        ASSERT_TRUE(fa.exists && fb.exists);
        EXPECT_NEAR(number(fa, 0, "Value"), number(fb, 0, "Value"), 1e-7 * number(fa, 0, "Value"));
    }
}

}  // namespace

namespace {

// Two categories: the cumulative logit of P(r2 = "N") is the binary logit of
// the same event, so the ordinal fit by the Laplace approximation (its
// cut-point in the place of the intercept) is the binary one.
TEST(PeltraxMultinomialMlTwoCategories, EqualsTheBinaryFit) {
    const char* model = "  random intercept / subject=id;\n  nloptions gconv=0 absgconv=1e-9;\nrun;\n";
    const examples_test::ProgramRun r =
        examples_test::program_runs("ovr_peltrax_multinomial_ml")
            .once("two_categories", std::string("proc peltrax data=verbagg method=laplace;\n  class r2 btype id;\n"
                                                "  model r2 = Anger btype / dist=multinomial solution;\n") +
                                        model +
                                        "proc peltrax data=verbagg method=laplace;\n  class btype id;\n"
                                        "  model r2 = Anger btype / dist=binary solution;\n" +
                                        model);
    ASSERT_EQ(r.status, 0) << r.log;
    const Table a = examples_test::step_table(r.out, 1, "parameterestimates");
    const Table b = examples_test::step_table(r.out, 2, "parameterestimates");
    ASSERT_TRUE(a.exists && b.exists);
    ASSERT_EQ(a.rows.size(), 5u);
    ASSERT_EQ(b.rows.size(), 5u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_NEAR(number(a, i, "Estimate"), number(b, i, "Estimate"), 1e-6);
        EXPECT_NEAR(number(a, i, "StdErr"), number(b, i, "StdErr"), 1e-6);
    }
    const Table fa = examples_test::step_table(r.out, 1, "fitstatistics");
    const Table fb = examples_test::step_table(r.out, 2, "fitstatistics");
    ASSERT_TRUE(fa.exists && fb.exists);
    EXPECT_NEAR(number(fa, 0, "Value"), number(fb, 0, "Value"), 1e-9 * number(fb, 0, "Value"));
    const Table ca = examples_test::step_table(r.out, 1, "covparms");
    const Table cb = examples_test::step_table(r.out, 2, "covparms");
    ASSERT_TRUE(ca.exists && cb.exists);
    EXPECT_NEAR(number(ca, 0, "Estimate"), number(cb, 0, "Estimate"), 1e-6);
    EXPECT_NEAR(number(ca, 0, "StdErr"), number(cb, 0, "StdErr"), 1e-6);
}

}  // namespace

namespace {

// OUTPUT after the Laplace fit: two rows per answer; the marginal linear
// predictors of an answer's rows differ by the difference of the cut-points,
// the conditional ones add the person's mode to both; residuals are dropped
// with a warning.
TEST(PeltraxMultinomialMlOutput, CategoryRowsCarryThePersonsMode) {
    const examples_test::ProgramRun r =
        examples_test::program_runs("ovr_peltrax_multinomial_ml")
            .once("output", "proc peltrax data=verbagg_want method=laplace;\n"
                            "  class resp Gender btype id;\n"
                            "  model resp = Anger Gender btype / dist=multinomial solution;\n"
                            "  random intercept / subject=id;\n"
                            "  output out=ordinal_rows pred pred(noblup) pred(ilink) resid;\nrun;\n");
    ASSERT_EQ(r.status, 0) << r.log;
    EXPECT_NE(r.log.find("are not formed for the category rows of a multinomial response"), std::string::npos);
    const Table pe = examples_test::step_table(r.out, 1, "parameterestimates");
    const Table t = examples_test::load_table(r.out / "ordinal_rows.csv");
    ASSERT_TRUE(pe.exists && t.exists);
    ASSERT_EQ(t.rows.size(), 1440u);
    EXPECT_TRUE(t.columns.end() == std::find(t.columns.begin(), t.columns.end(), "Resid"));
    const double cut_step = number(pe, 1, "Estimate") - number(pe, 0, "Estimate");
    for (std::size_t i = 0; i < 1440; i += 2) {
        EXPECT_EQ(t.cell(i, "_LEVEL_"), "no");
        EXPECT_EQ(t.cell(i + 1, "_LEVEL_"), "perhaps");
        EXPECT_NEAR(number(t, i + 1, "PredPA") - number(t, i, "PredPA"), cut_step, 1e-10);
        EXPECT_NEAR(number(t, i + 1, "Pred") - number(t, i + 1, "PredPA"), number(t, i, "Pred") - number(t, i, "PredPA"),
                    1e-10);
        EXPECT_NEAR(number(t, i, "PredMu"), 1 / (1 + std::exp(-number(t, i, "Pred"))), 1e-12);
    }
}

// The conditional standard errors of the category rows after the Laplace
// fit: from the persons' records at the estimates (the inverse Hessian P at
// the mode and the mode's derivatives D by every parameter) and the
// covariance C of all parameters, P + D'CD and D'C, against the same
// quantities written out in R with D by differences of the mode search
// (examples/tests/reference/peltrax_multinomial_ml_output_reference.{R,csv})
// for the first six answers.
TEST(PeltraxMultinomialMlOutput, ConditionalStandardErrorsOfTheCategoryRows) {
    const examples_test::ProgramRun r =
        examples_test::program_runs("ovr_peltrax_multinomial_ml")
            .once("output_se", "proc peltrax data=verbagg_want method=laplace;\n"
                               "  class resp Gender btype id;\n"
                               "  model resp = Anger Gender btype / dist=multinomial;\n"
                               "  random intercept / subject=id;\n"
                               "  output out=ordinal_se pred stderr stderr(ilink) lcl ucl;\n"
                               "  nloptions gconv=1e-12;\nrun;\n");
    ASSERT_EQ(r.status, 0) << r.log;
    const Table t = examples_test::load_table(r.out / "ordinal_se.csv");
    ASSERT_TRUE(t.exists);
    ASSERT_EQ(t.rows.size(), 1440u);
    const fs::path refs = fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_multinomial_ml_output_reference.csv";
    auto want = [&](std::size_t obs, const std::string& level, const std::string& quantity) {
        return examples_test::reference_in(refs, std::to_string(obs), level, quantity);
    };
    for (std::size_t obs = 1; obs <= 6; ++obs)
        for (std::size_t j = 0; j < 2; ++j) {
            const std::size_t i = 2 * (obs - 1) + j;
            const std::string level = j == 0 ? "no" : "perhaps";
            EXPECT_EQ(t.cell(i, "_LEVEL_"), level);
            EXPECT_NEAR(number(t, i, "Pred"), want(obs, level, "pred"), 1e-5) << obs << level;
            const double se = want(obs, level, "stderr");
            EXPECT_NEAR(number(t, i, "StdErr"), se, 1e-5 * se) << obs << level;
            EXPECT_NEAR(number(t, i, "StdErrMu"), want(obs, level, "stderrmu"), 1e-5 * se) << obs << level;
            // The limits lie the same multiple of the error either side.
            EXPECT_NEAR(number(t, i, "UCL") - number(t, i, "Pred"), number(t, i, "Pred") - number(t, i, "LCL"), 1e-9);
            EXPECT_GT(number(t, i, "UCL") - number(t, i, "Pred"), 1.9 * number(t, i, "StdErr"));
        }
}

}  // namespace

namespace {

// The cumulative probit by quadrature: the multilevel grid (FASTQUAD) over
// the one level of the person's intercept is the one-level grid (both fits
// searched to GCONV=1e-12, so that their estimates compare to 1e-5); the
// complementary log-log link fits by the Laplace approximation.
TEST(PeltraxMultinomialMlLinks, FastQuadratureOverOneLevelIsTheGrid) {
    std::string text;
    for (const char* method : {"quad(qpoints=7 fastquad)", "quad(qpoints=7)", "laplace"})
        text += std::string("proc peltrax data=verbagg_want method=") + method +
                ";\n  class resp Gender btype id;\n  model resp = Anger Gender btype / dist=multinomial link=" +
                (std::string(method) == "laplace" ? "cumcll" : "cumprobit") +
                " solution;\n  random intercept / subject=id;\n" +
                (std::string(method) == "laplace" ? "" : "  nloptions gconv=1e-12;\n") + "run;\n";
    const examples_test::ProgramRun r = examples_test::program_runs("ovr_peltrax_multinomial_ml").once("links", text);
    ASSERT_EQ(r.status, 0) << r.log;
    const Table a = examples_test::step_table(r.out, 1, "parameterestimates");
    const Table b = examples_test::step_table(r.out, 2, "parameterestimates");
    ASSERT_TRUE(a.exists && b.exists);
    ASSERT_EQ(a.rows.size(), b.rows.size());
    for (std::size_t i = 0; i < a.rows.size(); ++i)
        EXPECT_NEAR(number(a, i, "Estimate"), number(b, i, "Estimate"), 1e-5);
    const Table fa = examples_test::step_table(r.out, 1, "fitstatistics");
    const Table fb = examples_test::step_table(r.out, 2, "fitstatistics");
    ASSERT_TRUE(fa.exists && fb.exists);
    EXPECT_NEAR(number(fa, 0, "Value"), number(fb, 0, "Value"), 1e-8 * number(fb, 0, "Value"));
    const Table c = examples_test::step_table(r.out, 3, "convergencestatus");
    ASSERT_TRUE(c.exists);
    EXPECT_EQ(c.cell(0, "Status"), "0");
}

}  // namespace

// The PELTRAX example of ordered and nominal answers with a random intercept
// (examples/peltrax_multinomial_pl.ovr) runs through the whole host. The
// pseudo-likelihood fits are set beside an independent dense computation in
// R of the same doubly iterative fit
// (examples/tests/reference/peltrax_multinomial_pl_reference.{R,csv}), whose
// converged pseudo-data, fitted once more as a linear mixed model, return
// its estimates: cut-points (or the generalized logits' intercepts), fixed
// effects and their standard errors, the
// person variance and the criterion (the fit stops once nothing moves by
// 1e-8 relative, so the criterion is compared at that precision).
#include <gtest/gtest.h>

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
        fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_multinomial_pl_reference.csv", model, quantity, name);
}

Table step_table(int step, const std::string& name) {
    return examples_test::step_table(examples_test::example_output("peltrax_multinomial_pl"), step, name);
}

double number(const Table& t, std::size_t row, const std::string& column) {
    return examples_test::table_number(t, row, column);
}

// The estimates table's rows: a cut-point per answer but the last, then the
// columns after the intercept (reference names; empty for a zero level).
struct EstimateRow {
    const char* effect;
    const char* response;
    const char* name;
};
const std::vector<EstimateRow> kRows = {{"Intercept", "no", "no"},       {"Intercept", "perhaps", "perhaps"},
                                        {"Anger", "", "Anger"},          {"Gender", "", "GenderF"},
                                        {"Gender", "", ""},              {"btype", "", "btypecurse"},
                                        {"btype", "", "btypescold"},     {"btype", "", ""}};

// The nominal model's rows: each design column once per answer but the
// reference one ("yes"); reference names "answer:column".
std::vector<EstimateRow> nominal_rows() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n;
        for (const char* c : {"Intercept", "Anger", "GenderF", "", "btypecurse", "btypescold", ""})
            for (const char* r : {"no", "perhaps"}) n.push_back(*c ? std::string(r) + ":" + c : std::string());
        return n;
    }();
    const char* effects[] = {"Intercept", "Anger", "Gender", "Gender", "btype", "btype", "btype"};
    std::vector<EstimateRow> rows;
    for (std::size_t i = 0; i < names.size(); ++i)
        rows.push_back({effects[i / 2], i % 2 == 0 ? "no" : "perhaps", names[i].c_str()});
    return rows;
}

struct Case {
    int step;
    const char* model;
    bool nominal;
};

class PeltraxMultinomialPl : public ::testing::TestWithParam<Case> {};

TEST_P(PeltraxMultinomialPl, AgreesWithTheDenseDoublyIterativeFit) {
    const Case& c = GetParam();
    const Table conv = step_table(c.step, "convergencestatus");
    ASSERT_TRUE(conv.exists);
    EXPECT_EQ(conv.cell(0, "Status"), "0") << conv.cell(0, "Reason");

    const Table pe = step_table(c.step, "parameterestimates");
    ASSERT_TRUE(pe.exists);
    const std::vector<EstimateRow> rows = c.nominal ? nominal_rows() : kRows;
    ASSERT_EQ(pe.rows.size(), rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const EstimateRow& w = rows[r];
        SCOPED_TRACE(std::string(w.effect) + " " + w.response + " " + w.name);
        EXPECT_EQ(pe.cell(r, "Effect"), w.effect);
        EXPECT_EQ(pe.cell(r, "resp"), w.response);
        if (std::string(w.name).empty()) {
            EXPECT_EQ(number(pe, r, "Estimate"), 0.0);
            continue;
        }
        const double want = ref(c.model, "estimate", w.name);
        EXPECT_NEAR(number(pe, r, "Estimate"), want, 1e-6 * std::max(1.0, std::fabs(want)));
        EXPECT_NEAR(number(pe, r, "StdErr"), ref(c.model, "stderr", w.name), 1e-6);
    }

    const Table cp = step_table(c.step, "covparms");
    ASSERT_TRUE(cp.exists);
    ASSERT_EQ(cp.rows.size(), 1u);
    EXPECT_NEAR(number(cp, 0, "Estimate"), ref(c.model, "covparm", "Intercept"), 1e-6);
    // The variance's standard error comes from the final linear model's
    // criterion (R: Richardson differences of its second derivative).
    const double se = ref(c.model, "covparm stderr", "Intercept");
    EXPECT_NEAR(number(cp, 0, "StdErr"), se, 1e-5 * se);

    const Table fit = step_table(c.step, "fitstatistics");
    ASSERT_TRUE(fit.exists);
    EXPECT_NEAR(number(fit, 0, "Value"), ref(c.model, "criterion"), 1e-7 * ref(c.model, "criterion"));
}

// The conditional category rows of the first answer (first person): the
// linear predictor with the person's random effect, its standard error
// from the mixed model equations of the final linearised model in R, on
// both scales, and limits about the prediction (normal or t quantile, the
// same half-width on each side).
TEST(PeltraxMultinomialPlOutput, ConditionalStandardErrorsOfTheCategoryRows) {
    const Table t = examples_test::load_table(examples_test::example_output("peltrax_multinomial_pl") / "person_rows.csv");
    ASSERT_TRUE(t.exists);
    ASSERT_EQ(t.rows.size(), 1440u);
    for (std::size_t j = 0; j < 2; ++j) {
        const std::string level = j == 0 ? "no" : "perhaps";
        SCOPED_TRACE(level);
        EXPECT_EQ(t.cell(j, "_LEVEL_"), level);
        EXPECT_NEAR(number(t, j, "Pred"), ref("rspl", "conditional pred", level), 1e-6);
        EXPECT_NEAR(number(t, j, "StdErr"), ref("rspl", "conditional stderr", level), 1e-6);
        EXPECT_NEAR(number(t, j, "StdErrMu"), ref("rspl", "conditional stderrmu", level), 1e-6);
        EXPECT_NEAR(number(t, j, "UCL") - number(t, j, "Pred"), number(t, j, "Pred") - number(t, j, "LCL"), 1e-9);
        EXPECT_GT(number(t, j, "UCL") - number(t, j, "Pred"), 1.9 * number(t, j, "StdErr"));
        EXPECT_LT(number(t, j, "LCLMu"), number(t, j, "PredMu"));
        EXPECT_GT(number(t, j, "UCLMu"), number(t, j, "PredMu"));
    }
}

// Generalized logits: each category of the first answer with the person's
// random effect, its probability's standard error by the delta method from
// the covariance of the categories' conditional linear predictors (R: the
// joint rows and the joint covariance of the final linearised model), the
// reference category's linear predictor without one; limits in [0, 1].
TEST(PeltraxMultinomialPlOutput, ConditionalStandardErrorsOfTheGeneralizedLogits) {
    const Table t =
        examples_test::load_table(examples_test::example_output("peltrax_multinomial_pl") / "person_categories.csv");
    ASSERT_TRUE(t.exists);
    ASSERT_EQ(t.rows.size(), 2160u);
    for (std::size_t j = 0; j < 3; ++j) {
        const std::string level = j == 0 ? "no" : j == 1 ? "perhaps" : "yes";
        SCOPED_TRACE(level);
        EXPECT_EQ(t.cell(j, "_LEVEL_"), level);
        EXPECT_NEAR(number(t, j, "PredMu"), ref("nominal", "conditional predmu", level), 1e-7);
        EXPECT_NEAR(number(t, j, "StdErrMu"), ref("nominal", "conditional stderrmu", level), 1e-6);
        if (j < 2) EXPECT_NEAR(number(t, j, "StdErr"), ref("nominal", "conditional stderr", level), 1e-6);
        else EXPECT_TRUE(std::isnan(number(t, j, "StdErr")));
        EXPECT_GE(number(t, j, "LCLMu"), 0.0);
        EXPECT_LE(number(t, j, "UCLMu"), 1.0);
        EXPECT_LT(number(t, j, "LCLMu"), number(t, j, "PredMu"));
    }
}

INSTANTIATE_TEST_SUITE_P(Methods, PeltraxMultinomialPl, ::testing::Values(Case{1, "rspl", false}, Case{2, "mspl", false},
                                                                        Case{3, "nominal", true}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.model); });

// Two categories: the cumulative logit of P(r2 = "N") is the binary logit of
// the same event, so both routes (one correlated row per observation and a
// 1 x 1 multinomial block, and the binary pseudo-data) give one fit; the
// binary fit with the default convergence criteria gives it too.
TEST(PeltraxMultinomialPlTwoCategories, EqualsTheBinaryFit) {
    const char* model =
        "  random intercept / subject=id;\nrun;\n";
    const examples_test::ProgramRun r = examples_test::program_runs("ovr_peltrax_multinomial_pl")
                                            .once("two_categories",
                                                  std::string("proc peltrax data=verbagg;\n  class r2 btype id;\n"
                                                              "  model r2 = Anger btype / dist=multinomial solution;\n") +
                                                      model +
                                                      "proc peltrax data=verbagg;\n  class btype id;\n"
                                                      "  model r2 = Anger btype / dist=binary solution;\n" +
                                                      model +
                                                      "proc peltrax data=verbagg;\n  class btype id;\n"
                                                      "  model r2 = Anger btype / dist=binary solution;\n"
                                                      "  random intercept / subject=id;\nrun;\n");
    ASSERT_EQ(r.status, 0) << r.log;
    const Table a = examples_test::step_table(r.out, 1, "parameterestimates");
    const Table b = examples_test::step_table(r.out, 2, "parameterestimates");
    ASSERT_TRUE(a.exists && b.exists);
    ASSERT_EQ(a.rows.size(), 5u);
    ASSERT_EQ(b.rows.size(), 5u);
    EXPECT_EQ(a.cell(0, "r2"), "N");
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(b.cell(i, "Effect") + " " + b.cell(i, "btype"));
        EXPECT_EQ(a.cell(i, "Effect"), b.cell(i, "Effect"));
        EXPECT_NEAR(number(a, i, "Estimate"), number(b, i, "Estimate"), 1e-6);
        if (i < 4) EXPECT_NEAR(number(a, i, "StdErr"), number(b, i, "StdErr"), 1e-6);
    }
    const Table ca = examples_test::step_table(r.out, 1, "covparms");
    const Table cb = examples_test::step_table(r.out, 2, "covparms");
    ASSERT_TRUE(ca.exists && cb.exists);
    EXPECT_NEAR(number(ca, 0, "Estimate"), number(cb, 0, "Estimate"), 1e-6);
    EXPECT_NEAR(number(ca, 0, "StdErr"), number(cb, 0, "StdErr"), 1e-6);
    const Table fa = examples_test::step_table(r.out, 1, "fitstatistics");
    const Table fb = examples_test::step_table(r.out, 2, "fitstatistics");
    ASSERT_TRUE(fa.exists && fb.exists);
    EXPECT_NEAR(number(fa, 0, "Value"), number(fb, 0, "Value"), 1e-7 * number(fb, 0, "Value"));

    // With the default convergence criteria the loop goes on to the same
    // fixed point: the relative gradient criterion, measured against a
    // criterion near 35,000, would stop it where the variance is still
    // 1e-3 short.
    const Table cc = examples_test::step_table(r.out, 3, "covparms");
    const Table pc = examples_test::step_table(r.out, 3, "parameterestimates");
    ASSERT_TRUE(cc.exists && pc.exists);
    EXPECT_NEAR(number(cc, 0, "Estimate"), number(cb, 0, "Estimate"), 1e-6);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(number(pc, i, "Estimate"), number(b, i, "Estimate"), 1e-6);
}

}  // namespace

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
        EXPECT_EQ(pe.cell(r, "VarID"), w.response);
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

    const Table fit = step_table(c.step, "fitstatistics");
    ASSERT_TRUE(fit.exists);
    EXPECT_NEAR(number(fit, 0, "Value"), ref(c.model, "criterion"), 1e-7 * ref(c.model, "criterion"));
}

INSTANTIATE_TEST_SUITE_P(Methods, PeltraxMultinomialPl, ::testing::Values(Case{1, "rspl", false}, Case{2, "mspl", false},
                                                                        Case{3, "nominal", true}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.model); });

}  // namespace

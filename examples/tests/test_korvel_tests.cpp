// The tests of the fixed effects of examples/tests/programs/fixed_tests.ovr,
// run through the whole host with saved tables, against the values of
// korvel_tests_reference.R (lme4, lmerTest and nlme): F statistics of Type 1,
// 2 and 3 and their denominator df under the containment, between-within
// and Satterthwaite methods.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/cli/run_program.h"
#include "host/core/run_config.h"
#include "host/data/csv_scanner.h"

namespace {

namespace fs = std::filesystem;

// Every record of a CSV file, its fields as texts.
std::vector<std::vector<std::string>> csv_records(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    host::data::CsvScanner scan(all, p.string());
    std::vector<std::vector<std::string>> out;
    std::vector<std::string_view> fields;
    while (scan.next(fields)) out.emplace_back(fields.begin(), fields.end());
    return out;
}

// Effect name as the tables show it: R's "a:b" is "a*b".
std::string table_name(std::string r) {
    if (r == "(Intercept)") return "Intercept";
    for (char& c : r)
        if (c == ':') c = '*';
    return r;
}

// (model, quantity) -> effect -> value.
using Reference = std::map<std::string, std::map<std::string, double>>;

Reference load_reference() {
    Reference ref;
    const auto rows =
        csv_records(fs::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_tests_reference.csv");
    for (size_t i = 1; i < rows.size(); ++i)
        if (rows[i].size() == 4)
            ref[rows[i][0] + "|" + rows[i][1]][table_name(rows[i][2])] = std::stod(rows[i][3]);
    return ref;
}

// Runs examples/tests/programs/NAME.ovr with saved tables into its own folder.
fs::path run(const std::string& name) {
    const fs::path out = fs::temp_directory_path() / ("ovr_" + name + "_" + std::to_string(::getpid()));
    fs::remove_all(out);
    fs::create_directories(out);
    host::RunConfig c;
    c.programPath = (fs::path(OVR_EXAMPLES_DIR) / "tests/programs" / (name + ".ovr")).string();
    c.programName = name;
    c.dataDir = (fs::path(OVR_EXAMPLES_DIR) / "data").string();
    c.outDir = out.string();
    c.quiet = true;
    c.saveTables = true;
    EXPECT_LE(host::cli::runProgram(c), host::cli::kExitWarnings) << "see " << out;
    return out;
}

// The tests program runs once per test process.
fs::path run_program() {
    static const fs::path out = run("fixed_tests");
    return out;
}

class RemoveOutput : public ::testing::Environment {
  public:
    void TearDown() override { fs::remove_all(run_program()); }
};
const auto* const kRemoveOutput = ::testing::AddGlobalTestEnvironment(new RemoveOutput);

// One column of a saved tests table against one reference quantity.
struct Check {
    const char* model;
    int step;
    int type;
    const char* column;    // FValue, DenDF or NumDF
    const char* quantity;  // of the reference file
    double tolerance;      // relative
};

TEST(FixedEffectTests, AgreeWithOtherSoftware) {
    const Reference ref = load_reference();
    const fs::path out = run_program();
    // F statistics: the fits agree to about 1e-7 in the parameters. Integer
    // df (containment, between-within) are exact; Satterthwaite df follow the
    // parameters like the F values.
    const std::vector<Check> checks = {
        {"orth_cs_bw", 1, 1, "FValue", "type1_f", 1e-6},
        {"orth_cs_bw", 1, 2, "FValue", "type2_f", 1e-6},
        {"orth_cs_bw", 1, 3, "FValue", "type3_f", 1e-6},
        {"orth_cs_bw", 1, 3, "NumDF", "type3_numdf", 0},
        {"orth_cs_bw", 1, 3, "DenDF", "type3_dendf", 0},
        {"orth_ri_sat", 2, 1, "FValue", "type1_f", 1e-6},
        {"orth_ri_sat", 2, 1, "DenDF", "type1_dendf", 1e-6},
        {"orth_ri_sat", 2, 3, "FValue", "type3_f_lmertest", 1e-6},
        {"orth_ri_sat", 2, 3, "DenDF", "type3_dendf", 1e-6},
        {"orth_ri_contain", 3, 3, "FValue", "type3_f", 1e-6},
        {"orth_ri_contain", 3, 3, "DenDF", "type3_dendf", 0},
        {"sp_contain", 4, 1, "FValue", "type1_f", 2e-6},
        {"sp_contain", 4, 3, "FValue", "type3_f", 2e-6},
        {"sp_contain", 4, 3, "NumDF", "type3_numdf", 0},
        {"sp_contain", 4, 3, "DenDF", "type3_dendf", 0},
        {"sp_bw", 5, 3, "FValue", "type3_f", 2e-6},
        {"sp_bw", 5, 3, "DenDF", "type3_dendf", 0},
        {"sp_sat", 6, 2, "FValue", "type2_f", 2e-6},
        {"sp_sat", 6, 3, "FValue", "type3_f_lmertest", 2e-6},
        {"sp_sat", 6, 3, "DenDF", "type3_dendf", 2e-5},
        {"orth_ml", 8, 1, "FValue", "type1_f", 1e-6},
    };
    for (const Check& c : checks) {
        SCOPED_TRACE(std::string(c.model) + " Tests" + std::to_string(c.type) + " " + c.column);
        const auto it = ref.find(std::string(c.model) + "|" + c.quantity);
        ASSERT_NE(it, ref.end());
        const fs::path file = out / ("s" + std::to_string(c.step) + "_tests" + std::to_string(c.type) + ".csv");
        const auto rows = csv_records(file);
        ASSERT_GE(rows.size(), 2u) << file;
        int col = -1;
        for (size_t j = 0; j < rows[0].size(); ++j)
            if (rows[0][j] == c.column) col = int(j);
        ASSERT_GE(col, 0);
        // Exactly the tested effects: the intercept only where it is tested.
        EXPECT_EQ(rows.size() - 1, it->second.size());
        for (size_t i = 1; i < rows.size(); ++i) {
            const auto want = it->second.find(rows[i][0]);
            ASSERT_NE(want, it->second.end()) << rows[i][0];
            const double got = std::stod(rows[i][size_t(col)]);
            EXPECT_NEAR(got, want->second, c.tolerance * std::fabs(want->second) + 1e-9) << rows[i][0];
        }
    }
}

// The column `name` of a saved table, by its first cell.
std::map<std::string, double> column(const fs::path& file, const std::string& name) {
    const auto rows = csv_records(file);
    std::map<std::string, double> out;
    if (rows.empty()) return out;
    size_t col = rows[0].size();
    for (size_t j = 0; j < rows[0].size(); ++j)
        if (rows[0][j] == name) col = j;
    for (size_t i = 1; i < rows.size(); ++i)
        if (col < rows[i].size()) out[rows[i][0]] = std::stod(rows[i][col]);
    return out;
}

// DDF= values go to the intercept (tested) and age; the other effects keep
// their containment df. Each 1-df row of LComponents is the t form of its
// test, with the test's df; CHISQ is NumDF x F.
TEST(FixedEffectTests, DdfValuesComponentsAndChiSquare) {
    const fs::path out = run_program();
    const auto den = column(out / "s7_tests3.csv", "DenDF");
    const auto f = column(out / "s7_tests3.csv", "FValue");
    const auto chisq = column(out / "s7_tests3.csv", "ChiSq");
    const std::map<std::string, double> want = {{"Intercept", 30}, {"age", 40}, {"Sex", 79}, {"age*Sex", 79}};
    EXPECT_EQ(den, want);
    const auto t = column(out / "s7_lcomponents.csv", "tValue");
    const auto df = column(out / "s7_lcomponents.csv", "DF");
    ASSERT_EQ(t.size(), 4u);
    for (const auto& [effect, value] : t) {
        EXPECT_NEAR(value * value, f.at(effect), 1e-10 * f.at(effect)) << effect;
        EXPECT_EQ(df.at(effect), want.at(effect)) << effect;
        EXPECT_NEAR(chisq.at(effect), f.at(effect), 1e-12 * f.at(effect)) << effect;
    }
}

// The solution rows take the denominator df of their effect's test:
// between-within under REPEATED (Sex 25, the others 79 as nlme splits them)
// and containment with a random intercept.
TEST(FixedEffectTests, SolutionRowsTakeTheirEffectsDf) {
    const fs::path out = run_program();
    for (int step : {1, 3}) {
        SCOPED_TRACE(step);
        const auto den = column(out / ("s" + std::to_string(step) + "_tests3.csv"), "DenDF");
        const auto rows = csv_records(out / ("s" + std::to_string(step) + "_solutionf.csv"));
        ASSERT_GE(rows.size(), 7u);
        size_t df_col = 0;
        for (size_t j = 0; j < rows[0].size(); ++j)
            if (rows[0][j] == "DF") df_col = j;
        ASSERT_GT(df_col, 0u);
        for (size_t i = 1; i < rows.size(); ++i) {
            if (rows[i][df_col] == "." || den.count(rows[i][0]) == 0) continue;
            EXPECT_EQ(std::stod(rows[i][df_col]), den.at(rows[i][0])) << rows[i][0];
        }
        if (step == 1) {
            EXPECT_EQ(den.at("Sex"), 25);
            EXPECT_EQ(den.at("age"), 79);
        }
    }
}

// Under ML the parameter count of the information criteria is q plus the
// ranks of the fixed effects: AIC as lme4 gives it.
TEST(FixedEffectTests, MaximumLikelihoodCountsTheEffectRanks) {
    const Reference ref = load_reference();
    const auto fit = column(run_program() / "s8_fitstatistics.csv", "Value");
    EXPECT_NEAR(fit.at("-2 Log Likelihood"), ref.at("orth_ml|m2ll").at(""), 1e-7);
    EXPECT_NEAR(fit.at("AIC (lower is better)"), ref.at("orth_ml|aic").at(""), 1e-7);
}

// RANKS gives rank(X) and rank[X Z]; IC the information criteria, whose AIC
// is that of FitStatistics. Both, and the L components of step 7, print
// through their templates: fixed decimals and p-values as "<.0001".
TEST(FixedEffectTests, RanksInformationCriteriaAndComponentsPrintThroughTheirTemplates) {
    const Reference ref = load_reference();
    const fs::path out = run_program();
    const auto ranks = column(out / "s8_ranks.csv", "Value");
    ASSERT_EQ(ranks.size(), 2u);
    EXPECT_EQ(ranks.at("Rank of X"), ref.at("orth_ml|rank_x").at(""));
    EXPECT_EQ(ranks.at("Rank of [X Z]"), ref.at("orth_ml|rank_xz").at(""));
    const auto ic = csv_records(out / "s8_infocrit.csv");
    ASSERT_EQ(ic.size(), 2u);
    ASSERT_EQ(ic[0].size(), 7u);
    EXPECT_EQ(ic[0][1], "Parms");
    EXPECT_NEAR(std::stod(ic[1][2]), ref.at("orth_ml|aic").at(""), 1e-7);
    std::ifstream in(out / "fixed_tests.lst");
    std::stringstream text;
    text << in.rdbuf();
    const std::string listing = text.str();
    const size_t components = listing.find("Type 3 L Components");
    ASSERT_NE(components, std::string::npos);
    // age: estimate and standard error to four decimals, its p-value below
    // 1e-4.
    const auto est = column(out / "s7_lcomponents.csv", "Estimate");
    char want[64];
    std::snprintf(want, sizeof want, "%.4f", est.at("age"));
    const size_t age = listing.find("\n", listing.find(" age ", components));
    const std::string line = listing.substr(listing.rfind('\n', age - 1), age - listing.rfind('\n', age - 1));
    EXPECT_NE(line.find(want), std::string::npos) << line;
    EXPECT_NE(line.find("<.0001"), std::string::npos) << line;
    const size_t criteria = listing.find("Information Criteria");
    ASSERT_NE(criteria, std::string::npos);
    EXPECT_NE(listing.find("Rank of [X Z]", listing.rfind("Ranks", criteria)), std::string::npos);
}

// The null-model test with a WEIGHT variable (one weight 0, left out): the
// chi-square is -2 log L of the weighted linear model less the fit's, REML
// and ML (korvel_null_model_reference.R), on one df; steps 3 and 4 fit the
// same models through the sparse equations and give the same test; step 5
// is a crossed design through the sparse equations (two df).
TEST(FitStatisticsTables, NullModelTestWithWeights) {
    const fs::path out = run("null_model");
    const auto ref = csv_records(fs::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_null_model_reference.csv");
    ASSERT_EQ(ref.size(), 4u);
    {
        const auto lrt = csv_records(out / "s5_lrt.csv");
        ASSERT_EQ(lrt.size(), 2u);
        EXPECT_EQ(lrt[1][0], "2");
        const double want = std::stod(ref[3][1]);
        EXPECT_NEAR(std::stod(lrt[1][1]), want, 1e-7 * want);
    }
    for (int step : {1, 2, 3, 4}) {
        SCOPED_TRACE(step);
        const auto lrt = csv_records(out / ("s" + std::to_string(step) + "_lrt.csv"));
        ASSERT_EQ(lrt.size(), 2u);
        EXPECT_EQ(lrt[0][1], "ChiSq");
        EXPECT_EQ(lrt[1][0], "1");
        const double want = std::stod(ref[size_t(2 - step % 2)][1]);
        EXPECT_NEAR(std::stod(lrt[1][1]), want, 1e-7 * want);
    }
    fs::remove_all(out);
}

// OUTP= and OUTPM= of examples/tests/programs/predictions.ovr against lme4's
// predictions and the closed forms of korvel_predictions_reference.R, row by
// row: predictions, their standard errors and lower limits, Pearson,
// studentized and scaled residuals, and under DDFM=SATTERTHWAITE the df of
// each marginal prediction. The fits agree to about 1e-7 in the parameters.
TEST(PredictedValues, ConditionalAndMarginalAgreeWithTheEquations) {
    const fs::path out = run("predictions");
    const auto ref = csv_records(fs::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_predictions_reference.csv");
    ASSERT_EQ(ref.size(), 181u);
    auto index = [](const std::vector<std::string>& header, const std::string& name) {
        for (size_t j = 0; j < header.size(); ++j)
            if (header[j] == name) return j;
        ADD_FAILURE() << name;
        return size_t(0);
    };
    const struct {
        const char* file;
        const char* column;
        const char* reference;
    } pairs[] = {{"pc.csv", "Pred", "pred_c_lme4"},          {"pc.csv", "StdErrPred", "se_c"},
                 {"pc.csv", "PearsonResid", "pearson_c"},    {"pc.csv", "StudentResid", "student_c"},
                 {"pm.csv", "Pred", "pred_m_lme4"},          {"pm.csv", "StdErrPred", "se_m"},
                 {"pm.csv", "Lower", "lower_m"},             {"pm.csv", "PearsonResid", "pearson_m"},
                 {"pm.csv", "StudentResid", "student_m"},    {"pm.csv", "ScaledResid", "scaled_m"},
                 {"pm.csv", "ScaledDep", "scaled_dep"},      {"pms.csv", "DF", "df_sat_m"}};
    for (const auto& pr : pairs) {
        SCOPED_TRACE(std::string(pr.file) + " " + pr.column);
        const auto rows = csv_records(out / pr.file);
        ASSERT_EQ(rows.size(), ref.size());
        const size_t a = index(rows[0], pr.column), b = index(ref[0], pr.reference);
        // Raw residuals are the response less the prediction.
        const size_t y = index(rows[0], "Reaction"), r = index(rows[0], "Resid"), p = index(rows[0], "Pred");
        for (size_t i = 1; i < rows.size(); ++i) {
            const double want = std::stod(ref[i][b]);
            EXPECT_NEAR(std::stod(rows[i][a]), want, 1e-6 * std::max(1.0, std::fabs(want))) << i;
            EXPECT_NEAR(std::stod(rows[i][r]), std::stod(rows[i][y]) - std::stod(rows[i][p]), 1e-9) << i;
        }
    }
    // The new variables carry their labels.
    const auto meta = csv_records(out / "pm.csv.meta");
    std::map<std::string, std::string> labels;
    for (const auto& row : meta)
        if (row.size() == 5) labels[row[0]] = row[4];
    EXPECT_EQ(labels["Pred"], "Predicted Mean");
    EXPECT_EQ(labels["ScaledResid"], "Scaled Residual");
    EXPECT_EQ(labels["DF"], "");
    fs::remove_all(out);
}

// Tables the statements do not ask for are not written.
TEST(FixedEffectTests, OnlyTheRequestedTypes) {
    const fs::path out = run_program();
    const struct {
        int step;
        bool type[3];
    } expect[] = {{1, {true, true, true}}, {2, {true, false, true}}, {3, {false, false, true}},
                  {5, {false, false, true}}, {6, {false, true, true}}};
    for (const auto& e : expect)
        for (int t = 1; t <= 3; ++t)
            EXPECT_EQ(fs::exists(out / ("s" + std::to_string(e.step) + "_tests" + std::to_string(t) + ".csv")),
                      e.type[t - 1])
                << "step " << e.step << " type " << t;
}

}  // namespace

// E3 with NOTEST: a Type 3 coefficient table per effect and no tests table.
// The rows of A are the textbook ones: A a - A 3 with A*B averaged over B.
TEST(FixedEffectTests, TypeThreeCoefficientsWithoutTests) {
    const fs::path out = run_program();
    EXPECT_FALSE(fs::exists(out / "s9_tests3.csv"));
    for (const char* f : {"s9_coef.csv", "s9_coef_2.csv", "s9_coef_3.csv"}) EXPECT_TRUE(fs::exists(out / f)) << f;
    const auto rows = csv_records(out / "s9_coef.csv");
    ASSERT_EQ(rows.size(), 17u);  // header and 16 columns of X
    size_t r1 = 0, r2 = 0;
    for (size_t j = 0; j < rows[0].size(); ++j) {
        if (rows[0][j] == "Row1") r1 = j;
        if (rows[0][j] == "Row2") r2 = j;
    }
    ASSERT_GT(r1, 0u);
    ASSERT_GT(r2, 0u);
    const double t = 1.0 / 3;
    const std::vector<double> row1 = {0, 1, 0, -1, 0, 0, 0, t, t, t, 0, 0, 0, -t, -t, -t};
    const std::vector<double> row2 = {0, 0, 1, -1, 0, 0, 0, 0, 0, 0, t, t, t, -t, -t, -t};
    for (size_t i = 0; i < 16; ++i) {
        EXPECT_NEAR(std::stod(rows[i + 1][r1]), row1[i], 1e-12) << i;
        EXPECT_NEAR(std::stod(rows[i + 1][r2]), row2[i], 1e-12) << i;
    }
}

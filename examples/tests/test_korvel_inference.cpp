// The KORVEL inference example (examples/korvel_inference.ovr) run through the
// whole host as `ovr --save-tables` runs it; its saved tables against the
// dense formulas and lme4/pbkrtest (tests/reference/korvel_inference_reference.R).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "examples/tests/program_runs.h"
#include "host/cli/run_program.h"
#include "host/core/run_config.h"

namespace {

namespace fs = std::filesystem;

using Row = std::vector<std::string>;

// The saved tables hold no quoted commas in these columns: a plain split.
std::vector<Row> read_csv(const fs::path& p) {
    std::ifstream in(p);
    std::vector<Row> rows;
    std::string line;
    while (std::getline(in, line)) {
        Row row;
        std::string cell;
        std::stringstream ss(line);
        while (std::getline(ss, cell, ',')) {
            if (cell.size() >= 2 && cell.front() == '"' && cell.back() == '"')
                cell = cell.substr(1, cell.size() - 2);
            while (!cell.empty() && cell.back() == ' ') cell.pop_back();
            while (!cell.empty() && cell.front() == ' ') cell.erase(cell.begin());
            row.push_back(cell);
        }
        if (!line.empty() && line.back() == ',') row.push_back("");
        rows.push_back(row);
    }
    return rows;
}

struct Table {
    std::vector<std::string> columns;
    std::vector<Row> rows;
    int col(const std::string& name) const {
        for (size_t i = 0; i < columns.size(); ++i)
            if (columns[i] == name) return int(i);
        return -1;
    }
    std::string cell(const Row& r, const std::string& name) const {
        const int c = col(name);
        return c >= 0 && size_t(c) < r.size() ? r[size_t(c)] : std::string();
    }
};

Table load_table(const fs::path& p) {
    Table t;
    std::vector<Row> all = read_csv(p);
    if (all.empty()) return t;
    t.columns = all.front();
    t.rows.assign(all.begin() + 1, all.end());
    return t;
}

// (model|quantity|name) -> value.
const std::map<std::string, double>& reference() {
    static const std::map<std::string, double> ref = [] {
        std::map<std::string, double> r;
        const std::vector<Row> all =
            read_csv(fs::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_inference_reference.csv");
        for (size_t i = 1; i < all.size(); ++i)
            if (all[i].size() >= 4)
                r[all[i][0] + "|" + all[i][1] + "|" + all[i][2]] = std::stod(all[i][3]);
        return r;
    }();
    return ref;
}
double ref(const std::string& model, const std::string& quantity, const std::string& name) {
    const auto it = reference().find(model + "|" + quantity + "|" + name);
    EXPECT_NE(it, reference().end()) << model << " " << quantity << " " << name;
    return it == reference().end() ? NAN : it->second;
}

fs::path output_root() {
    return fs::temp_directory_path() / ("ovr_inference_" + std::to_string(::getpid()));
}

class RemoveOutput : public ::testing::Environment {
  public:
    void TearDown() override { fs::remove_all(output_root()); }
};
const auto* const kRemoveOutput = ::testing::AddGlobalTestEnvironment(new RemoveOutput);

// Runs the example once per test process; returns its output folder.
const fs::path& run_example() {
    static const fs::path out = [] {
        const fs::path o = output_root() / "korvel_inference";
        fs::remove_all(o);
        fs::create_directories(o);
        host::RunConfig c;
        c.programPath = (fs::path(OVR_EXAMPLES_DIR) / "korvel_inference.ovr").string();
        c.programName = "korvel_inference";
        c.dataDir = (fs::path(OVR_EXAMPLES_DIR) / "data").string();
        c.outDir = o.string();
        c.quiet = true;
        c.saveTables = true;
        EXPECT_LE(host::cli::runProgram(c), host::cli::kExitWarnings) << "see " << o;
        return o;
    }();
    return out;
}

// The row name of a solution row: the effect, then the level texts of the
// CLASS columns that the row fills (Intercept, "Sex Female", "age*Sex Female").
std::string row_name(const Table& t, const Row& r, const std::vector<std::string>& class_cols) {
    std::string name = t.cell(r, "Effect");
    for (const std::string& c : class_cols) {
        const std::string v = t.cell(r, c);
        if (!v.empty()) name += " " + v;
    }
    return name;
}

struct KrCase {
    int step;
    const char* model;
    std::vector<std::string> class_cols;
    std::vector<std::string> rows;  // the estimable rows, by name
};

class KorvelKenwardRoger : public ::testing::TestWithParam<KrCase> {};

// SolutionF with DDFM=KR: the adjusted standard errors and the Kenward-Roger
// df of every row agree with the dense formulas at the observed information;
// pbkrtest (expected information) agrees within the difference of the two.
TEST_P(KorvelKenwardRoger, SolutionFMatchesTheDenseFormulas) {
    const KrCase& kc = GetParam();
    const Table t = load_table(run_example() / ("s" + std::to_string(kc.step) + "_solutionf.csv"));
    ASSERT_FALSE(t.rows.empty()) << kc.model << ": no SolutionF";
    int seen = 0;
    for (const Row& r : t.rows) {
        const std::string name = row_name(t, r, kc.class_cols);
        if (std::find(kc.rows.begin(), kc.rows.end(), name) == kc.rows.end()) continue;
        ++seen;
        const double est = std::stod(t.cell(r, "Estimate")), se = std::stod(t.cell(r, "StdErr"));
        const double df = std::stod(t.cell(r, "DF")), tv = std::stod(t.cell(r, "tValue"));
        const double want_se = ref(kc.model, "kr_stderr", name),
                     want_df = ref(kc.model, "kr_df", name);
        EXPECT_NEAR(est, ref(kc.model, "estimate", name), 1e-6 * std::fabs(est) + 1e-9) << name;
        // 5e-6: the reference W inverts a numerical Hessian (numDeriv), good
        // to about six digits; the unbalanced fit shows 1.1e-6.
        EXPECT_NEAR(se, want_se, 5e-6 * want_se) << name;
        EXPECT_NEAR(df, want_df, 1e-5 * want_df) << name;
        EXPECT_NEAR(tv, est / want_se, 5e-6 * std::fabs(tv)) << name;
        // Expected against observed information: within a few percent here.
        EXPECT_NEAR(se, ref(kc.model, "pbkr_stderr", name), 0.02 * want_se) << name;
        EXPECT_NEAR(df, ref(kc.model, "pbkr_df", name), 0.1 * want_df) << name;
    }
    EXPECT_EQ(seen, int(kc.rows.size())) << kc.model;
}

INSTANTIATE_TEST_SUITE_P(
    Fits, KorvelKenwardRoger,
    ::testing::Values(
        KrCase{1, "sleep_kr", {}, {"Intercept", "Days"}},
        KrCase{2, "sleepu_kr", {}, {"Intercept", "Days"}},
        KrCase{3, "ortho_kr", {"Sex"}, {"Intercept", "Sex Female", "age", "age*Sex Female"}}),
    [](const ::testing::TestParamInfo<KrCase>& info) { return std::string(info.param.model); });

double num(const Table& t, const Row& r, const std::string& col) {
    return std::stod(t.cell(r, col));
}

// CovB under DDFM=KR is the adjusted covariance; CorrB its correlations;
// InvCovB its inverse bordered by C^-1 b and b'C^-1 b + r'V^-1 r (checked as
// InvCovB x CovB = I and through the solution row of SolutionF).
TEST(KorvelCovarianceTables, AdjustedCovBCorrBAndInverse) {
    const std::string m = "sleepu_kr";
    const std::vector<std::string> names = {"Intercept", "Days"};
    const Table covb = load_table(run_example() / "s2_covb.csv");
    const Table corrb = load_table(run_example() / "s2_corrb.csv");
    const Table inv = load_table(run_example() / "s2_invcovb.csv");
    const Table sol = load_table(run_example() / "s2_solutionf.csv");
    ASSERT_EQ(covb.rows.size(), 2u);
    ASSERT_EQ(corrb.rows.size(), 2u);
    ASSERT_EQ(inv.rows.size(), 3u) << "one more row than CovB, for the response";
    EXPECT_EQ(inv.cell(inv.rows[2], "Effect"), "Reaction");
    EXPECT_EQ(covb.col("Col3"), -1);
    double c[2][2], v[3][3];
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) {
            const std::string col = "Col" + std::to_string(j + 1);
            c[i][j] = num(covb, covb.rows[size_t(i)], col);
            const double want = ref(m, "kr_covb", names[size_t(i)] + " " + names[size_t(j)]);
            // Relative to the variances (the tolerance of SolutionF).
            const double scale =
                std::sqrt(ref(m, "kr_covb", names[size_t(i)] + " " + names[size_t(i)]) *
                          ref(m, "kr_covb", names[size_t(j)] + " " + names[size_t(j)]));
            EXPECT_NEAR(c[i][j], want, 1e-5 * scale) << i << j;
            const double wr = want / scale;
            EXPECT_NEAR(num(corrb, corrb.rows[size_t(i)], col), wr, 5e-6) << i << j;
        }
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            v[i][j] = num(inv, inv.rows[size_t(i)], "Col" + std::to_string(j + 1));
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            EXPECT_NEAR(v[i][0] * c[0][j] + v[i][1] * c[1][j], i == j ? 1 : 0, 1e-9) << i << j;
    // The border is C^-1 b: C times it gives the solution back.
    for (int i = 0; i < 2; ++i)
        EXPECT_NEAR(c[i][0] * v[2][0] + c[i][1] * v[2][1],
                    num(sol, sol.rows[size_t(i)], "Estimate"),
                    1e-9 * std::fabs(num(sol, sol.rows[size_t(i)], "Estimate")));
    EXPECT_GT(v[2][2], v[2][0] * num(sol, sol.rows[0], "Estimate") +
                           v[2][1] * num(sol, sol.rows[1], "Estimate"));
}

// SolutionR: the random-effects solutions of lme4 and their prediction
// standard errors from the inverse of the mixed-model equations, on the
// balanced and the unbalanced data; DF is the residual df N - rank(X).
TEST(KorvelRandomSolution, MatchesTheInverseOfTheMixedModelEquations) {
    for (const auto& [step, model, nobs] :
         {std::tuple{1, "sleep_kr", 180}, std::tuple{2, "sleepu_kr", 154}}) {
        const Table t = load_table(run_example() / ("s" + std::to_string(step) + "_solutionr.csv"));
        ASSERT_EQ(t.rows.size(), 36u) << model;
        for (const Row& r : t.rows) {
            const std::string effect = t.cell(r, "Effect");
            const std::string name =
                (effect == "Intercept" ? "(Intercept)" : effect) + " " + t.cell(r, "Subject");
            const double est = num(t, r, "Estimate"), se = num(t, r, "StdErrPred");
            const double want = ref(model, "ranef", name), want_se = ref(model, "ranef_se", name);
            // On the scale of the prediction error: slopes near 0 agree to
            // what the covariance parameters of the two fits share (~1e-6).
            EXPECT_NEAR(est, want, 1e-5 * want_se) << model << " " << name;
            EXPECT_NEAR(se, want_se, 1e-5 * want_se) << model << " " << name;
            EXPECT_EQ(num(t, r, "DF"), nobs - 2) << model << " " << name;
            EXPECT_NEAR(num(t, r, "tValue"), est / se, 1e-9 * std::fabs(est / se) + 1e-12) << name;
        }
    }
}

// MMEq and MMEqSol of the balanced fit: 18 subjects x 2 random columns after
// the 2 fixed ones, bordered by the response. X'R^-1X = X'X / sigma^2; the
// solved equations hold the inverse (MMEq x MMEqSol = I), the unadjusted
// covariance of b and the prediction variances of u on the diagonal, and the
// solutions in the response row.
TEST(KorvelMixedModelEquations, EquationsAndTheirSolution) {
    const Table eq = load_table(run_example() / "s1_mmeq.csv");
    const Table sol = load_table(run_example() / "s1_mmeqsol.csv");
    const Table cp = load_table(run_example() / "s1_covparms.csv");
    const Table sf = load_table(run_example() / "s1_solutionf.csv");
    const Table sr = load_table(run_example() / "s1_solutionr.csv");
    const int m = 2 + 36;
    ASSERT_EQ(eq.rows.size(), size_t(m + 1));
    ASSERT_EQ(sol.rows.size(), size_t(m + 1));
    ASSERT_EQ(sr.rows.size(), 36u);
    ASSERT_FALSE(cp.rows.empty());
    const double sigma2 = num(cp, cp.rows.back(), "Estimate");
    auto at = [](const Table& t, int i, int j) {
        return num(t, t.rows[size_t(i)], "Col" + std::to_string(j + 1));
    };
    EXPECT_NEAR(at(eq, 0, 0), 180 / sigma2, 1e-12 * 180 / sigma2);
    EXPECT_NEAR(at(eq, 1, 1), 18 * 285 / sigma2, 1e-12 * 18 * 285 / sigma2);  // sum of Days^2
    EXPECT_EQ(eq.cell(eq.rows[size_t(m)], "Effect"), "Reaction");
    EXPECT_EQ(sol.cell(sol.rows[2], "Subject"), "308");
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j) {
            double v = 0;
            for (int l = 0; l < m; ++l) v += at(eq, i, l) * at(sol, l, j);
            EXPECT_NEAR(v, i == j ? 1 : 0, 1e-8) << i << " " << j;
        }
    const std::vector<std::string> names = {"Intercept", "Days"};
    for (int i = 0; i < 2; ++i) {
        const double want = ref("sleep_kr", "covb", names[size_t(i)] + " " + names[size_t(i)]);
        EXPECT_NEAR(at(sol, i, i), want, 5e-6 * want) << i;
        EXPECT_NEAR(at(sol, m, i), num(sf, sf.rows[size_t(i)], "Estimate"),
                    1e-9 * std::fabs(at(sol, m, i)));
    }
    for (int u = 0; u < 36; ++u) {
        const Row& r = sr.rows[size_t(u)];
        EXPECT_NEAR(at(sol, m, 2 + u), num(sr, r, "Estimate"), 1e-8 * num(sr, r, "StdErrPred"))
            << u;
        const double se = num(sr, r, "StdErrPred");
        EXPECT_NEAR(at(sol, 2 + u, 2 + u), se * se, 1e-8 * se * se) << u;
    }
}

// ESTIMATE and CONTRAST rows with a random part under DDFM=SATTERTHWAITE
// take the df of their own covariance (derivatives in the covariance
// parameters), not the containment df: against a dense computation in R
// (korvel_random_row_df_reference.R) at lme4's estimates.
TEST(KorvelRandomRows, SatterthwaiteDfOfRowsWithARandomPart) {
    auto& runs = examples_test::program_runs("ovr_korvel_random_rows");
    int status = 0;
    const fs::path o = runs.run("random_row_df", runs.program_text("random_row_df"), &status);
    ASSERT_LE(status, host::cli::kExitWarnings) << "see " << o;
    const Table ref_rows =
        load_table(fs::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_random_row_df_reference.csv");
    auto want = [&](const std::string& label, const std::string& quantity) {
        for (const Row& r : ref_rows.rows)
            if (ref_rows.cell(r, "label") == label && ref_rows.cell(r, "quantity") == quantity)
                return std::stod(ref_rows.cell(r, "value"));
        ADD_FAILURE() << label << " " << quantity;
        return double(NAN);
    };
    const Table cp = load_table(o / "s1_covparms.csv");
    ASSERT_EQ(cp.rows.size(), 2u);
    EXPECT_NEAR(num(cp, cp.rows[0], "Estimate"), want("theta", "intercept"), 1e-6 * want("theta", "intercept"));
    EXPECT_NEAR(num(cp, cp.rows[1], "Estimate"), want("theta", "residual"), 1e-6 * want("theta", "residual"));
    const Table est = load_table(o / "s1_estimates.csv");
    const Table con = load_table(o / "s1_contrasts.csv");
    ASSERT_EQ(est.rows.size(), 1u);
    ASSERT_EQ(con.rows.size(), 1u);
    EXPECT_NEAR(num(est, est.rows[0], "StdErr"), want("one", "stderr"), 1e-7 * want("one", "stderr"));
    EXPECT_NEAR(num(est, est.rows[0], "DF"), want("one", "df"), 1e-5 * want("one", "df"));
    EXPECT_EQ(num(con, con.rows[0], "NumDF"), 2.0);
    EXPECT_NEAR(num(con, con.rows[0], "DenDF"), want("two", "df"), 1e-5 * want("two", "df"));
}

}  // namespace

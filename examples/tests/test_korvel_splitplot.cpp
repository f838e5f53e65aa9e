// The split-plot example (examples/korvel_splitplot.ovr) run through the
// whole host with saved tables, against korvel_splitplot_reference.R (lme4,
// pbkrtest and the dense Kenward-Roger formulas with the observed
// information): contrasts with chi-square, estimates with limits, DIVISOR=
// and a whole-plot random effect, LS-means with Tukey-adjusted differences,
// and sliced tests. The fit is converged tightly (CONVH=1e-14); the
// reference polishes lme4's optimum by Newton steps, and both agree to
// about 1e-9 in the parameters.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"
#include "host/cli/run_program.h"
#include "host/core/run_config.h"

namespace {

namespace fs = std::filesystem;
using examples_test::Table;

fs::path run_program() {
    static const fs::path out = [] {
        const fs::path dir = fs::temp_directory_path() / ("ovr_splitplot_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        // Kenward-Roger's numbers are compared to 1e-6, closer than the default
        // criterion places them: the example runs converged tightly.
        const fs::path program = dir / "korvel_splitplot.ovr";
        std::ofstream(program) << examples_test::tight_example_text("korvel_splitplot");
        host::RunConfig c;
        c.programPath = program.string();
        c.programName = "korvel_splitplot";
        c.dataDir = (fs::path(OVR_EXAMPLES_DIR) / "data").string();
        c.outDir = dir.string();
        c.quiet = true;
        c.saveTables = true;
        EXPECT_LE(host::cli::runProgram(c), host::cli::kExitWarnings) << "see " << dir;
        return dir;
    }();
    return out;
}

class RemoveOutput : public ::testing::Environment {
  public:
    void TearDown() override { fs::remove_all(run_program()); }
};
const auto* const kRemoveOutput = ::testing::AddGlobalTestEnvironment(new RemoveOutput);

const std::map<std::string, double>& reference() {
    static const auto ref = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_splitplot_reference.csv"});
    return ref;
}

double want(const std::string& quantity, const std::string& name) {
    const auto it = reference().find("splitplot|" + quantity + "|" + name);
    EXPECT_NE(it, reference().end()) << quantity << " " << name;
    return it == reference().end() ? NAN : it->second;
}

Table table(const std::string& name) {
    const Table t = examples_test::load_table(run_program() / ("s1_" + name + ".csv"));
    EXPECT_TRUE(t.exists) << name;
    return t;
}

// One column of a table against one reference quantity, row by row.
struct Column {
    const char* column;
    const char* quantity;
};

void expect_rows(const Table& t, const std::vector<std::string>& names, const std::vector<Column>& columns,
                 double tolerance) {
    ASSERT_EQ(t.rows.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i)
        for (const Column& c : columns) {
            const double w = want(c.quantity, names[i]);
            const double got = std::stod(t.cell(i, c.column));
            EXPECT_NEAR(got, w, tolerance * std::max(1.0, std::fabs(w))) << names[i] << " " << c.column;
        }
}

constexpr double kTol = 1e-6;

TEST(SplitPlot, FitAgreesWithLme4) {
    const Table fit = table("fitstatistics");
    EXPECT_NEAR(std::stod(fit.cell(0, "Value")), want("reml", "-2 Res Log Likelihood"), 1e-8);
    const Table cp = table("covparms");
    EXPECT_NEAR(std::stod(cp.cell(0, "Estimate")), want("covparm", "Intercept wp"), kTol);
    EXPECT_NEAR(std::stod(cp.cell(1, "Estimate")), want("covparm", "Residual"), kTol);
}

// SolutionF of the over-parameterized model (aliased columns 0 with no
// standard error), its Kenward-Roger covariance, and the random-effects
// solutions with prediction standard errors from Henderson's inverse.
TEST(SplitPlot, SolutionsAgreeWithTheCellMeans) {
    const Table f = table("solutionf");
    ASSERT_EQ(f.rows.size(), 16u);
    for (size_t i = 0; i < f.rows.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        EXPECT_NEAR(std::stod(f.cell(i, "Estimate")), want("solutionf", n), kTol) << n;
        if (reference().count("splitplot|solutionf_stderr|" + n) == 0) {
            EXPECT_EQ(f.cell(i, "StdErr"), ".") << n;
            continue;
        }
        EXPECT_NEAR(std::stod(f.cell(i, "StdErr")), want("solutionf_stderr", n), kTol) << n;
        EXPECT_NEAR(std::stod(f.cell(i, "DF")), want("solutionf_df", n), kTol) << n;
    }
    const Table covb = table("covb");
    ASSERT_EQ(covb.rows.size(), 16u);
    for (size_t i = 0; i < 16; ++i)
        for (size_t j = 0; j < 16; ++j)
            EXPECT_NEAR(std::stod(covb.cell(i, "Col" + std::to_string(j + 1))),
                        want("covb", std::to_string(i + 1) + " " + std::to_string(j + 1)), kTol)
                << i << " " << j;
    const Table r = table("solutionr");
    ASSERT_EQ(r.rows.size(), 12u);
    for (size_t i = 0; i < r.rows.size(); ++i) {
        const std::string plot = r.cell(i, "Subject");
        EXPECT_NEAR(std::stod(r.cell(i, "Estimate")), want("ranef", plot), kTol) << plot;
        EXPECT_NEAR(std::stod(r.cell(i, "StdErrPred")), want("ranef_se", plot), kTol) << plot;
    }
}

// The Type 3 denominators are the Kenward-Roger degrees of freedom of the
// effects' own hypotheses, taken at the unadjusted covariance as everywhere
// else (the same values the LS-means' Tukey adjustment uses).
TEST(SplitPlot, TypeThreeDenominatorsAgreeWithKenwardRoger) {
    const Table t = table("tests3");
    ASSERT_EQ(t.rows.size(), 3u);
    for (size_t i = 0; i < 2; ++i) {
        const std::string effect = t.cell(i, "Effect");
        EXPECT_NEAR(std::stod(t.cell(i, "DenDF")), want("effect_df", effect), kTol) << effect;
    }
}

// Contrasts: one and two rows, containment of A*B filled from A, CHISQ on
// one statement gives the chi-square columns to every row; two rows with
// random parts of their own over the first whole plot.
TEST(SplitPlot, ContrastsAgreeWithKenwardRoger) {
    const Table t = table("contrasts");
    expect_rows(t, {"A linear", "A", "B within A1", "Plot 1_1 twice"},
                {{"NumDF", "contrast_numdf"},
                 {"DenDF", "contrast_dendf"},
                 {"ChiSq", "contrast_chisq"},
                 {"FValue", "contrast_f"},
                 {"ProbChiSq", "contrast_probchisq"},
                 {"ProbF", "contrast_probf"}},
                kTol);
}

// Estimates: DIVISOR=3, ALPHA=0.1 limits with the coefficients shown, and a
// row over the first whole plot's random effect (variance from the inverse
// of the equations).
TEST(SplitPlot, EstimatesAgreeWithTheEquations) {
    const Table t = table("estimates");
    expect_rows(t, {"A1 mean", "A1 - A2", "Plot 1_1 at B1"},
                {{"Estimate", "estimate"},
                 {"StdErr", "estimate_stderr"},
                 {"DF", "estimate_df"},
                 {"tValue", "estimate_t"},
                 {"Probt", "estimate_probt"},
                 {"Lower", "estimate_lower"},
                 {"Upper", "estimate_upper"}},
                kTol);
    EXPECT_EQ(t.cell(1, "Alpha"), "0.1");
    // E: the Coef table of 'A1 - A2', made while the Estimates table stays
    // open; A*B is filled from A, a third on each cell.
    const Table coef = table("coef");
    ASSERT_EQ(coef.rows.size(), 16u);
    const double third = 1.0 / 3;
    const std::vector<double> l = {0, 1, -1, 0, 0, 0, 0, third, third, third, -third, -third, -third, 0, 0, 0};
    for (size_t i = 0; i < l.size(); ++i) EXPECT_NEAR(std::stod(coef.cell(i, "Row1")), l[i], 1e-15) << i;
    EXPECT_EQ(t.cell(0, "Alpha"), "0.05");
}

// MMEQ and MMEQSOL of the over-parameterized model: 16 fixed and 12 random
// columns bordered by the response. The equations start from N / sigma^2 and
// end with y'y / sigma^2; the solution is a generalized inverse of them; its
// border holds the fixed-effects solution and lme4's random effects, its
// random block the prediction variances from Henderson's inverse.
TEST(SplitPlot, MixedModelEquationsAndTheirSolution) {
    const Table eq = table("mmeq");
    const Table sol = table("mmeqsol");
    const Table f = table("solutionf");
    const Table r = table("solutionr");
    const int m = 16 + 12;
    ASSERT_EQ(eq.rows.size(), size_t(m + 1));
    ASSERT_EQ(sol.rows.size(), size_t(m + 1));
    ASSERT_EQ(r.rows.size(), 12u);
    const double sigma2 = want("covparm", "Residual");
    auto at = [](const Table& t, int i, int j) { return std::stod(t.cell(size_t(i), "Col" + std::to_string(j + 1))); };
    // The response: 33 observations.
    const Table data = examples_test::load_table(fs::path(OVR_EXAMPLES_DIR) / "data/splitplot.csv");
    double yy = 0;
    for (size_t i = 0; i < data.rows.size(); ++i) yy += std::pow(std::stod(data.cell(i, "y")), 2);
    EXPECT_NEAR(at(eq, 0, 0), double(data.rows.size()) / sigma2, kTol * at(eq, 0, 0));
    EXPECT_NEAR(at(eq, m, m), yy / sigma2, kTol * yy / sigma2);
    // E S E = E over the equations without the border.
    std::vector<double> es(size_t(m) * m, 0.0);
    for (int i = 0; i < m; ++i)
        for (int l = 0; l < m; ++l) {
            const double e = at(eq, i, l);
            if (e == 0) continue;
            for (int j = 0; j < m; ++j) es[size_t(i) * m + j] += e * at(sol, l, j);
        }
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j) {
            double v = 0;
            for (int l = 0; l < m; ++l) v += es[size_t(i) * m + l] * at(eq, l, j);
            EXPECT_NEAR(v, at(eq, i, j), 1e-8 * std::max(1.0, std::fabs(at(eq, i, j)))) << i << " " << j;
        }
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(at(sol, m, i), std::stod(f.cell(size_t(i), "Estimate")), 1e-9) << i;
    for (int u = 0; u < 12; ++u) {
        const std::string plot = r.cell(size_t(u), "Subject");
        EXPECT_NEAR(at(sol, m, 16 + u), want("ranef", plot), kTol) << plot;
        const double se = want("ranef_se", plot);
        EXPECT_NEAR(at(sol, 16 + u, 16 + u), se * se, kTol * se * se) << plot;
    }
}

// The listing of the wide matrices: every panel of MMEq and MMEqSol repeats
// the row's labels (the subject, the levels of A and B), and in the matrices
// a column of an aliased parameter (all 0) shows its zeros with decimals, as
// the other columns show theirs, not as a bare 0.
TEST(SplitPlot, MatrixPanelsKeepTheirLabelsAndDecimals) {
    std::ifstream in(run_program() / "korvel_splitplot.lst");
    std::vector<std::string> listing;
    for (std::string line; std::getline(in, line);) listing.push_back(line);
    // The lines of the table titled `title`, up to the next centred title.
    auto section = [&](const std::string& title) {
        std::vector<std::string> lines;
        size_t i = 0;
        auto trimmed = [](const std::string& line) {
            const size_t first = line.find_first_not_of(' ');
            return first == std::string::npos ? std::string() : line.substr(first);
        };
        while (i < listing.size() && trimmed(listing[i]) != title) ++i;
        for (; i < listing.size(); ++i) {
            const std::string& line = listing[i];
            const size_t first = line.find_first_not_of(' ');
            if (!lines.empty() && first != std::string::npos && first >= 20 && std::isalpha((unsigned char)line[first]))
                break;
            lines.push_back(line);
        }
        return lines;
    };
    for (const char* title : {"Mixed Model Equations", "Mixed Model Equations Solution"}) {
        int headers = 0;
        for (const std::string& line : section(title))
            if (line.find(" Row ") != std::string::npos || line.rfind("Row ", 0) == 0) {
                ++headers;
                for (const char* label : {"Effect", "Subject", "A", "B"})
                    EXPECT_NE(line.find(std::string(" ") + label + " "), std::string::npos) << label << ": " << line;
            }
        EXPECT_GE(headers, 3) << title;
    }
    for (const char* title : {"Mixed Model Equations", "Mixed Model Equations Solution",
                              "Covariance Matrix for Fixed Effects", "Correlation Matrix for Fixed Effects"}) {
        const std::vector<std::string> lines = section(title);
        int zeros = 0;
        for (const std::string& line : lines) {
            std::stringstream cells(line);
            std::vector<std::string> words;
            for (std::string w; cells >> w;) words.push_back(w);
            // Row, Effect and the levels come first; the matrix cells hold a point.
            for (size_t k = 2; k < words.size(); ++k) {
                EXPECT_NE(words[k], "0") << title << ": " << line;
                zeros += words[k].find_first_not_of("0.") == std::string::npos && words[k].size() > 2;
            }
        }
        EXPECT_GT(zeros, 0) << title;
    }
}

TEST(SplitPlot, LsmeansDiffsAndSlices) {
    const Table lsm = table("lsmeans");
    ASSERT_EQ(lsm.rows.size(), 15u);  // A (3), B (3), A*B (9)
    Table ab = lsm;
    ab.rows.resize(6);
    expect_rows(ab, {"A 1", "A 2", "A 3", "B 1", "B 2", "B 3"},
                {{"Estimate", "lsmean"},
                 {"StdErr", "lsmean_stderr"},
                 {"DF", "lsmean_df"},
                 {"tValue", "lsmean_t"},
                 {"Lower", "lsmean_lower"},
                 {"Upper", "lsmean_upper"}},
                kTol);
    // A*B asks for no limits: its limit cells are missing.
    EXPECT_EQ(lsm.cell(6, "Lower"), ".");
    const Table diffs = table("diffs");
    expect_rows(diffs, {"A 1 2", "A 1 3", "A 2 3", "B 1 2", "B 1 3", "B 2 3"},
                {{"Estimate", "diff"},
                 {"StdErr", "diff_stderr"},
                 {"DF", "diff_df"},
                 {"Probt", "diff_probt"},
                 {"Adjp", "diff_adjp"},
                 {"AdjLower", "diff_adjlower"},
                 {"AdjUpper", "diff_adjupper"}},
                kTol);
    EXPECT_EQ(diffs.cell(0, "_A"), "2");
    EXPECT_EQ(diffs.cell(3, "_B"), "2");
    const Table slices = table("slices");
    expect_rows(slices, {"A 1", "A 2", "A 3"},
                {{"DenDF", "slice_dendf"}, {"FValue", "slice_f"}, {"ProbF", "slice_probf"}}, kTol);
}

}  // namespace

namespace {

// examples/tests/programs/lcomb_edges.ovr, once per process.
fs::path run_edges() {
    static const fs::path out = [] {
        const fs::path dir = fs::temp_directory_path() / ("ovr_lcomb_edges_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        host::RunConfig c;
        c.programPath = (fs::path(OVR_EXAMPLES_DIR) / "tests/programs/lcomb_edges.ovr").string();
        c.programName = "lcomb_edges";
        c.dataDir = (fs::path(OVR_EXAMPLES_DIR) / "data").string();
        c.outDir = dir.string();
        c.quiet = true;
        c.saveTables = true;
        host::cli::runProgram(c);
        return dir;
    }();
    return out;
}

class RemoveEdges : public ::testing::Environment {
  public:
    void TearDown() override { fs::remove_all(run_edges()); }
};
const auto* const kRemoveEdges = ::testing::AddGlobalTestEnvironment(new RemoveEdges);

std::string log_text() {
    std::ifstream in(run_edges() / "lcomb_edges.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

double num(const Table& t, size_t row, const std::string& column) { return std::stod(t.cell(row, column)); }

// A CONTRAST that is not estimable keeps its row with missing values after
// its warning; an ESTIMATE whose random part names no RANDOM effect is left
// out after its error.
TEST(LinearCombinations, BadRowsAreReportedNotTested) {
    const Table c = examples_test::load_table(run_edges() / "s1_contrasts.csv");
    ASSERT_EQ(c.rows.size(), 2u);
    for (const char* col : {"NumDF", "DenDF", "FValue", "ProbF"}) EXPECT_EQ(c.cell(0, col), ".") << col;
    EXPECT_EQ(c.cell(1, "NumDF"), "2");
    const std::string log = log_text();
    EXPECT_NE(log.find("WARNING: The contrast not estimable is not estimable"), std::string::npos);
    EXPECT_NE(log.find("ERROR: The random-effects part of an ESTIMATE statement"), std::string::npos);
    const Table e = examples_test::load_table(run_edges() / "s1_estimates.csv");
    EXPECT_EQ(e.rows.size(), 3u);
}

// Sidedness differing among the ESTIMATE statements gives the Tails column;
// one-sided p-values are the halves of the two-sided one, each keeps only
// its own limit; ALPHA=0 is taken as 0.05 and DIVISOR=0 divides nothing.
TEST(LinearCombinations, SidednessAlphaAndDivisor) {
    const Table e = examples_test::load_table(run_edges() / "s1_estimates.csv");
    ASSERT_EQ(e.rows.size(), 3u);
    EXPECT_EQ(e.cell(0, "Tails"), "Both");
    EXPECT_EQ(e.cell(1, "Tails"), "Lower");
    EXPECT_EQ(e.cell(2, "Tails"), "Upper");
    const double t = num(e, 0, "tValue"), two = num(e, 0, "Probt");
    ASSERT_LT(t, 0);
    EXPECT_NEAR(num(e, 1, "Probt"), two / 2, 1e-12);
    EXPECT_NEAR(num(e, 2, "Probt"), 1 - two / 2, 1e-12);
    EXPECT_EQ(e.cell(0, "Alpha"), "0.05");
    EXPECT_EQ(e.cell(1, "Lower"), ".");
    EXPECT_EQ(e.cell(2, "Upper"), ".");
    EXPECT_EQ(num(e, 2, "Estimate"), num(e, 0, "Estimate"));
    // The one-sided limit is the estimate less the one-sided quantile: it
    // lies inside the two-sided interval.
    EXPECT_GT(num(e, 1, "Upper"), num(e, 0, "Estimate"));
    EXPECT_LT(num(e, 1, "Upper"), num(e, 0, "Upper"));
}

// Differences against a control level named by its value, in level order
// without the control; Bonferroni's adjusted p-value is the count of
// comparisons times the unadjusted one.
TEST(LinearCombinations, ControlDifferencesAndBonferroni) {
    const Table lsm = examples_test::load_table(run_edges() / "s1_lsmeans.csv");
    const Table d = examples_test::load_table(run_edges() / "s1_diffs.csv");
    ASSERT_EQ(d.rows.size(), 5u);
    EXPECT_EQ(d.cell(0, "A"), "1");
    EXPECT_EQ(d.cell(0, "_A"), "2");
    EXPECT_EQ(d.cell(1, "A"), "3");
    EXPECT_EQ(d.cell(1, "_A"), "2");
    EXPECT_NEAR(num(d, 0, "Estimate"), num(lsm, 0, "Estimate") - num(lsm, 1, "Estimate"), 1e-12);
    EXPECT_NEAR(num(d, 1, "Estimate"), num(lsm, 2, "Estimate") - num(lsm, 1, "Estimate"), 1e-12);
    for (size_t i : {0u, 1u}) {
        EXPECT_EQ(d.cell(i, "Adjustment").rfind("Dunnett", 0), 0u);
        EXPECT_GT(num(d, i, "Adjp"), num(d, i, "Probt"));
        EXPECT_LT(num(d, i, "Adjp"), 2 * num(d, i, "Probt"));
    }
    for (size_t i : {2u, 3u, 4u}) {
        EXPECT_EQ(d.cell(i, "Adjustment"), "Bonferroni");
        EXPECT_NEAR(num(d, i, "Adjp"), std::min(1.0, 3 * num(d, i, "Probt")), 1e-12);
    }
}

}  // namespace

namespace {

// PROC option EMPIRICAL: the sandwich covariance over the subjects replaces
// the model-based one in SolutionF and CovB (clubSandwich's CR0).
TEST(Empirical, SandwichAgreesWithClusterRobustCovariance) {
    const fs::path dir = fs::temp_directory_path() / ("ovr_empirical_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    host::RunConfig c;
    c.programPath = (fs::path(OVR_EXAMPLES_DIR) / "tests/programs/empirical.ovr").string();
    c.programName = "empirical";
    c.dataDir = (fs::path(OVR_EXAMPLES_DIR) / "data").string();
    c.outDir = dir.string();
    c.quiet = true;
    c.saveTables = true;
    EXPECT_LE(host::cli::runProgram(c), host::cli::kExitWarnings);
    const auto ref = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_empirical_reference.csv"});
    const Table f = examples_test::load_table(dir / "s1_solutionf.csv");
    const Table covb = examples_test::load_table(dir / "s1_covb.csv");
    const char* names[] = {"Intercept", "Days"};
    ASSERT_EQ(f.rows.size(), 2u);
    ASSERT_EQ(covb.rows.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const double se = ref.at(std::string("sleep_empirical|stderr|") + names[i]);
        EXPECT_NEAR(std::stod(f.cell(i, "StdErr")), se, 1e-6 * se) << names[i];
        for (size_t j = 0; j < 2; ++j) {
            const double v = ref.at(std::string("sleep_empirical|covb|") + names[i] + " " + names[j]);
            EXPECT_NEAR(std::stod(covb.cell(i, "Col" + std::to_string(j + 1))), v, 1e-6 * std::fabs(v));
        }
    }
    fs::remove_all(dir);
}

}  // namespace

namespace {

// Observations without a response get predictions from the fit to the
// others (lme4's predict with and without the random effects), standard
// errors from vcov and from the inverse of the equations, and no residual.
TEST(MissingResponse, PredictedFromTheFitToTheOthers) {
    const fs::path dir = fs::temp_directory_path() / ("ovr_missing_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    host::RunConfig c;
    c.programPath = (fs::path(OVR_EXAMPLES_DIR) / "tests/programs/missing_response.ovr").string();
    c.programName = "missing_response";
    c.dataDir = (fs::path(OVR_EXAMPLES_DIR) / "data").string();
    c.outDir = dir.string();
    c.quiet = true;
    EXPECT_LE(host::cli::runProgram(c), host::cli::kExitWarnings);
    const auto ref = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_missing_reference.csv"});
    const Table cond = examples_test::load_table(dir / "cond.csv");
    const Table marg = examples_test::load_table(dir / "marg.csv");
    ASSERT_EQ(cond.rows.size(), 180u);
    ASSERT_EQ(marg.rows.size(), 180u);
    int checked = 0;
    for (size_t i = 0; i < cond.rows.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        if (ref.count("missing|pred|" + n) == 0) {
            EXPECT_NE(cond.cell(i, "Resid"), ".") << n;
            continue;
        }
        ++checked;
        EXPECT_EQ(cond.cell(i, "Reaction"), ".");
        EXPECT_EQ(cond.cell(i, "Resid"), ".");
        EXPECT_EQ(marg.cell(i, "Resid"), ".");
        const struct {
            const Table* t;
            const char* column;
            const char* quantity;
        } checks[] = {{&cond, "Pred", "pred"},
                      {&cond, "StdErrPred", "stderr"},
                      {&marg, "Pred", "predm"},
                      {&marg, "StdErrPred", "stderrm"}};
        for (const auto& k : checks) {
            const double w = ref.at(std::string("missing|") + k.quantity + "|" + n);
            EXPECT_NEAR(std::stod(k.t->cell(i, k.column)), w, 1e-6 * std::fabs(w)) << n << " " << k.column;
        }
    }
    EXPECT_EQ(checked, 20);
    // Under SATTERTHWAITE and KR each of them takes the df of its own row
    // over (b, u), and its limits that df's t quantile; the observed rows keep
    // the residual df.
    for (const char* name : {"cond_sat.csv", "cond_kr.csv"}) {
        SCOPED_TRACE(name);
        const Table t = examples_test::load_table(dir / name);
        ASSERT_EQ(t.rows.size(), 180u);
        int with_df = 0;
        for (size_t i = 0; i < t.rows.size(); ++i) {
            const std::string n = std::to_string(i + 1);
            if (ref.count("missing|df_sat|" + n) == 0) {
                EXPECT_EQ(t.cell(i, "DF"), cond.cell(i, "DF")) << n;
                continue;
            }
            ++with_df;
            const double df = ref.at("missing|df_sat|" + n);
            EXPECT_NEAR(std::stod(t.cell(i, "DF")), df, 1e-5 * df) << n;
            const double pred = std::stod(t.cell(i, "Pred")), se = std::stod(t.cell(i, "StdErrPred"));
            EXPECT_NEAR(pred, ref.at("missing|pred|" + n), 1e-6 * std::fabs(pred)) << n;
            // Half the width of the limits over the standard error: the t
            // quantile at the row's df, between the normal's and that of the
            // residual df.
            const double half = (std::stod(t.cell(i, "Upper")) - std::stod(t.cell(i, "Lower"))) / (2 * se);
            EXPECT_GT(half, 1.959963984540054) << n;
            if (df < std::stod(cond.cell(i, "DF"))) {
                EXPECT_GT(half, (std::stod(cond.cell(i, "Upper")) - pred) / se) << n;
            }
        }
        EXPECT_EQ(with_df, 20);
    }
    fs::remove_all(dir);
}

}  // namespace

namespace {

// Under REPEATED structures the conditional prediction of an observation
// without a response is the best linear unbiased predictor from the observed
// rows of its subject (R and G sides): against a dense computation from
// nlme's fits of the same models (korvel_missing_repeated_reference.R), a
// random intercept with AR(1) residuals and compound symmetry alone. The two
// fits reach the same -2 restricted log likelihood (1e-9); the AR(1)
// parameter, where that surface is flat, differs by 2e-5 relative, the
// predictions by less than 1e-6.
TEST(MissingResponse, RepeatedRowsPredictedFromTheirSubject) {
    auto& runs = examples_test::program_runs("ovr_korvel_missing_repeated");
    int status = 0;
    const fs::path dir = runs.run("missing_repeated", runs.program_text("missing_repeated"), &status);
    EXPECT_LE(status, host::cli::kExitWarnings) << "see " << dir;
    const Table ref =
        examples_test::load_table(fs::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_missing_repeated_reference.csv");
    ASSERT_TRUE(ref.exists);
    const struct {
        const char* model;
        const char* file;
        int step;
    } models[] = {{"ar1_random", "ar.csv", 1}, {"cs", "cs.csv", 2}};
    for (const auto& m : models) {
        SCOPED_TRACE(m.model);
        const Table cp = examples_test::load_table(dir / ("s" + std::to_string(m.step) + "_covparms.csv"));
        const Table out = examples_test::load_table(dir / m.file);
        ASSERT_TRUE(cp.exists && out.exists) << "see " << dir;
        ASSERT_EQ(out.rows.size(), 108u);
        size_t parm = 0;
        int predicted = 0;
        for (size_t k = 0; k < ref.rows.size(); ++k) {
            if (ref.cell(k, "model") != m.model) continue;
            const int row = std::stoi(ref.cell(k, "row"));
            const double want = std::stod(ref.cell(k, "pred"));
            if (row == 0) {
                EXPECT_NEAR(std::stod(cp.cell(parm, "Estimate")), want, 1e-4 * std::fabs(want)) << parm;
                ++parm;
                continue;
            }
            ++predicted;
            const size_t i = size_t(row - 1);
            EXPECT_EQ(out.cell(i, "distance"), ".") << row;
            EXPECT_EQ(out.cell(i, "Resid"), ".") << row;
            EXPECT_NEAR(std::stod(out.cell(i, "Pred")), want, 1e-6 * std::fabs(want)) << row;
            const double se = std::stod(ref.cell(k, "se"));
            EXPECT_NEAR(std::stod(out.cell(i, "StdErrPred")), se, 1e-5 * se) << row;
        }
        EXPECT_EQ(parm, cp.rows.size());
        EXPECT_EQ(predicted, 15);
    }
    // A structure placing rows by coordinates: the rows without a response
    // keep a missing conditional prediction, the others theirs.
    const Table sp = examples_test::load_table(dir / "sp.csv");
    ASSERT_EQ(sp.rows.size(), 108u);
    for (size_t i = 0; i < sp.rows.size(); ++i)
        EXPECT_EQ(sp.cell(i, "Pred") == ".", sp.cell(i, "distance") == ".") << i + 1;

    // Under SATTERTHWAITE (AR(1) with the random intercept) and KR (compound
    // symmetry) each of those predictions takes the df of its own prediction
    // error, 2 v^2 / g'Wg (korvel_missing_repeated_df.R, at the polished
    // optimum). The predictions stay as above; with the random intercept the
    // observed rows keep the residual df (without one their predictions are
    // x'b, with the df of x'b).
    const Table dfs =
        examples_test::load_table(fs::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_missing_repeated_df.csv");
    ASSERT_TRUE(dfs.exists);
    const struct {
        const char* model;
        const char* file;
        const char* plain;
        bool observed_plain;
    } methods[] = {{"ar1_random", "ar_sat.csv", "ar.csv", true}, {"cs", "cs_kr.csv", "cs.csv", false}};
    for (const auto& m : methods) {
        SCOPED_TRACE(m.file);
        const Table out = examples_test::load_table(dir / m.file);
        const Table plain = examples_test::load_table(dir / m.plain);
        ASSERT_EQ(out.rows.size(), 108u);
        int checked = 0;
        std::vector<uint8_t> own(out.rows.size(), 0);
        for (size_t k = 0; k < dfs.rows.size(); ++k) {
            const int row = std::stoi(dfs.cell(k, "row"));
            if (dfs.cell(k, "model") != m.model || row == 0) continue;
            ++checked;
            const size_t i = size_t(row - 1);
            own[i] = 1;
            const double want = std::stod(dfs.cell(k, "df"));
            EXPECT_NEAR(std::stod(out.cell(i, "DF")), want, 1e-5 * want) << row;
            EXPECT_NEAR(std::stod(out.cell(i, "Pred")), std::stod(plain.cell(i, "Pred")), 1e-9) << row;
        }
        EXPECT_EQ(checked, 15);
        for (size_t i = 0; i < out.rows.size(); ++i) {
            if (own[i] || !m.observed_plain) continue;
            EXPECT_EQ(out.cell(i, "DF"), plain.cell(i, "DF")) << i + 1;
        }
    }
}

}  // namespace

namespace {

// Solves A x = b for symmetric positive definite A (n x n, by rows) by
// Cholesky; b becomes x.
void spd_solve(std::vector<double> A, std::vector<double>* b, size_t n) {
    for (size_t j = 0; j < n; ++j) {
        for (size_t k = 0; k < j; ++k) A[j * n + j] -= A[j * n + k] * A[j * n + k];
        A[j * n + j] = std::sqrt(A[j * n + j]);
        for (size_t i = j + 1; i < n; ++i) {
            for (size_t k = 0; k < j; ++k) A[i * n + j] -= A[i * n + k] * A[j * n + k];
            A[i * n + j] /= A[j * n + j];
        }
    }
    std::vector<double>& x = *b;
    for (size_t i = 0; i < n; ++i) {
        for (size_t k = 0; k < i; ++k) x[i] -= A[i * n + k] * x[k];
        x[i] /= A[i * n + i];
    }
    for (size_t i = n; i-- > 0;) {
        for (size_t k = i + 1; k < n; ++k) x[i] -= A[k * n + i] * x[k];
        x[i] /= A[i * n + i];
    }
}

// The best linear unbiased predictions of the days without a reaction time
// (with the standard errors of their prediction errors), densely from the
// parameters of nlme's fit: x'b + c'V^-1 (y - X b) and
// s2 - c'V^-1 c + (x - X'V^-1 c)' (X'V^-1 X)^-1 (x - X'V^-1 c), where V and c
// hold s2 rho^|d_i - d_j| over the recorded days d of the subject. By row of
// the data (from 1).
std::map<int, std::pair<double, double>> ar1_predictions(double rho, double s2, double b0, double b1) {
    struct Row {
        int number;
        double y, day;
        bool recorded;
    };
    std::map<std::string, std::vector<Row>> subjects;
    std::ifstream in(fs::path(OVR_EXAMPLES_DIR) / "data/sleepstudy_missing.csv");
    std::string line;
    std::getline(in, line);
    for (int number = 1; std::getline(in, line); ++number) {
        std::stringstream fields(line);
        std::string y, day, subject;
        std::getline(fields, y, ',');
        std::getline(fields, day, ',');
        std::getline(fields, subject);
        subjects[subject].push_back({number, y == "." ? 0.0 : std::stod(y), std::stod(day), y != "."});
    }
    auto cov = [&](double a, double b) { return s2 * std::pow(rho, std::fabs(a - b)); };
    // X'V^-1 X over every subject, and per subject its recorded rows.
    double xvx[4] = {0, 0, 0, 0};
    for (const auto& [name, rows] : subjects) {
        std::vector<double> days;
        for (const Row& r : rows)
            if (r.recorded) days.push_back(r.day);
        const size_t n = days.size();
        std::vector<double> V(n * n);
        for (size_t i = 0; i < n; ++i)
            for (size_t j = 0; j < n; ++j) V[i * n + j] = cov(days[i], days[j]);
        std::vector<double> ones(n, 1.0), d = days;
        spd_solve(V, &ones, n);
        spd_solve(V, &d, n);
        for (size_t i = 0; i < n; ++i) {
            xvx[0] += ones[i];
            xvx[1] += ones[i] * days[i];
            xvx[3] += d[i] * days[i];
        }
    }
    xvx[2] = xvx[1];
    const double det = xvx[0] * xvx[3] - xvx[1] * xvx[2];
    const double covb[4] = {xvx[3] / det, -xvx[1] / det, -xvx[2] / det, xvx[0] / det};
    std::map<int, std::pair<double, double>> out;
    for (const auto& [name, rows] : subjects) {
        std::vector<double> days, r;
        for (const Row& row : rows)
            if (row.recorded) {
                days.push_back(row.day);
                r.push_back(row.y - b0 - b1 * row.day);
            }
        const size_t n = days.size();
        std::vector<double> V(n * n);
        for (size_t i = 0; i < n; ++i)
            for (size_t j = 0; j < n; ++j) V[i * n + j] = cov(days[i], days[j]);
        for (const Row& row : rows) {
            if (row.recorded) continue;
            std::vector<double> c(n);
            for (size_t i = 0; i < n; ++i) c[i] = cov(row.day, days[i]);
            std::vector<double> t = c;
            spd_solve(V, &t, n);
            double pred = b0 + b1 * row.day, var = s2, a0 = 0, a1 = 0;
            for (size_t i = 0; i < n; ++i) {
                pred += t[i] * r[i];
                var -= t[i] * c[i];
                a0 += t[i];
                a1 += t[i] * days[i];
            }
            const double e0 = 1 - a0, e1 = row.day - a1;
            var += e0 * (covb[0] * e0 + covb[1] * e1) + e1 * (covb[2] * e0 + covb[3] * e1);
            out[row.number] = {pred, std::sqrt(var)};
        }
    }
    return out;
}

// A residual AR(1) in each subject of the sleep study with some reaction
// times missing: a day without a reaction time keeps its place in its
// subject, so the days beside it are two steps apart. nlme's REML fit with
// the days as the positions (examples/tests/reference/peltrax_rside_missing.R)
// is met by the program as it stands, by the same rows with the subjects
// interleaved (each subject's days still in order), and by a REPEATED effect
// of the days; the fit that closes the gaps (row order) is far from it.
TEST(MissingResponse, ResidualPositionsKeepTheRowsMissingTheResponse) {
    const fs::path file = fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_rside_missing.csv";
    auto want = [&](const char* model, const char* quantity) {
        return examples_test::reference_in(file, model, quantity);
    };
    ASSERT_GT(std::fabs(want("positions", "m2reslogl") - want("rows", "m2reslogl")), 1.0);
    auto& runs = examples_test::program_runs("ovr_korvel_rside_missing");
    // The data with a CLASS copy of the days, in subject order and with the
    // subjects interleaved.
    const fs::path data = runs.root() / "data";
    fs::create_directories(data);
    {
        std::ifstream in(fs::path(OVR_EXAMPLES_DIR) / "data/sleepstudy_missing.csv");
        std::string line;
        std::getline(in, line);
        std::vector<std::vector<std::string>> by_subject;
        std::string last;
        std::ofstream sorted(data / "sleep_days.csv");
        sorted << "Reaction,Days,Subject,Day\n";
        while (std::getline(in, line)) {
            std::string plain;
            for (char c : line)
                if (c != '"') plain += c;
            const std::string days = plain.substr(plain.find(',') + 1, plain.rfind(',') - plain.find(',') - 1);
            const std::string subject = plain.substr(plain.rfind(',') + 1);
            plain += ",d" + days;
            sorted << plain << "\n";
            if (by_subject.empty() || subject != last) by_subject.emplace_back();
            by_subject.back().push_back(plain);
            last = subject;
        }
        ASSERT_EQ(by_subject.size(), 18u);
        std::ofstream mixed(data / "sleep_mixed.csv");
        mixed << "Reaction,Days,Subject,Day\n";
        for (size_t k = 0; k < 10; ++k)
            for (const auto& rows : by_subject) mixed << rows.at(k) << "\n";
        // The third row (the first subject's third day) without its reaction time.
        std::ofstream third(data / "sleep_third.csv");
        third << "Reaction,Days,Subject,Day\n";
        for (const auto& rows : by_subject)
            for (const std::string& row : rows)
                third << (&row == &by_subject.front().at(2) ? "." + row.substr(row.find(',')) : row) << "\n";
    }
    const std::string program = runs.program_text("korvel_rside_missing");
    ASSERT_NE(program.find("data=sleepstudy_missing"), std::string::npos);
    auto edited = [&](const char* data_set, const std::vector<std::pair<std::string, std::string>>& edits = {}) {
        std::string t = program;
        t.replace(t.find("data=sleepstudy_missing"), 23, std::string("data=") + data_set);
        for (const auto& [from, to] : edits) t.replace(t.find(from), from.size(), to);
        return t;
    };
    struct Case {
        const char* name;
        std::string text;
        fs::path data;
    } cases[] = {
        {"rside_positions", program, {}},
        {"rside_positions_interleaved", edited("sleep_mixed"), data},
        {"rside_positions_effect",
         edited("sleep_days", {{"class Subject;", "class Subject Day;"}, {"repeated /", "repeated Day /"}}), data},
    };
    // Deleting the third row and fitting again gives the fit without its
    // reaction time: the rows after it keep their places.
    {
        int status = 0;
        const fs::path deleted =
            runs.run("rside_deleted", edited("sleep_days", {{"outp=ar", "influence(iter=50 select=3 est)"}}), &status, data);
        EXPECT_LE(status, host::cli::kExitWarnings) << "see " << deleted;
        const fs::path without =
            runs.run("rside_without", edited("sleep_third", {{" outp=ar", ""}}), &status, data);
        EXPECT_LE(status, host::cli::kExitWarnings) << "see " << without;
        const Table inf = examples_test::load_table(deleted / "s1_influence.csv");
        const Table fe = examples_test::load_table(without / "s1_solutionf.csv");
        const Table cp = examples_test::load_table(without / "s1_covparms.csv");
        ASSERT_EQ(inf.rows.size(), 1u) << "see " << deleted;
        ASSERT_EQ(fe.rows.size(), 2u) << "see " << without;
        ASSERT_EQ(cp.rows.size(), 2u) << "see " << without;
        const struct {
            const char* column;
            const Table* t;
            size_t row;
        } parms[] = {{"Parm1", &fe, 0}, {"Parm2", &fe, 1}, {"CovP1", &cp, 0}, {"CovP2", &cp, 1}};
        for (const auto& m : parms) {
            const double w = std::stod(m.t->cell(m.row, "Estimate"));
            EXPECT_NEAR(std::stod(inf.cell(0, m.column)), w, 1e-5 * std::fabs(w)) << m.column;
        }
        // Apart from the full fit's: the gap changes the fit.
        EXPECT_GT(std::fabs(std::stod(fe.cell(0, "Estimate")) - want("positions", "intercept")), 0.1);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int status = 0;
        const fs::path out = runs.run(c.name, c.text, &status, c.data);
        EXPECT_LE(status, host::cli::kExitWarnings) << "see " << out;
        const Table fit = examples_test::load_table(out / "s1_fitstatistics.csv");
        ASSERT_FALSE(fit.rows.empty()) << "see " << out;
        EXPECT_EQ(fit.cell(0, "Descr"), "-2 Res Log Likelihood");
        EXPECT_NEAR(std::stod(fit.cell(0, "Value")), want("positions", "m2reslogl"), 1e-6);
        const Table cp = examples_test::load_table(out / "s1_covparms.csv");
        ASSERT_EQ(cp.rows.size(), 2u) << "see " << out;
        EXPECT_NEAR(std::stod(cp.cell(0, "Estimate")), want("positions", "rho"), 1e-5 * want("positions", "rho"));
        EXPECT_NEAR(std::stod(cp.cell(1, "Estimate")), want("positions", "residual"),
                    1e-5 * want("positions", "residual"));
        const Table fe = examples_test::load_table(out / "s1_solutionf.csv");
        ASSERT_EQ(fe.rows.size(), 2u) << "see " << out;
        EXPECT_NEAR(std::stod(fe.cell(0, "Estimate")), want("positions", "intercept"),
                    1e-6 * want("positions", "intercept"));
        EXPECT_NEAR(std::stod(fe.cell(1, "Estimate")), want("positions", "days"), 1e-6 * want("positions", "days"));
    }
    // The days without a reaction time are predicted from the days around
    // them, their places kept; the recorded days keep their residuals.
    const auto blup = ar1_predictions(want("positions", "rho"), want("positions", "residual"),
                                      want("positions", "intercept"), want("positions", "days"));
    ASSERT_EQ(blup.size(), 20u);
    const Table ar = examples_test::load_table(runs.root() / "rside_positions" / "ar.csv");
    ASSERT_EQ(ar.rows.size(), 180u);
    for (size_t i = 0; i < ar.rows.size(); ++i) {
        const auto it = blup.find(int(i + 1));
        if (it == blup.end()) {
            EXPECT_NE(ar.cell(i, "Resid"), ".") << i + 1;
            continue;
        }
        EXPECT_EQ(ar.cell(i, "Resid"), ".") << i + 1;
        EXPECT_NEAR(std::stod(ar.cell(i, "Pred")), it->second.first, 1e-5 * std::fabs(it->second.first)) << i + 1;
        EXPECT_NEAR(std::stod(ar.cell(i, "StdErrPred")), it->second.second, 1e-5 * it->second.second) << i + 1;
    }
}

}  // namespace

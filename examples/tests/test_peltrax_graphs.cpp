// The residual panels of PELTRAX fits
// (examples/tests/programs/peltrax_residual_panels.ovr) run through the whole
// host: the hidden "Residuals" data object holds, per observation, the
// predicted values and residuals of R's glm on the same data
// (examples/tests/reference/peltrax_residuals_reference.{R,csv}), and each
// request draws one panel whose SVG shows its points. The odds-ratio plot of
// the binary model shows exp of glm's coefficients with the OddsRatios
// table's limits, on one panel or spread over several. ITDETAILS adds the
// parameters and gradient of each iteration to the iteration history.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::load_table;
using examples_test::Table;

const examples_test::ProgramRun& run() {
    static const examples_test::ProgramRun r = examples_test::program_runs("ovr_peltrax_graphs")
                                                   .once("residual_panels", examples_test::ProgramRuns::program_text(
                                                                                "peltrax_residual_panels"));
    return r;
}

double number(const Table& t, std::size_t row, const std::string& column) {
    return examples_test::table_number(t, row, column);
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

struct Reference {
    Table t;
    Reference() { t = load_table(fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_residuals_reference.csv"); }
};

const Table& reference() {
    static const Reference r;
    return r.t;
}

struct Model {
    int step;
    const char* name;
    const char* graph_suffix;  // the panels of the step: -1 for the first step's, -2 the second's
};

class PeltraxResidualPanels : public ::testing::TestWithParam<Model> {};

// Every column of "Residuals" against glm: the linear predictor (Mu0) and the
// mean (Mu2), working (Resid0) and response (Resid2) residuals, studentized
// Pearson residuals (Student0, rstandard) and Pearson residuals (Pearson2).
TEST_P(PeltraxResidualPanels, ResidualsAreThoseOfGlm) {
    const Model& m = GetParam();
    ASSERT_LE(run().status, ::host::cli::kExitWarnings) << run().out;
    const Table r = load_table(run().out / ("s" + std::to_string(m.step) + "_residuals.csv"));
    ASSERT_TRUE(r.exists) << run().out;
    EXPECT_EQ(r.columns, (std::vector<std::string>{"Obs", "Mu0", "Resid0", "Mu2", "Resid2", "Student0", "Pearson2"}));
    const struct {
        const char* column;
        const char* reference;
    } pairs[] = {{"Mu0", "eta"},         {"Mu2", "mu"},           {"Resid0", "working"},
                 {"Resid2", "response"}, {"Student0", "student"}, {"Pearson2", "pearson"}};
    std::size_t compared = 0;
    for (std::size_t k = 0; k < reference().rows.size(); ++k) {
        if (reference().cell(k, "model") != m.name) continue;
        const std::size_t i = std::size_t(number(reference(), k, "obs")) - 1;
        ASSERT_LT(i, r.rows.size());
        EXPECT_EQ(number(r, i, "Obs"), double(i + 1));
        for (const auto& p : pairs) {
            const double want = number(reference(), k, p.reference);
            EXPECT_NEAR(number(r, i, p.column), want, 1e-7 * std::max(1.0, std::fabs(want)))
                << p.column << " of observation " << i + 1;
        }
        ++compared;
    }
    EXPECT_EQ(compared, 60u);
    EXPECT_EQ(r.rows.size(), 60u);
}

INSTANTIATE_TEST_SUITE_P(Models, PeltraxResidualPanels,
                         ::testing::Values(Model{1, "poisson", "-1"}, Model{2, "binary", "-2"}),
                         [](const ::testing::TestParamInfo<Model>& info) { return std::string(info.param.name); });

// One panel per request and step, titled by the residual and the response;
// each scatter and Q-Q plot shows the 60 observations; UNPACK draws the four
// plots of a panel on their own. PLOTS=NONE draws nothing, and NOITPRINT
// leaves out the iteration history.
TEST(PeltraxResidualGraphs, OnePanelPerRequestWithEveryObservation) {
    ASSERT_LE(run().status, ::host::cli::kExitWarnings) << run().out;
    std::set<std::string> graphs;
    for (const auto& e : fs::directory_iterator(run().out / "graphs")) graphs.insert(e.path().filename().string());
    EXPECT_EQ(graphs, (std::set<std::string>{"ResidualPanel-1.svg", "ResidualPanel-2.svg", "ResidualPanel-3.svg",
                                             "ResidualPanel-4.svg", "ResidualPanel-5.svg", "StudentPanel-1.svg", "StudentPanel-2.svg",
                                             "PearsonPanel-1.svg", "PearsonPanel-2.svg", "ORPlot-1.svg",
                                             "ORPlot-2.svg", "ORPlot-3.svg", "StudentByPredicted-1.svg",
                                             "StudentHistogram-1.svg", "StudentQQplot-1.svg", "StudentBoxplot-1.svg"}));
    const struct {
        const char* graph;
        const char* title;
        const char* axis;
    } panels[] = {{"ResidualPanel-1.svg", ">Residuals<", "Linear Predictor"},
                  {"ResidualPanel-2.svg", ">Residuals for count<", "Predicted Mean"},
                  {"StudentPanel-1.svg", "Studentized Residuals<", "Linear Predictor"},
                  {"PearsonPanel-1.svg", ">Pearson Residuals for count<", "Predicted Mean"},
                  {"PearsonPanel-2.svg", ">Pearson Residuals for event<", "Predicted Mean"}};
    for (const auto& p : panels) {
        SCOPED_TRACE(p.graph);
        const std::string svg = read_text(run().out / "graphs" / p.graph);
        ASSERT_FALSE(svg.empty());
        EXPECT_NE(svg.find(p.title), std::string::npos);
        EXPECT_NE(svg.find(p.axis), std::string::npos);
        // The scatter and the Q-Q plot draw one marker per observation; the
        // box plot adds its outliers.
        EXPECT_GE(count_of(svg, "<circle"), 120u);
        EXPECT_LE(count_of(svg, "<circle"), 130u);
    }
    // UNPACK: the studentized residuals' four plots, each of the 60 rows.
    const Table unpacked = load_table(run().out / "s6_residuals.csv");
    EXPECT_EQ(unpacked.columns, (std::vector<std::string>{"Obs", "Mu2", "Student2"}));
    EXPECT_EQ(unpacked.rows.size(), 60u);
    EXPECT_EQ(count_of(read_text(run().out / "graphs" / "StudentByPredicted-1.svg"), "<circle"), 60u);
    EXPECT_EQ(count_of(read_text(run().out / "graphs" / "StudentQQplot-1.svg"), "<circle"), 60u);
    EXPECT_NE(read_text(run().out / "graphs" / "StudentHistogram-1.svg").find("Distribution of Studentized"),
              std::string::npos);
    // A model with random effects draws the panel of its conditional
    // residuals by default.
    EXPECT_TRUE(load_table(run().out / "s8_covparms.csv").exists);
    const Table conditional = load_table(run().out / "s8_residuals.csv");
    EXPECT_EQ(conditional.columns, (std::vector<std::string>{"Obs", "Mu1", "Resid1"}));
    EXPECT_EQ(conditional.rows.size(), 60u);
    EXPECT_NE(read_text(run().out / "graphs" / "ResidualPanel-5.svg").find(">Conditional Residuals"),
              std::string::npos);
    EXPECT_TRUE(load_table(run().out / "s1_iterhistory.csv").exists);
    EXPECT_FALSE(load_table(run().out / "s2_iterhistory.csv").exists);
    EXPECT_TRUE(load_table(run().out / "s3_parameterestimates.csv").exists);
    EXPECT_FALSE(load_table(run().out / "s3_residuals.csv").exists);
}

// The plotted odds ratios are the table's rows: exp of glm's estimates
// (examples/tests/reference/peltrax_glm_reference.csv) with the table's
// limits. One panel holds all three; NPANELPOS=2 spreads them over panels of
// two and one, each with its own data object and graph.
TEST(PeltraxOddsRatioPlot, PlotsTheOddsRatiosOfTheTable) {
    ASSERT_LE(run().status, ::host::cli::kExitWarnings) << run().out;
    const std::map<std::string, double> glm = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_glm_reference.csv"});
    const double want[] = {std::exp(glm.at("binary|estimate|grpa")), std::exp(glm.at("binary|estimate|grpb")),
                           std::exp(glm.at("binary|estimate|x"))};
    const Table table = load_table(run().out / "s4_oddsratios.csv");
    ASSERT_TRUE(table.exists) << run().out;
    ASSERT_EQ(table.rows.size(), 3u);
    const struct {
        const char* data;
        std::size_t first, rows;
    } panels[] = {{"s4_orplotdata.csv", 0, 3}, {"s5_orplotdata.csv", 0, 2}, {"s5_orplotdata_2.csv", 2, 1}};
    for (const auto& p : panels) {
        SCOPED_TRACE(p.data);
        const Table d = load_table(run().out / p.data);
        ASSERT_TRUE(d.exists);
        EXPECT_EQ(d.columns, (std::vector<std::string>{"Position", "ShortLabel", "Estimate", "Lower", "Upper"}));
        ASSERT_EQ(d.rows.size(), p.rows);
        for (std::size_t i = 0; i < p.rows; ++i) {
            const std::size_t k = p.first + i;
            EXPECT_EQ(number(d, i, "Position"), double(i + 1));
            EXPECT_EQ(d.cell(i, "ShortLabel"), table.cell(k, "Label"));
            EXPECT_NEAR(number(d, i, "Estimate"), want[k], 1e-7 * want[k]);
            EXPECT_EQ(d.cell(i, "Lower"), table.cell(k, "Lower"));
            EXPECT_EQ(d.cell(i, "Upper"), table.cell(k, "Upper"));
            EXPECT_LT(number(d, i, "Lower"), number(d, i, "Estimate"));
            EXPECT_GT(number(d, i, "Upper"), number(d, i, "Estimate"));
        }
    }
    EXPECT_FALSE(load_table(run().out / "s5_orplotdata_3.csv").exists);
    const std::string svg = read_text(run().out / "graphs" / "ORPlot-1.svg");
    EXPECT_NE(svg.find("Odds Ratios with 95% Wald Confidence Limits"), std::string::npos);
    for (const char* label : {"grp a versus c", "grp b versus c", "x (one unit)"})
        EXPECT_NE(svg.find(label), std::string::npos) << label;
    EXPECT_EQ(count_of(svg, "<circle"), 3u);
    EXPECT_EQ(count_of(read_text(run().out / "graphs" / "ORPlot-3.svg"), "<circle"), 1u);
}

// ITDETAILS: Parm1 to Parm4 (the kept design columns) and Gradient1 to
// Gradient4 after the usual columns; MaxGradient is the largest absolute
// gradient entry of its row, and the last row's parameters are glm's
// estimates.
TEST(PeltraxIterationDetails, ParametersAndGradientOfEachIteration) {
    ASSERT_LE(run().status, ::host::cli::kExitWarnings) << run().out;
    const Table h = load_table(run().out / "s7_iterhistory.csv");
    ASSERT_TRUE(h.exists) << run().out;
    EXPECT_EQ(h.columns, (std::vector<std::string>{"Iteration", "Restarts", "Evaluations", "Objective", "Change",
                                                   "MaxGradient", "Parm1", "Parm2", "Parm3", "Parm4", "Gradient1",
                                                   "Gradient2", "Gradient3", "Gradient4"}));
    ASSERT_GE(h.rows.size(), 2u);
    for (std::size_t i = 0; i < h.rows.size(); ++i) {
        double largest = 0;
        for (int j = 1; j <= 4; ++j) largest = std::max(largest, std::fabs(number(h, i, "Gradient" + std::to_string(j))));
        EXPECT_NEAR(number(h, i, "MaxGradient"), largest, 1e-12 * std::max(1.0, largest)) << "row " << i;
    }
    const std::map<std::string, double> glm = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_glm_reference.csv"});
    const char* names[] = {"(Intercept)", "grpa", "grpb", "x"};
    const std::size_t last = h.rows.size() - 1;
    for (int j = 0; j < 4; ++j) {
        const double want = glm.at(std::string("poisson|estimate|") + names[j]);
        EXPECT_NEAR(number(h, last, "Parm" + std::to_string(j + 1)), want, 1e-8) << names[j];
    }
}

}  // namespace

// The residual panels of PELTRAX fits
// (examples/tests/programs/peltrax_residual_panels.ovr) run through the whole
// host: the hidden "Residuals" data object holds, per observation, the
// predicted values and residuals of R's glm on the same data
// (examples/tests/reference/peltrax_residuals_reference.{R,csv}), and each
// request draws one panel whose SVG shows its points. The odds-ratio plot of
// the binary model shows exp of glm's coefficients with the OddsRatios
// table's limits, on one panel or spread over several. ITDETAILS adds the
// parameters and gradient of each iteration to the iteration history.
// PLOTS=BOXPLOT writes per classification effect the hidden "BoxPlotData"
// (the observations ordered by level, glm's residuals) whose boxes carry R's
// quartiles, whiskers, outliers and means
// (examples/tests/reference/box_statistics_reference.{R,csv}).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"
#include "host/cli/run_program.h"
#include "host/out/graph_stats.h"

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

// The texts of an SVG in document order.
std::vector<std::string> svg_texts(const std::string& svg) {
    std::vector<std::string> out;
    for (std::size_t at = svg.find("<text"); at != std::string::npos; at = svg.find("<text", at + 5)) {
        const std::size_t open = svg.find('>', at), close = svg.find("</text>", at);
        if (open == std::string::npos || close == std::string::npos || close < open) break;
        out.push_back(svg.substr(open + 1, close - open - 1));
    }
    return out;
}

// The texts among `wanted` in the order they occur.
template <class Wanted>
std::vector<std::string> in_order(const std::vector<std::string>& texts, const Wanted& wanted) {
    std::vector<std::string> out;
    for (const std::string& t : texts)
        if (std::find(std::begin(wanted), std::end(wanted), t) != std::end(wanted)) out.push_back(t);
    return out;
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

// One panel per request and step, titled by the residual and the response,
// and by the scale where ILINK puts the residuals on the data scale;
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
                                             "ORPlot-2.svg", "ORPlot-3.svg", "ORPlot-4.svg", "ORPlot-5.svg", "ORPlot-6.svg", "ORPlot-7.svg", "StudentByPredicted-1.svg",
                                             "StudentHistogram-1.svg", "StudentQQplot-1.svg", "StudentBoxplot-1.svg"}));
    const struct {
        const char* graph;
        const char* title;
        const char* axis;
    } panels[] = {{"ResidualPanel-1.svg", ">Residuals<", "Linear Predictor"},
                  {"ResidualPanel-2.svg", ">Residuals for count on the Data Scale<", "Predicted Mean"},
                  {"StudentPanel-1.svg", "Studentized Residuals<", "Linear Predictor"},
                  {"PearsonPanel-1.svg", ">Pearson Residuals for count on the Data Scale<", "Predicted Mean"},
                  {"PearsonPanel-2.svg", ">Pearson Residuals for event on the Data Scale<", "Predicted Mean"}};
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
    EXPECT_NE(read_text(run().out / "graphs" / "StudentByPredicted-1.svg")
                  .find(">Studentized Residuals by Predicted for count on the Data Scale<"),
              std::string::npos);
    EXPECT_NE(read_text(run().out / "graphs" / "StudentQQplot-1.svg")
                  .find(">Q-Q Plot of Studentized Residuals for count on the Data Scale<"),
              std::string::npos);
    // Each of the four is listed under a label of its own.
    const std::string listing = read_text(run().out / "residual_panels.lst");
    const struct {
        const char* graph;
        const char* label;
    } unpacked_labels[] = {
        {"StudentByPredicted-1.svg", "Studentized Residuals by Predicted for count on the Data Scale"},
        {"StudentHistogram-1.svg", "Studentized Residuals for count on the Data Scale (Histogram)"},
        {"StudentQQplot-1.svg", "Q-Q Plot of Studentized Residuals for count on the Data Scale"},
        {"StudentBoxplot-1.svg", "Box Plot of Studentized Residuals for count on the Data Scale"}};
    for (const auto& u : unpacked_labels) {
        const std::size_t graph = listing.find(std::string("(graph graphs/") + u.graph + ")");
        ASSERT_NE(graph, std::string::npos) << u.graph;
        const std::size_t line = listing.rfind('\n', listing.rfind('\n', graph) - 1);
        EXPECT_NE(listing.substr(line, graph - line).find(u.label), std::string::npos) << u.graph;
    }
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

// The odds-ratio plot draws the OddsRatios table's own rows: the
// estimates are exp of glm's coefficients
// (examples/tests/reference/peltrax_glm_reference.csv), each row labelled by
// its short label. One panel holds all three; NPANELPOS=2 spreads them
// evenly over panels of two and one, each read from its rows of the table.
TEST(PeltraxOddsRatioPlot, PlotsTheOddsRatiosOfTheTable) {
    ASSERT_LE(run().status, ::host::cli::kExitWarnings) << run().out;
    const std::map<std::string, double> glm = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_glm_reference.csv"});
    const double want[] = {std::exp(glm.at("binary|estimate|grpa")), std::exp(glm.at("binary|estimate|grpb")),
                           std::exp(glm.at("binary|estimate|x"))};
    const char* labels[] = {"grp a versus c", "grp b versus c", "x"};
    for (const char* name : {"s4_oddsratios.csv", "s5_oddsratios.csv"}) {
        SCOPED_TRACE(name);
        const Table table = load_table(run().out / name);
        ASSERT_TRUE(table.exists) << run().out;
        EXPECT_EQ(table.columns,
                  (std::vector<std::string>{"Label", "ShortLabel", "grp", "x", "_grp", "_x", "Estimate", "DF", "Alpha",
                                            "Lower", "Upper"}));
        ASSERT_EQ(table.rows.size(), 3u);
        for (std::size_t k = 0; k < 3; ++k) {
            EXPECT_EQ(table.cell(k, "ShortLabel"), labels[k]);
            EXPECT_NEAR(number(table, k, "Estimate"), want[k], 1e-7 * want[k]);
            EXPECT_LT(number(table, k, "Lower"), number(table, k, "Estimate"));
            EXPECT_GT(number(table, k, "Upper"), number(table, k, "Estimate"));
        }
    }
    EXPECT_FALSE(load_table(run().out / "s4_orplotdata.csv").exists);
    const struct {
        const char* graph;
        std::vector<std::string> rows;  // the short labels, in order
    } graphs[] = {{"ORPlot-1.svg", {"grp a versus c", "grp b versus c", "x"}},
                  {"ORPlot-2.svg", {"grp a versus c", "grp b versus c"}},
                  {"ORPlot-3.svg", {"x"}}};
    for (const auto& g : graphs) {
        SCOPED_TRACE(g.graph);
        const std::string svg = read_text(run().out / "graphs" / g.graph);
        ASSERT_FALSE(svg.empty());
        EXPECT_NE(svg.find("Odds Ratios with 95% Wald Confidence Limits"), std::string::npos);
        EXPECT_EQ(count_of(svg, "<circle"), g.rows.size());
        EXPECT_EQ(in_order(svg_texts(svg), labels), g.rows);
    }
}

// ORDER=DESCENDING sorts the rows by the odds ratio, largest first, on a
// base-10 logarithmic axis, with STATS the odds ratio and its limits as text
// ("%6g (%-6g, %-6g)": six significant digits, never cut) in the table and
// beside each point;
// ORDER=ASCENDING with NPANELPOS=-2 fills panels of two before the last one
// (not spread evenly), smallest first, within RANGE=(0.05, 20) on an axis
// of base e; RANGE= bounds out of order give a note and the odds ratios' own
// range (RANGE=CLIP: not their limits).
TEST(PeltraxOddsRatioPlot, OrderRangeLogBaseAndStatistics) {
    ASSERT_LE(run().status, ::host::cli::kExitWarnings) << run().out;
    const Table table = load_table(run().out / "s9_oddsratios.csv");
    ASSERT_TRUE(table.exists) << run().out;
    EXPECT_EQ(table.columns, (std::vector<std::string>{"Label", "ShortLabel", "Stats", "grp", "x", "_grp", "_x",
                                                       "Estimate", "DF", "Alpha", "Lower", "Upper"}));
    ASSERT_EQ(table.rows.size(), 3u);
    std::vector<std::pair<double, std::string>> by_estimate;
    for (std::size_t k = 0; k < 3; ++k) {
        // "e (l, u)": each value to six significant digits, the estimate
        // right justified and each limit left justified in a field of 6.
        const std::string stats = table.cell(k, "Stats");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(stats, m, std::regex(R"(( *)(\S+) \((\S+)( *), (\S+)( *)\))"))) << stats;
        const char* columns[] = {"Estimate", "Lower", "Upper"};
        const int value[] = {2, 3, 5}, pad[] = {1, 4, 6};
        for (int c = 0; c < 3; ++c) {
            const std::string v = m[value[c]];
            EXPECT_NEAR(std::stod(v), number(table, k, columns[c]), 5e-6 * number(table, k, columns[c])) << stats;
            EXPECT_EQ(m[pad[c]].length(), std::max<std::ptrdiff_t>(0, 6 - std::ptrdiff_t(v.size()))) << stats;
        }
        by_estimate.emplace_back(number(table, k, "Estimate"), table.cell(k, "ShortLabel"));
    }
    std::sort(by_estimate.begin(), by_estimate.end());
    std::vector<std::string> ascending, descending;
    for (const auto& [e, label] : by_estimate) ascending.push_back(label);
    descending.assign(ascending.rbegin(), ascending.rend());
    const std::vector<std::string> labels = ascending;

    const std::vector<std::string> sorted = svg_texts(read_text(run().out / "graphs" / "ORPlot-4.svg"));
    EXPECT_EQ(in_order(sorted, labels), descending);
    for (const char* tick : {"0.1", "1", "10"}) EXPECT_EQ(std::count(sorted.begin(), sorted.end(), tick), 1) << tick;
    for (std::size_t k = 0; k < 3; ++k)
        EXPECT_EQ(std::count(sorted.begin(), sorted.end(), table.cell(k, "Stats")), 1) << table.cell(k, "Stats");

    const std::vector<std::string> first = svg_texts(read_text(run().out / "graphs" / "ORPlot-5.svg"));
    const std::vector<std::string> second = svg_texts(read_text(run().out / "graphs" / "ORPlot-6.svg"));
    EXPECT_EQ(in_order(first, labels), std::vector<std::string>(ascending.begin(), ascending.begin() + 2));
    EXPECT_EQ(in_order(second, labels), std::vector<std::string>(ascending.begin() + 2, ascending.end()));
    // Powers of e from below 0.05 to above 20, to three significant digits.
    for (const char* tick : {"0.0498", "1", "2.72", "20.1"})
        EXPECT_EQ(std::count(first.begin(), first.end(), tick), 1) << tick;

    EXPECT_NE(run().log.find("The RANGE= bounds 4 and 0.5 of the odds-ratio plot are not in increasing order"),
              std::string::npos);
    // The clipped axis spans the odds ratios (0.76 to 2.02), not their limits
    // (0.20 to 5.23): no tick beyond 3 or below 0.5.
    const std::vector<std::string> clipped = svg_texts(read_text(run().out / "graphs" / "ORPlot-7.svg"));
    for (const std::string& t : clipped) {
        char* end = nullptr;
        const double v = std::strtod(t.c_str(), &end);
        if (end != t.c_str() && *end == '\0') EXPECT_TRUE(v >= 0.5 && v < 3) << t;
    }
    EXPECT_FALSE(fs::exists(run().out / "graphs" / "ORPlot-8.svg"));
}

// The headers of each "Odds Ratio Estimates" table of an HTML report, in
// order.
std::vector<std::vector<std::string>> odds_ratio_headers(const std::string& html) {
    std::vector<std::vector<std::string>> tables;
    for (std::size_t at = html.find(">Odds Ratio Estimates<"); at != std::string::npos;
         at = html.find(">Odds Ratio Estimates<", at + 1)) {
        const std::size_t end = html.find("</thead>", at);
        std::vector<std::string> headers;
        for (std::size_t th = html.find("<th ", at); th < end; th = html.find("<th ", th + 3)) {
            const std::size_t open = html.find('>', th), close = html.find("</th>", th);
            headers.push_back(html.substr(open + 1, close - open - 1));
        }
        tables.push_back(std::move(headers));
    }
    return tables;
}

// The listing of the odds ratios is the same with the plot and without it:
// the levels and values of the two settings name each row, and neither the
// plot's short label nor its statistics text is printed (they stay in the
// saved table for the plot). LABEL prints the label in their place, under a
// header of its own beside the odds ratio's.
TEST(PeltraxOddsRatioPlot, ListingIsTheSameWithAndWithoutThePlot) {
    const examples_test::ProgramRun r = examples_test::program_runs("ovr_peltrax_odds_ratio_listing")
                                            .once("odds_ratio_listing", R"(
proc peltrax data=glmcounts;
  class grp;
  model event(event='1') = grp x / dist=binary link=logit oddsratio;
run;
proc peltrax data=glmcounts plots=oddsratio;
  class grp;
  model event(event='1') = grp x / dist=binary link=logit oddsratio;
run;
proc peltrax data=glmcounts plots=oddsratio(stats);
  class grp;
  model event(event='1') = grp x / dist=binary link=logit oddsratio;
run;
proc peltrax data=glmcounts plots=oddsratio(stats);
  class grp;
  model event(event='1') = grp x / dist=binary link=logit oddsratio(label);
run;
)");
    ASSERT_LE(r.status, ::host::cli::kExitWarnings) << r.log;
    const std::vector<std::vector<std::string>> tables =
        odds_ratio_headers(read_text(r.out / "odds_ratio_listing.html"));
    ASSERT_EQ(tables.size(), 4u);
    const std::vector<std::string> settings = {"grp", "x", "_grp", "_x", "Odds Ratio", "DF", "Lower Odds Ratio",
                                               "Upper Odds Ratio"};
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(tables[k], settings) << "step " << k + 1;
    EXPECT_EQ(tables[3], (std::vector<std::string>{"Comparison", "Odds Ratio", "DF", "Lower Odds Ratio",
                                                   "Upper Odds Ratio"}));
    const std::string listing = read_text(r.out / "odds_ratio_listing.lst");
    EXPECT_EQ(listing.find("Confidence Limits)"), std::string::npos);
    // The plot's texts are still in the saved tables, and the plot draws them.
    const Table with_stats = load_table(r.out / "s3_oddsratios.csv");
    ASSERT_TRUE(with_stats.exists);
    ASSERT_EQ(with_stats.rows.size(), 3u);
    EXPECT_EQ(with_stats.cell(2, "ShortLabel"), "x");
    const std::vector<std::string> drawn = svg_texts(read_text(r.out / "graphs" / "ORPlot-2.svg"));
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(std::count(drawn.begin(), drawn.end(), with_stats.cell(k, "ShortLabel")), 1) << k;
        EXPECT_EQ(std::count(drawn.begin(), drawn.end(), with_stats.cell(k, "Stats")), 1) << k;
    }
    const Table labelled = load_table(r.out / "s4_oddsratios.csv");
    ASSERT_EQ(labelled.rows.size(), 3u);
    EXPECT_EQ(labelled.cell(0, "Label"), "grp a versus c");
    EXPECT_EQ(labelled.cell(2, "Label"), "x (one unit)");
}

// LOGBASE= other than E, 2 or 10 ends the step with an error that names it.
TEST(PeltraxOddsRatioPlot, LogBaseOutsideTheChoicesEndsTheStep) {
    const examples_test::ProgramRun r = examples_test::program_runs("ovr_peltrax_graphs_bad")
                                            .once("bad_logbase", R"(
proc peltrax data=glmcounts plots=oddsratio(logbase=3);
  class grp;
  model event(event='1') = grp x / dist=binary link=logit oddsratio;
run;
)");
    EXPECT_EQ(r.status, ::host::cli::kExitStepFailed) << r.log;
    EXPECT_NE(r.log.find("LOGBASE=3 of the odds-ratio plot is not E, 2 or 10."), std::string::npos) << r.log;
    EXPECT_FALSE(fs::exists(r.out / "graphs"));
}

// A response of texts (a CLASS response) is named by its variable in the
// graphs' titles (examples/data/binary_words.csv, 20 rows).
TEST(PeltraxResidualGraphs, ClassResponseNamedInTheTitle) {
    const examples_test::ProgramRun r = examples_test::program_runs("ovr_peltrax_graphs_class_response")
                                            .once("class_response", R"(
proc peltrax data=binary_words plots=residualpanel(ilink);
  model answer(event='yes') = x / dist=binary;
run;
)");
    ASSERT_EQ(r.status, 0) << r.log;
    const std::string svg = read_text(r.out / "graphs" / "ResidualPanel-1.svg");
    EXPECT_NE(svg.find(">Residuals for answer on the Data Scale<"), std::string::npos) << svg.substr(0, 2000);
    EXPECT_EQ(svg.find("Response"), std::string::npos);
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

// One program per case, run once each.
const examples_test::ProgramRuns& box_runs() {
    static const examples_test::ProgramRuns& r = examples_test::program_runs("ovr_peltrax_box");
    return r;
}

fs::path run_box(const std::string& name, const std::string& plots, const std::string& model, int* status) {
    return box_runs().run(name, "proc peltrax data=glmcounts plots=" + plots +
                                    ";\n  class grp;\n  model count = grp x / " + model +
                                    ";\nrun;\n",
                          status);
}

// The values of a column of "BoxPlotData" by level.
std::map<std::string, std::vector<double>> by_level(const Table& t, const std::string& column) {
    std::map<std::string, std::vector<double>> out;
    for (std::size_t i = 0; i < t.rows.size(); ++i) out[t.cell(i, "Level")].push_back(number(t, i, column));
    return out;
}

std::vector<double> numbers_of(const std::string& text) {
    std::vector<double> out;
    std::istringstream in(text);
    for (double v; in >> v;) out.push_back(v);
    return out;
}

// Rows ordered by level, each level's observations in data order, with the
// observation's level, count and glm's residual on the linear predictor's
// scale (the working residual) or, with ILINK, on the data scale.
TEST(PeltraxBoxPlots, RowsByLevelCarryGlmsResiduals) {
    const Table data = load_table(fs::path(OVR_EXAMPLES_DIR) / "data/glmcounts.csv");
    const Table ref = load_table(fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_residuals_reference.csv");
    ASSERT_EQ(data.rows.size(), 60u);
    const struct {
        const char* name;
        const char* plots;
        const char* reference;
        bool observed;
        std::vector<std::string> graphs;
    } cases[] = {{"box_observed", "boxplot(observed)", "working", true, {"BoxPlot-1.svg", "BoxPlot-2.svg"}},
                 {"box_ilink", "boxplot(ilink)", "response", false, {"BoxPlot-1.svg"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int status = 0;
        const fs::path out = run_box(c.name, c.plots, "dist=poisson link=log", &status);
        ASSERT_LE(status, ::host::cli::kExitWarnings) << out;
        const Table t = load_table(out / "s1_boxplotdata.csv");
        ASSERT_TRUE(t.exists) << out;
        std::vector<std::string> columns = {"OutLabel", "Level"};
        if (c.observed) columns.push_back("Observed");
        columns.push_back("Residual");
        EXPECT_EQ(t.columns, columns);
        ASSERT_EQ(t.rows.size(), 60u);
        // The only classification effect: one data object.
        EXPECT_FALSE(load_table(out / "s1_boxplotdata_2.csv").exists);
        std::string previous_level;
        double previous_obs = 0;
        for (std::size_t i = 0; i < 60; ++i) {
            const std::size_t k = std::size_t(number(t, i, "OutLabel")) - 1;
            ASSERT_LT(k, 60u);
            const std::string level = t.cell(i, "Level");
            EXPECT_EQ(level, data.cell(k, "grp")) << i;
            EXPECT_TRUE(level > previous_level || (level == previous_level && double(k + 1) > previous_obs)) << i;
            previous_level = level;
            previous_obs = double(k + 1);
            if (c.observed) {
                EXPECT_EQ(number(t, i, "Observed"), std::stod(data.cell(k, "count"))) << i;
            }
            const double want = number(ref, k, c.reference);
            EXPECT_NEAR(number(t, i, "Residual"), want, 1e-7 * (1 + std::fabs(want))) << i;
        }
        for (const std::string& g : c.graphs) EXPECT_TRUE(fs::exists(out / "graphs" / g)) << g;
        EXPECT_FALSE(fs::exists(out / "graphs" / ("BoxPlot-" + std::to_string(c.graphs.size() + 1) + ".svg")));
        const std::string svg = read_text(out / "graphs" / c.graphs.back());
        EXPECT_NE(svg.find(c.observed ? "Distribution of Residuals" : "Distribution of Residuals on the Data Scale"),
                  std::string::npos);
        for (const char* level : {">a<", ">b<", ">c<"}) EXPECT_NE(svg.find(level), std::string::npos) << level;
    }
}

// A normal response with the identity link has one scale: the box plot of
// its residuals names the response in its title, as its residual panel
// does; a Poisson response's says which residuals it shows.
TEST(PeltraxBoxPlots, TitleNamesTheResponseOfANormalModel) {
    const struct {
        const char* name;
        const char* model;
        const char* title;
    } cases[] = {{"box_normal", "dist=normal", ">Distribution of Residuals for count<"},
                 {"box_normal_ilink", "dist=normal", ">Distribution of Residuals for count<"},
                 {"box_poisson", "dist=poisson link=log", ">Distribution of Residuals<"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int status = 0;
        const std::string plots = std::string(c.name).find("ilink") != std::string::npos ? "boxplot(ilink)" : "boxplot";
        const fs::path out = run_box(c.name, plots, c.model, &status);
        ASSERT_LE(status, ::host::cli::kExitWarnings) << out;
        const std::string svg = read_text(out / "graphs" / "BoxPlot-1.svg");
        EXPECT_NE(svg.find(c.title), std::string::npos) << svg.substr(0, 1500);
    }
}

// The boxes drawn from "BoxPlotData": quartiles (R's type-7 quantiles),
// whiskers at the most extreme values within 1.5 interquartile ranges, the
// outliers beyond them and the mean of each level, as R computes them; the
// SVG has one box and one mean marker per level and one circle per outlier.
TEST(PeltraxBoxPlots, BoxStatisticsAreRsQuartilesWhiskersAndOutliers) {
    int status = 0;
    const fs::path out = run_box("box_stats", "boxplot(observed)", "dist=poisson link=log", &status);
    ASSERT_LE(status, ::host::cli::kExitWarnings) << out;
    const Table t = load_table(out / "s1_boxplotdata.csv");
    const Table ref = load_table(fs::path(OVR_EXAMPLES_DIR) / "tests/reference/box_statistics_reference.csv");
    ASSERT_EQ(ref.rows.size(), 9u);
    const std::map<std::string, std::vector<double>> values[] = {by_level(t, "Residual"), by_level(t, "Observed")};
    std::size_t outliers[2] = {0, 0};
    for (std::size_t i = 0; i < ref.rows.size(); ++i) {
        const std::string kind = ref.cell(i, "values");
        if (kind == "response") continue;
        const int which = kind == "observed" ? 1 : 0;
        const std::string level = ref.cell(i, "level");
        SCOPED_TRACE(kind + " " + level);
        ASSERT_EQ(values[which].at(level).size(), std::size_t(number(ref, i, "n")));
        const host::out::BoxStats b = host::out::box_stats(values[which].at(level));
        const double tol = 1e-7;
        EXPECT_NEAR(b.q1, number(ref, i, "q1"), tol);
        EXPECT_NEAR(b.median, number(ref, i, "median"), tol);
        EXPECT_NEAR(b.q3, number(ref, i, "q3"), tol);
        EXPECT_NEAR(b.mean, number(ref, i, "mean"), tol);
        EXPECT_NEAR(b.low_whisker, number(ref, i, "low_whisker"), tol);
        EXPECT_NEAR(b.high_whisker, number(ref, i, "high_whisker"), tol);
        std::vector<double> got = b.outliers;
        std::sort(got.begin(), got.end());
        const std::vector<double> want = numbers_of(ref.cell(i, "outliers") == "<none>" ? "" : ref.cell(i, "outliers"));
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t j = 0; j < got.size(); ++j) EXPECT_NEAR(got[j], want[j], tol) << j;
        outliers[which] += want.size();
    }
    // Graph 1 shows the counts, graph 2 the residuals: per level a box
    // (a rect) and a mean marker, and per outlier an open circle.
    for (int which = 0; which < 2; ++which) {
        const std::string svg = read_text(out / "graphs" / (which == 1 ? "BoxPlot-1.svg" : "BoxPlot-2.svg"));
        SCOPED_TRACE(which);
        EXPECT_EQ(count_of(svg, "style=\"fill:none;stroke:#333\"/>"), outliers[which]);
        EXPECT_EQ(count_of(svg, "fill:#c0392b;stroke:none"), 3u);
    }
}

// Effect kinds: a model without random effects asked for the random
// effects' box plots says so and draws nothing; a GLMM draws the fixed
// effect and the SUBJECT= effect, each observation once under its levels.
TEST(PeltraxBoxPlots, EffectKindsOfTheModel) {
    int status = 0;
    fs::path out = run_box("box_random_none", "boxplot(random)", "dist=poisson link=log", &status);
    EXPECT_LE(status, ::host::cli::kExitWarnings) << out;
    EXPECT_FALSE(load_table(out / "s1_boxplotdata.csv").exists);
    EXPECT_NE(read_text(out / "box_random_none.log").find("No Random effects can be shown in box plots"),
              std::string::npos);

    const Table data = load_table(fs::path(OVR_EXAMPLES_DIR) / "data/cbpp.csv");
    out = box_runs().run("box_glmm",
                         "proc peltrax data=cbpp plots=boxplot(observed);\n  class herd period;\n"
                         "  model incidence/size = period / dist=binomial;\n"
                         "  random intercept / subject=herd;\nrun;\n",
                         &status);
    ASSERT_LE(status, ::host::cli::kExitWarnings) << out;
    const struct {
        const char* file;
        const char* column;
    } effects[] = {{"s1_boxplotdata.csv", "period"}, {"s1_boxplotdata_2.csv", "herd"}};
    for (const auto& e : effects) {
        SCOPED_TRACE(e.column);
        const Table t = load_table(out / e.file);
        ASSERT_TRUE(t.exists);
        ASSERT_EQ(t.rows.size(), data.rows.size());
        std::set<double> seen;
        for (std::size_t i = 0; i < t.rows.size(); ++i) {
            const std::size_t k = std::size_t(number(t, i, "OutLabel")) - 1;
            ASSERT_LT(k, data.rows.size());
            seen.insert(double(k));
            EXPECT_EQ(t.cell(i, "Level"), data.cell(k, e.column)) << i;
            EXPECT_NEAR(number(t, i, "Observed"),
                        std::stod(data.cell(k, "incidence")) / std::stod(data.cell(k, "size")), 1e-12);
            EXPECT_TRUE(std::isfinite(number(t, i, "Residual"))) << i;
        }
        EXPECT_EQ(seen.size(), data.rows.size());
    }
    EXPECT_FALSE(load_table(out / "s1_boxplotdata_3.csv").exists);
    EXPECT_TRUE(fs::exists(out / "graphs" / "BoxPlot-4.svg"));
    EXPECT_FALSE(fs::exists(out / "graphs" / "BoxPlot-5.svg"));
}

// The box plots of a fit with a frequency variable, the block display
// asked for.
fs::path run_box_with_frequencies(const std::string& name, int* status) {
    return box_runs().run(name,
                          "proc peltrax data=cbpp plots=boxplot(block blockstat);\n"
                          "  class period;\n  model incidence = period / dist=poisson;\n"
                          "  freq size;\nrun;\n",
                          status);
}

// The block display numbers the levels (SLevel) and shows each CLASS
// variable of the effect in a column of its own with a shade index that
// alternates with the parity of the variable's level.
TEST(PeltraxBoxPlots, BlockDisplay) {
    const Table data = load_table(fs::path(OVR_EXAMPLES_DIR) / "data/cbpp.csv");
    int status = 0;
    const fs::path out = run_box_with_frequencies("box_block", &status);
    ASSERT_LE(status, ::host::cli::kExitWarnings) << out;
    const Table t = load_table(out / "s1_boxplotdata.csv");
    ASSERT_TRUE(t.exists) << out;
    ASSERT_EQ(t.rows.size(), data.rows.size());
    for (std::size_t i = 0; i < t.rows.size(); ++i) {
        SCOPED_TRACE(i);
        const std::size_t k = std::size_t(number(t, i, "OutLabel")) - 1;
        ASSERT_LT(k, data.rows.size());
        const std::string period = data.cell(k, "period");
        EXPECT_EQ(t.cell(i, "SLevel"), period);  // periods 1 to 4 are levels 1 to 4
        EXPECT_EQ(t.cell(i, "Clas1"), period);
        EXPECT_EQ(number(t, i, "ClasIndex1"), std::stoi(period) % 2 == 1 ? 2 : 6);
    }
    EXPECT_TRUE(fs::exists(out / "graphs" / "BoxPlot-1.svg"));

    // Without a frequency variable there is no Freq column.
    const fs::path plain = run_box("box_no_freq", "boxplot(block)", "dist=poisson link=log", &status);
    const Table p = load_table(plain / "s1_boxplotdata.csv");
    ASSERT_TRUE(p.exists) << plain;
    EXPECT_EQ(p.columns, (std::vector<std::string>{"OutLabel", "SLevel", "Residual", "Clas1", "ClasIndex1"}));
}

// With a frequency variable each row's Freq is its observation's
// frequency, and the step, which applies the frequencies, ends cleanly.
TEST(PeltraxBoxPlots, FrequencyOfEachObservation) {
    const Table data = load_table(fs::path(OVR_EXAMPLES_DIR) / "data/cbpp.csv");
    int status = 0;
    const fs::path out = run_box_with_frequencies("box_frequencies", &status);
    EXPECT_EQ(status, 0) << out;
    const Table t = load_table(out / "s1_boxplotdata.csv");
    EXPECT_EQ(t.columns, (std::vector<std::string>{"OutLabel", "SLevel", "Residual", "Freq", "Clas1", "ClasIndex1"}));
    ASSERT_EQ(t.rows.size(), data.rows.size()) << out;
    for (std::size_t i = 0; i < t.rows.size(); ++i) {
        const std::size_t k = std::size_t(number(t, i, "OutLabel")) - 1;
        ASSERT_LT(k, data.rows.size());
        EXPECT_EQ(number(t, i, "Freq"), std::stod(data.cell(k, "size"))) << i;
    }
}

// PLOTS= of an LSMEANS statement draws the mean plot from the LSMeans table's
// estimates and limits, and the difference and control plots of the Diffs
// table's comparisons; without PLOTS= of its own a statement takes the PROC
// statement's LS-means plots, and PLOTS=NONE draws none.
TEST(PeltraxLsmeansPlots, MeanDifferenceAndControlPlotsOfTheTables) {
    const examples_test::ProgramRun r = examples_test::program_runs("ovr_peltrax_lsmeans_plots")
                                            .once("lsmeans_plots",
                                                  "proc peltrax data=glmcounts;\n  class grp;\n"
                                                  "  model count = grp x / dist=poisson;\n"
                                                  "  lsmeans grp / diff cl adjust=tukey plots=(meanplot(cl join) diffplot);\n"
                                                  "run;\n"
                                                  "proc peltrax data=glmcounts plots=meanplot(clband);\n  class grp;\n"
                                                  "  model count = grp x / dist=poisson;\n"
                                                  "  lsmeans grp / diff=control('c') cl plots=controlplot;\n"
                                                  "  lsmeans grp / cl;\n"
                                                  "  lsmeans grp / cl plots=none;\nrun;\n");
    ASSERT_EQ(r.status, 0) << r.log;
    const Table means = load_table(r.out / "s1_lsmeans.csv");
    const Table plot = load_table(r.out / "s1_meanplotdata.csv");
    ASSERT_TRUE(means.exists && plot.exists) << r.out;
    ASSERT_EQ(plot.rows.size(), means.rows.size());
    for (std::size_t i = 0; i < plot.rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(plot.cell(i, "Level"), means.cell(i, "grp"));
        EXPECT_DOUBLE_EQ(number(plot, i, "mean"), number(means, i, "Estimate"));
        EXPECT_NEAR(number(plot, i, "lcl"), number(means, i, "Lower"), 1e-12);
        EXPECT_NEAR(number(plot, i, "ucl"), number(means, i, "Upper"), 1e-12);
    }
    // Each Tukey comparison is drawn at its adjusted limits: the segment's
    // length along the anti-diagonal is that of AdjLower to AdjUpper.
    const Table diffs = load_table(r.out / "s1_diffs.csv");
    const Table dp = load_table(r.out / "s1_diffplotdata.csv");
    ASSERT_TRUE(diffs.exists && dp.exists) << r.out;
    std::vector<double> widths, drawn;
    for (std::size_t i = 0; i < diffs.rows.size(); ++i)
        widths.push_back(number(diffs, i, "AdjUpper") - number(diffs, i, "AdjLower"));
    for (std::size_t i = 0; i + 1 < dp.rows.size(); ++i) {
        if (dp.cell(i, "id_comp").empty() || dp.cell(i, "id_comp") != dp.cell(i + 1, "id_comp")) continue;
        drawn.push_back(std::fabs(number(dp, i, "lsm") - number(dp, i + 1, "lsm")) * 2);
        ++i;
    }
    std::sort(widths.begin(), widths.end());
    std::sort(drawn.begin(), drawn.end());
    ASSERT_EQ(drawn.size(), widths.size()) << r.out;
    for (std::size_t k = 0; k < widths.size(); ++k) EXPECT_NEAR(drawn[k], widths[k], 1e-9) << k;
    EXPECT_TRUE(load_table(r.out / "s2_controlplotdata.csv").exists);
    EXPECT_TRUE(load_table(r.out / "s2_meanplotdata.csv").exists);
    EXPECT_FALSE(load_table(r.out / "s2_meanplotdata_2.csv").exists);
    for (const char* g : {"MeanPlot-1.svg", "DiffPlot-1.svg", "ControlPlot-1.svg", "MeanPlot-2.svg"})
        EXPECT_TRUE(fs::exists(r.out / "graphs" / g)) << g;
    EXPECT_FALSE(fs::exists(r.out / "graphs" / "MeanPlot-3.svg"));
}

}  // namespace

namespace {

// The ID statement labels the rows of "Residuals": one column L1, L2, ... per
// ID variable, in the statement's order, numeric or text as the variable is,
// holding the values of the row's own observation (rows of observations
// without a response are left out, the labels stay with their rows); the
// first ID variable names the observations of "BoxPlotData" (OutLabel).
// A numeric variable the programming statements compute has its column too,
// with the value the statements gave its observation, and names the
// observations when it comes first. Without an ID statement there are no L
// columns and OutLabel numbers the observations.
TEST(PeltraxResidualGraphs, IdVariablesLabelTheRows) {
    const Table data = load_table(fs::path(OVR_EXAMPLES_DIR) / "data/glmcounts_missing.csv");
    ASSERT_EQ(data.rows.size(), 60u);
    struct Column {
        const char* input;  // the input column
        double times = 0;   // a computed ID: the statements' multiple of it
    };
    struct Case {
        const char* name;
        const char* statements;
        std::vector<Column> columns;  // of L1, L2, ...
    };
    const Case cases[] = {
        {"id_none", "", {}},
        {"id_numeric_first", "  id x grp;\n", {{"x"}, {"grp"}}},
        {"id_text_first", "  id grp x count;\n", {{"grp"}, {"x"}, {"count"}}},
        {"id_computed_first", "  x2 = 2 * x;\n  id x2 grp;\n", {{"x", 2}, {"grp"}}},
        {"id_data_set_first", "  x2 = 2 * x;\n  id grp x2;\n", {{"grp"}, {"x", 2}}},
        {"id_two_computed", "  x2 = 2 * x;\n  x3 = 3 * x;\n  id x3 x2;\n", {{"x", 3}, {"x", 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int status = 0;
        const fs::path out = box_runs().run(c.name,
                                            std::string("proc peltrax data=glmcounts_missing "
                                                        "plots=(residualpanel boxplot);\n"
                                                        "  class grp;\n  model count = grp x / dist=poisson;\n") +
                                                c.statements + "run;\n",
                                            &status);
        ASSERT_LE(status, ::host::cli::kExitWarnings) << out;
        const Table t = load_table(out / "s1_residuals.csv");
        ASSERT_TRUE(t.exists) << out;
        std::vector<std::string> want = {"Obs", "Mu0", "Resid0"};
        for (size_t k = 0; k < c.columns.size(); ++k) want.push_back("L" + std::to_string(k + 1));
        EXPECT_EQ(t.columns, want);
        size_t used = 0;
        for (size_t i = 0; i < data.rows.size(); ++i) used += data.cell(i, "count") != ".";
        ASSERT_EQ(t.rows.size(), used);
        ASSERT_LT(used, data.rows.size());
        auto value = [&](size_t obs, const Column& col) {
            const std::string input = data.cell(obs, col.input);
            return col.times != 0 ? std::stod(input) * col.times : std::stod(input);
        };
        auto text = [&](const Column& col) { return std::string(col.input) == "grp"; };
        for (size_t i = 0; i < t.rows.size(); ++i) {
            const size_t obs = size_t(number(t, i, "Obs")) - 1;
            ASSERT_LT(obs, data.rows.size());
            for (size_t k = 0; k < c.columns.size(); ++k) {
                const std::string name = "L" + std::to_string(k + 1);
                if (text(c.columns[k]))
                    EXPECT_EQ(t.cell(i, name), data.cell(obs, c.columns[k].input)) << name << " " << i;
                else
                    EXPECT_DOUBLE_EQ(number(t, i, name), value(obs, c.columns[k])) << name << " " << i;
            }
        }
        // BoxPlotData: by level, each level's used observations in data order.
        const Table b = load_table(out / "s1_boxplotdata.csv");
        ASSERT_EQ(b.rows.size(), used);
        std::vector<size_t> rows;
        for (const char* level : {"a", "b", "c"})
            for (size_t i = 0; i < data.rows.size(); ++i)
                if (data.cell(i, "grp") == level && data.cell(i, "count") != ".") rows.push_back(i);
        for (size_t i = 0; i < b.rows.size(); ++i) {
            if (c.columns.empty())
                EXPECT_EQ(number(b, i, "OutLabel"), double(rows[i] + 1)) << i;
            else if (text(c.columns[0]))
                EXPECT_EQ(b.cell(i, "OutLabel"), data.cell(rows[i], "grp")) << i;
            else
                EXPECT_DOUBLE_EQ(number(b, i, "OutLabel"), value(rows[i], c.columns[0])) << i;
        }
    }
}

}  // namespace

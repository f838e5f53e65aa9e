// The PELTRAX example of plots (examples/peltrax_plots.ovr) run through the
// whole host: the odds-ratio plot lists the OddsRatios table's rows down the
// plot in table order, each odds ratio placed on the base-2 axis at its
// value, its statistics text beside it; the mean plots of LS-means read the
// LSMeans table's estimates and limits, one line per SLICEBY= level and one
// panel per PLOTBY= level; the box plots by effect show the pseudo-data of a
// pseudo-likelihood fit, the conditional linear predictor plus the residual
// on its scale of the same run's OUTPUT data set.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::Table;

const examples_test::ProgramRun& example() { return examples_test::example_run("peltrax_plots"); }

Table table(int step, const std::string& name) { return examples_test::step_table(example().out, step, name); }

double number(const Table& t, std::size_t row, const std::string& column) {
    return examples_test::table_number(t, row, column);
}

std::string svg(const std::string& name) {
    std::ifstream in(example().out / "graphs" / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string trim(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    while (!s.empty() && s.front() == ' ') s.erase(s.begin());
    return s;
}

struct Text {
    double x, y;
    std::string anchor, text;
};

std::vector<Text> texts(const std::string& doc) {
    std::vector<Text> out;
    static const std::regex re("<text x=\"([-0-9.e]+)\" y=\"([-0-9.e]+)\" text-anchor=\"([a-z]+)\"[^>]*>([^<]*)</text>");
    for (auto it = std::sregex_iterator(doc.begin(), doc.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back({std::stod((*it)[1]), std::stod((*it)[2]), (*it)[3], (*it)[4]});
    return out;
}

std::vector<std::pair<double, double>> circles(const std::string& doc) {
    std::vector<std::pair<double, double>> out;
    static const std::regex re("<circle cx=\"([-0-9.e]+)\" cy=\"([-0-9.e]+)\"");
    for (auto it = std::sregex_iterator(doc.begin(), doc.end(), re); it != std::sregex_iterator(); ++it)
        out.emplace_back(std::stod((*it)[1]), std::stod((*it)[2]));
    return out;
}

TEST(PeltraxPlots, ExampleRunsCleanly) { EXPECT_EQ(example().status, 0) << "see " << example().out; }

// Horizontal: each row's short label at the left edge (anchored at its
// end), the rows downwards in table order; the markers at the labels'
// heights, across at a + b log2(odds ratio) for one a and b over all rows;
// the statistics text of each row beside its marker.
TEST(PeltraxPlots, OddsRatiosDownThePlotOnABase2Axis) {
    const Table o = table(1, "oddsratios");
    ASSERT_TRUE(o.exists) << example().out;
    ASSERT_GE(o.rows.size(), 4u);
    const std::string doc = svg("ORPlot-1.svg");
    ASSERT_FALSE(doc.empty()) << example().out;
    const std::vector<Text> t = texts(doc);
    const auto marks = circles(doc);
    ASSERT_EQ(marks.size(), o.rows.size());
    double last = -1;
    for (std::size_t k = 0; k < o.rows.size(); ++k) {
        const std::string label = trim(o.cell(k, "ShortLabel"));
        SCOPED_TRACE(label);
        const Text* at = nullptr;
        for (const Text& x : t)
            if (x.text == label && x.anchor == "end") at = &x;
        ASSERT_NE(at, nullptr);
        EXPECT_GT(at->y, last);
        last = at->y;
        EXPECT_NEAR(marks[k].second, at->y - 3.5, 0.01);
        bool stats = false;
        for (const Text& x : t) stats = stats || x.text == trim(o.cell(k, "Stats"));
        EXPECT_TRUE(stats) << o.cell(k, "Stats");
    }
    const double l0 = std::log2(number(o, 0, "Estimate")), l1 = std::log2(number(o, 1, "Estimate"));
    ASSERT_GT(std::fabs(l1 - l0), 0.05);
    const double b = (marks[1].first - marks[0].first) / (l1 - l0), a = marks[0].first - b * l0;
    EXPECT_GT(b, 0);
    for (std::size_t k = 2; k < o.rows.size(); ++k)
        EXPECT_NEAR(marks[k].first, a + b * std::log2(number(o, k, "Estimate")), 0.02) << k;
    // Powers of 2 along the bottom.
    std::set<std::string> ticks;
    for (const Text& x : t)
        if (x.anchor == "middle") ticks.insert(x.text);
    EXPECT_TRUE(ticks.count("1") && ticks.count("2")) << doc;
}

// SLICEBY=situ PLOTBY=mode: one MeanPlotData and one graph per mode, the
// rows of a panel its situations (Group) across the behaviours (Level),
// each mean and its limits those of the LSMeans row of the same three
// levels; both panels share one axis range. SLICEBY=situ alone: one panel
// with a line per situation.
TEST(PeltraxPlots, MeanPlotsSlicedAndPaneled) {
    struct Row {
        double estimate, lower, upper;
    };
    std::map<std::string, Row> three, two;
    for (const char* name : {"lsmeans", "lsmeans_2"}) {
        const Table lsm = table(2, name);
        ASSERT_TRUE(lsm.exists) << example().out;
        for (std::size_t i = 0; i < lsm.rows.size(); ++i) {
            const std::string effect = trim(lsm.cell(i, "Effect"));
            const std::string key = trim(lsm.cell(i, "btype")) + "|" + trim(lsm.cell(i, "situ"));
            if (effect == "btype*situ*mode")
                three[key + "|" + trim(lsm.cell(i, "mode"))] = {number(lsm, i, "Estimate"), number(lsm, i, "Lower"),
                                                                number(lsm, i, "Upper")};
            else
                two[key] = {number(lsm, i, "Estimate"), 0, 0};
        }
    }
    ASSERT_EQ(three.size(), 12u);
    ASSERT_EQ(two.size(), 6u);
    const char* modes[] = {"do", "want"};
    for (int p = 0; p < 2; ++p) {
        SCOPED_TRACE(modes[p]);
        const Table d = table(2, p == 0 ? "meanplotdata" : "meanplotdata_2");
        ASSERT_TRUE(d.exists) << example().out;
        ASSERT_EQ(d.rows.size(), 6u);
        std::set<std::string> groups;
        for (std::size_t i = 0; i < d.rows.size(); ++i) {
            const std::string key = trim(d.cell(i, "Level")) + "|" + trim(d.cell(i, "Group")) + "|" + modes[p];
            ASSERT_TRUE(three.count(key)) << key;
            EXPECT_DOUBLE_EQ(number(d, i, "mean"), three[key].estimate) << key;
            EXPECT_DOUBLE_EQ(number(d, i, "lcl"), three[key].lower) << key;
            EXPECT_DOUBLE_EQ(number(d, i, "ucl"), three[key].upper) << key;
            groups.insert(trim(d.cell(i, "Group")));
        }
        EXPECT_EQ(groups, (std::set<std::string>{"other", "self"}));
        const std::string doc = svg(p == 0 ? "MeanPlot-1.svg" : "MeanPlot-2.svg");
        ASSERT_FALSE(doc.empty());
        EXPECT_NE(doc.find(std::string("mode = ") + modes[p] + "<"), std::string::npos);
        EXPECT_EQ(circles(doc).size(), 6u);
        // The character response named on the vertical axis, the variable
        // left on the horizontal one below it.
        EXPECT_NE(doc.find(">r2 LS-Mean<"), std::string::npos);
        EXPECT_NE(doc.find(">btype<"), std::string::npos);
        EXPECT_NE(doc.find(">other<"), std::string::npos);
        EXPECT_NE(doc.find(">self<"), std::string::npos);
    }
    // The same vertical ticks on both panels.
    auto left_ticks = [](const std::string& doc) {
        std::vector<std::string> v;
        for (const Text& x : texts(doc))
            if (x.anchor == "end") v.push_back(x.text);
        return v;
    };
    EXPECT_EQ(left_ticks(svg("MeanPlot-1.svg")), left_ticks(svg("MeanPlot-2.svg")));

    const Table d = table(2, "meanplotdata_3");
    ASSERT_TRUE(d.exists) << example().out;
    ASSERT_EQ(d.rows.size(), 6u);
    for (std::size_t i = 0; i < d.rows.size(); ++i) {
        const std::string key = trim(d.cell(i, "Level")) + "|" + trim(d.cell(i, "Group"));
        ASSERT_TRUE(two.count(key)) << key;
        EXPECT_DOUBLE_EQ(number(d, i, "mean"), two[key].estimate) << key;
    }
    EXPECT_NE(svg("MeanPlot-3.svg").find(">btype<"), std::string::npos);
    EXPECT_FALSE(fs::exists(example().out / "graphs" / "MeanPlot-4.svg"));
}

// BOXPLOT(PSEUDO OBSERVED) after pseudo-likelihood: the Pseudo column sits
// between Observed and Residual, and equals eta + r of OUTPUT's conditional
// statistics for each observation; by the Laplace approximation PSEUDO is
// noted once (839/751) and no Pseudo column is made.
TEST(PeltraxPlots, PseudoDataInTheBoxPlotsOfAPseudoLikelihoodFit) {
    const Table t = table(3, "boxplotdata");
    ASSERT_TRUE(t.exists) << example().out;
    const std::vector<std::string> columns = {"OutLabel", "Level", "Observed", "Pseudo", "Residual"};
    for (std::size_t c = 0; c < columns.size(); ++c) EXPECT_EQ(t.col(columns[c]), int(c)) << columns[c];
    const Table o = examples_test::load_table(example().out / "cbpp_linearised.csv");
    ASSERT_TRUE(o.exists);
    ASSERT_EQ(t.rows.size(), o.rows.size());
    for (std::size_t k = 0; k < t.rows.size(); ++k) {
        const std::size_t i = std::size_t(number(t, k, "OutLabel")) - 1;
        ASSERT_LT(i, o.rows.size());
        const double want = number(o, i, "eta") + number(o, i, "r");
        EXPECT_NEAR(number(t, k, "Pseudo"), want, 1e-9 * std::max(1.0, std::fabs(want))) << "observation " << i + 1;
        EXPECT_NEAR(number(t, k, "Residual"), number(o, i, "r"), 1e-9) << "observation " << i + 1;
    }
    const Table laplace = table(4, "boxplotdata");
    ASSERT_TRUE(laplace.exists);
    EXPECT_EQ(laplace.col("Pseudo"), -1);
    std::ifstream log(example().out / "peltrax_plots.log");
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    std::size_t notes = 0;
    for (std::size_t at = text.find("BOXPLOT(PSEUDO) is ignored"); at != std::string::npos;
         at = text.find("BOXPLOT(PSEUDO) is ignored", at + 1))
        ++notes;
    EXPECT_EQ(notes, 1u);
}

}  // namespace

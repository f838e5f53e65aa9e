// Graph marks drawn directly: contours of z over a grid of x and y values
// (shaded cells and marching-squares lines), box plots with hollow or
// filled boxes and labelled outliers, and the template's conditions and
// number formats in quoted texts.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "host/out/graph_render.h"
#include "host/out/table_model.h"
#include "host/out/tests/column_helpers.h"

namespace host::out {
namespace {

using namespace test_columns;

size_t occurrences(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
}

// The part of an SVG document inside the group of class `cls`.
std::string group_of(const std::string& svg, const std::string& cls) {
    const size_t at = svg.find("<g class=\"" + cls + "\">");
    if (at == std::string::npos) return {};
    return svg.substr(at, svg.find("</g>", at) - at);
}

std::string render(const std::string& text, const GraphInput& in, std::vector<std::string>* notes) {
    GraphTemplate g;
    std::string error;
    EXPECT_TRUE(parse_graph_template(text, "g", &g, &error)) << error;
    return render_graph_svg(g, in, notes);
}

// z = x on the grid x, y in {0, 1, 2, 3}, rows in any order: levels=3 asks
// for round levels over [0, 3] (0, 2, 4), of which 2 lies inside, so the
// contour is the vertical line x = 2 through each of the three rows of grid
// cells; with the point (3, 3) missing its cell gives no segment and its
// shaded rectangle is not drawn.
TEST(Contour, LevelLinesOfAPlaneAreStraightAndSkipMissingCells) {
    const double nan = std::nan("");
    for (const bool hole : {false, true}) {
        std::vector<double> x, y, z;
        for (int j = 3; j >= 0; --j)
            for (int i = 0; i < 4; ++i) {
                x.push_back(i);
                y.push_back(j);
                z.push_back(hole && i == 3 && j == 3 ? nan : double(i));
            }
        Table t;
        t.columns.push_back(double_column("X", x));
        t.columns.push_back(double_column("Y", y));
        t.columns.push_back(double_column("Z", z));
        t.set_row_count(x.size());
        GraphInput in;
        in.data = {&t};
        in.vars = {{"_X", "X"}, {"_Y", "Y"}, {"_Z", "Z"}};
        std::vector<std::string> notes;
        const std::string svg = render("cell\n  contour x=$_X y=$_Y z=$_Z levels=3\n", in, &notes);
        EXPECT_TRUE(notes.empty()) << notes.front();
        EXPECT_EQ(occurrences(group_of(svg, "contour-fill"), "<rect"), hole ? 15u : 16u);
        const std::string lines = group_of(svg, "contour-lines");
        EXPECT_EQ(occurrences(lines, "<line"), hole ? 2u : 3u) << lines;
        const std::regex seg("x1=\"([0-9.]+)\" y1=\"[0-9.]+\" x2=\"([0-9.]+)\"");
        std::vector<std::string> xs;
        for (auto it = std::sregex_iterator(lines.begin(), lines.end(), seg); it != std::sregex_iterator(); ++it) {
            EXPECT_EQ((*it)[1], (*it)[2]);
            xs.push_back((*it)[1]);
        }
        for (const std::string& v : xs) EXPECT_EQ(v, xs.front());
        // The x axis runs over the grid: ticks 0 to 3.
        EXPECT_NE(svg.find(">3</text>"), std::string::npos);
    }
}

TEST(Contour, TooFewValuesAreNotedNotDrawn) {
    Table t;
    t.columns.push_back(double_column("X", {1, 1, 1}));
    t.columns.push_back(double_column("Y", {1, 2, 3}));
    t.columns.push_back(double_column("Z", {5, 6, 7}));
    t.set_row_count(3);
    GraphInput in;
    in.data = {&t};
    std::vector<std::string> notes;
    const std::string svg = render("cell\n  contour x=X y=Y z=Z\n", in, &notes);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("fewer than two distinct"), std::string::npos) << notes[0];
    EXPECT_EQ(svg.find("contour-fill"), std::string::npos);
    GraphTemplate g;
    std::string error;
    EXPECT_FALSE(parse_graph_template("cell\n  contour x=X y=Y\n", "g", &g, &error));
    EXPECT_NE(error.find("needs z="), std::string::npos) << error;
}

// One category with the values 1 .. 4 and 100 (beyond the upper whisker):
// fill= decides between filled and hollow boxes (filled without the
// setting), and datalabel= names the column whose text labels the outlier;
// a blank datalabel variable asks for no labels.
TEST(BoxPlot, FillAndOutlierLabels) {
    Table t;
    t.columns.push_back(double_column("V", {1, 2, 3, 4, 100, 5, 6}));
    t.columns.push_back(text_column("C", 1, {"a", "a", "a", "a", "a", "b", "b"}));
    t.columns.push_back(text_column("Obs", 3, {"o1", "o2", "o3", "o4", "o5", "o6", "o7"}));
    t.set_row_count(7);
    const std::string filled = "fill-opacity:0.25;stroke:#333;stroke-width:1;fill:";
    const std::string hollow = "fill:none;stroke:#333;stroke-width:1\"";
    struct Case {
        const char* settings;
        const char* fill;
        const char* label;
        size_t filled_boxes;
        bool labelled;
    } cases[] = {
        {"", nullptr, nullptr, 2, false},
        {" fill=$_FILL datalabel=$_DL", "1", "Obs", 2, true},
        {" fill=$_FILL datalabel=$_DL", "0", "", 0, false},
        {" fill=$_FILL datalabel=$_DL", "0", "Obs", 0, true},
    };
    for (const Case& c : cases) {
        GraphInput in;
        in.data = {&t};
        if (c.fill != nullptr) in.vars["_FILL"] = c.fill;
        if (c.label != nullptr) in.vars["_DL"] = c.label;
        std::vector<std::string> notes;
        const std::string svg = render(std::string("cell\n  box y=V category=C") + c.settings + "\n", in, &notes);
        EXPECT_TRUE(notes.empty()) << c.settings << ": " << notes.front();
        EXPECT_EQ(occurrences(svg, filled), c.filled_boxes) << c.settings;
        // The frame of the cell is hollow too: two more for hollow boxes.
        EXPECT_EQ(occurrences(svg, hollow), 1u + (2u - c.filled_boxes)) << c.settings;
        EXPECT_EQ(svg.find(">o5</text>") != std::string::npos, c.labelled) << c.settings << "\n" << svg;
        for (const char* inside : {">o1<", ">o4<", ">o6<"}) EXPECT_EQ(svg.find(inside), std::string::npos);
    }
}

// when=!$VAR draws while the variable is not set; frame=$VAR draws the axes
// only while it is; "${NAME:d}" shows a number with d significant digits
// (texts and missing values as they are).
TEST(Templates, NegatedConditionsFramesAndDigits) {
    GraphInput in;
    Table t;
    t.columns.push_back(double_column("V", {1, 2}));
    t.set_row_count(2);
    in.data = {&t};
    in.vars = {{"_PI", "3.14159265358979"}, {"_TXT", "abc"}, {"_MISS", "."}};
    const char* body =
        "cell frame=$_BOX\n"
        "  box y=V when=$_BOX\n"
        "  inset \"pi ${_PI:3}\" \"t ${_TXT:3}\" \"m ${_MISS:4}\" \"raw $_PI\" when=!$_BOX\n";
    for (const char* box : {"0", "1"}) {
        in.vars["_BOX"] = box;
        std::vector<std::string> notes;
        const std::string svg = render(body, in, &notes);
        const bool on = box[0] == '1';
        EXPECT_EQ(svg.find(">pi 3.14</text>") != std::string::npos, !on) << svg;
        EXPECT_EQ(svg.find(">t abc</text>") != std::string::npos, !on);
        EXPECT_EQ(svg.find(">m .</text>") != std::string::npos, !on);
        EXPECT_EQ(svg.find(">raw 3.14159265358979</text>") != std::string::npos, !on);
        // Axes: tick marks and the frame only with the box.
        EXPECT_EQ(occurrences(svg, "<line") > 0, on) << box;
    }
}

// ylog=$VAR: odds ratios 0.1, 1 and 10 sit equally spaced on a logarithmic
// axis (base 10: ticks at the powers of ten around the data, the interval
// bars at text positions), unevenly on the linear axis left when the
// variable is not set; base 2 puts its ticks at every other power of two
// (about eight ticks), 1 among them.
TEST(Axes, LogarithmicYAxisWithABase) {
    Table t;
    t.columns.push_back(text_column("L", 1, {"a", "b", "c"}));
    t.columns.push_back(double_column("E", {0.1, 1, 10}));
    t.columns.push_back(double_column("LO", {0.05, 0.5, 5}));
    t.columns.push_back(double_column("UP", {0.2, 2, 20}));
    t.set_row_count(3);
    auto centres = [](const std::string& svg) {
        std::vector<double> cy;
        for (size_t at = svg.find("<circle"); at != std::string::npos; at = svg.find("<circle", at + 1))
            cy.push_back(std::stod(svg.substr(svg.find("cy=\"", at) + 4)));
        return cy;
    };
    const struct {
        const char* base;
        std::vector<const char*> ticks;
        bool even;
    } cases[] = {{"10", {">0.01<", ">0.1<", ">1<", ">10<", ">100<"}, true},
                 {"2", {">0.015625<", ">0.25<", ">1<", ">4<", ">64<"}, true},
                 {nullptr, {">0<", ">20<"}, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base != nullptr ? c.base : "linear");
        GraphInput in;
        in.data = {&t};
        if (c.base != nullptr) in.vars["_B"] = c.base;
        std::vector<std::string> notes;
        const std::string svg =
            render("cell ylog=$_B\n  bars x=L lower=LO upper=UP\n  scatter x=L y=E\n", in, &notes);
        EXPECT_TRUE(notes.empty()) << notes.front();
        for (const char* tick : c.ticks) EXPECT_NE(svg.find(tick), std::string::npos) << tick;
        for (const char* label : {">a<", ">b<", ">c<"}) EXPECT_NE(svg.find(label), std::string::npos) << label;
        const std::vector<double> cy = centres(svg);
        ASSERT_EQ(cy.size(), 3u);
        EXPECT_EQ(std::fabs((cy[0] - cy[1]) - (cy[1] - cy[2])) < 0.01, c.even) << cy[0] << " " << cy[1] << " " << cy[2];
    }
}

// The second title line and the footnote come from their variables and are
// left out when those are not set; the footnote sits below every mark.
TEST(Templates, SubtitleAndFootnoteFromVariables) {
    Table t;
    t.columns.push_back(double_column("X", {1, 2, 3}));
    t.columns.push_back(double_column("Y", {1, 4, 9}));
    t.set_row_count(3);
    const std::string body =
        "graph title=\"T\" subtitle=\"$_SUB\" footnote=\"$_FOOT\" width=400 height=300\n"
        "cell\n  scatter x=X y=Y\n";
    for (bool set : {false, true}) {
        SCOPED_TRACE(set);
        GraphInput in;
        in.data = {&t};
        if (set) in.vars = {{"_SUB", "Second line"}, {"_FOOT", "Odds ratios per unit"}};
        std::vector<std::string> notes;
        GraphTemplate g;
        std::string error;
        ASSERT_TRUE(parse_graph_template(body, "g", &g, &error)) << error;
        const std::string svg = render_graph_svg(g, in, &notes);
        EXPECT_EQ(svg.find(">Second line</text>") != std::string::npos, set);
        const size_t foot = svg.find(">Odds ratios per unit</text>");
        EXPECT_EQ(foot != std::string::npos, set);
        if (!set) continue;
        const double foot_y = std::stod(svg.substr(svg.rfind("y=\"", foot) + 3));
        for (size_t at = svg.find("<circle"); at != std::string::npos; at = svg.find("<circle", at + 1))
            EXPECT_LT(std::stod(svg.substr(svg.find("cy=\"", at) + 4)), foot_y - 10);
    }
}

}  // namespace
}  // namespace host::out

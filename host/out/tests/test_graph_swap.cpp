// Interval plots drawn either way round: the shipped odds-ratio template
// over a small table, with the rows down the vertical axis (HORIZONTAL) or
// along the bottom (VERTICAL), on a linear or logarithmic axis, and the
// styles of its limits: serifs, filled bars of a given width, and limits cut
// by the axis range with or without arrowheads. Also the tick texts of
// logarithmic axes and axis labels taken from a data column's header.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "host/out/graph_render.h"
#include "host/out/table_model.h"
#include "host/out/tests/column_helpers.h"

namespace host::out {
namespace {

using namespace test_columns;

GraphTemplate shipped_template(const char* name) {
    std::ifstream in(std::filesystem::path(OVR_SOURCE_DIR) / "host/templates/vell/peltrax/graphics" / name);
    std::stringstream s;
    s << in.rdbuf();
    GraphTemplate g;
    std::string error;
    EXPECT_TRUE(parse_graph_template(s.str(), name, &g, &error)) << error;
    return g;
}

GraphTemplate or_template() { return shipped_template("ORPlot.gtpl"); }

// Three odds ratios 1, 10 and 100 with limits a factor of 2 either side.
struct OddsRatios {
    Table t;
    OddsRatios() {
        t.columns.push_back(text_column("ShortLabel", 12, {"first", "second", "third"}));
        t.columns.push_back(double_column("Estimate", {1, 10, 100}));
        t.columns.push_back(double_column("Lower", {0.5, 5, 50}));
        t.columns.push_back(double_column("Upper", {2, 20, 200}));
        t.columns.push_back(text_column("Stats", 24, {"1.000 (0.500, 2.000)", "10.00 (5.000, 20.00)",
                                                      "100.0 (50.00, 200.0)"}));
        t.set_row_count(3);
    }
    GraphInput input(std::map<std::string, std::string> extra) const {
        GraphInput in;
        in.data = {&t};
        in.vars = {{"_ORIENT", "HORIZONTAL"}, {"_EFFECT", "ShortLabel"}, {"_ODDSRATIO", "Estimate"},
                   {"_LOWER", "Lower"},       {"_UPPER", "Upper"},       {"_REFLINE", "1"},
                   {"_SERIF", "SERIF"},       {"_CLDISPLAY", "LINE"},    {"_ORLABEL", "Odds Ratio"},
                   {"_TITLE", "Odds Ratios"}};
        for (const auto& [k, v] : extra) in.vars[k] = v;
        return in;
    }
};

struct Point {
    double x, y;
};

std::vector<Point> circles(const std::string& svg) {
    std::vector<Point> out;
    static const std::regex re("<circle cx=\"([-0-9.e]+)\" cy=\"([-0-9.e]+)\"");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back({std::stod((*it)[1]), std::stod((*it)[2])});
    return out;
}

// The texts with their anchor and position, in document order.
struct Text {
    double x, y;
    std::string anchor, text;
};
std::vector<Text> texts(const std::string& svg) {
    std::vector<Text> out;
    static const std::regex re("<text x=\"([-0-9.e]+)\" y=\"([-0-9.e]+)\" text-anchor=\"([a-z]+)\"[^>]*>([^<]*)</text>");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back({std::stod((*it)[1]), std::stod((*it)[2]), (*it)[3], (*it)[4]});
    return out;
}

const Text* find_text(const std::vector<Text>& v, const std::string& s) {
    for (const Text& t : v)
        if (t.text == s) return &t;
    return nullptr;
}

// The line segments drawn in the marks' colour (the limits and their caps).
struct Segment {
    double x1, y1, x2, y2;
};
std::vector<Segment> limit_lines(const std::string& svg) {
    std::vector<Segment> out;
    static const std::regex re(
        "<line x1=\"([-0-9.e]+)\" y1=\"([-0-9.e]+)\" x2=\"([-0-9.e]+)\" y2=\"([-0-9.e]+)\" "
        "style=\"stroke-width:1.2;stroke:#2f5d9a\"");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back({std::stod((*it)[1]), std::stod((*it)[2]), std::stod((*it)[3]), std::stod((*it)[4])});
    return out;
}

size_t occurrences(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
}

// HORIZONTAL: the labels down the left edge in table order (the first at
// the top, anchored at their end), the odds ratios across; on a base-10 axis
// 1, 10 and 100 are evenly spaced and each limit lies a factor of 2 from its
// estimate. VERTICAL: the labels along the bottom left to right, the odds
// ratios up the vertical axis, larger ones higher.
TEST(SwappedCell, OddsRatiosEitherWayRound) {
    const OddsRatios d;
    const GraphTemplate g = or_template();
    std::vector<std::string> notes;
    const std::string across = render_graph_svg(g, d.input({{"_BASE", "10"}}), &notes);
    EXPECT_TRUE(notes.empty()) << notes.front();
    const std::vector<Point> c = circles(across);
    ASSERT_EQ(c.size(), 3u) << across;
    EXPECT_LT(c[0].y, c[1].y);
    EXPECT_LT(c[1].y, c[2].y);
    EXPECT_NEAR(c[1].x - c[0].x, c[2].x - c[1].x, 0.01);
    EXPECT_GT(c[1].x - c[0].x, 50);
    const std::vector<Text> t = texts(across);
    double last_y = -1;
    for (const char* label : {"first", "second", "third"}) {
        const Text* at = find_text(t, label);
        ASSERT_NE(at, nullptr) << label;
        EXPECT_EQ(at->anchor, "end") << label;
        EXPECT_GT(at->y, last_y) << label;
        last_y = at->y;
    }
    const double decade = c[1].x - c[0].x, factor2 = decade * std::log10(2.0);
    const std::vector<Segment> s = limit_lines(across);
    ASSERT_EQ(s.size(), 9u);  // per row the interval and two serifs
    for (size_t k = 0; k < 3; ++k) {
        const Segment& line = s[3 * k];
        EXPECT_NEAR(line.y1, c[k].y, 0.01);
        EXPECT_NEAR(line.y2, c[k].y, 0.01);
        EXPECT_NEAR(c[k].x - line.x1, factor2, 0.02);
        EXPECT_NEAR(line.x2 - c[k].x, factor2, 0.02);
    }
    // The reference line at 1 runs from top to bottom through the first estimate.
    static const std::regex ref("<line x1=\"([-0-9.e]+)\" y1=\"([-0-9.e]+)\" x2=\"([-0-9.e]+)\" y2=\"([-0-9.e]+)\" "
                                "style=\"stroke:#555;stroke-dasharray");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(across, m, ref));
    EXPECT_NEAR(std::stod(m[1]), c[0].x, 0.01);
    EXPECT_NEAR(std::stod(m[3]), c[0].x, 0.01);
    EXPECT_LT(std::stod(m[2]), c[0].y);
    EXPECT_GT(std::stod(m[4]), c[2].y);
    EXPECT_NE(find_text(t, "Odds Ratio"), nullptr);

    const std::string upright = render_graph_svg(g, d.input({{"_ORIENT", "VERTICAL"}}), &notes);
    const std::vector<Point> u = circles(upright);
    ASSERT_EQ(u.size(), 3u);
    EXPECT_LT(u[0].x, u[1].x);
    EXPECT_LT(u[1].x, u[2].x);
    EXPECT_GT(u[0].y, u[1].y);
    EXPECT_GT(u[1].y, u[2].y);
    // A linear axis: 10 - 1 and 100 - 10 in proportion.
    EXPECT_NEAR((u[1].y - u[2].y) / (u[0].y - u[1].y), 90.0 / 9.0, 1e-3);
    const std::vector<Text> upright_texts = texts(upright);
    for (const char* label : {"first", "second", "third"}) {
        const Text* at = find_text(upright_texts, label);
        ASSERT_NE(at, nullptr) << label;
        EXPECT_EQ(at->anchor, "middle") << label;
    }
}

// The styles of the limits, with the axis cut at 1 to 100 so that the
// first row's lower limit and the third row's upper one lie beyond it:
// serifs at the ends inside the range (none under NONE), filled bars in
// place of lines under BAR (as wide as size= of the row spacing), the cut
// ends stopping at the frame, and an arrowhead at each under clipcap.
TEST(SwappedCell, StylesOfTheLimits) {
    const OddsRatios d;
    const GraphTemplate g = or_template();
    const struct {
        const char* serif;
        const char* display;
        const char* clip;
        size_t lines, bars, arrows;
    } cases[] = {
        {"SERIF", "LINE", "", 3 + 4, 0, 0},  // two ends are cut: no serif there
        {"NONE", "LINE", "", 3, 0, 0},
        {"SERIF", "LINE", "TRUE", 3 + 4, 0, 2},
        {"NONE", "LINE", "TRUE", 3, 0, 2},
        {"NONE", "BAR", "", 0, 3, 0},
        {"NONE", "BAR", "TRUE", 0, 3, 2},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.serif) + " " + k.display + " " + k.clip);
        std::vector<std::string> notes;
        const std::string svg = render_graph_svg(
            g,
            d.input({{"_SERIF", k.serif}, {"_CLDISPLAY", k.display}, {"_CLIPCAP", k.clip}, {"_BASE", "10"},
                     {"_ORMIN", "1"}, {"_ORMAX", "100"}, {"_SIZE", "0.5"}}),
            &notes);
        EXPECT_EQ(limit_lines(svg).size(), k.lines);
        EXPECT_EQ(occurrences(svg, "fill-opacity:0.45"), k.bars);
        EXPECT_EQ(occurrences(svg, "<polygon"), k.arrows);
        // Nothing of the marks leaves the frame.
        static const std::regex frame("<rect x=\"([-0-9.e]+)\" y=\"[-0-9.e]+\" width=\"([-0-9.e]+)\"[^>]*fill:none;stroke:#333");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(svg, m, frame));
        const double left = std::stod(m[1]), right = left + std::stod(m[2]);
        for (const Segment& s : limit_lines(svg)) {
            EXPECT_GE(std::min(s.x1, s.x2), left - 0.01);
            EXPECT_LE(std::max(s.x1, s.x2), right + 0.01);
        }
        if (k.bars > 0) {
            // size=0.5: half the spacing of the rows.
            const std::vector<Point> c = circles(svg);
            ASSERT_EQ(c.size(), 3u);
            static const std::regex bar("<rect x=\"([-0-9.e]+)\" y=\"[-0-9.e]+\" width=\"([-0-9.e]+)\" height=\"([-0-9.e]+)\"[^>]*fill-opacity:0.45");
            ASSERT_TRUE(std::regex_search(svg, m, bar));
            EXPECT_NEAR(std::stod(m[3]), 0.5 * (c[1].y - c[0].y), 0.02);
            EXPECT_GE(std::stod(m[1]), left - 0.01);
        }
    }
}

// The statistics beside each odds ratio: right of its marker, or left of
// it where the text would run past the frame (the largest one, at the
// right edge).
TEST(SwappedCell, StatisticsStayInsideTheFrame) {
    const OddsRatios d;
    std::vector<std::string> notes;
    const std::string svg = render_graph_svg(or_template(), d.input({{"_BASE", "10"}, {"_STATS", "Stats"}, {"_ORMIN", "1"}, {"_ORMAX", "100"}}), &notes);
    static const std::regex frame("<rect x=\"([-0-9.e]+)\" y=\"[-0-9.e]+\" width=\"([-0-9.e]+)\"[^>]*fill:none;stroke:#333");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(svg, m, frame));
    const double left = std::stod(m[1]), right = left + std::stod(m[2]);
    const std::vector<Point> c = circles(svg);
    ASSERT_EQ(c.size(), 3u);
    const char* stats[] = {"1.000 (0.500, 2.000)", "10.00 (5.000, 20.00)", "100.0 (50.00, 200.0)"};
    const std::vector<Text> t = texts(svg);
    for (size_t k = 0; k < 3; ++k) {
        const Text* at = find_text(t, stats[k]);
        ASSERT_NE(at, nullptr) << stats[k];
        const double width = 6.2 * double(std::string(stats[k]).size());
        if (at->anchor == "start") {
            EXPECT_GT(at->x, c[k].x);
            EXPECT_LE(at->x + width, right + 0.01);
        } else {
            EXPECT_EQ(at->anchor, "end");
            EXPECT_LT(at->x, c[k].x);
            EXPECT_GE(at->x - width, left - 0.01);
        }
    }
    EXPECT_EQ(find_text(t, stats[2])->anchor, "end");
    EXPECT_EQ(find_text(t, stats[0])->anchor, "start");
}

// A swapped cell draws only the marks that make sense either way round;
// the others are noted. $VAR:VALUE compares the variable's value.
TEST(SwappedCell, ConditionsByValueAndMarksLeftOut) {
    Table t;
    t.columns.push_back(double_column("X", {1, 2, 3}));
    t.set_row_count(3);
    GraphInput in;
    in.data = {&t};
    in.vars = {{"_WAY", "across"}};
    GraphTemplate g;
    std::string error;
    ASSERT_TRUE(parse_graph_template("cell swap=$_WAY:ACROSS\n"
                                     "  histogram x=X\n"
                                     "  scatter x=X y=X when=$_WAY:across\n"
                                     "  scatter x=X y=X when=!$_WAY:across\n",
                                     "g", &g, &error))
        << error;
    std::vector<std::string> notes;
    const std::string svg = render_graph_svg(g, in, &notes);
    EXPECT_EQ(occurrences(svg, "<circle"), 3u);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("histogram (template line 2) skipped: not drawn with the axes exchanged"), std::string::npos)
        << notes[0];
}

// The tick texts of a logarithmic axis (0.5 to 200 with the limits): powers
// of 10 and 2 as they are; powers of e, which no short decimal writes
// exactly, to three significant digits, whole from 100 on.
TEST(SwappedCell, LogarithmicTickTexts) {
    const OddsRatios d;
    const GraphTemplate g = or_template();
    const struct {
        const char* base;
        std::vector<std::string> ticks;
    } cases[] = {{"E", {"0.368", "1", "2.72", "7.39", "20.1", "54.6", "148", "403"}},
                 {"10", {"0.1", "1", "10", "100", "1000"}},
                 {"2", {"0.25", "1", "4", "16", "64", "256"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        std::vector<std::string> notes;
        const std::string svg = render_graph_svg(g, d.input({{"_BASE", c.base}}), &notes);
        std::vector<std::string> ticks;
        std::vector<double> at;
        for (const Text& t : texts(svg)) {
            char* end = nullptr;
            std::strtod(t.text.c_str(), &end);
            if (t.anchor != "middle" || t.text.empty() || *end != '\0') continue;
            ticks.push_back(t.text);
            at.push_back(t.x);
        }
        EXPECT_EQ(ticks, c.ticks);
        // One power of the base apart, evenly spaced.
        for (size_t k = 2; k < at.size(); ++k) EXPECT_NEAR(at[k] - at[k - 1], at[1] - at[0], 0.02);
    }
}

// The horizontal axis of the analysis-of-means, control and mean plots is
// labelled by the header of the "Level" column (the effect, or the
// variables left on the axis), its name when the column has no header.
TEST(AxisLabels, LevelColumnHeaderLabelsTheHorizontalAxis) {
    const struct {
        const char* graph;
        const char* header;
        const char* expected;
    } cases[] = {{"AnomPlot.gtpl", "btype", "btype"},
                 {"ControlPlot.gtpl", "btype", "btype"},
                 {"MeanPlot.gtpl", "btype situ", "btype situ"},
                 {"MeanPlot.gtpl", "", "Level"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.graph) + " / " + c.header);
        Table t;
        t.columns.push_back(text_column("Group", 1, {"1", "1", "1"}));
        t.columns.push_back(double_column("Position", {1, 2, 3}));
        t.columns.push_back(text_column("Level", 6, {"curse", "scold", "shout"}));
        t.columns.back().label = c.header;
        t.columns.push_back(double_column("Mean", {0.2, 0.5, 0.4}));
        t.columns.push_back(double_column("mean", {0.2, 0.5, 0.4}));
        t.columns.push_back(double_column("LDL", {0.3, 0.3, 0.3}));
        t.columns.push_back(double_column("UDL", {0.45, 0.45, 0.45}));
        t.set_row_count(3);
        GraphInput in;
        in.data = {&t};
        in.vars = {{"_Title", "LS-Means"}, {"_Ylabel", "r2 LS-Mean"}, {"_reference", "0.375"}};
        std::vector<std::string> notes;
        const std::string svg = render_graph_svg(shipped_template(c.graph), in, &notes);
        const std::vector<Text> v = texts(svg);
        const Text* label = find_text(v, c.expected);
        const Text* tick = find_text(v, "curse");
        ASSERT_NE(label, nullptr) << svg;
        ASSERT_NE(tick, nullptr);
        EXPECT_EQ(label->anchor, "middle");
        EXPECT_GT(label->y, tick->y);  // below the level texts
    }
    // A column no data object has gives no label (and no failure).
    Table t;
    t.columns.push_back(double_column("X", {1, 2}));
    t.set_row_count(2);
    GraphInput in;
    in.data = {&t};
    GraphTemplate g;
    std::string error;
    ASSERT_TRUE(parse_graph_template("cell xlabel=@Missing ylabel=@X\n  scatter x=X y=X\n", "g", &g, &error)) << error;
    std::vector<std::string> notes;
    const std::vector<Text> v = texts(render_graph_svg(g, in, &notes));
    EXPECT_EQ(find_text(v, "Missing"), nullptr);
    EXPECT_EQ(find_text(v, "@Missing"), nullptr);
    EXPECT_NE(find_text(v, "X"), nullptr);
}

}  // namespace
}  // namespace host::out

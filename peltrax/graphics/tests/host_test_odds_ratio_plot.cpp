// The odds-ratio plot drawn through the real output service from a
// published table of three odds ratios: each orientation and style of the
// options record reaches the SVG (the rows down the plot or along the
// bottom; serifs, filled bars of the automatic width, arrowheads where the
// range cuts a limit), and a bar width of 0 is refused with a warning.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/host/abi/service_stubs.h"
#include "common/host/float_utils.h"
#include "common/host/host_context.h"
#include "host/core/run_config.h"
#include "host/testkit/test_host.h"
#include "peltrax/driver/driver.h"
#include "peltrax/records/table_layer.h"
#include "peltrax/graphics/odds_ratio_plot.h"
#include "peltrax/graphics/tests/graphics_step.h"

namespace ovr::peltrax {
namespace {

namespace fs = std::filesystem;

struct Options {
    int32_t orientation, style;
    double bar_size, or_min, or_max;
    int32_t rows_per_panel = 0;
};

// One step drawing one plot per entry, in order, over the same table of
// `rows` odds ratios 10^i with limits a factor of 2 either side.
void draw_plots(host::testkit::TestHost& h, const std::vector<Options>& plots, int rows = 3) {
    h.runStep(
        [&] {
            testing::GraphicsStep step;
            step.open();
            step.ctx->output = &step.out;
            char label[8];
            double estimate = 0, lower = 0, upper = 0;
            tbl_new_table(&step.out, nullptr, 900, "OddsRatios", 0);
            tbl_add_text_column(&step.out, int32_t(sizeof label), label, 1015, "ShortLabel");
            tbl_add_num_column(&step.out, &estimate, 904, "Estimate");
            tbl_add_num_column(&step.out, &lower, 902, "Lower");
            tbl_add_num_column(&step.out, &upper, 903, "Upper");
            tbl_end_columns(&step.out);
            tbl_bind_template(&step.out, "Vell.Peltrax.OddsRatios");
            const char* labels[] = {"first", "second", "third"};
            for (int i = 0; i < rows; ++i) {
                const std::string text = i < 3 ? labels[i] : "row" + std::to_string(i + 1);
                std::memset(label, ' ', sizeof label);
                std::memcpy(label, text.data(), text.size());
                estimate = std::pow(10.0, i % 3), lower = estimate / 2, upper = estimate * 2;
                tbl_emit_row(&step.out);
            }
            void* published = step.out.published;
            tbl_close_table(&step.out);
            for (const Options& p : plots) {
                OrPlotOptions* o = create_orplot_options();
                ASSERT_NE(o, nullptr);
                o->row_count = rows;
                o->rows_per_panel = p.rows_per_panel;
                o->log_base = 10;
                o->orientation = p.orientation;
                o->style = p.style;
                o->bar_size = p.bar_size;
                o->or_min = p.or_min;
                o->or_max = p.or_max;
                o->output_manager = step.out.manager;
                o->product_proc = "Vell.Peltrax";
                o->table_handle = published;
                o->plot_label = "Odds Ratios";
                o->lower_column = "Lower";
                o->upper_column = "Upper";
                o->estimate_column = "Estimate";
                o->effect_column = "ShortLabel";
                draw_odds_ratio_plot(o);
                free_orplot_options(o);
            }
            step.close();
        },
        "peltrax data=small; model y = x1; run;");
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

size_t count_of(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

// The anchor of the text `label`, empty when it is not drawn.
std::string anchor_of(const std::string& svg, const std::string& label) {
    const std::regex re("text-anchor=\"([a-z]+)\"[^>]*>" + label + "</text>");
    std::smatch m;
    return std::regex_search(svg, m, re) ? std::string(m[1]) : std::string();
}

// A run of the in-process host writing its graphs into a folder of its
// own (removed at the end), with the module bound to it.
struct GraphRun {
    fs::path out;
    host::testkit::TestHost h;
    explicit GraphRun(const std::string& name) : out(prepare(name)) { bind_host(h.object(), nullptr); }
    ~GraphRun() { fs::remove_all(out); }
    static fs::path prepare(const std::string& name) {
        // Before the host, which reads the run configuration.
        const fs::path p = fs::temp_directory_path() / (name + "_" + std::to_string(::getpid()));
        fs::remove_all(p);
        host::runConfig().outDir = p.string();
        host::runConfig().noGraphics = false;
        return p;
    }
};

TEST(OddsRatioPlotDrawn, OrientationsAndStylesReachTheGraph) {
    GraphRun run("ovr_orplot");
    const fs::path& out = run.out;
    host::testkit::TestHost& h = run.h;
    const double missing = missing_value();
    draw_plots(h, {{0, 0, 0, missing, missing},
                   {1, 0, 0, missing, missing},
                   {2, 1, 0, missing, missing},
                   {0, 2, 0, missing, missing},
                   {0, 4, 0, 1, 100}});
    const struct {
        const char* graph;
        const char* anchor;  // of the row labels
        size_t caps, bars, arrows;
    } graphs[] = {
        {"ORPlot-1.svg", "end", 6, 0, 0},     // horizontal, serifs
        {"ORPlot-2.svg", "middle", 6, 0, 0},  // vertical
        {"ORPlot-3.svg", "middle", 0, 0, 0},  // vertical in blocks, no serifs
        {"ORPlot-4.svg", "end", 0, 3, 0},     // bars
        {"ORPlot-5.svg", "end", 0, 0, 2},     // no serifs, arrowheads where 1 to 100 cuts
    };
    for (const auto& g : graphs) {
        SCOPED_TRACE(g.graph);
        const std::string svg = read_text(out / "graphs" / g.graph);
        ASSERT_FALSE(svg.empty());
        for (const char* label : {"first", "second", "third"}) EXPECT_EQ(anchor_of(svg, label), g.anchor) << label;
        // Each row's interval and its caps are lines in the marks' colour.
        const size_t lines = count_of(svg, "style=\"stroke-width:1.2;stroke:#2f5d9a\"");
        EXPECT_EQ(lines, g.bars > 0 ? 0 : 3 + g.caps);
        EXPECT_EQ(count_of(svg, "fill-opacity:0.45"), g.bars);
        EXPECT_EQ(count_of(svg, "<polygon"), g.arrows);
    }
    // Style 2 with a width of 0: a warning, then the automatic width
    // min(0.75, 7 n / 386) of the row spacing, n = 3.
    EXPECT_TRUE(h.logContains(
        "WARNING: A bar width of 0 is not valid for the odds-ratio plot; the widths are chosen for each panel."));
    const std::string bars = read_text(out / "graphs" / "ORPlot-4.svg");
    const std::regex bar("height=\"([-0-9.e]+)\"[^>]*fill-opacity:0.45");
    const std::regex marker("<circle cx=\"[-0-9.e]+\" cy=\"([-0-9.e]+)\"");
    std::vector<double> heights, ys;
    for (auto it = std::sregex_iterator(bars.begin(), bars.end(), bar); it != std::sregex_iterator(); ++it)
        heights.push_back(std::stod((*it)[1]));
    for (auto it = std::sregex_iterator(bars.begin(), bars.end(), marker); it != std::sregex_iterator(); ++it)
        ys.push_back(std::stod((*it)[1]));
    ASSERT_EQ(heights.size(), 3u);
    ASSERT_EQ(ys.size(), 3u);
    for (double height : heights) EXPECT_NEAR(height, 7.0 * 3 / 386 * (ys[1] - ys[0]), 0.02);
}

// Ten odds ratios in panels of four: panels of 4, 4 and 2 rows, the last
// one's two rows at the heights of the first two rows of a full panel (the
// spacing kept, the rest of the panel left blank).
TEST(OddsRatioPlotDrawn, AShortLastPanelKeepsTheRowSpacing) {
    GraphRun run("ovr_orpanels");
    const fs::path& out = run.out;
    host::testkit::TestHost& h = run.h;
    const double missing = missing_value();
    draw_plots(h, {{0, 0, 0, missing, missing, 4}}, 10);
    const std::regex marker("<circle cx=\"[-0-9.e]+\" cy=\"([-0-9.e]+)\"");
    std::vector<std::vector<double>> ys;
    for (int k = 1; k <= 3; ++k) {
        const std::string svg = read_text(out / "graphs" / ("ORPlot-" + std::to_string(k) + ".svg"));
        ys.emplace_back();
        for (auto it = std::sregex_iterator(svg.begin(), svg.end(), marker); it != std::sregex_iterator(); ++it)
            ys.back().push_back(std::stod((*it)[1]));
    }
    EXPECT_FALSE(fs::exists(out / "graphs" / "ORPlot-4.svg"));
    ASSERT_EQ(ys[0].size(), 4u);
    ASSERT_EQ(ys[1].size(), 4u);
    ASSERT_EQ(ys[2].size(), 2u);
    const double spacing = ys[0][1] - ys[0][0];
    EXPECT_GT(spacing, 20);
    for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(ys[1][i], ys[0][i], 0.01) << i;
    for (size_t i = 0; i < 2; ++i) EXPECT_NEAR(ys[2][i], ys[0][i], 0.01) << i;
}

}  // namespace
}  // namespace ovr::peltrax

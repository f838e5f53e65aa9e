// The odds-ratio plot; see odds_ratio_plot.h. Each panel's rows go to a
// hidden data object "ORPlotData" (position, short label, estimate and
// limits) drawn through the template "Vell.Peltrax.Graphics.ORPlot".
#include "peltrax/graphics/odds_ratio_plot.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/host/abi/host_status.h"
#include "common/host/abi/output_object.h"
#include "common/host/abi/output_vocabulary.h"
#include "common/host/abi/records_output.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/float_utils.h"
#include "common/host/graph_request.h"
#include "common/host/host_pool.h"
#include "common/host/obj_invoke.h"
#include "peltrax/driver/fit_context.h"
#include "peltrax/driver/table_layer.h"
#include "peltrax/graphics/zreg_graph.h"

namespace ovr::peltrax {
namespace {

// Texts of catalogue 839 and of the graph catalogue.
constexpr int32_t kCatalogueGraphs = 981;
constexpr int32_t kMsgPlotLabel = 1026;
constexpr int32_t kMsgDescription = 1082;
constexpr int32_t kMsgPanel = 524;
constexpr int32_t kMsgOddsRatio = 1015;
constexpr int32_t kMsgEstimate = 904;
constexpr int32_t kMsgLower = 902;
constexpr int32_t kMsgUpper = 903;

std::string formatted(int32_t catalogue, int32_t number, double g) {
    char buffer[256] = {};
    int32_t n = hostFormatMessage(buffer, int32_t(sizeof buffer) - 1, catalogue, number, g);
    n = std::clamp(n, 0, int32_t(sizeof buffer) - 1);
    return std::string(buffer, size_t(n));
}

std::string formatted_int(int32_t catalogue, int32_t number, int32_t i) {
    char buffer[256] = {};
    int32_t n = hostFormatMessage(buffer, int32_t(sizeof buffer) - 1, catalogue, number, i);
    n = std::clamp(n, 0, int32_t(sizeof buffer) - 1);
    return std::string(buffer, size_t(n));
}

double shown(double v) { return std::isfinite(v) ? v : missing_value(); }

// One panel: its rows as a hidden data object, and the graph over it.
void draw_panel(OutputTableContext* out, ZregGraph& graph, const OrPlotOptions& o, int32_t first, int32_t count,
                const std::string& label, const std::string& description) {
    size_t width = 1;
    for (int32_t i = first; i < first + count; ++i) width = std::max(width, o.rows[size_t(i)].label.size());
    std::vector<char> text(width + 1, ' ');
    double position = 0, estimate = 0, lower = 0, upper = 0;
    tbl_new_table(out, nullptr, -kMsgOddsRatio, "ORPlotData", 0);
    tbl_add_num_column(out, &position, 0, "Position");
    tbl_add_text_column(out, int32_t(width), text.data(), kMsgOddsRatio, "ShortLabel");
    tbl_add_num_column(out, &estimate, kMsgEstimate, "Estimate");
    tbl_add_num_column(out, &lower, kMsgLower, "Lower");
    tbl_add_num_column(out, &upper, kMsgUpper, "Upper");
    tbl_end_columns(out);
    tbl_bind_template(out, "Vell.Peltrax.Phantom.ORPlotData");
    void* data = out->published;
    for (int32_t i = first; i < first + count; ++i) {
        const OrPlotRow& r = o.rows[size_t(i)];
        position = double(i - first + 1);
        std::fill(text.begin(), text.end(), ' ');
        std::memcpy(text.data(), r.label.data(), std::min(width, r.label.size()));
        estimate = shown(r.estimate);
        lower = shown(r.lower);
        upper = shown(r.upper);
        tbl_emit_row(out);
    }
    tbl_close_table(out);
    graph.set_source_data(data);
    graph.set_label(label);
    graph.set_description(description);
    graph.add_plot_text_var("_LABEL", graph_message(kCataloguePeltrax, kMsgOddsRatio));
    graph.emit_plot("Graphics.ORPlot");
    // Each panel sends its own variables and one title.
    graph.clear_plot_vars();
    graph.clear_vars();
}

}  // namespace

std::vector<int32_t> orplot_panel_sizes(int32_t row_count, int32_t rows_per_panel, int32_t balance_panels,
                                        int32_t common_or) {
    std::vector<int32_t> sizes;
    // 64-bit arithmetic: the ceilings of counts near the 32-bit limit.
    const int64_t R = int64_t(row_count) - (common_or ? 1 : 0);
    // A common odds ratio alone leaves no row to spread over panels.
    if (R <= 0) return sizes;
    int64_t d;
    if (balance_panels && rows_per_panel > 0) {
        const int64_t P = (R + rows_per_panel - 1) / rows_per_panel;
        d = (R + P - 1) / P;
    } else {
        d = rows_per_panel > 0 ? std::min<int64_t>(rows_per_panel, R) : R;
    }
    for (int64_t c = 0; c < R; c += d) sizes.push_back(int32_t(std::min(d, R - c)));
    return sizes;
}

void draw_odds_ratio_plot(PelFitContext* ctx, const OrPlotOptions& o) {
    if (ctx == nullptr || ctx->output == nullptr || ctx->output->manager == nullptr) return;
    const std::vector<int32_t> sizes =
        orplot_panel_sizes(int32_t(std::min<size_t>(o.rows.size(), 2147483647u)), o.rows_per_panel,
                           o.balance_panels, o.common_or);
    if (sizes.empty()) return;
    OutputTableContext* out = ctx->output;
    const std::string label = formatted(kCataloguePeltrax, kMsgPlotLabel, o.confidence);
    const std::string description = graph_message(kCataloguePeltrax, kMsgDescription);
    ZregGraph graph("Vell.Peltrax");
    graph.set_output_manager(out->manager);
    graph.set_graph_name("ORPlot");
    graph.set_title(label);
    if (sizes.size() == 1) {
        draw_panel(out, graph, o, 0, sizes[0], label, description);
        return;
    }
    OutputObject* group = nullptr;
    tbl_new_output_object(out, &group, "OddsRatioPlot", kMsgOddsRatio);
    int32_t first = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
        const std::string panel = formatted_int(kCatalogueGraphs, kMsgPanel, int32_t(i + 1));
        draw_panel(out, graph, o, first, sizes[i], label + ": " + panel, panel);
        first += sizes[i];
    }
    obj_invoke(group, nullptr, kMethodClose, 0, nullptr);
}

}  // namespace ovr::peltrax

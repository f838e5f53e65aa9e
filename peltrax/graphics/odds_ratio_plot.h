// The odds-ratio plot: each odds ratio with its confidence limits against the
// reference line at 1, one position per odds ratio, split into panels when a
// panel size is given.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ovr::peltrax {

struct PelFitContext;

// One odds ratio of the table.
struct OrPlotRow {
    std::string label;
    double estimate;
    double lower;
    double upper;
};

// What the odds-ratio writer hands to the plot.
struct OrPlotOptions {
    std::vector<OrPlotRow> rows;
    int32_t rows_per_panel = 0;  // 0: all on one panel
    int32_t balance_panels = 0;  // spread the rows evenly over the panels
    int32_t common_or = 0;       // the last row is a common odds ratio, shown apart
    double confidence = 95;      // percent of the limits
};

// The rows of each panel, in order: none without rows (also when only a
// common odds ratio is left), else ceil(R / size) panels of the panel size
// d, the last one shorter; balanced, d = ceil(R / P) with P = ceil(R / size).
std::vector<int32_t> orplot_panel_sizes(int32_t row_count, int32_t rows_per_panel, int32_t balance_panels,
                                        int32_t common_or);

// Draws the plot (one graph, or an output group with one graph per panel)
// on the procedure's output; nothing without rows or output.
void draw_odds_ratio_plot(PelFitContext* ctx, const OrPlotOptions& options);

}  // namespace ovr::peltrax

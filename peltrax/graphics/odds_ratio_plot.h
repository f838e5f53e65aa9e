// The odds-ratio plot: each odds ratio of the published OddsRatios table with
// its confidence limits against a reference line, on a linear or logarithmic
// axis, in table order or sorted by the estimate, split into panels when a
// panel size is given. The plot reads its rows back from the published table
// (views of it for panels, a sorted view for an ordered plot).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/host/abi/host_abi.h"

namespace ovr::peltrax {

class ZregGraph;

// What the odds-ratio writer hands to the plot. Made by
// create_orplot_options in a pool of its own, freed by free_orplot_options.
struct OrPlotOptions {
    HostPool* pool = nullptr;
    int32_t balance_panels = 0;   // spread the rows evenly over the panels
    int32_t clip_cap = 0;         // "_CLIPCAP" = "TRUE"
    int32_t display_missing = 0;  // "_DISPLAYMISSING" = 1
    int32_t grid = 0;             // dotted grid lines
    int32_t style = 0;            // marker and limit style, 0 to 4
    int32_t log_base = 0;         // 0 linear axis; 1 base e; 2; 10
    int32_t rows_per_panel = 0;   // 0: all on one panel
    int32_t row_count = 0;        // rows of the published table to show
    int32_t row_group_count = 0;  // row groups, one panel each (0: none)
    int32_t orientation = 0;      // 0 horizontal, 1 vertical, 2 vertical in blocks
    int32_t order = 0;            // 0 table order, 1 ascending by estimate, -1 descending
    int32_t title2_bold = 0;
    int32_t legend_location = 0;  // 1 right, 2 bottom, else chosen
    std::vector<int32_t> panel_cluster_flags;  // per panel (from 1): clustered
    std::vector<int32_t> legend_text_widths;   // per panel: legend entry width
    int32_t tick_between = 0;
    OutputObject* output_manager = nullptr;
    double or_min = 0, or_max = 0;  // axis range; missing leaves a bound open
    double no_min_offset = 0, no_max_offset = 0;
    double bar_size = 0;  // style 2: -1 automatic, 0 invalid, else the width
    double ref_line = 1.0;
    double or_cluster_width = 0;
    std::string product_proc;  // prefix of the templates ("Vell.Peltrax")
    void* table_handle = nullptr;  // the published table's handle
    std::string plot_label, title2, footnote, description, effect_axis_label, or_label;
    std::string or_graph_name;  // "ORPlot" when empty
    std::string group_name;     // "OddsRatioPlot" when empty
    std::string group_var;
    std::string lower_column, upper_column, estimate_column, stats_column, effect_column;
    std::string unit_column, at_column;
    std::string effect_list_columns[4], effect_label_columns[4];
    std::string common_or_column, common_effect_column, strata_text, common_text;
    std::string cluster_var, or_legend_title;
    std::vector<std::string> panel_legend_titles, panel_axis_labels;
};

// A record in a new pool (or_min and or_max missing, ref_line 1); null when
// the pool cannot be made.
OrPlotOptions* create_orplot_options();
// Destroys the record and its pool; nothing for null.
void free_orplot_options(OrPlotOptions* options);

// The panels of R rows: P panels of d rows (the last one shorter), the
// first panel's a rows, the size S that spaces the rows of every panel and
// the row offset unit X = 1/(2a) (0 for a single row).
struct OrPanelLayout {
    int64_t panels = 0, panel_rows = 0, first_rows = 0, spacing = 0;
    double offset_unit = 0;
};
OrPanelLayout orplot_layout(int32_t row_count, int32_t rows_per_panel, int32_t balance_panels,
                            int32_t row_group_count);

// The rows of each panel, in order: none without rows (also when only a
// common odds ratio is left), else the layout's panels.
std::vector<int32_t> orplot_panel_sizes(int32_t row_count, int32_t rows_per_panel, int32_t balance_panels,
                                        int32_t common_or);

// Draws the plot (one graph, or an output group with one graph per panel)
// on the record's output manager; changes row_count, rows_per_panel and
// bar_size of the record. Nothing without rows.
void draw_odds_ratio_plot(OrPlotOptions* options);

// The grid, cluster, legend and tick variables of one panel (0 for a single
// plot) into the graph's plot variables.
void orplot_panel_vars(const OrPlotOptions& options, ZregGraph& graph, int32_t panel);

}  // namespace ovr::peltrax

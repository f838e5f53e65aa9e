// The odds-ratio plot; see odds_ratio_plot.h. The graph reads the published
// table itself (one panel), views of its rows (panels) or a view of it sorted
// by the estimate (an ordered plot), through the template
// "Vell.Peltrax.Graphics.ORPlot".
#include "peltrax/graphics/odds_ratio_plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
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
#include "peltrax/graphics/zreg_graph.h"

namespace ovr::peltrax {
namespace {

// Texts of the graph catalogue.
constexpr int32_t kCatalogueGraphs = 981;
constexpr int32_t kMsgPanel = 524;
constexpr int32_t kMsgBarSize = 531;
constexpr int32_t kMsgNoGraph = 545;
constexpr int32_t kMsgPanelOf = 573;
constexpr int32_t kMsgOddsRatio = 583;
constexpr int32_t kPoolGranule = 1024;

// Missing and infinite values both count as a setting that was not given.
bool finite(double v) { return std::isfinite(v); }

std::string or_default(const std::string& v, const char* fallback) { return v.empty() ? fallback : v; }

// A data-set view of a published table (or of another view): the rows the
// option text selects. Null when the host cannot make it.
void* table_view(OutputObject* manager, void* table, const std::string& option) {
    // The view is made in one host call whose last argument is an empty buffer slot. The host
    // writes the new view there, so that argument has to stay last for args.back() to find it. An
    // empty option text is left out and the view then has no row selection.
    if (manager == nullptr || table == nullptr) return nullptr;
    std::vector<OutputRequestArg> args{arg_pointer(kPropStoredPath, kTagObject, table)};
    if (!option.empty())
        args.push_back(arg_pointer(kPropDataSetOption, kTagString,
                                   hostString(option.data(), int64_t(option.size()))));
    args.push_back(arg_pointer(kPropBuffer321, kTagBuffer, nullptr));
    if (obj_invoke(manager, nullptr, kMethodGraph708, int32_t(args.size()), args.data()) != 0) return nullptr;
    return args.back().value.ptr;
}

// Hands the view back through the same buffer property it came from. A null view is ignored, so
// callers may pass on the result of a failed table_view.
void release_view(OutputObject* manager, void* view) {
    if (manager == nullptr || view == nullptr) return;
    OutputRequestArg arg = arg_pointer(kPropBuffer321, kTagBuffer, view);
    obj_invoke(manager, nullptr, kMethodGraph494, 1, &arg);
}

// The form must hold exactly two %lld conversions, matching the two casts.
std::string numbered(const char* form, int64_t a, int64_t b) {
    char text[64];
    std::snprintf(text, sizeof text, form, static_cast<long long>(a), static_cast<long long>(b));
    return text;
}

// The graph variables every request of the plot carries (step 5 of the
// drawing), in their order.
void graph_settings(OrPlotOptions& o, ZregGraph& g) {
    // Sets the variables that stay for the whole drawing, while those added with the add_plot
    // calls are cleared after each graph. It has to run before any graph is emitted, also because
    // it may rewrite o.bar_size, which automatic_size reads later.
    g.add_text_var("_ORIENT", o.orientation == 1 ? "VERTICAL" : o.orientation == 2 ? "VERTICALBLOCK" : "HORIZONTAL");
    // A base other than 1, 2 or 10 sends no _BASE, but as long as it is not zero the axis type is
    // still LOG.
    if (o.log_base == 1 || o.log_base == 2 || o.log_base == 10)
        g.add_text_var("_BASE", o.log_base == 1 ? "E" : o.log_base == 2 ? "2" : "10");
    g.add_text_var("_TYPE", o.log_base != 0 ? "LOG" : "LINEAR");
    const bool lo = finite(o.or_min), hi = finite(o.or_max);
    if (lo && hi) {
        // Two limits are sent only in increasing order. A minimum of 5 with a maximum of 2 sends
        // neither, and the axis range is left to the template.
        if (o.or_min < o.or_max) g.add_number_var("_ORMIN", o.or_min), g.add_number_var("_ORMAX", o.or_max);
    } else if (lo) {
        g.add_number_var("_ORMIN", o.or_min);
    } else if (hi) {
        g.add_number_var("_ORMAX", o.or_max);
    }
    if (finite(o.ref_line)) g.add_number_var("_REFLINE", o.ref_line);
    g.add_text_var("_LOWER", o.lower_column);
    g.add_text_var("_ODDSRATIO", o.estimate_column);
    g.add_text_var("_UPPER", o.upper_column);
    g.add_text_var("_EFFECT", o.effect_column);
    auto text_if = [&](const char* name, const std::string& v) {
        if (!v.empty()) g.add_text_var(name, v);
    };
    text_if("_FOOTNOTE", o.footnote);
    text_if("_UNIT", o.unit_column);
    text_if("_AT", o.at_column);
    // The array index is zero-based and the variable names are one-based: _EFFECT1 to _EFFECT4.
    for (int k = 0; k < 4; ++k) text_if(("_EFFECT" + std::to_string(k + 1)).c_str(), o.effect_list_columns[k]);
    for (int k = 0; k < 4; ++k)
        text_if(("_EFFECTLABEL" + std::to_string(k + 1)).c_str(), o.effect_label_columns[k]);
    text_if("_COMMONODDSRATIO", o.common_or_column);
    text_if("_COMMONEFFECT", o.common_effect_column);
    text_if("_TITLE2", o.title2);
    if (o.title2_bold) g.add_text_var("_TITLE2BOLD", "1");
    text_if("_STATS", o.stats_column);
    g.add_text_var("_ORLABEL", !o.or_label.empty() ? o.or_label : graph_message(kCatalogueGraphs, kMsgOddsRatio));
    text_if("_STRATATEXT", o.strata_text);
    text_if("_COMMONTEXT", o.common_text);
    // A common odds ratio gets a larger marker than the single rows. Without one, the marker size
    // is set only when both a footnote and a second title are present.
    if (!o.common_or_column.empty()) {
        g.add_number_var("_MARKERSIZE", 9);
        g.add_number_var("_COMMONMARKERSIZE", 13);
    } else if (!o.footnote.empty() && !o.title2.empty()) {
        g.add_number_var("_MARKERSIZE", 9);
    }
    const bool serif = o.style == 0 || o.style == 3;
    g.add_text_var("_SERIF", serif ? "SERIF" : "NONE");
    g.add_text_var("_CLDISPLAY", o.style == 2 ? "BAR" : "LINE");
    if (o.style == 3 || o.style == 4) g.add_text_var("_CLIPCAP", "TRUE");
    if (o.style == 2) {
        g.add_number_var("_USESIZE", 1);
        // A width of zero draws a message and is changed to -1, the value for automatic widths.
        // Because o is a reference, the change reaches automatic_size, which then works out a
        // width for each graph. A positive width is sent once here and applies to all panels.
        if (o.bar_size == 0) {
            hostIssueMessage(kCatalogueGraphs, kMsgBarSize);
            o.bar_size = -1;
        }
        if (o.bar_size > -1) {
            g.add_number_var("_SIZE", o.bar_size);
            g.add_number_var("_COMMONSIZE", 6 * o.bar_size);
        }
    }
    if (o.clip_cap) g.add_text_var("_CLIPCAP", "TRUE");
    if (o.no_min_offset != 0) g.add_number_var("_OROFFMIN", 0);
    if (o.no_max_offset != 0) g.add_number_var("_OROFFMAX", 0);
    if (!o.effect_axis_label.empty()) {
        g.add_text_var("_EFFECTAXISLABEL", o.effect_axis_label);
        // Showing the axis label takes the word LABEL as well as the tick values. If only the
        // panels have labels of their own, nothing is sent here and orplot_panel_vars decides
        // panel by panel.
        g.add_text_var("_DISPLAYLABEL", "LABEL TICKVALUES");
    } else if (o.panel_axis_labels.empty()) {
        g.add_text_var("_DISPLAYLABEL", "TICKVALUES");
    }
    g.set_graph_name(or_default(o.or_graph_name, "ORPlot"));
    if (o.grid) {
        g.add_text_var("_GRIDPATTERN", "dot");
        g.add_text_var("_GRIDCOLOR", "GraphReference:ContrastColor");
    }
    if (o.display_missing) g.add_number_var("_DISPLAYMISSING", 1);
}

// The bar width of style 2 with automatic widths, for n rows on a panel.
void automatic_size(const OrPlotOptions& o, ZregGraph& g, double n) {
    if (o.style != 2 || o.bar_size != -1) return;
    // The width grows with the number of rows up to a cap of 0.75. Ten rows give 70 / 386, about
    // 0.18, and the cap takes effect from 42 rows on.
    const double size = std::min(0.75, 7 * n / 386);
    g.add_plot_number_var("_SIZE", size);
    if (!o.common_or_column.empty()) g.add_plot_number_var("_COMMONSIZE", 6 * size);
}

std::string template_name(const OrPlotOptions& o) { return "Graphics." + or_default(o.or_graph_name, "ORPlot"); }

// One graph over `data` holding n rows: the single plot, also the fallback
// of the panels and the ordered plot with one panel.
void single_plot(const OrPlotOptions& o, ZregGraph& g, void* data, int64_t n, int32_t last_panel,
                 const std::string& label, const std::string& description) {
    // Expects graph_settings to have run on the same ZregGraph. It adds the variables of this one
    // graph, emits it, then detaches the data and clears those variables so that nothing carries
    // over to the next graph.
    g.set_label(label);
    g.set_description(description);
    if (o.cluster_var.empty()) {
        if (n > 1) {
            // Half a row of space at each end of the axis: five rows give 0.1. A single row gets
            // no offsets.
            g.add_plot_number_var("_OFFSETMIN", 1.0 / double(2 * n));
            g.add_plot_number_var("_OFFSETMAX", 1.0 / double(2 * n));
        }
        automatic_size(o, g, double(n));
        g.add_plot_number_var("_ROWS", o.common_or_column.empty() ? 1 : 2);
    }
    // Panel number 0 stands for the plot of the whole table, so clustering follows cluster_var and
    // not the flags of the panels.
    orplot_panel_vars(o, g, 0);
    g.add_plot_number_var("_LASTPANEL", last_panel);
    g.set_source_data(data);
    g.emit_plot(template_name(o));
    g.set_source_data(nullptr);
    g.clear_plot_vars();
}

// The panels over `data` (the published table, or its sorted view): panel i
// reads the rows c + 1 to a through a view of its own; a view the host
// cannot make ends the panels (the first one falls back to one plot over
// the whole table).
void panel_plots(OrPlotOptions& o, ZregGraph& g, void* data, const OrPanelLayout& L, const std::string& label,
                 const std::string& description) {
    // Each turn makes a view of the panel's rows, sets the panel's variables, emits the graph and
    // releases the view again. All panels share one output group, which is closed on both ways out
    // of the function.
    OutputObject* manager = o.output_manager;
    g.open_group(or_default(o.group_name, "OddsRatioPlot"), description);
    const int64_t R = o.row_count;
    // c is the number of rows already drawn and a the last row of the current panel. With 23 rows
    // and 10 to a panel the pairs (c, a) are (0, 10), (10, 20) and (20, 23).
    int64_t c = 0, a = L.first_rows;
    for (int64_t i = 1; i <= L.panels; ++i) {
        // Row groups are picked by the value of the group variable, which counts from 0 while the
        // panels count from 1. Otherwise the rows are picked by position, where obs= names the
        // last row and not a number of rows: the second panel of 10 reads firstobs=11 obs=20.
        const std::string option = o.row_group_count > 0
                                       ? "where=(" + o.group_var + " = " + std::to_string(i - 1) + ")"
                                       : numbered("firstobs=%lld obs=%lld", c + 1, a);
        void* view = table_view(manager, data, option);
        if (view == nullptr) {
            // The group is closed before the fallback, so the single plot is written outside it.
            g.close_group();
            if (i == 1) {
                single_plot(o, g, data, R, R == 1 ? 2 : 1, label, description);
            } else {
                // Panels already emitted are kept; the log says where the series ends.
                hostLogPrintf("The odds-ratio plot stops after panel %d: the rows of panel %d cannot be read.",
                              int32_t(i - 1), int32_t(i));
            }
            return;
        }
        g.set_source_data(view);
        const int64_t m = a - c;
        if (o.cluster_var.empty()) {
            if (o.row_group_count > 0) {
                if (m > 1) {
                    g.add_plot_number_var("_OFFSETMAX", 1.0 / double(2 * m));
                    g.add_plot_number_var("_OFFSETMIN", 1.0 / double(2 * m));
                }
            } else if (m > 1) {
                // The rows missing from a short panel become empty space, so that its rows lie as
                // far apart as on a full one. With spacing 10 and unit 0.05, a last panel of rows
                // 21 to 23 gets (20 + 10 - 23) * 2 + 1 = 15 units, or 0.75. A full panel gets one
                // unit, the same as at the other end.
                g.add_plot_number_var("_OFFSETMAX", double((c + L.spacing - a) * 2 + 1) * L.offset_unit);
                g.add_plot_number_var("_OFFSETMIN", L.offset_unit);
            }
            g.add_plot_number_var("_ROWS", o.common_or_column.empty() ? 1 : 2);
            // Without row groups the width comes from the common spacing and not from the rows on
            // this panel, so a short last panel has bars as wide as the others.
            automatic_size(o, g, double(o.row_group_count > 0 ? m : L.spacing));
        }
        orplot_panel_vars(o, g, int32_t(i));
        const std::string panel = graph_message(kCatalogueGraphs, kMsgPanel, int32_t(i));
        g.set_description(panel);
        g.set_label(label + ": " + panel);
        int32_t last_panel = 0;
        // _LASTPANEL is 0 on the earlier panels, 1 on the last one and 2 when the last one holds a
        // single row. The callers of single_plot use the same 1 and 2.
        if (i == L.panels) last_panel = m == 1 ? 2 : 1;
        g.add_plot_number_var("_LASTPANEL", last_panel);
        g.emit_plot(template_name(o));
        // The view may be released only after emit_plot, which reads its rows through it.
        release_view(manager, view);
        g.set_source_data(nullptr);
        g.clear_plot_vars();
        // The next panel starts after the last row drawn, and its end is held to the row count.
        // Panels by row group are chosen by the where clause, so the positions stay as they are.
        if (o.row_group_count == 0) c = a, a = std::min<int64_t>(R, a + L.panel_rows);
    }
    g.close_group();
}

}  // namespace

// The record lives inside a pool of its own, and the caller gives it back with
// free_orplot_options. Null means that the pool or the block could not be made; in the second case
// the pool has already been destroyed.
OrPlotOptions* create_orplot_options() {
    HostPool* pool = hostPoolCreate(0, kPoolGranule, 2);
    if (pool == nullptr) return nullptr;
    void* block = pool_alloc_zeroed(pool, int64_t(sizeof(OrPlotOptions)));
    if (block == nullptr) {
        hostPoolDestroy(pool);
        return nullptr;
    }
    // The block is raw zeroed memory, and the strings and vectors of the record need their
    // constructors run before use.
    auto* o = new (block) OrPlotOptions{};
    o->pool = pool;
    // Missing limits read as not given in graph_settings, so by default no axis range is sent. The
    // reference line starts at 1, an odds ratio of no effect.
    o->or_min = o->or_max = missing_value();
    o->ref_line = 1.0;
    o->style = 0;
    return o;
}

void free_orplot_options(OrPlotOptions* o) {
    if (o == nullptr) return;
    // The pool handle is copied out first because the record itself lies in that pool. The
    // destructor has to run before the pool goes, since it releases the strings and vectors held
    // by the record.
    HostPool* pool = o->pool;
    o->~OrPlotOptions();
    if (pool != nullptr) hostPoolDestroy(pool);
}

// Pure arithmetic shared by the drawing and orplot_panel_sizes, so both split the rows alike. The
// row count must already exclude the row of a common odds ratio.
OrPanelLayout orplot_layout(int32_t row_count, int32_t rows_per_panel, int32_t balance_panels,
                            int32_t row_group_count) {
    OrPanelLayout L;
    // 64-bit arithmetic: the ceilings of counts near the 32-bit limit.
    const int64_t R = row_count;
    // Without rows the default layout is returned, which also keeps the divisions below away from
    // a zero panel size.
    if (R <= 0) return L;
    int64_t d;
    if (row_group_count > 0) {
        // Each row group is one panel. The nominal panel size of 1 matches the value
        // draw_odds_ratio_plot stores in rows_per_panel.
        L.panels = row_group_count;
        L.panel_rows = 1;
        L.first_rows = R;
    } else {
        if (balance_panels && rows_per_panel > 0) {
            // Balancing first finds how many panels are needed, then spreads the rows over them.
            // With 23 rows and at most 10 to a panel, P = 3 and d = (23 + 2) / 3 = 8, giving
            // panels of 8, 8 and 7. Without balancing they would hold 10, 10 and 3.
            const int64_t P = (R + rows_per_panel - 1) / rows_per_panel;
            d = (R + P - 1) / P;
        } else {
            // A limit of zero or less means no limit, and the whole table becomes one panel.
            d = rows_per_panel > 0 ? std::min<int64_t>(rows_per_panel, R) : R;
        }
        L.panel_rows = d;
        L.panels = (R + d - 1) / d;
        L.first_rows = std::min(R, d);
    }
    L.spacing = L.panels > 1 ? L.first_rows : R;
    // One unit is half a row of a full panel: 8 rows give 1 / 16 = 0.0625. A panel of one row has
    // no offset.
    L.offset_unit = L.first_rows == 1 ? 0.0 : 1.0 / double(2 * L.first_rows);
    return L;
}

std::vector<int32_t> orplot_panel_sizes(int32_t row_count, int32_t rows_per_panel, int32_t balance_panels,
                                        int32_t common_or) {
    std::vector<int32_t> sizes;
    // The row of the common odds ratio is taken off just as in the drawing, so 24 rows with a
    // common one are split as 23.
    const int64_t R = int64_t(row_count) - (common_or ? 1 : 0);
    // A common odds ratio alone leaves no row to spread over panels.
    if (R <= 0) return sizes;
    const OrPanelLayout L = orplot_layout(int32_t(R), rows_per_panel, balance_panels, 0);
    // Each panel takes panel_rows rows and the last one what remains. The step is at least 1 for a
    // positive R, so the loop ends.
    for (int64_t c = 0; c < R; c += L.panel_rows) sizes.push_back(int32_t(std::min(L.panel_rows, R - c)));
    return sizes;
}

// Sets the variables that depend on whether panel k is clustered: grid lines, cluster, legend,
// axis label and tick type. k counts panels from 1, and 0 means a plot of the whole table.
void orplot_panel_vars(const OrPlotOptions& o, ZregGraph& g, int32_t k) {
    // When the panels carry flags, the flag of panel k decides, and a panel beyond the end of the
    // list counts as not clustered. In all other cases a non-empty cluster variable is enough.
    const bool clustered = k > 0 && !o.panel_cluster_flags.empty()
                               ? size_t(k) <= o.panel_cluster_flags.size() && o.panel_cluster_flags[size_t(k - 1)] != 0
                               : !o.cluster_var.empty();
    // Grid lines of the category axis are turned off for clusters unless the ticks lie between the
    // categories. The category axis is y in the horizontal layout and x for orientation 1;
    // orientation 2 uses fixed values instead.
    const std::string cat = clustered && !o.tick_between ? "off" : "auto_on";
    std::string y, x;
    if (o.grid) {
        y = o.orientation == 1 || o.orientation == 2 ? "auto_off" : cat;
        x = o.orientation == 1 ? cat : o.orientation == 2 ? "auto_on" : "auto_off";
    } else {
        y = o.orientation == 1 || o.orientation == 2 ? "auto_on" : cat;
        x = o.orientation == 2 ? "auto_off" : o.orientation == 1 ? cat : "auto_on";
    }
    g.add_plot_text_var("_YGRIDDISPLAY", y);
    g.add_plot_text_var("_XGRIDDISPLAY", x);
    // The lists are read with panel numbers from 1. A number of 0 or one past the end gives an
    // empty text, so short lists need no other check.
    auto entry = [](const std::vector<std::string>& v, int32_t i) -> std::string {
        return i >= 1 && size_t(i) <= v.size() ? v[size_t(i - 1)] : std::string();
    };
    if (clustered) {
        g.add_plot_text_var("_CLUSTER", o.cluster_var);
        g.add_plot_number_var("_CLUSTERWIDTH", o.or_cluster_width);
        if (!o.common_or_column.empty())
            g.add_plot_number_var("_doClusterAndCommon", 1);
        else
            g.add_plot_number_var("_doCluster", 1);
        // This title serves only to judge how much room the legend needs; the text that is sent is
        // chosen further down.
        const std::string title = !o.or_legend_title.empty() ? o.or_legend_title
                                  : !entry(o.panel_legend_titles, k).empty() ? entry(o.panel_legend_titles, k)
                                                                              : entry(o.panel_legend_titles, 1);
        const int32_t width = k >= 1 && size_t(k) <= o.legend_text_widths.size() ? o.legend_text_widths[size_t(k - 1)] : 0;
        std::string where;
        if (o.legend_location == 1) where = "RIGHT";
        else if (o.legend_location == 2 || o.orientation == 1 || o.orientation == 2) where = "BOTTOM";
        else where = !title.empty() && (title.size() > 42 || width >= 33) ? "BOTTOM" : "RIGHT";
        g.add_plot_text_var("_LEGENDLOCATION", where);
        // With row groups each panel has a legend title of its own. Otherwise the panels show the
        // same clusters and share the first entry.
        const std::string legend = o.row_group_count > 0 ? entry(o.panel_legend_titles, k) : entry(o.panel_legend_titles, 1);
        if (!legend.empty() || !o.or_legend_title.empty())
            g.add_plot_text_var("_LEGENDTITLE", !legend.empty() ? legend : o.or_legend_title);
        // The label of the panel is set for this graph alone. With no entry for k, the settings of
        // graph_settings stay in force.
        const std::string axis = entry(o.panel_axis_labels, k);
        if (!axis.empty()) {
            g.add_plot_text_var("_EFFECTAXISLABEL", axis);
            g.add_plot_text_var("_DISPLAYLABEL", "LABEL TICKVALUES");
        }
        if (o.tick_between) {
            g.add_plot_text_var("_TICKTYPE", "INBETWEEN");
            g.add_plot_text_var("_GRIDCOLOR", "GraphAxisLines:Color");
        } else {
            g.add_plot_text_var("_TICKTYPE", "MIDPOINT");
        }
        return;
    }
    // A plot without clusters states the cluster switches as empty or 0 instead of leaving them
    // out.
    g.add_plot_text_var("_CLUSTER", "");
    g.add_plot_number_var("_doClusterAndCommon", 0);
    g.add_plot_number_var("_doCluster", 0);
    g.add_plot_text_var("_TICKTYPE", "MIDPOINT");
    // This completes graph_settings, which sends no _DISPLAYLABEL when only panel labels exist. A
    // panel without a label therefore asks for tick values alone.
    if (k >= 1 && !o.panel_axis_labels.empty()) {
        const std::string axis = entry(o.panel_axis_labels, k);
        if (!axis.empty()) {
            g.add_plot_text_var("_EFFECTAXISLABEL", axis);
            g.add_plot_text_var("_DISPLAYLABEL", "LABEL TICKVALUES");
        } else {
            g.add_plot_text_var("_DISPLAYLABEL", "TICKVALUES");
        }
    }
}

// Runs the whole drawing: fix the row count, work out the layout, set the lasting variables, then
// draw one graph or a series of panels. The record is also working storage, as row_count,
// rows_per_panel and possibly bar_size are changed in the caller's copy.
void draw_odds_ratio_plot(OrPlotOptions* options) {
    if (options == nullptr || options->row_count <= 0) return;
    OrPlotOptions& o = *options;
    // The common odds ratio is the table's last row, shown apart; with no
    // other row there is nothing to spread over panels.
    if (!o.common_or_column.empty()) --o.row_count;
    if (o.row_count <= 0) return;
    const OrPanelLayout L = orplot_layout(o.row_count, o.rows_per_panel, o.balance_panels, o.row_group_count);
    // Storing the layout's panel size lets the comparison further down choose between panels and
    // one plot. With 23 rows, a limit of 10 and balancing, it becomes 8, and 23 > 8 leads to
    // panels.
    if (o.row_group_count > 0) o.rows_per_panel = 1;
    else o.rows_per_panel = int32_t(L.panel_rows);
    // Without an output manager or a published table there is nothing to read from, so a message
    // is issued and no graph object is made.
    if (o.output_manager == nullptr || o.table_handle == nullptr) {
        hostIssueMessage(kCatalogueGraphs, kMsgNoGraph);
        return;
    }
    ZregGraph g(o.product_proc);
    g.set_output_manager(o.output_manager);
    g.set_title(o.plot_label);
    // The label is shared by all graphs of the plot, and panel_plots adds the panel text to it.
    // The description falls back to the plot label.
    const std::string L0 = graph_message(kCatalogueGraphs, kMsgPanelOf) + " " + o.plot_label;
    const std::string D = !o.description.empty() ? o.description : o.plot_label;
    graph_settings(o, g);
    if (o.order != 0) {
        // The whole table sorted by the estimate (descending for -1).
        const std::string key = (o.order < 0 ? "order=(DESCENDING " : "order=(") + o.estimate_column + ")";
        void* sorted = table_view(o.output_manager, o.table_handle, key);
        // If the sorted view cannot be made, the plot is still drawn from the table in its stored
        // order, as one graph without panels.
        if (sorted == nullptr) {
            single_plot(o, g, o.table_handle, o.row_count, o.row_count == 1 ? 2 : 1, L0, D);
        } else if (L.panels < 2) {
            single_plot(o, g, sorted, o.row_count, o.row_count == 1 ? 2 : 1, L0, D);
        } else {
            panel_plots(o, g, sorted, L, L0, D);
        }
        // The sorted view is released last because the panel views are made from it. After a
        // failed sort the pointer is null and the call does nothing.
        release_view(o.output_manager, sorted);
    } else if (o.row_count > o.rows_per_panel) {
        panel_plots(o, g, o.table_handle, L, L0, D);
    } else {
        single_plot(o, g, o.table_handle, o.row_count, o.row_count == 1 ? 2 : 1, L0, D);
    }
    // Both sets of variables are emptied at the end, those of the last graph and those set for the
    // whole drawing.
    g.clear_plot_vars();
    g.clear_vars();
}

}  // namespace ovr::peltrax

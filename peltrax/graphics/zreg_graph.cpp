/*
 * Gathers titles, a template path, data objects and named variables, and turns them into one
 * request per graph. emit_plot assembles the request and send passes it to the installed sender
 * or, converted, to the graph manager. For panels, start_panels chooses the grid, then
 * panel_layout is called once per plot and emits a request whenever a panel fills up. The variable
 * lists live in the object and outlast emit_plot; panel_layout and end_panels empty the graph list
 * but not the plot list.
 */
#include "peltrax/graphics/zreg_graph.h"

#include <algorithm>
#include <cstdio>

#include "common/host/abi/output_object.h"
#include "common/host/abi/output_vocabulary.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/float_utils.h"
#include "common/host/obj_invoke.h"
#include "common/levelize/level_context.h"
#include "peltrax/graphics/zreg_regression_texts.h"

namespace ovr::peltrax {
namespace {

// The catalogue and the message numbers that panel_layout uses for its labels; the panel-number
// text takes the number as its argument.
constexpr int32_t kCatalogueGraphs = 981;
constexpr int32_t kMsgPanelNumber = 524;
constexpr int32_t kMsgPanelOf = 573;
constexpr int32_t kMsgPlots = 574;

// The placeholder that keeps a variable list from being sent empty.
constexpr const char* kDummyScalar = "DummyZregScalar";

// An empty string counts as not set; if all are empty the result is empty.
std::string first_of(const std::string& a, const std::string& b, const std::string& c = {}) {
    return !a.empty() ? a : !b.empty() ? b : c;
}

// The form must contain exactly one %d, as in "_MAKEPLOT%d", which gives "_MAKEPLOT3" for 3. Names
// are cut at 31 characters.
std::string numbered(const char* form, int32_t k) {
    char name[32];
    std::snprintf(name, sizeof name, form, k);
    return name;
}

}  // namespace

ZregGraph::ZregGraph(std::string product_proc) : product_proc_(std::move(product_proc)) {}

ZregGraph::~ZregGraph() {
    close_group();
    if (panel_group_ != nullptr) close_graph_group(panel_group_);
}

// Only one such group is open at a time: the former one is closed first. Without a manager nothing
// happens.
void ZregGraph::open_group(const std::string& name, const std::string& label) {
    if (manager_ == nullptr) return;
    close_group();
    group_ = open_graph_group(manager_, name, hostString(label.data(), int64_t(label.size())), false);
}

// Resetting the pointer lets the destructor and open_group call this again without closing a group
// twice.
void ZregGraph::close_group() {
    if (group_ != nullptr) close_graph_group(group_);
    group_ = nullptr;
}

void ZregGraph::set_data_object(const std::string& name, int32_t index, void* handle) {
    if (index < 0) return;
    // Storing entry 0 starts a new list.
    if (index == 0) data_objects_.clear(), data_handles_.clear();
    // The list only grows here: index 5 on an empty list makes six entries, the skipped ones with
    // empty names and null handles. Both vectors must keep the same length, since they are indexed
    // together.
    if (int32_t(data_objects_.size()) <= index) data_objects_.resize(size_t(index) + 1);
    data_handles_.resize(data_objects_.size(), nullptr);
    data_objects_[size_t(index)] = name;
    data_handles_[size_t(index)] = handle;
}

// Unlike set_data_object, this can change entry 0 without dropping the others. It never extends
// the list.
void ZregGraph::replace_data_object(const std::string& name, int32_t index, void* handle) {
    if (index < 0 || size_t(index) >= data_objects_.size()) return;
    data_objects_[size_t(index)] = name;
    data_handles_[size_t(index)] = handle;
}

// Can only shorten the list; a count at or above the present size is ignored.
void ZregGraph::set_data_object_count(int32_t count) {
    if (count < 0 || size_t(count) >= data_objects_.size()) return;
    data_objects_.resize(size_t(count));
    data_handles_.resize(size_t(count));
}

// The group is handed to the caller and not remembered, so neither close_group nor the destructor
// closes it.
OutputObject* ZregGraph::new_group(const std::string& name, const std::string& label) {
    if (manager_ == nullptr) return nullptr;
    return open_graph_group(manager_, name, hostString(label.data(), int64_t(label.size())), false);
}

// Closes the panel group but leaves a group from open_group open. The title and the plot variables
// also stay for later graphs.
void ZregGraph::end_panels() {
    panels_ = Panels{};
    if (panel_group_ != nullptr) close_graph_group(panel_group_);
    panel_group_ = nullptr;
    panel_rows_ = panel_columns_ = plot_in_panel_ = 0;
    group_flag_ = 0;
    graph_vars_.clear();
}

void ZregGraph::set_template(const std::string& name) {
    if (product_proc_.empty()) hostLogPrintf("Set ZLEV_SET_PRODUCTPROC First");
    template_path_ = product_proc_.empty() ? name : product_proc_ + "." + name;
}

void ZregGraph::surface_plot() {
    if (graph_name_.empty()) graph_name_ = "Surface";
    if (title_.empty()) title_ = "Surface Plot";
    hostLogPrintf("Not Enabled Yet");
}

// The text is kept besides being added, because panel_layout empties the graph list and must send
// the legend title again with each panel.
void ZregGraph::set_legend_title(const std::string& text) {
    legend_title_ = text;
    add_text_var("_LEGENDTITLE", text);
}

void ZregGraph::set_alpha(double alpha) {
    alpha_ = alpha;
    add_plot_number_var("_ALPHA", alpha);
}

// Appends without looking for the name, so a name may occur twice; the later entry counts.
void ZregGraph::add_text_var(const std::string& name, const std::string& value) {
    graph_vars_.push_back(graph_text(name, value));
}
void ZregGraph::add_number_var(const std::string& name, double value) {
    graph_vars_.push_back(graph_number(name, value));
}
void ZregGraph::add_plot_text_var(const std::string& name, const std::string& value) {
    plot_vars_.push_back(graph_text(name, value));
}
void ZregGraph::add_plot_number_var(const std::string& name, double value) {
    plot_vars_.push_back(graph_number(name, value));
}

GraphRequest graph_request_of(const ZregRequest& r) {
    GraphRequest g;
    g.name = r.name;
    g.label = r.label;
    g.has_description = true;
    g.description = r.description;
    g.template_path = r.template_path;
    g.data = r.source_data;
    // The handle list is used only without a single source data set. Null handles are dropped, so
    // {A, null, B} becomes {A, B} and positions may shift.
    if (g.data == nullptr)
        for (void* h : r.data_handles)
            if (h != nullptr) g.data_list.push_back(h);
    // The request's own variables first: a name sent twice keeps its last value.
    g.variables = r.plot_vars;
    g.variables.insert(g.variables.end(), r.graph_vars.begin(), r.graph_vars.end());
    g.observation_plot = r.observation_plot;
    // The observation plot carries its plot kind and data column in the two panel fields.
    if (r.observation_plot) {
        g.panel_levels = r.obs_plot_kind;
        g.panel_variable = r.obs_data_name;
    }
    g.roles = r.roles;
    g.role_x = r.role_x;
    g.role_y = r.role_y;
    return g;
}

// An installed sender takes precedence over the manager. With neither, the request is dropped and
// the result is 0.
int32_t ZregGraph::send(const ZregRequest& r) {
    if (sender_) return sender_(r);
    if (manager_ == nullptr) return 0;
    return send_graph_request(manager_, graph_request_of(r));
}

int32_t ZregGraph::emit_plot(const std::string& template_name) {
    // Tested before "_TITLE" is added, so a list holding nothing else still gets the placeholder.
    // It stays in the list, and a second call does not add it again.
    if (graph_vars_.empty()) add_number_var(kDummyScalar, 0.0);
    if (plot_vars_.empty()) add_plot_number_var(kDummyScalar, 0.0);
    add_text_var("_TITLE", title_);
    ZregRequest r;
    r.name = graph_name_;
    r.label = first_of(graph_label_, title_);
    r.description = first_of(graph_description_, graph_label_, title_);
    // A name given here serves this request alone and leaves the stored path as it was.
    r.template_path = template_name.empty() ? template_path_ : product_proc_ + "." + template_name;
    r.source_data = source_data_;
    if (source_data_ == nullptr) r.data_objects = data_objects_, r.data_handles = data_handles_;
    // This branch returns before the kept lists and roles are copied, so they wait for the next
    // ordinary plot.
    if (obs_variant_) {
        // The observation plot reads the first data object; its variables
        // are the response's and the fit's texts, sent alone.
        if (r.data_objects.size() > 1) r.data_objects.resize(1), r.data_handles.resize(1);
        r.observation_plot = true;
        r.obs_plot_kind = regression_.obs_plot_kind;
        r.obs_data_name = obs_data_name_;
        r.plot_vars = observation_plot_vars();
        return send(r);
    }
    r.plot_vars = plot_vars_;
    r.graph_vars = graph_vars_;
    r.roles = roles_;
    // Axis roles travel only with a role list; one not set falls back on the first role.
    if (!roles_.empty()) {
        r.role_x = first_of(role_x_, roles_[0]);
        r.role_y = first_of(role_y_, roles_[0]);
    }
    return send(r);
}

std::vector<GraphVariable> ZregGraph::observation_plot_vars() {
    const ZregRegression& z = regression_;
    std::string name, label;
    const levelize::LevelContext* lc = z.level_context;
    // A negative index is taken as the first response. Without a level context, or with an index
    // past the end, name and label stay empty.
    const int32_t k = std::max(z.response_var_index, 0);
    if (lc != nullptr && lc->responses != nullptr && k < lc->responseCount) {
        name = texts::variable_name(lc->responses[k]);
        label = texts::variable_text(lc->responses[k], true);
    }
    const FitDescription* d = z.fit.get();
    // -1 marks an overall test that is not available, also when there is no fit description.
    const double f = d != nullptr ? d->overall_f : -1, p = d != nullptr ? d->overall_p : -1;
    // The test values are sent either way. A hidden F of 4.5 goes out as "_KNUJF" with
    // "_SHOWINSET" 0.
    const bool inset = !z.hide_overall_test && f != -1;
    return {graph_text("_Y_OBS", "_YVAR"),
            graph_text("_XVAR_OBS", "_XCLAS_OBS"),
            graph_text("_RESPONSELABEL", label),
            graph_text("_RESPONSENAME", name),
            graph_text("_YLABEL", label),
            graph_text("_SHORTYLABEL", name),
            graph_text("_XLABEL", d != nullptr ? d->x_label : std::string()),
            graph_text("_SHORTXLABEL", d != nullptr ? d->x_names : std::string()),
            graph_text("_DATALABEL", z.id_var_count > 0 ? "_ID1" : "Observation"),
            graph_text("_WEIGHT", "Weight"),
            graph_int("_SHOWINSET", inset ? 1 : 0),
            graph_number(inset ? "_OVERALLF" : "_KNUJF", f),
            graph_number(inset ? "_OVERALLP" : "_KNUJP", p)};
}

void ZregGraph::start_panels(int32_t total, int32_t kind, const std::string& label, const std::string& group_name) {
    // Kinds above 4 match no fixed grid below, so the number of plots decides, as for kind 0.
    if (kind > 4) kind = 6;
    int32_t rows = 2, columns = 3;
    // The first match wins, and the remainders aim at a well-filled last panel. 12 plots take 2 x
    // 3 although 4 also divides them; 7 leave 3 over from 4 and take 2 x 2; 9 match nothing and
    // keep the default 2 x 3.
    if (single_plots_ || kind == 1 || total == 1) rows = columns = 1;
    else if (kind == 2 || total == 2) rows = 1, columns = 2;
    else if (kind == 3) rows = 1, columns = 3;
    else if (kind == 4) rows = columns = 2;
    else if (total % 6 == 0) rows = 2, columns = 3;
    else if (total % 4 == 0) rows = columns = 2;
    else if (total % 6 == 4 || total % 6 == 5) rows = 2, columns = 3;
    else if (total % 4 == 3) rows = columns = 2;
    panel_rows_ = rows;
    panel_columns_ = columns;
    plot_in_panel_ = 1;
    panels_ = Panels{};
    panels_.started = true;
    panels_.total = total;
    panels_.number = 1;
    panels_.per_panel = rows * columns;
    panels_.in_current = std::min(total, panels_.per_panel);
    // Rounded up: 9 plots at 6 per panel give (9 + 5) / 6 = 2 panels.
    panels_.count = (total + panels_.per_panel - 1) / panels_.per_panel;
    if (!group_name.empty() && manager_ != nullptr) {
        if (panel_group_ != nullptr) close_graph_group(panel_group_);
        panel_group_ = open_graph_group(manager_, group_name, hostString(label.data(), int64_t(label.size())), false);
    }
    // The label becomes the title only if none was set, and it then stays for later graphs.
    if (title_.empty() && !single_plots_ && total > 1 && !label.empty()) title_ = label;
    // Recorded even without a manager, since panel_layout builds graph names and labels from it.
    if (!group_name.empty()) {
        panels_.group_name = group_name;
        panels_.group_label = label;
    }
}

void ZregGraph::panel_layout(const std::string& template_name) {
    if (!panels_.started) return;
    // The path is settled at the first plot of the series. A template set earlier wins over the
    // argument, which only fills in when none was set.
    if (panels_.template_path.empty())
        panels_.template_path = !template_path_.empty() || template_name.empty() ? template_path_
                                                                                 : product_proc_ + "." + template_name;
    // The flags collect in the graph list until the panel is complete.
    add_number_var(numbered("_MAKEPLOT%d", plot_in_panel_), 1.0);
    if (plot_in_panel_ < panels_.in_current) {
        ++plot_in_panel_;
        return;
    }
    // The panel is full.
    const int32_t cells = panel_rows_ * panel_columns_;
    add_number_var("_NROWS", panel_rows_);
    add_number_var("_NCOLS", panel_columns_);
    if (cells >= 3) add_text_var("_SHRINKFONTS", "True");
    add_number_var("_GROUP", group_flag_);
    add_text_var("_LEGENDTITLE", legend_title_);
    // For a full grid this is the number of plots in the last row: 4 - 1 * 2 = 2 for 2 x 2, 6 - 1
    // * 3 = 3 for 2 x 3. A partly filled panel sends 0.
    add_number_var("_NAXISCOMP",
                   panels_.in_current < cells ? 0.0 : double(panels_.in_current - (panel_rows_ - 1) * panel_columns_));
    if (!single_plots_ && panels_.total > 1) {
        std::string panel_label;
        const bool numbered_panel = panels_.count > 1;
        const bool grouped = group_ != nullptr || panel_group_ != nullptr;
        if (numbered_panel) panel_label = graph_message(kCatalogueGraphs, kMsgPanelNumber, panels_.number);
        else if (grouped) panel_label = graph_message(kCatalogueGraphs, kMsgPlots);
        else panel_label = first_of(graph_description_, title_);
        add_text_var("_PANELLABEL", panel_label);
        // Label, description and name are stored in the object because emit_plot reads them from
        // there.
        graph_description_ = panel_label;
        if (numbered_panel || grouped) {
            graph_label_ = !panels_.group_label.empty()
                               ? panels_.group_label + ": " + panel_label
                               : graph_message(kCatalogueGraphs, kMsgPanelOf) + " " + title_ + ": " + panel_label;
        } else {
            graph_label_ = panel_label;
        }
        graph_name_ = panels_.group_name;
    }
    add_number_var("_NPLOTS", panels_.in_current);
    // Flags up to 6, the largest grid, are always sent. A full 2 x 2 panel sends 5 and 6 as
    // missing.
    for (int32_t k = panels_.in_current + 1; k <= 6; ++k) add_number_var(numbered("_MAKEPLOT%d", k), missing_value());
    template_path_ = panels_.template_path;
    emit_plot();
    // Must follow emit_plot, which copies the list. It keeps this panel's flags out of the next
    // one, but also drops variables the caller added, so those have to be added again for each
    // panel.
    graph_vars_.clear();
    plot_in_panel_ = 1;
    ++panels_.number;
    panels_.done += panels_.per_panel;
    // The group must stay open until the last panel has been sent.
    if (!single_plots_ && panels_.done >= panels_.total && panel_group_ != nullptr) {
        close_graph_group(panel_group_);
        panel_group_ = nullptr;
    }
    // Shrinks the last panel to what is left: 7 plots at 4 per panel give 7 - 4 = 3 after the
    // first. After the last panel the difference may be negative and is held at 0.
    if (panels_.done + panels_.per_panel >= panels_.total) panels_.in_current = std::max(panels_.total - panels_.done, 0);
}

}  // namespace ovr::peltrax

// The regression-graphics object: everything one graph request needs (the
// output manager, the graph's name, label, description and title, its
// template, the data it reads and two lists of dynamic variables), and the
// panel layout that spreads a sequence of plots over panels of 1 x 1 to
// 2 x 3 cells, each panel sent as one request.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/host/graph_request.h"
#include "peltrax/graphics/zreg_regression.h"

namespace ovr::peltrax {

// One request as the object sends it.
struct ZregRequest {
    std::string name;
    std::string label;        // the graph label, else the title
    std::string description;  // the description, else the label, else the title
    std::string template_path;
    void* source_data = nullptr;             // a data set the graph reads directly
    std::vector<std::string> data_objects;   // else the hidden data objects it reads
    std::vector<void*> data_handles;         // their published handles, where known
    std::vector<GraphVariable> plot_vars;    // this request's own variables
    std::vector<GraphVariable> graph_vars;   // the variables kept across requests
    // The observation-plot form: its plot kind and the data column it names;
    // its variables travel in plot_vars alone.
    bool observation_plot = false;
    int32_t obs_plot_kind = 0;
    std::string obs_data_name;
    // Column roles (none: not sent) and the roles of the two axes.
    std::vector<std::string> roles;
    std::string role_x, role_y;
};

// The request as the output manager receives it.
GraphRequest graph_request_of(const ZregRequest& r);

class ZregGraph {
public:
    // `product_proc` prefixes template names ("Vell.Peltrax").
    explicit ZregGraph(std::string product_proc);
    ~ZregGraph();
    ZregGraph(const ZregGraph&) = delete;
    ZregGraph& operator=(const ZregGraph&) = delete;

    // Where requests go: the output manager, or (tests) a function that
    // receives each request and returns its status.
    void set_output_manager(OutputObject* manager) { manager_ = manager; }
    void set_sender(std::function<int32_t(const ZregRequest&)> sender) { sender_ = std::move(sender); }

    // The output group the graphs go into; closed by close_group and on destruction.
    void open_group(const std::string& name, const std::string& label);
    void close_group();

    // The hidden data object `index` (from 0) the graph reads. Index 0 starts
    // a new list; a higher index grows the list to index + 1 names.
    void set_data_object(const std::string& name, int32_t index, void* handle = nullptr);
    const std::vector<std::string>& data_objects() const { return data_objects_; }
    // Entry `index` is named.
    bool has_data_object(int32_t index) const {
        return index >= 0 && size_t(index) < data_objects_.size() && !data_objects_[size_t(index)].empty();
    }
    void* data_handle(int32_t index) const {
        return index >= 0 && size_t(index) < data_handles_.size() ? data_handles_[size_t(index)] : nullptr;
    }
    // Replaces an existing entry, the others kept.
    void replace_data_object(const std::string& name, int32_t index, void* handle);
    // Keeps the first `count` entries.
    void set_data_object_count(int32_t count);
    void set_source_data(void* data_set) { source_data_ = data_set; }

    // "product.name"; before the prefix is known the log says so.
    void set_template(const std::string& name);
    void set_template_path(const std::string& path) { template_path_ = path; }
    const std::string& template_path() const { return template_path_; }
    void set_graph_name(const std::string& name) { graph_name_ = name; }
    void set_label(const std::string& label) { graph_label_ = label; }
    void set_description(const std::string& text) { graph_description_ = text; }
    void set_title(const std::string& title) { title_ = title; }
    const std::string& title() const { return title_; }
    void set_title_label(const std::string& text) { title_ = graph_label_ = text; }
    void set_title_description(const std::string& text) { title_ = graph_description_ = text; }
    // Also sent as "_LEGENDTITLE".
    void set_legend_title(const std::string& text);
    // Also sent as "_ALPHA" with the next request.
    void set_alpha(double alpha);
    void set_group_flag() { group_flag_ = 1; }
    void set_single_plots(bool on) { single_plots_ = on; }
    bool single_plots() const { return single_plots_; }
    const std::string& graph_name() const { return graph_name_; }
    const std::string& label() const { return graph_label_; }
    const std::string& description() const { return graph_description_; }
    // The panel group's label, once the panels have started.
    void set_panel_label(const std::string& text) {
        if (panels_.started) panels_.group_label = text;
    }
    // Set only for single plots or a sequence of one plot.
    void set_graph_name_if(const std::string& name) {
        if (one_plot()) graph_name_ = name;
    }
    void set_label_if(const std::string& text) {
        if (one_plot()) graph_label_ = text;
    }
    void set_description_if(const std::string& text) {
        if (one_plot()) graph_description_ = text;
    }
    void set_title_if(const std::string& text) {
        if (one_plot()) title_ = text;
    }
    // Forgets the name, title, label and description.
    void clear_texts() { graph_name_.clear(), title_.clear(), graph_label_.clear(), graph_description_.clear(); }
    // A group the caller closes (close_graph_group); null without a manager.
    OutputObject* new_group(const std::string& name, const std::string& label);
    // Ends a panel sequence: forgets the panels, closes their group when it
    // is still open and resets the grid.
    void end_panels();
    int32_t plot_in_panel() const { return plot_in_panel_; }
    OutputObject* output_manager() const { return manager_; }
    const std::string& product_proc() const { return product_proc_; }
    // The settings and state of the regression plots (kinds 1 and 2).
    ZregRegression& regression() { return regression_; }
    void add_text_var(const std::string& name, const std::string& value);
    void add_number_var(const std::string& name, double value);
    void clear_vars() { graph_vars_.clear(); }
    const std::vector<GraphVariable>& graph_vars() const { return graph_vars_; }
    const std::vector<GraphVariable>& plot_vars() const { return plot_vars_; }
    void add_plot_text_var(const std::string& name, const std::string& value);
    void add_plot_number_var(const std::string& name, double value);
    void clear_plot_vars() { plot_vars_.clear(); }

    // Sends one request with `template_name` under the prefix, or the
    // template path when it is empty. Neither variable list is ever sent
    // empty, and every request appends "_TITLE" to the kept variables. The
    // lists are not cleared. Returns the request's status.
    int32_t emit_plot(const std::string& template_name = {});

    // A sequence of `total` plots over panels: kind 1 one per panel, 2 and 3
    // one row of two or three, 4 a 2 x 2 grid; 0 (and above 4) chooses from
    // the total. With a group name the panels go into a group of their own.
    void start_panels(int32_t total, int32_t kind, const std::string& label, const std::string& group_name);
    // Adds the next plot to the current panel and sends the panel when it is
    // full.
    void panel_layout(const std::string& template_name);

    // The next requests are observation plots reading the data column
    // `data_name` (sent with the plot kind of the regression settings);
    // an empty name ends that.
    void set_observation_plot(const std::string& data_name) {
        obs_variant_ = !data_name.empty();
        obs_data_name_ = data_name;
    }
    bool observation_plot() const { return obs_variant_; }
    // Column roles handed to the template; the x and y roles default to the
    // first.
    void set_roles(std::vector<std::string> roles) { roles_ = std::move(roles); }
    void set_role_x(const std::string& role) { role_x_ = role; }
    void set_role_y(const std::string& role) { role_y_ = role; }

    // The surface plot is not drawn: it names itself and says so in the log.
    void surface_plot();

    int32_t panel_rows() const { return panel_rows_; }
    int32_t panel_columns() const { return panel_columns_; }

private:
    int32_t send(const ZregRequest& r);
    // The variables of an observation plot: the response's and the fit's
    // texts, the point labels and the overall F test (inset) or its stand-in.
    std::vector<GraphVariable> observation_plot_vars();
    bool one_plot() const { return single_plots_ || (panels_.started && panels_.total == 1); }

    std::string product_proc_;
    OutputObject* manager_ = nullptr;
    OutputObject* group_ = nullptr;
    OutputObject* panel_group_ = nullptr;
    std::function<int32_t(const ZregRequest&)> sender_;
    void* source_data_ = nullptr;
    std::vector<std::string> data_objects_;
    std::vector<void*> data_handles_;
    ZregRegression regression_;
    std::string template_path_, graph_name_, graph_label_, graph_description_, title_, legend_title_;
    std::vector<GraphVariable> plot_vars_, graph_vars_;
    bool obs_variant_ = false;
    std::string obs_data_name_;
    std::vector<std::string> roles_;
    std::string role_x_, role_y_;
    int32_t group_flag_ = 0;
    bool single_plots_ = false;
    double alpha_ = 0;
    // The panels.
    int32_t panel_rows_ = 0, panel_columns_ = 0, plot_in_panel_ = 0;
    struct Panels {
        bool started = false;
        int32_t number = 0, done = 0, per_panel = 0, in_current = 0, total = 0, count = 0;
        std::string group_name, group_label, template_path;
    } panels_;
};

}  // namespace ovr::peltrax

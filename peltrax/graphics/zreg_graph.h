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

namespace ovr::peltrax {

// One request as the object sends it.
struct ZregRequest {
    std::string name;
    std::string label;        // the graph label, else the title
    std::string description;  // the description, else the label, else the title
    std::string template_path;
    void* source_data = nullptr;             // a data set the graph reads directly
    std::vector<std::string> data_objects;   // else the hidden data objects it reads
    std::vector<GraphVariable> plot_vars;    // this request's own variables
    std::vector<GraphVariable> graph_vars;   // the variables kept across requests
};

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
    void set_data_object(const std::string& name, int32_t index);
    const std::vector<std::string>& data_objects() const { return data_objects_; }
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

    void add_text_var(const std::string& name, const std::string& value);
    void add_number_var(const std::string& name, double value);
    void clear_vars() { graph_vars_.clear(); }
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

    int32_t panel_rows() const { return panel_rows_; }
    int32_t panel_columns() const { return panel_columns_; }

private:
    int32_t send(const ZregRequest& r);

    std::string product_proc_;
    OutputObject* manager_ = nullptr;
    OutputObject* group_ = nullptr;
    OutputObject* panel_group_ = nullptr;
    std::function<int32_t(const ZregRequest&)> sender_;
    void* source_data_ = nullptr;
    std::vector<std::string> data_objects_;
    std::string template_path_, graph_name_, graph_label_, graph_description_, title_, legend_title_;
    std::vector<GraphVariable> plot_vars_, graph_vars_;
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

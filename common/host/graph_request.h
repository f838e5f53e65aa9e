// Graph requests of the procedures to the output manager: one graph from a
// stored graph template over a published data object, with the template's
// dynamic variables in order (texts, integers, numbers, or a list of
// name/value cells), and the groups that hold graphs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/host/abi/host_abi.h"
#include "common/host/abi/service_stubs.h"

// One dynamic variable of a graph request. A cell list carries its entries in
// `cells` (each a text, integer or number variable) and has no name.
struct GraphVariable {
    enum class Type { kText, kInt, kNumber, kCells };
    std::string name;
    Type type = Type::kText;
    std::string text;
    int32_t integer = 0;
    double number = 0;
    std::vector<GraphVariable> cells;
};

GraphVariable graph_text(const std::string& name, const std::string& value);
GraphVariable graph_int(const std::string& name, int32_t value);
GraphVariable graph_number(const std::string& name, double value);
GraphVariable graph_cells(std::vector<GraphVariable> cells);

struct GraphRequest {
    std::string name;
    std::string label;
    bool has_description = false;  // the description is sent only when set
    std::string description;
    std::string template_path;
    void* data = nullptr;  // the published data object
    // Several published data objects, looked up in order for the columns
    // (used in place of `data` when it holds more than one).
    std::vector<void*> data_list{};
    // With panel_levels above 0 the request is the observation-plot form:
    // one graph per run of that many levels of the panel variable's column.
    int32_t panel_levels = 0;
    std::string panel_variable{};
    // The observation-plot form (4660) also without a panel setting: its
    // plot kind and the data column it names are sent as they are.
    bool observation_plot = false;
    // Column roles of the template: the role names, and the roles of the x
    // and y axes (the first role when empty). None: not sent.
    std::vector<std::string> roles{};
    std::string role_x{}, role_y{};
    std::vector<GraphVariable> variables;
};

// Sends the graph: name, label, description, template, data object, the
// panel setting, then the variables in order. A refused request goes through
// the host-status check when `check_status` is set (the tolerated status
// comes back; any other ends the step). Returns the request's status.
int32_t send_graph_request(OutputObject* manager, const GraphRequest& graph, bool check_status = true);

// Opens a group of graphs named `name` and labelled `label` (both taken over
// by the request); with `out_slot` the request also carries the group's
// output slot. Null when the manager refuses.
OutputObject* open_graph_group(OutputObject* manager, const std::string& name, HostString* label,
                               bool out_slot, bool check_status = true);
// Closes a group that open_graph_group opened; nothing for null.
void close_graph_group(OutputObject* group);

// The first n characters of a message buffer of `size` (n clamped to 0 and
// size), trailing blanks removed.
std::string trimmed_message(const char* buffer, int32_t n, int32_t size);

// A catalogue message with one text argument (passed as length and bytes),
// trailing blanks removed.
std::string graph_message_text(int32_t catalogue, int32_t number, const std::string& argument);

// A catalogue message formatted with its arguments, trailing blanks removed.
template <class... A>
std::string graph_message(int32_t catalogue, int32_t number, A... args) {
    char buffer[1024] = {};
    const int32_t size = int32_t(sizeof buffer) - 1;
    return trimmed_message(buffer, hostFormatMessage(buffer, size, catalogue, number, args...), size);
}

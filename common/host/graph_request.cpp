// Graph requests and groups of graphs; see graph_request.h.
#include "common/host/graph_request.h"

#include <algorithm>
#include <utility>

#include "common/host/abi/output_object.h"
#include "common/host/abi/output_vocabulary.h"
#include "common/host/abi/records_output.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/host_pool.h"
#include "common/host/obj_invoke.h"

namespace {

HostString* host_text(const std::string& s) { return hostString(s.data(), int64_t(s.size())); }

// The name/value entries of the variables; cell lists keep their entries
// in `lists` while the request is under way.
void append_variables(const std::vector<GraphVariable>& variables, std::vector<OutputRequestArg>* out,
                      std::vector<std::vector<OutputRequestArg>>* lists) {
    // Appends to out in the order of the variables. A plain variable becomes a name entry followed
    // directly by its value entry; a cell list becomes one entry that points to an array of such
    // pairs.
    for (const GraphVariable& v : variables) {
        if (v.type == GraphVariable::Type::kCells) {
            std::vector<OutputRequestArg> entries;
            // Nested lists are stored by this call before the current one is pushed, so
            // lists->back() below is the current list.
            append_variables(v.cells, &entries, lists);
            lists->push_back(std::move(entries));
            // The entry points into the stored vector's own buffer. That buffer stays in place
            // when the outer vector grows, since its elements are moved, but lists must outlive
            // the request.
            OutputRequestArg list = arg_pointer(kPropNameValueList, kTagArgList, lists->back().data());
            // For an array entry the text_length field carries the number of elements.
            list.text_length = uint64_t(lists->back().size());
            out->push_back(list);
            continue;
        }
        out->push_back(arg_pointer(kPropAttributeName, kTagString, host_text(v.name)));
        switch (v.type) {
            case GraphVariable::Type::kInt: out->push_back(arg_int(kPropAttributeValue, v.integer)); break;
            case GraphVariable::Type::kNumber: out->push_back(arg_double(kPropAttributeValue, v.number)); break;
            // Only texts reach the default case, because cell lists have left the loop pass above.
            default: out->push_back(arg_pointer(kPropAttributeValue, kTagString, host_text(v.text))); break;
        }
    }
}

}  // namespace

namespace {

GraphVariable named(const std::string& name, GraphVariable::Type type) {
    GraphVariable v;
    v.name = name;
    v.type = type;
    return v;
}

}  // namespace

GraphVariable graph_text(const std::string& name, const std::string& value) {
    GraphVariable v = named(name, GraphVariable::Type::kText);
    v.text = value;
    return v;
}

GraphVariable graph_int(const std::string& name, int32_t value) {
    GraphVariable v = named(name, GraphVariable::Type::kInt);
    v.integer = value;
    return v;
}

GraphVariable graph_number(const std::string& name, double value) {
    GraphVariable v = named(name, GraphVariable::Type::kNumber);
    v.number = value;
    return v;
}

GraphVariable graph_cells(std::vector<GraphVariable> cells) {
    // The name stays empty, as append_variables sends none for a cell list.
    GraphVariable v;
    v.type = GraphVariable::Type::kCells;
    v.cells = std::move(cells);
    return v;
}

int32_t send_graph_request(OutputObject* manager, const GraphRequest& graph, bool check_status) {
    // Without a manager or a data object nothing is sent, and the 0 returned looks the same as a
    // successful request.
    if (manager == nullptr || (graph.data == nullptr && graph.data_list.empty())) return 0;
    std::vector<OutputRequestArg> a = {arg_pointer(kPropName, kTagString, host_text(graph.name)),
                                       arg_pointer(kPropLabel, kTagString, host_text(graph.label))};
    if (graph.has_description)
        a.push_back(arg_pointer(kPropGraphDescription, kTagString, host_text(graph.description)));
    a.push_back(arg_pointer(kPropTemplatePath, kTagString, host_text(graph.template_path)));
    // Several objects travel as an array with its count, a single one as the object pointer
    // itself. A one-element data_list takes precedence over data.
    if (graph.data_list.size() > 1) {
        OutputRequestArg list = arg_pointer(kPropGraphData, kTagGraphData, graph.data_list.data());
        list.text_length = graph.data_list.size();
        a.push_back(list);
    } else {
        a.push_back(arg_pointer(kPropGraphData, kTagGraphData,
                                graph.data_list.empty() ? graph.data : graph.data_list.front()));
    }
    // This flag selects both the two extra arguments and the method invoked below, so they must
    // change together. An observation plot without a panel setting sends its level count as it is,
    // 0 by default.
    const bool panel = graph.panel_levels > 0 || graph.observation_plot;
    if (panel) {
        a.push_back(arg_int(kPropProp4661, graph.panel_levels));
        a.push_back(arg_pointer(kPropPanelVariable, kTagString, host_text(graph.panel_variable)));
    }
    // Declared outside the block because the request holds a pointer to this array until
    // obj_invoke has run.
    std::vector<HostString*> roles;
    if (!graph.roles.empty()) {
        for (const std::string& r : graph.roles) roles.push_back(host_text(r));
        // The array address is taken after the last push_back, since growth would move the
        // elements.
        OutputRequestArg list = arg_pointer(kPropRoles, kTagGraphData, roles.data());
        list.text_length = roles.size();
        a.push_back(list);
        // With roles "A" and "B", an empty role_x and role_y set to "B", the axes are sent as "A"
        // and "B".
        a.push_back(arg_pointer(kPropRoleX, kTagString, host_text(graph.role_x.empty() ? graph.roles[0] : graph.role_x)));
        a.push_back(arg_pointer(kPropRoleY, kTagString, host_text(graph.role_y.empty() ? graph.roles[0] : graph.role_y)));
    }
    std::vector<std::vector<OutputRequestArg>> lists;
    // Makes room for one list per top-level variable; nested lists may still grow it.
    lists.reserve(graph.variables.size());
    append_variables(graph.variables, &a, &lists);
    const int32_t status =
        obj_invoke(manager, nullptr, panel ? kMethodRenderGraphAlt : kMethodRenderGraph, int32_t(a.size()), a.data());
    // A negative status is a refusal. check_host_status comes back only for the tolerated one, so
    // the caller then still receives the negative value.
    if (status < 0 && check_status) check_host_status(HostStatus(status));
    return status;
}

OutputObject* open_graph_group(OutputObject* manager, const std::string& name, HostString* label, bool out_slot,
                               bool check_status) {
    if (manager == nullptr) return nullptr;
    // The first entry is the slot for the created object. It starts null, so a request that leaves
    // it untouched yields a null group.
    std::vector<OutputRequestArg> a = {arg_pointer(kPropCreatedObject, kTagObject, nullptr),
                                       arg_pointer(kPropName, kTagString, host_text(name)),
                                       arg_pointer(kPropLabel, kTagString, label)};
    if (out_slot) a.push_back(arg_counted_text(kPropOutSlot435, "", 0));
    const int32_t status = obj_invoke(manager, nullptr, kMethodCreateNamed, int32_t(a.size()), a.data());
    if (status < 0 && check_status) check_host_status(HostStatus(status));
    // The group is read back from the first entry, which therefore has to stay at index 0.
    return static_cast<OutputObject*>(a[0].value.ptr);
}

void close_graph_group(OutputObject* group) {
    if (group != nullptr) obj_default_request(group, kOutputRelease, 0, nullptr);
}

std::string trimmed_message(const char* buffer, int32_t n, int32_t size) {
    // Clamping keeps the copy inside the buffer: n = 12 with size 8 copies 8 characters, and a
    // negative n gives an empty text.
    std::string out(buffer, size_t(std::clamp(n, 0, size)));
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

std::string graph_message_text(int32_t catalogue, int32_t number, const std::string& argument) {
    // The length goes before the bytes, in the order the message's arguments are consumed.
    return graph_message(catalogue, number, int32_t(argument.size()), argument.c_str());
}

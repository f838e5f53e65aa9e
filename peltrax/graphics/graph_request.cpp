/*
 * Sends graph requests to the output manager and fetches the message texts that can go into them.
 * A request is a list of tagged arguments, five fixed ones and then a name and a value for each
 * template variable, handed over in a single method call. Message texts are formatted into a local
 * buffer and returned as trimmed strings. No state is kept between calls.
 */
#include "peltrax/graphics/graph_request.h"

#include <algorithm>
#include <cstdint>

#include "common/host/abi/output_object.h"
#include "common/host/abi/output_vocabulary.h"
#include "common/host/abi/records_output.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/host_pool.h"
#include "common/host/obj_invoke.h"

namespace ovr::peltrax {
namespace {

HostString* host_text(const std::string& s) { return hostString(s.data(), int64_t(s.size())); }

// The count n comes from the formatter and is forced into 0 to size before use: -1 gives an empty
// text, and 600 with a size of 511 gives 511 bytes.
std::string trimmed(const char* buffer, int32_t n, int32_t size) {
    std::string out(buffer, size_t(std::clamp(n, 0, size)));
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

}  // namespace

void send_graph(OutputObject* manager, const std::string& name, const std::string& label,
                const std::string& description, const std::string& template_path, void* data,
                const GraphVariables& variables) {
    // Without a manager or a data object the request is silently dropped.
    if (manager == nullptr || data == nullptr) return;
    std::vector<OutputRequestArg> a = {arg_pointer(kPropName, kTagString, host_text(name)),
                                       arg_pointer(kPropLabel, kTagString, host_text(label)),
                                       arg_pointer(kPropGraphDescription, kTagString, host_text(description)),
                                       arg_pointer(kPropTemplatePath, kTagString, host_text(template_path)),
                                       arg_pointer(kPropGraphData, kTagGraphData, data)};
    // The same two property codes repeat for every variable, so only position ties a value to its
    // name. Two variables give 5 + 4 = 9 arguments.
    for (const auto& v : variables) {
        a.push_back(arg_pointer(kPropAttributeName, kTagString, host_text(v.first)));
        a.push_back(arg_pointer(kPropAttributeValue, kTagString, host_text(v.second)));
    }
    const int32_t status = obj_invoke(manager, nullptr, kMethodRenderGraph, int32_t(a.size()), a.data());
    // Only a negative status is checked; zero and positive ones count as success.
    if (status < 0) check_host_status(HostStatus(status));
}

std::string graph_text(int32_t catalogue, int32_t number) {
    char buffer[512] = {};
    // The formatter is told one byte less than the buffer holds, 511 of 512.
    const int32_t size = int32_t(sizeof buffer) - 1;
    return trimmed(buffer, hostFormatMessage(buffer, size, catalogue, number), size);
}

std::string graph_text(int32_t catalogue, int32_t number, const std::string& argument) {
    char buffer[512] = {};
    const int32_t size = int32_t(sizeof buffer) - 1;
    return trimmed(buffer,
                   hostFormatMessage(buffer, size, catalogue, number, int32_t(argument.size()), argument.c_str()),
                   size);
}

}  // namespace ovr::peltrax

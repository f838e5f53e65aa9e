// One graph request of the PELTRAX graphics: the graph's name, label,
// description and stored template, its data object, and the template's
// dynamic variables as name and text pairs.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct OutputObject;

namespace ovr::peltrax {

using GraphVariables = std::vector<std::pair<std::string, std::string>>;

void send_graph(OutputObject* manager, const std::string& name, const std::string& label,
                const std::string& description, const std::string& template_path, void* data,
                const GraphVariables& variables);

// A message text with trailing blanks removed: plain, or formatted with one
// text argument (length and bytes).
std::string graph_text(int32_t catalogue, int32_t number);
std::string graph_text(int32_t catalogue, int32_t number, const std::string& argument);

}  // namespace ovr::peltrax

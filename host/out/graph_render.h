// Draws a graph template over the columns of the graph's data objects.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "host/out/graph_template.h"
#include "host/out/table_model.h"

namespace host::out {

using DynamicVariables = std::map<std::string, std::string, CaseLess>;

struct GraphInput {
    std::vector<const Table*> data;  // the graph's data objects, in order
    DynamicVariables vars;           // names without the '$'
    std::string title;               // used when the template has none
};

// Returns the SVG document. Primitives whose columns cannot be found are
// skipped; each skip adds a line to `notes`.
std::string render_graph_svg(const GraphTemplate& g, const GraphInput& in,
                             std::vector<std::string>* notes);

// "$NAME" and "${NAME}" replaced by the variables' values.
std::string interpolate(std::string_view text, const DynamicVariables& vars);

// Standard normal quantile (for Q-Q plots).
double normal_quantile(double p);

}  // namespace host::out

// Writes the tables as C++ sources: a header declaring the descriptor
// template and a source defining the tables and the template.
#pragma once

#include <string>

#include "tools/llgen/grammar.h"
#include "tools/llgen/tables.h"

namespace llgen {

struct EmittedSources {
    std::string header;
    std::string source;
};

// `header_include` is the include path the source uses for the header.
EmittedSources emit_sources(const Grammar& g, const Tables& t, const std::string& header_include);

}  // namespace llgen

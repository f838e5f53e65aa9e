// Settings of output delivery for one run, and the hooks through which it
// reaches the rest of the host (log, string objects, catalogue texts).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "host/out/table_model.h"

namespace host::out {

struct VarDescriptorInfo {
    std::string name;
    std::string label;
    std::string format_name;  // empty when the variable has no format
    int type = 1;             // 1 numeric, 2 character
    int length = 8;
    int format_width = 0;
    int format_decimals = 0;
};

// Reads a host variable descriptor; false when the pointer is not one.
using DescriptorReader = bool (*)(const void* descriptor, VarDescriptorInfo* out);

struct OutputSettings {
    std::filesystem::path out_dir = "out";
    std::string program_name = "program";
    std::filesystem::path template_dir;
    bool html = true;          // --no-html clears it
    bool no_graphics = false;  // --no-graphics
    bool quiet = false;        // --quiet: no listing on standard output
    int line_size = 100;

    // Log lines: severity 'N', 'W' or 'E' and the text without a prefix.
    std::function<void(char severity, std::string_view text)> log;
    // Listing text as it is published (standard output unless quiet).
    std::function<void(std::string_view text)> echo;
    StringReader read_string = nullptr;
    DescriptorReader read_descriptor = nullptr;
    // A catalogue text for a label given as a number; empty when none.
    std::function<std::string(int catalogue, int number)> message_text;

    bool graphics_enabled() const { return html && !no_graphics; }
};

}  // namespace host::out

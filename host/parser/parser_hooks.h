// What the statement parser needs from other parts of the host, registered by
// them at start-up: data-set variables, option data sets, and the program
// compiler that receives programming statements. Until a part registers, the
// parser does without (no variables, no handles, statements kept uncompiled).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/parser/engine.h"

namespace host::parser {

struct VariableInfo {
    std::string name;
    int number = 0;  // from 1
    bool character = false;
};

struct DataServices {
    // The variable number (from 1) of a name in a data set, or 0.
    int (*find_variable)(void* data_set, std::string_view name) = nullptr;
    // Every variable of a data set, in data-set order.
    std::vector<VariableInfo> (*variables)(void* data_set) = nullptr;
    // A handle for a data set named by an option, or null with `error` set.
    void* (*open)(const DataSetRef& ref, std::string& error) = nullptr;
    // Declares the BY variables (name, descending) of a data set; false after a message.
    bool (*set_by)(void* data_set, const std::vector<std::pair<std::string, bool>>& by,
                   bool notsorted) = nullptr;
    // The data set a procedure reads when it names none (the last one used).
    void* (*default_input)() = nullptr;
};

// The program compiler's side of a compile: a statement at a time, then the
// end. Returns the number of errors found.
struct ProgramCompiler {
    void (*begin)(void* program, bool generated) = nullptr;
    void (*statement)(void* program, const ProgramStatement& statement) = nullptr;
    int (*end)(void* program) = nullptr;
};

void set_data_services(const DataServices& services);
const DataServices& data_services();
void set_program_compiler(const ProgramCompiler& compiler);
const ProgramCompiler& program_compiler();

}  // namespace host::parser

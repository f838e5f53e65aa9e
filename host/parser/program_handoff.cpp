// Hands programming statements to the host's program compiler when it is part
// of the build: each statement's text (with its ";") goes to the compiled
// program, which compiles them at the end of the parse.
#include "host/parser/parser_hooks.h"

#if __has_include("host/prog/prog_host.h")
#include "host/parser/parse_session.h"
#include "host/prog/prog_host.h"

namespace host::parser {
namespace {

void begin(void*, bool) {}

void statement(void* program, const ProgramStatement& s) {
    auto* record = static_cast<HostProgram*>(program);
    if (ovr::abi::StatementListRecord* list = step_statement_list())
        if (list->data_set)
            host::prog::bind_input(record, static_cast<HostDataSet*>(list->data_set));
    host::prog::add_statement(record, s.text + ";", s.line);
}

int end(void* program) {
    return host::prog::compile_statements(static_cast<HostProgram*>(program));
}

struct Registration {
    Registration() { set_program_compiler({begin, statement, end}); }
} g_registration;

}  // namespace
}  // namespace host::parser
#endif

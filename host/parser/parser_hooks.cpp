/*
 * Holds one process-wide copy each of the data services and the program compiler. A setter
 * replaces the whole table, including entries left null.
 */
#include "host/parser/parser_hooks.h"

namespace host::parser {
namespace {
DataServices g_data;
ProgramCompiler g_compiler;
}  // namespace

void set_data_services(const DataServices& services) { g_data = services; }
const DataServices& data_services() { return g_data; }
void set_program_compiler(const ProgramCompiler& compiler) { g_compiler = compiler; }
const ProgramCompiler& program_compiler() { return g_compiler; }

}  // namespace host::parser

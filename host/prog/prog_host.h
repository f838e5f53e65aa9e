// The programming-statement compiler as the host's services see it: one
// HostProgramImpl per compiled-program record the modules create, holding the
// compiled program and the host-owned records (program variables, arrays,
// derivative entries) that the modules read.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/host/abi/host_abi.h"
#include "host/prog/program.h"

namespace host::prog {

struct HostProgramImpl {
    explicit HostProgramImpl(HostProgram* r);

    HostProgram* record;
    HostProgramState state{};
    ProgramCreateArgs args{};
    Program engine;
    HostDataSet* input = nullptr;  // data set whose variables the statements read
    std::deque<ProgramSymbol> symbols;     // one per engine symbol, same index
    std::deque<std::string> names;         // NUL-terminated names of the records
    std::deque<std::vector<char>> texts;   // value buffers of character variables
    std::vector<int> text_symbols;         // the symbols that have such a buffer
    std::unordered_map<const ProgramSymbol*, int> index_of;
    std::deque<std::vector<ProgramSymbol*>> lists;  // arrays and derivative entries
    std::unordered_map<const ProgramArray*, std::vector<ProgramSymbol*>*> array_storage;
    std::unordered_map<const DerivativeProgram*, std::vector<int>> derivative_entries;
    std::unordered_map<const DerivativeProgram*, DerivativeResult> results;

    // Brings the records up to date with the engine's symbols.
    void sync();
    ProgramSymbol* symbol_record(int sym);
    // The engine symbol of a record or of a symbol number given in a pointer word.
    int symbol_of(const void* word) const;
    // Reads the current observation's values of data-bound variables.
    void refresh_inputs();
    // Copies character values out to their buffers after a run.
    void publish_texts();
    // Takes back into the engine the character values a module wrote into
    // their published buffers since the last run.
    void absorb_texts();
    // Compiles what was added with add_statement; logs the errors and records
    // them in the state. Returns the number of errors.
    int compile_pending();
};

// The program behind a record, or null.
HostProgramImpl* program_of(const HostProgram* record);
HostProgramImpl* program_of_state(const void* state_or_record);

// Hand-off for the statement parser: the text of one programming statement
// (or of generated statements) with the line it starts on, then a compile.
void add_statement(HostProgram* record, std::string_view text, int line);
int compile_statements(HostProgram* record);
// The data set whose variables the statements read (names resolve against it).
void bind_input(HostProgram* record, HostDataSet* ds);

// Frees every program of the step.
void release_all_programs();

}  // namespace host::prog

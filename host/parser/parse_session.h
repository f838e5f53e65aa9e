// The two ways a procedure has its statements parsed, as the host services
// of extension 40 and the program compiler's compile service drive them:
//   - compile: one parse of the whole step with the PROC and statement
//     callbacks, programming statements handed to the program compiler;
//     submitted (generated) text is parsed by the next compile;
//   - walk: a parse handle made with a token hook, then a walk of the
//     statements with a table of statement hooks.
// The parse in progress is reachable for the token services.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/host/abi/records_parser.h"
#include "host/parser/engine.h"

namespace host::parser {

inline constexpr int kHookEntries = ovr::abi::kStatementHookEntries;
inline constexpr int kCaptureCapacity = ovr::abi::kCaptureBufferCapacity;

using ovr::abi::CaptureBufferRecord;
using ovr::abi::StatementHookEntry;
using ovr::abi::StatementHookFn;
using ovr::abi::TokenHookFn;
using ProgramCallbackFn = int32_t (*)(void* program);
using ProcCallbackFn = void (*)(void* program);

// The step's statement input: submitted text, numbered states, the capture buffer.
struct StatementInput {
    std::string submitted;
    uint64_t states = 0;
    CaptureBufferRecord* capture = nullptr;
};

// A parse handle of the walk road.
struct WalkHandle {
    const ovr::abi::GrammarDescriptor* grammar = nullptr;
    TokenHookFn token_hook = nullptr;
};

StatementInput& statement_input();
// The step's statement-list record (hung there by the procedure's start-up).
ovr::abi::StatementListRecord* step_statement_list();
// The engine reading statements now, or null.
Engine* active_engine();

// The compile service's parse. Returns 0 or 2000.
int compile_statements(const ovr::abi::GrammarDescriptor* grammar,
                       ovr::abi::StatementListRecord* list, ProcCallbackFn proc_cb,
                       ProgramCallbackFn stmt_cb, void* program);
WalkHandle* make_walk_handle(const ovr::abi::GrammarDescriptor* grammar, TokenHookFn hook);
// The walk. Returns 0 or 2000.
int walk_statements(WalkHandle* handle, const StatementHookEntry* table);

// An arena that lives until the end of the step (lists grown outside a parse).
ParseArena& step_arena();

// Takes down everything the step's parses kept.
void end_step_parsing();

}  // namespace host::parser

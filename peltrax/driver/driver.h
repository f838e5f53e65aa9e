// The PELTRAX driver: statement processing, the BY-group start, the program
// run of one observation, the work arrays, and the one clean-up and exit.
#pragma once

#include <cstdint>

#include "peltrax/records/fit_context.h"

namespace ovr::peltrax {

// Allocates the fit context zeroed from the procedure pool.
PelFitContext* new_fit_context();

// Parses and checks the statements, builds the models and compiles the
// programs. Returns 0; every error ends the step through exit_procedure.
int32_t process_statements(PelFitContext* ctx);

// The host's callbacks of the statement parse.
void proc_options_callback(void* program);
int32_t statement_callback(void* program);

// Group start: 0 go on, 1 skip the group.
int32_t begin_by_group(PelFitContext* ctx);
// Runs the compiled statements for the current observation; the run status.
int32_t run_program_for_obs(PelFitContext* ctx);
// Work arrays of the group: flag 0 allocates them, flag 1 switches the
// observation-level arrays to every observation in memory.
int32_t manage_obs_arrays(PelFitContext* ctx, int32_t mode);
// Checks an element count computed in doubles before it is allocated: eight
// bytes each beyond 2^64 give 839/714 and end the step with 1016, a count
// beyond 2^31 - 1 gives 839/420 and 1012. Returns the count.
int64_t check_alloc_size(PelFitContext* ctx, double count);

// The BY-group loop and the item-store hand-over (the main's body after the
// statements are processed).
void run_by_groups(PelFitContext* ctx);

// Ends the step: clean-up once, then the host's exit. Never returns.
[[noreturn]] void exit_procedure(int32_t status, int32_t code, HostProgram* program);
// Ends the step with an error status after a note naming the statement and its line.
[[noreturn]] void exit_at_statement(PelFitContext* ctx, const abi::StatementNode* node, int32_t status);
void cleanup_context(PelFitContext* ctx);
void cleanup_hook(void* task, int64_t status, int64_t c, int64_t d);
int32_t close_work_files(PelFitContext* ctx);

// A block from the procedure pool, zeroed; ends the step with 1016 when the
// host has none.
void* proc_alloc(PelFitContext* ctx, int64_t bytes);
template <typename T>
T* proc_new(PelFitContext* ctx, int64_t count = 1) {
    return static_cast<T*>(proc_alloc(ctx, int64_t(sizeof(T)) * count));
}
// The same from the current BY group's pool (gone with the group). The
// count is checked in doubles first (check_alloc_size); 0 gives one element.
void* group_alloc(PelFitContext* ctx, int64_t bytes);
template <typename T>
T* group_new(PelFitContext* ctx, double count = 1) {
    const int64_t n = check_alloc_size(ctx, count);
    return static_cast<T*>(group_alloc(ctx, int64_t(sizeof(T)) * (n > 0 ? n : 1)));
}

// A whole number from a parsed option converted to a count: NaN, values out of
// [lo, hi] and fractions give false.
bool option_to_count(double value, int64_t lo, int64_t hi, int64_t* out);

}  // namespace ovr::peltrax

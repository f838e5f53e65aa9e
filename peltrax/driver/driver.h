// The PELTRAX driver: statement processing, the BY-group start, the work
// arrays, and the one clean-up that the exit runs.
#pragma once

#include <cstdint>

#include "peltrax/records/fit_context.h"
#include "peltrax/records/step_services.h"

namespace ovr::peltrax {

// Allocates the fit context zeroed from the procedure pool (and registers
// the clean-up with the exit).
PelFitContext* new_fit_context();

// Parses and checks the statements, builds the models and compiles the
// programs. Returns 0; every error ends the step through exit_procedure.
int32_t process_statements(PelFitContext* ctx);

// The host's callbacks of the statement parse.
void proc_options_callback(void* program);
int32_t statement_callback(void* program);

// Group start: 0 go on, 1 skip the group.
int32_t begin_by_group(PelFitContext* ctx);
// Frees the response, weight and frequency entries the levelization
// context of the fixed-effects model was given.
void release_level_roles(levelize::LevelContext* lc);
// Work arrays of the group: flag 0 allocates them, flag 1 switches the
// observation-level arrays to every observation in memory.
int32_t manage_obs_arrays(PelFitContext* ctx, int32_t mode);

// The BY-group loop and the item-store hand-over (the main's body after the
// statements are processed).
void run_by_groups(PelFitContext* ctx);

// Ends the step with an error status after a note naming the statement and its line.
[[noreturn]] void exit_at_statement(PelFitContext* ctx, const abi::StatementNode* node, int32_t status);
void cleanup_context(PelFitContext* ctx);
void cleanup_hook(void* task, int64_t status, int64_t c, int64_t d);
int32_t close_work_files(PelFitContext* ctx);

// A whole number from a parsed option converted to a count: NaN, values out of
// [lo, hi] and fractions give false.
bool option_to_count(double value, int64_t lo, int64_t hi, int64_t* out);

}  // namespace ovr::peltrax

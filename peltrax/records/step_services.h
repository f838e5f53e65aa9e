// What every stage of a PELTRAX step asks of it: zeroed blocks from the
// procedure's pool and from the BY group's, the check of an element count
// before it is allocated, the run of the compiled statements on the current
// observation, and the one exit, which first releases what the invocation
// holds through the clean-up the driver registers.
#pragma once

#include <cstdint>

#include "peltrax/records/fit_context.h"

namespace ovr::peltrax {

// The clean-up of the invocation that the exit runs once before it leaves
// (the driver registers it when it makes the fit context).
using StepCleanup = void (*)(PelFitContext* ctx);
void set_step_cleanup(StepCleanup cleanup);

// Ends the step: clean-up once, then the host's exit. Never returns.
[[noreturn]] void exit_procedure(int32_t status, int32_t code, HostProgram* program);

// Checks an element count computed in doubles before it is allocated: eight
// bytes each beyond 2^64 give 839/714 and end the step with 1016, a count
// beyond 2^31 - 1 gives 839/420 and 1012. Returns the count.
int64_t check_alloc_size(PelFitContext* ctx, double count);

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

// Runs the compiled statements for the current observation; the run status.
int32_t run_program_for_obs(PelFitContext* ctx);

}  // namespace ovr::peltrax

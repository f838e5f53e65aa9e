// The first call of every procedure main: the step's statement-list record and
// the DEBUG trace flags.
#pragma once

#include <cstdint>

#include "common/host/abi/host_abi.h"

// Creates the zero-filled statement-list record from the long-lived pool, hangs it
// into the main task record's step record, registers it with the host and sets
// its SYN and SEM flags from the DEBUG setting. The arguments are the procedure
// main's own and are not read. A failed allocation ends the step with 1016.
void begin_procedure_step(void* task = nullptr, void* step = nullptr, int64_t c = 0, int64_t d = 0);

// The step record that begin_procedure_step filled: the statement list and the
// slot for the procedure's context. Null before the first step.
HostStepRecord* step_record();
StatementListRecord* statement_list();

// Scratch size up to which the DEBUG text is copied on the stack.
inline constexpr int64_t kDebugLocalBuffer = 200;
// Log block mode set by step start-up.
inline constexpr int32_t kLogBlockStartup = -2;

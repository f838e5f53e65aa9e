// The procedure main entry of PELTRAX, called by the host through the module's
// entry table once per invocation of the procedure.
#pragma once

#include <cstdint>

// Processes the statements, runs the BY-group loop and leaves through the
// procedure's exit; never returns.
void peltrax_main(void* task, void* step_record, int64_t c, int64_t d);

// The procedure main entry of KORVEL, called by the host through the module's
// entry table once per invocation of the procedure.
#pragma once

#include <cstdint>

// Leaves through hostExitStep; never returns.
void korvel_main(void* task, void* step_record, int64_t c, int64_t d);

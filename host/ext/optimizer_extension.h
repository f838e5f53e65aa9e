// The optimiser extension qxznlo: box-constrained minimisation of a function
// given by callbacks, by limited-memory BFGS with bounds.
#pragma once

#include "common/host/abi/optimizer_extension.h"

namespace host::ext {

// Registers "qxznlo" with the kernel's extension loader (also done before
// each step).
void registerOptimizerExtension();
void* createOptimizerExtension();

}  // namespace host::ext

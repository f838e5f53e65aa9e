// The pool services of the service list and of the kernel's named pools.
#pragma once

#include "common/host/abi/host_abi.h"

namespace host {

// Installs the entry words every new pool carries (allocate, release,
// destroy, named allocate, named free).
void installPoolEntries();
KernelNamedPoolCreateFn namedPoolCreateEntry();

}  // namespace host

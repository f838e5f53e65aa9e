// How a step ends early: hostExitStep throws StepExit, which only the step
// runner and the thread trampoline catch. Module frames have no destructors
// and their memory is in step pools, so unwinding through them loses nothing.
#pragma once

#include <cstdint>

namespace host {

struct StepExit {
    int32_t status;
};

[[noreturn]] void exitStep(int32_t status);

}  // namespace host

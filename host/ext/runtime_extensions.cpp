#include "host/ext/runtime_extensions.h"

#include <cstddef>

#include "common/host/abi/thread_objects.h"
#include "host/core/host_runtime.h"
#include "host/core/kernel.h"
#include "host/core/step_runner.h"

namespace host::ext {
namespace {

// The module reads these words of a task object directly.
static_assert(offsetof(TaskObject, state) == kTaskStateWord * sizeof(void*));
static_assert(offsetof(TaskObject, interrupt) == kTaskInterruptWord * sizeof(void*));

void registerBeforeStep(int32_t) { registerRuntimeExtensions(); }
void closeFilesAfterStep(int32_t) { closeAllUtilityFiles(); }

// Hooks kept in function-local tables of the step runner, so the order of
// static initialisation does not matter.
const bool g_hooked = [] {
    addStepBeginHook(&registerBeforeStep);
    addStepEndHook(StepEndPhase::UtilityFiles, &closeFilesAfterStep);
    return true;
}();

}  // namespace

void registerRuntimeExtensions() {
    registerExtension("qxepdl", &createThreadPoolExtension);
    registerExtension("dovuzu", &createTreeExtension);
    registerExtension("qxeaa", &createMapExtension);
}

}  // namespace host::ext

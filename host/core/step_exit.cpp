#include "host/core/step_exit.h"

#include "host/core/kernel.h"

namespace host {

void exitStep(int32_t status) {
    exitOnWorkerThread(status);  // does not return on a worker thread
    throw StepExit{status};
}

}  // namespace host

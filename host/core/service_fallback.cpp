/*
 * Issues the message naming the service before ending the step, since exitStep does not return and
 * nothing placed after it would run.
 */
#include "host/core/host_messages.h"
#include "host/core/issue_message.h"
#include "host/core/log.h"
#include "host/core/services.h"
#include "host/core/step_exit.h"

namespace host {

void unimplementedService(int extension, int slot, const char* name) {
    issueMessage(kHostCatalogue, kMsgServiceMissing,
                 {int32_t{extension}, int32_t{slot}, static_cast<const void*>(name)});
    exitStep(kStepHostRequestFailed);
}

}  // namespace host

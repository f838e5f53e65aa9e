#include "peltrax/driver/peltrax_main.h"

#include "common/host/abi/service_stubs.h"

void peltrax_main(void*, void*, int64_t, int64_t) {
    hostIssueMessage(kCataloguePeltrax, kPeltraxMsgCannotRunYet);
    hostExitStep(kStepError, 0);
}

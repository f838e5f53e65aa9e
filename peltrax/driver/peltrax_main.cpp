#include "peltrax/driver/peltrax_main.h"

#include "common/host/abi/service_stubs.h"
#include "common/numeric/host_binding/numeric_host_binding.h"

void peltrax_main(void*, void*, int64_t, int64_t) {
    ovr::numeric::bind_numeric_to_host();
    hostIssueMessage(kCataloguePeltrax, kPeltraxMsgCannotRunYet);
    hostExitStep(kStepError, 0);
}

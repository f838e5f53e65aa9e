#include "korvel/driver/korvel_main.h"

#include "common/host/abi/service_stubs.h"
#include "common/numeric/host_binding/numeric_host_binding.h"

void korvel_main(void*, void*, int64_t, int64_t) {
    ovr::numeric::bind_numeric_to_host();
    hostIssueMessage(kCatalogueKorvel, kKorvelMsgCannotRunYet);
    hostExitStep(kStepError, 0);
}

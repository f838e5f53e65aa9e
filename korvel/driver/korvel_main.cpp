#include "korvel/driver/korvel_main.h"

#include "common/host/abi/service_stubs.h"

void korvel_main(void*, void*, int64_t, int64_t) {
    hostIssueMessage(kCatalogueKorvel, kKorvelMsgCannotRunYet);
    hostExitStep(kStepError, 0);
}

#include "korvel/driver/kor_entry_standins.h"

#include <algorithm>
#include <cmath>

#include "common/host/abi/service_stubs.h"

// The estimation stand-in: state 1 starts a walk over the subjects; each
// negative state has the driver load the current subject's rows; after the
// last subject the group ends with a message and status 1012.
int32_t standin_init_covparms(KorFitContext* ctx) {
    ctx->current_subject = 0;
    ctx->record_cursor = 0;
    ctx->fit_complete = 0;
    ctx->fit_state = 1;
    return 0;
}

int32_t standin_fit_iteration_step(KorFitContext* ctx) {
    if (ctx->fit_state > 0) {
        ctx->current_subject = 0;
        ctx->record_cursor = 0;
    } else if (ctx->fit_state < 0) {
        ++ctx->current_subject;
    }
    if (ctx->current_subject < ctx->n_subjects) {
        ctx->fit_state = -1;
        return 1;
    }
    ctx->fit_state = 0;
    ctx->fit_complete = 0;
    hostIssueMessage(kCatalogueKorvel, kKorMsgFitNotAvailable);
    ctx->run_status = std::max(ctx->run_status, kStepError);
    return 0;
}

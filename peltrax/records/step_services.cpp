#include "peltrax/records/step_services.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"
#include "common/host/host_pool.h"
#include "common/host/step_startup.h"
#include "peltrax/records/driver_messages.h"

namespace ovr::peltrax {
namespace {

StepCleanup g_cleanup = nullptr;

}  // namespace

abi::StatementListRecord* parse_list() {
    return reinterpret_cast<abi::StatementListRecord*>(statement_list());
}

void set_step_cleanup(StepCleanup cleanup) { g_cleanup = cleanup; }

void exit_procedure(int32_t status, int32_t code, HostProgram* program) {
    hostStatementInputSetState(hostGetStatementInput(nullptr, nullptr), 32, 0);
    auto* ctx = program != nullptr ? static_cast<PelFitContext*>(program->owner) : nullptr;
    if (ctx == nullptr) {
        HostTaskRecord* t = main_task_record();
        if (t != nullptr && t->statement_area != nullptr && t->statement_area->inner != nullptr)
            ctx = static_cast<PelFitContext*>(t->statement_area->inner->procedure_context);
    }
    if (ctx != nullptr && ctx->clean == 0 && g_cleanup != nullptr) g_cleanup(ctx);
    hostExitStep(status, code);
    // hostExitStep ends the step by unwinding; it does not come back.
    std::abort();
}

int64_t check_alloc_size(PelFitContext* ctx, double count) {
    // In doubles, before anything is converted: a byte size beyond 64 bits
    // cannot be allocated at all, a count beyond 32 bits cannot be indexed.
    if (!(8.0 * count <= 1.8446744073709552e19)) {
        hostIssueMessage(kCataloguePeltrax, msg::kBytesTooLarge, count);
        exit_procedure(kStepNoMemory, 0, ctx->program);
    }
    if (count > 2147483647.0 || !(count >= 0)) {
        hostIssueMessage(kCataloguePeltrax, msg::kCountTooLarge, count);
        exit_procedure(kStepError, 0, ctx->program);
    }
    return int64_t(count);
}

void* proc_alloc(PelFitContext* ctx, int64_t bytes) {
    void* p = pool_alloc_zeroed(procedure_pool(), bytes > 0 ? bytes : 1);
    if (p == nullptr) exit_procedure(kStepNoMemory, 0, ctx != nullptr ? ctx->program : nullptr);
    return p;
}

void* group_alloc(PelFitContext* ctx, int64_t bytes) {
    void* p = pool_allocate(ctx->group_pool, bytes > 0 ? bytes : 1, kPoolZeroed);
    if (p == nullptr) exit_procedure(kStepNoMemory, 0, ctx->program);
    return p;
}

int32_t run_program_for_obs(PelFitContext* ctx) {
    ctx->run_errors = 0;
    ctx->run_status = 0;
    int32_t status;
    if (ctx->first_obs)
        status = hostProgRunChecked(0, 0, 0, 1, 1, ctx->first_obs, 1, 1, &ctx->run_errors, &ctx->run_status,
                                    ctx->program);
    else
        status = hostProgRun(ctx->program);
    if (status != 0) {
        // An invalid operation is reported on the first observation of a pass
        // that has one, not once per observation.
        if (status >= 3 || !ctx->run_reported) hostProgReportError(status);
        ctx->run_reported = 1;
        if (status >= 3) exit_procedure(kStepError, 0, ctx->program);
    }
    // A user mean whose derivative changes sign, or a generalized-logit mean
    // below its bound, is warned about once.
    if (ctx->specials->mu_assigned && !ctx->once_warned) {
        const ::DerivativeProgram* d = ctx->d_mean[0];
        if (ctx->first_obs && d != nullptr && d->count != 0 && d->entries != nullptr && d->entries[0] != nullptr &&
            d->entries[0]->value != nullptr) {
            const double g = *static_cast<double*>(d->entries[0]->value);
            if (std::isfinite(g)) {
                const int32_t code = g < 0 ? 2 : 1;
                if (ctx->mu_sign == 0) {
                    ctx->mu_sign = code;
                } else if (ctx->mu_sign != code) {
                    hostIssueMessage(kCataloguePeltrax, msg::kMuSignChange);
                    ctx->once_warned = 1;
                    ctx->running_status = std::max(ctx->running_status, kStepWarning);
                }
            }
        }
    }
    return status;
}

}  // namespace ovr::peltrax

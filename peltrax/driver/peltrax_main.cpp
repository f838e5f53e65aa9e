/*
 * Carries one fit context through the step, from reading the statements to the BY-group fits and
 * the exit status.
 */
#include "peltrax/driver/peltrax_main.h"

#include "common/host/abi/service_stubs.h"
#include "common/host/step_startup.h"
#include "common/numeric/host_binding/numeric_host_binding.h"
#include "peltrax/driver/driver.h"
#include "peltrax/driver/item_store.h"

void peltrax_main(void*, void*, int64_t, int64_t) {
    using namespace ovr::peltrax;
    ovr::numeric::bind_numeric_to_host();
    begin_procedure_step();
    PelFitContext* ctx = new_fit_context();
    if (process_statements(ctx) != 0) exit_procedure(kStepError, 0, ctx->program);
    register_item_store(ctx);
    run_by_groups(ctx);
    // The larger status wins, so a warning held only in running_status still reaches the exit.
    exit_procedure(ctx->status > ctx->running_status ? ctx->status : ctx->running_status, 0, ctx->program);
}

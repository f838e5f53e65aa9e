// The one clean-up of an invocation, which the exit runs, and the fit context it releases.
#include <cmath>
#include <string>
#include <limits>

#include "common/effects/model_desc.h"
#include "common/effects/statement_nodes.h"
#include "common/host/abi/host_kernel.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/abi/thread_objects.h"
#include "common/host/host_context.h"
#include "common/host/host_pool.h"
#include "common/host/random_seed.h"
#include "common/levelize/level_context.h"
#include "peltrax/data/subjects.h"
#include "peltrax/driver/driver.h"
#include "peltrax/records/driver_messages.h"
#include "peltrax/driver/item_store.h"
#include "peltrax/driver/stages.h"
#include "peltrax/records/table_layer.h"
#include "peltrax/engine/engine.h"

namespace ovr::peltrax {

PelFitContext* new_fit_context() {
    // The exit releases what a context holds through the driver's clean-up,
    // and the stages reach each other through the filled stage table.
    set_step_cleanup(&cleanup_context);
    fill_stage_tables();
    void* p = pool_alloc_zeroed(procedure_pool(), sizeof(PelFitContext));
    if (p == nullptr) hostExitStep(kStepNoMemory, 0);
    return static_cast<PelFitContext*>(p);
}

bool option_to_count(double value, int64_t lo, int64_t hi, int64_t* out) {
    if (!std::isfinite(value) || value < double(lo) || value > double(hi) ||
        value != std::floor(value))
        return false;
    *out = int64_t(value);
    return true;
}

int32_t close_work_files(PelFitContext* ctx) {
    WorkFileSet* w = ctx->work_files;
    if (w == nullptr) return 0;
    static const int kOrder[] = {3, 5, 4, 6, 1, 10, 2, 9, 7, 8, 12, 13, 14};
    for (int slot : kOrder) {
        HostUtilFile* f = w->files[slot - 1];
        w->files[slot - 1] = nullptr;
        if (f != nullptr) hostUtilClose(f, 1);
    }
    *w = WorkFileSet{};
    return 0;
}

// Releases what the context owns. Each owner is cleared before it is
// released, so when a release ends the step (and the host then calls the
// termination hook) the hook releases only what is left: nothing twice,
// nothing lost. The clean flag is set first, so that an exit from inside
// the clean-up does not start it again before it unwinds.
void cleanup_context(PelFitContext* ctx) {
    ctx->clean = 1;
    PeltraxStages& st = peltrax_stages();
    if (!ctx->optimizer_closed) {
        ctx->optimizer_closed = 1;
        if (st.close_optimizer != nullptr) st.close_optimizer(ctx);
    }
    close_item_store(ctx);
    if (HostProgram* p = ctx->program; p != nullptr && p->engine != nullptr) hostProgFree(p);
    close_work_files(ctx);
    if (st.reset_obs_buffers != nullptr) st.reset_obs_buffers(ctx);
    if (ObsChunkSet* set = ctx->obs_chunks) {
        ctx->obs_chunks = nullptr;
        HostPool* pool = procedure_pool();
        pool_release(pool, set->chunks);
        pool_release(pool, set->chunk_ptrs);
        pool_release(pool, set);
    }
    if (levelize::LevelContext* lc = ctx->levels) {
        ctx->levels = nullptr;
        release_level_context(lc, -1);
        release_level_roles(lc);
        delete lc;
    }
    if (levelize::LevelReader* r = ctx->reader) {
        ctx->reader = nullptr;
        delete r;
    }
    if (effects::StatementParseSession* s = ctx->session) {
        ctx->session = nullptr;
        if (abi::StatementListRecord* list = parse_list()) s->remove(*list);
        delete s;
    }
    for (effects::ModelDesc** m :
         {&ctx->model, &ctx->g_model, &ctx->r_model, &ctx->subject_model, &ctx->group_model}) {
        effects::ModelDesc* owned = *m;
        *m = nullptr;
        delete owned;
    }
    if (GroupData* d = ctx->data) {
        ctx->data = nullptr;
        subjects_release(d);
        release_subsubjects(d);
    }
    if (void* ext = ctx->tree_extension) {
        ctx->tree_extension = nullptr;
        slot_entry<ExtensionReleaseFn>(ext, kExtensionRelease)(ext);
    }
    if (HostPool* g = ctx->group_pool) {
        ctx->group_pool = nullptr;
        hostPoolDestroy(g);
    }
    if (HostPool* l = ctx->large_pool) {
        ctx->large_pool = nullptr;
        hostPoolDestroy(l);
    }
    if (int32_t seed = ctx->seed; seed > 0) {
        ctx->seed = 0;
        resolve_random_seed(&seed, 2);
    }
    if (ctx->output != nullptr) {
        ctx->output_manager = nullptr;
        if (ctx->output2 != nullptr) ctx->output2->manager = nullptr;
        tbl_release_manager(ctx->output);
    }
    ctx->clean_done = 1;
}

void cleanup_hook(void*, int64_t, int64_t, int64_t) {
    HostTaskRecord* t = main_task_record();
    if (t == nullptr || t->statement_area == nullptr || t->statement_area->inner == nullptr) return;
    auto* ctx = static_cast<PelFitContext*>(t->statement_area->inner->procedure_context);
    if (ctx != nullptr && ctx->clean_done == 0) cleanup_context(ctx);
}

void exit_at_statement(PelFitContext* ctx, const abi::StatementNode* node, int32_t status) {
    if (node != nullptr) {
        const std::string word(node->keyword);
        hostIssueMessage(kCataloguePeltrax, msg::kStatementLine, int32_t(word.size()), word.c_str(),
                         node->line);
    }
    exit_procedure(status, 0, ctx->program);
}

}  // namespace ovr::peltrax

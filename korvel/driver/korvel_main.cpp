// The procedure main of KORVEL: statement processing, the item store, the
// sweep extension, the BY-group loop with the set-up, fit and post-fit steps
// of each group, and the exit with the highest status of the invocation.
#include "korvel/driver/korvel_main.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/host/abi/host_kernel.h"
#include "common/host/abi/item_store_bridge.h"
#include "common/host/abi/memory_phase.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/abi/sweep_extension.h"
#include "common/host/host_context.h"
#include "common/host/host_pool.h"
#include "common/host/random_seed.h"
#include "common/host/step_startup.h"
#include "common/numeric/blas_fp_scope.h"
#include "common/numeric/host_binding/numeric_host_binding.h"
#include "korvel/driver/grammar/kor_grammar_descriptor.h"
#include "korvel/driver/grammar/kor_parse_hooks.h"
#include "korvel/driver/kor_driver.h"
#include "korvel/driver/kor_entry_points.h"
#include "korvel/driver/kor_matrix_tables.h"
#include "korvel/driver/kor_store_bridge.h"
#include "korvel/estimation/kor_estimation.h"
#include "korvel/estimation/kor_fit.h"
#include "korvel/inference/kor_ddf_methods.h"
#include "korvel/inference/kor_fixed_tests.h"
#include "korvel/records/kor_setup_state.h"
#include "korvel/records/kor_group_pools.h"
#include "korvel/records/kor_message_numbers.h"
#include "korvel/records/kor_table_writer.h"
#include "korvel/records/kor_utility_files.h"

namespace {

// Runs one invocation of the procedure, from its statements to its exit status. korvel_main builds
// a context in procedure-pool memory, stores its address in the step record, processes the
// statements and calls run_group once per BY group. run_group takes the group through set-up, fit
// and inference, and hands the fit to the item store when a bridge is loaded. The steps share the
// context, whose run_status goes to the final exit. korvel_cleanup gets no context argument and
// finds it through the step record.
constexpr char16_t kCpuCountKey[] = u"host.cpucount";
constexpr int64_t kCpuCountKeyLength = 13;
constexpr int32_t kValueTypeInt64 = 3;
constexpr int32_t kMsgBridgeLoad = kormsg::kBridgeLoad;
constexpr int32_t kStatusNoMemory = 1016;
constexpr int32_t kStatusStatementsInError = 2000;

KorFitContext* context_of_step() {
    HostStepRecord* step = step_record();
    return step ? static_cast<KorFitContext*>(step->procedure_context) : nullptr;
}

// The record whose second word is the square matrix of the tests (item 9).
struct KorTestsMatrixRecord {
    // hand_over reads the matrix as element 1 of an array of pointers, so it must stay the second
    // pointer-sized member.
    void* reserved;
    double* matrix;
};

// A packed lower triangle of order n as a square matrix from the group pool.
double* square_of_packed(KorFitContext* ctx, const double* packed_lower, int32_t n) {
    // The count is formed in double because n * n soon passes the int32_t range: n = 50000 gives
    // 2.5e9 elements.
    auto* out = static_cast<double*>(kor_group_alloc(ctx->group_pool, double(n) * n, sizeof(double)));
    // k runs through the packed rows in step with i and j, so k = i(i+1)/2 + j. With n = 3, k = 4
    // is row 2, column 1, and is written to out[7] and its mirror out[5].
    for (int32_t i = 0, k = 0; i < n; ++i)
        for (int32_t j = 0; j <= i; ++j, ++k) out[size_t(i) * n + j] = out[size_t(j) * n + i] = packed_lower[k];
    return out;
}

// The items the fit leaves for the item store beside its solution: the
// covariance of the fixed effects as a square matrix (item 16), X'V^-1X as
// the square matrix of the tests (item 9) and the denominator degrees of
// freedom of each fixed effect (item 18); and the size of every item in the
// model record, which the add-item request does not carry.
void store_items(KorFitContext* ctx, const KorLCombRecord& rec) {
    const int32_t p = ctx->n_x_columns;
    KorSetupState* st = kor_setup(ctx);
    const int32_t effects = st ? st->fixed_effect_count : 0;
    if (rec.covariance && p > 0) ctx->store_item16 = square_of_packed(ctx, rec.covariance, p);
    KorFixedTests tests;
    if (p > 0 && kor_tests_build(ctx, &tests) == 0) {
        auto* record = static_cast<KorTestsMatrixRecord*>(kor_group_alloc(ctx->group_pool, 1, sizeof(KorTestsMatrixRecord)));
        record->matrix = square_of_packed(ctx, tests.xvx.data(), p);
        ctx->store_item9 = record;
        // The tests of the fixed effects leave the df they took (those of a
        // df method included); else the set-up's.
        double between = 0, within = 0;
        // An item 18 that is already there gives an empty vector here, so the copy below is passed
        // over and the existing pointer stays.
        const std::vector<double> ddf = ctx->store_item18 != nullptr
                                            ? std::vector<double>()
                                            : kor_effect_ddf(ctx, tests.rank, tests.intercept_tested, &between, &within);
        if (!ddf.empty()) {
            auto* values = static_cast<double*>(kor_group_alloc(ctx->group_pool, double(ddf.size()), sizeof(double)));
            std::copy(ddf.begin(), ddf.end(), values);
            ctx->store_item18 = values;
        }
    }
    // Each size follows its pointer: an absent item gets 0. tests_order is the order p, but
    // post_fit is the element count, so p = 3 gives 3 and 9. hand_over calls this function before
    // its first add, so the sizes are in place by then.
    if (ItemStoreModelRecord* m = ctx->item_store->model_record) {
        m->shape.solution = rec.solution ? p : 0;
        m->shape.tests_order = ctx->store_item9 ? p : 0;
        m->shape.post_fit = ctx->store_item16 ? p * p : 0;
        m->shape.effects = ctx->store_item18 ? effects : 0;
        m->shape.columns = ctx->effect_means ? effects : 0;
        m->shape.continuous = ctx->cont_means ? ctx->cont_means_count : 0;
    }
}

// Hands the fit of the group to the item store.
void hand_over(KorFitContext* ctx) {
    ItemStoreBridge* b = ctx->item_store;
    // Reads b->ops anew at each use, so a table that a bridge call replaces or clears is not used
    // from a stale copy.
    auto ops = [b] { return b->ops; };
    KorLCombRecord rec{};
    kor_entry_points().init_inference(ctx, &rec);
    store_items(ctx, rec);
    ItemStoreDdfmTerms ddfm{};
    auto add = [&](int32_t code, const void* value, int32_t flag) {
        if (ops() && ops()->add_item) ops()->add_item(b, code, value, flag);
    };
    add(kItemContMeans, ctx->cont_means, 0);
    add(kItemContMeansResp, ctx->cont_means_resp, 0);
    add(kItemEffectMeans, ctx->effect_means, 0);
    add(kItemSolution, rec.solution, 0);
    add(kItemSolutionCov, rec.covariance, 0);
    add(kItemResponseProfile, &ctx->response_mean, 1);
    // With estimation method 0 and none of these requests the covariance square is not added, even
    // when store_items has built it; any other method is enough on its own.
    if (ctx->print_solution || ctx->htype2 || ctx->htype3 || ctx->e2 || ctx->e3 ||
        ctx->contrast_present || ctx->lsmeans_present || ctx->estimation_method != 0)
        add(kItemPostFit, ctx->store_item16, 0);
    if (ctx->store_item9) {
        void* second = static_cast<void**>(ctx->store_item9)[1];
        if (second) add(kItemTestsMatrix, second, 0);
    }
    const bool dd = ctx->ddfm == kDdfmSatterthwaite || ctx->ddfm == kDdfmKenwardRoger ||
                    ctx->ddfm == kDdfmKenwardRoger2;
    if (dd) {
        // Satterthwaite gives kind 4 and both Kenward-Roger methods give 5. The kind also decides
        // which pointers are filled: q_matrices and term_work go along only with 5. Without
        // ddfm_terms the item still goes out, with just its kind and the information matrix.
        const int32_t kind = ctx->ddfm == kDdfmSatterthwaite ? 4 : 5;
        if (const KorDdfmTerms* t = ctx->ddfm_terms) {
            ddfm.first_order = t->first_order;
            ddfm.words[0] = t->order;
            ddfm.words[1] = t->packed_size;
            ddfm.words[2] = t->matrix_count;
            ddfm.pointer_a = t->p_matrices;
            ddfm.pointer_c = t->square_work;
            if (kind == 5) {
                ddfm.pointer_b = t->q_matrices;
                ddfm.pointer_d = t->term_work;
            }
        }
        ddfm.kind = kind;
        ddfm.info_matrix = ctx->info_matrix;
        b->method = kind;
        add(kItemDdfmTerms, &ddfm, 0);
        if (ctx->store_item18) add(kItemEffectDdf, ctx->store_item18, 0);
    } else if (ctx->ddfm != kDdfmResidual && ctx->store_item18) {
        add(kItemEffectDdf, ctx->store_item18, 0);
        b->method = 3;
    }
    if (ItemStoreModelRecord* m = b->model_record) {
        if (m->result_block) m->result_block[kItemStoreResultDf] = double(rec.df);
        b->stored = 1;
        if (m->model_handle && ops() && ops()->store) ops()->store(b);
    } else {
        b->stored = 1;
    }
    if (ops() && ops()->run) ops()->run(b, 0);
    // The bridge's seed comes back after run, so that the seed step at the end of korvel_main
    // works on the value the bridge left.
    ctx->sim_seed = b->seed;
    if (dd && ops() && ops()->finish) ops()->finish(b, kItemDdfmTerms);
    ctx->run_status = std::max(ctx->run_status, b->status);
    if (b->proc_block) ctx->item_store_result = b->proc_block->result_word;
}

void load_sweep_extension(KorFitContext* ctx) {
    HostKernel* kernel = g_host.kernel;
    auto load = kernel ? slot_entry<KernelExtensionLoadFn>(kernel, kKernelExtensionLoad) : nullptr;
    void* ext = load ? load(kernel, kSweepExtensionName, kSweepExtensionNameLength, 0) : nullptr;
    if (!ext) {
        hostIssueMessage(kCatalogueKorvel, kMsgBridgeLoad, 5, "qxswp");
        // A missing extension is a failure of the step, whatever the status so far.
        hostExitStep(std::max(ctx->run_status, kStepError), 0);
    }
    ctx->sweep_ext = ext;
    ctx->sweep_tol = ctx->singular_tol;
    ctx->sweep_threads = ctx->thread_count;
    ctx->sweep_flag_a = 1;
    ctx->sweep_flag_b = 1;
}

void run_group(KorFitContext* ctx) {
    const KorEntryPoints& ep = kor_entry_points();
    // A return here or at a later check ends this group only: korvel_main destroys the matlib
    // handle, if one was made, and goes on to the next BY group.
    if (setup_model_info(ctx) != 0) return;
    if (!ctx->no_threads && ctx->threaded_chol_size > 0) {
        int32_t status = 0;
        ctx->matlib = ep.matlib_handle_create(ctx->group_pool, g_host.kernel, &status);
        if (!ctx->matlib || status != 0) {
            hostIssueMessage(kCatalogueKorvel, kMsgBridgeLoad, 6, "qxaala");
            // The handle's only failure is an allocation.
            hostExitStep(std::max(ctx->run_status, kStatusNoMemory), 0);
        }
        ep.configure_matlib(ctx->matlib, ctx->thread_count, ctx->singchol_tol);
    }
    {
        const MemoryPhaseScope phase(kCatalogueKorvel, kormsg::kPhaseDataRows);
        if (setup_subjects(ctx) != 0) return;
    }
    const MemoryPhaseScope fit_phase(kCatalogueKorvel, kormsg::kPhaseFit);
    if (alloc_fit_storage(ctx) != 0) return;
    if (ep.init_covparms(ctx) != 0) return;
    {
        // One exception scope for the whole fit: its many small products
        // then do not each save and restore the floating-point environment.
        ovr::numeric::blas::FpExceptionScope fit_scope;
        int32_t status = 0;
        // A non-zero status asks for another step and is not an error. A negative fit_state means
        // the step needs the rows of current_subject, so they are loaded first; in other states
        // the step is called again without loading.
        do {
            if (ctx->fit_state < 0 && load_subject_rows(ctx) != 0) return;
            status = ep.fit_iteration_step(ctx);
        } while (status != 0);
        // Status 0 only says that no further step is wanted; fit_complete says whether there is a
        // fit to go on with.
        if (!ctx->fit_complete) return;
        if (ep.final_derivatives(ctx) != 0) return;
    }
    const MemoryPhaseScope inference_phase(kCatalogueKorvel, kormsg::kPhaseInference);
    kor_fit_matrix_tables(ctx);
    ep.alloc_inference_storage(ctx);
    ep.fixed_effects_covariance(ctx);
    ep.solve_mmeq(ctx);
    ep.output_fit_statistics(ctx);
    if (ctx->item_store) hand_over(ctx);
    if (ctx->contrast_present) ep.contrast_estimate(ctx);
    if (ctx->lsmeans_present) ep.lsmeans(ctx);
    // Each variant's values feed its data set and its residual graphs.
    if (ctx->outpm_requested || ctx->plot_requests) ep.predicted_residuals(ctx, 0);
    if (ctx->outp_requested || ctx->plot_requests) ep.predicted_residuals(ctx, 1);
    if (ctx->influence_requested) {
        const MemoryPhaseScope phase(kCatalogueKorvel, kormsg::kPhaseInfluence);
        ctx->influence_result = ep.influence_diagnostics(ctx);
    }
    if (ctx->prior_present) {
        const MemoryPhaseScope phase(kCatalogueKorvel, kormsg::kPhasePosterior);
        ep.sample_posterior_covparms(ctx);
    }
}

}  // namespace

// A missing kernel or entry, a non-zero return of the lookup and a value of 0 or less all give 1,
// so the result is at least 1.
int64_t kor_host_cpu_count() {
    HostKernel* kernel = g_host.kernel;
    if (!kernel) return 1;
    auto get = slot_entry<KernelNameValueGetFn>(kernel, kKernelNameValueGet);
    int64_t value = 0, size = 8;
    if (!get || get(kernel, kCpuCountKey, kCpuCountKeyLength, kValueTypeInt64, &value, &size) != 0)
        return 1;
    return value > 0 ? value : 1;
}

void korvel_cleanup(void*, int64_t, int64_t c, int64_t d) {
    KorFitContext* ctx = context_of_step();
    if (!ctx || ctx->cleaned_up) return;
    // Set before any release, so that a second call made while the first is still under way
    // returns at the test above.
    ctx->cleaned_up = 1;
    // The bridge is closed first because its model record points at the context's level_context,
    // which is released further down.
    if (ItemStoreBridge* b = ctx->item_store)
        if (b->ops && b->ops->close) b->ops->close(b, 0, c, d);
    if (ctx->sweep_ext) {
        using ReleaseFn = int32_t (*)(void*);
        slot_entry<ReleaseFn>(ctx->sweep_ext, kSweepExtensionRelease)(ctx->sweep_ext);
        ctx->sweep_ext = nullptr;
    }
    // The handle was created from the group pool, so it has to go before kor_release_group_pools.
    if (ctx->matlib) kor_entry_points().matlib_handle_destroy(&ctx->matlib);
    kor_util_close_all(ctx);
    kor_release_group_pools(ctx);
    if (KorSetupState* st = ctx->setup) {
        ovr::levelize::release_level_context(&ctx->level_context, ovr::levelize::kReleaseThreads);
        delete st->session;
        delete st;
        ctx->setup = nullptr;
    }
    // The context's own members (the level context's vectors) go with it.
    ctx->~KorFitContext();
    // The context was built by placement new in pool memory, so its destructor is called without a
    // delete. Clearing the pointer makes a later call of this function find no context and return,
    // instead of reading cleaned_up in a destroyed object.
    if (HostStepRecord* step = step_record()) step->procedure_context = nullptr;
}

void korvel_main(void* a, void* b, int64_t c, int64_t d) {
    ovr::numeric::bind_numeric_to_host();
    begin_procedure_step(a, b, c, d);
    void* block = pool_alloc_zeroed(procedure_pool(), int64_t(sizeof(KorFitContext)));
    if (!block) hostExitStep(1016, 0);
    auto* ctx = new (block) KorFitContext{};
    ctx->entry_points = &kor_entry_points();
    // No path below calls korvel_cleanup directly; registering it leaves the release to the host's
    // termination, for the early exits as well as the normal one.
    hostSetTerminationCallback(&korvel_cleanup, 0);
    if (HostStepRecord* step = step_record()) step->procedure_context = ctx;
    ctx->run_status = 0;

    const int32_t s = setup_from_statements(ctx);
    // A status of 2000 or more passes through; any other non-zero value, such as 5, becomes
    // kStepError.
    if (s != 0) hostExitStep(s >= 2000 ? s : kStepError, 0);
    // The statements walked again for the item store, through the grammar's hooks.
    void* parse = hostParseStatements(kor_build_grammar_descriptor(), reinterpret_cast<void*>(&kor_token_hook), 0, 0);
    ctx->item_store = load_store_bridge(ctx, parse, kor_grammar_hook_table(), nullptr);
    if (StatementListRecord* list = statement_list(); list && list->parse_status != 0)
        hostExitStep(kStatusStatementsInError, 0);

    if (ItemStoreBridge* bridge = ctx->item_store) {
        if (ctx->table_writer) bridge->output_manager = ctx->table_writer->manager;
        // The names are copied without a terminator, so the arrays are cleared first, and the
        // lengths 4 and 6 tell how many characters count.
        std::memset(bridge->product, 0, sizeof bridge->product);
        std::memset(bridge->procedure, 0, sizeof bridge->procedure);
        std::memcpy(bridge->product, "Vell", 4);
        bridge->product_length = 4;
        std::memcpy(bridge->procedure, "Korvel", 6);
        bridge->procedure_length = 6;
        if (bridge->model_record) bridge->model_record->level_context = &ctx->level_context;
        bridge->loaded = 1;
        bridge->fit_stored = 1;
        bridge->cleared_a = 0;
        bridge->cleared_b = 0;
        if (!ctx->plot_requests) bridge->graphics_off = 1;
        bridge->seed = ctx->sim_seed;
    }
    ctx->matlib = nullptr;
    ctx->sweep_ext = nullptr;
    // The sweep extension needs threads on, a positive size and estimation method 0 or 1, and is
    // ruled out by a prior or influence request. It is loaded once, before the loop, because the
    // groups share it.
    if (!ctx->no_threads && ctx->threaded_sweep_size > 0 && !ctx->prior_present &&
        !ctx->influence_requested && (ctx->estimation_method == 0 || ctx->estimation_method == 1))
        load_sweep_extension(ctx);

    HostDataSet* data = kor_setup(ctx)->data;
    while (hostNextByGroup(data)) {
        ++ctx->by_group_count;
        if (ItemStoreBridge* bridge = ctx->item_store)
            if (bridge->ops && bridge->ops->begin_group) bridge->ops->begin_group(bridge);
        run_group(ctx);
        // Also covers a run_group that returned early. The null pointer keeps korvel_cleanup from
        // destroying the handle a second time.
        if (ctx->matlib) kor_entry_points().matlib_handle_destroy(&ctx->matlib);
        ctx->matlib = nullptr;
    }
    // BY values out of order end the groups as the end of the data does; the
    // host has named the observation, and the step is not a success.
    if (data != nullptr && (data->flags & kHostDataSetNotSorted) != 0)
        ctx->run_status = std::max(ctx->run_status, kStepModelError);
    // A seed of 0 is left alone; others are resolved after the last group, when run_group can no
    // longer change sim_seed.
    if (ctx->sim_seed != 0) resolve_random_seed(&ctx->sim_seed, 2);
    if (ctx->prior_seed != 0) resolve_random_seed(&ctx->prior_seed, 2);
    hostExitStep(ctx->run_status, 0);
}

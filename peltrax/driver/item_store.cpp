/*
 * Hands a fit to the separately loaded item-store module on behalf of the STORE, SLICE and CODE
 * statements. Registration scans the parsed statements, creates the bridge record, loads the
 * module and closes the bridge again under NOFIT or when the link or distribution has no
 * counterpart there. The handover then sends numbered items through the bridge's function table,
 * lends the module some descriptors and a reversed response order, lets it store and run, and puts
 * the shared state back. Each use of the table tests it for null first, so after a failed load or
 * a close the remaining calls do nothing.
 */
#include "peltrax/driver/item_store.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/effects/model_desc.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/find_statements.h"
#include "common/host/host_context.h"
#include "common/host/host_pool.h"
#include "peltrax/driver/driver.h"
#include "peltrax/records/driver_messages.h"
#include "peltrax/records/driver_slots.h"
#include "peltrax/driver/stages.h"
#include "peltrax/inference/random_rows_df.h"
#include "peltrax/records/result_records.h"
#include "peltrax/results/lcomb_tables.h"
#include "peltrax/results/var_descriptor.h"
#include "common/levelize/level_context.h"
#include "common/numeric/sweep_packed.h"

namespace ovr::peltrax {
namespace {

// A word shorter than the prefix doesn't match, because the comparison stops at its terminating
// null: SLI does not start with SLICE.
bool starts_with(const char* word, const char* prefix) {
    return std::strncmp(word, prefix, std::strlen(prefix)) == 0;
}

// Issues a shared message once for each item-store statement present, in
// the order STORE, SLICE, CODE.
void issue_per_kind(const PelFitContext* ctx, int32_t catalogue, int32_t number, const char* second) {
    const struct {
        bool present;
        const char* word;
    } kinds[] = {{ctx->has_store != 0, "STORE"}, {ctx->has_slice != 0, "SLICE"}, {ctx->has_code != 0, "CODE"}};
    for (const auto& k : kinds)
        if (k.present) hostIssueMessage(catalogue, number, k.word, second);
}

// Sets the context's flags from the keywords and never clears one, so registration and handover
// can both call it without losing what the first scan found. A missing statement list leaves the
// flags as they are.
void scan_statements(PelFitContext* ctx) {
    const abi::StatementListRecord* list = parse_list();
    for (const abi::StatementNode* n = list != nullptr ? list->first : nullptr; n != nullptr; n = n->next) {
        if (starts_with(n->keyword, "ITEMSTORE") || starts_with(n->keyword, "STORE")) ctx->has_store = 1;
        if (starts_with(n->keyword, "CODE")) ctx->has_code = 1;
        if (starts_with(n->keyword, "SLICE")) {
            ctx->has_slice = 1;
            if (abi::node_flag(n, slots::slice::kFlagLogicalStepdown)) ctx->slice_logical_stepdown = 1;
        }
    }
}

// Sends an item together with its element count. The descriptor states 8 bytes an element, so the
// array must hold doubles or something of that size, and count is in elements, not bytes. Without
// a table the item is dropped silently.
void typed_item(PelFitContext* ctx, int32_t code, int32_t count, const void* elements) {
    ItemStoreOps* ops = item_store_ops(ctx);
    if (ops == nullptr || ops->typed_item == nullptr) return;
    ItemDescriptor d{};
    d.item_code = code;
    d.count = count;
    d.element_size = 8;
    d.elements = elements;
    ops->typed_item(ctx->bridge, &d);
}

// Sends an item by address alone. No length goes with it, unlike typed_item, so this suits items
// whose size the receiver can tell by other means.
void add_item(PelFitContext* ctx, int32_t code, const void* value) {
    ItemStoreOps* ops = item_store_ops(ctx);
    if (ops != nullptr && ops->add_item != nullptr) ops->add_item(ctx->bridge, code, value, 0);
}

// The response profile (item 25): level proportions of a CLASS response, the
// binomial 1 - p and p, or the mean response.
void response_profile(PelFitContext* ctx) {
    const ResponseSpec* r = ctx->response;
    std::vector<double> freqs;
    if (r != nullptr && r->is_class && (ctx->dist == kDistBinary || ctx->dist == kDistMultinomial)) {
        // The levels and their frequencies: with a FREQ variable those the
        // data pass summed, else the counts the levelization kept (as the
        // Response Profile table shows them).
        const effects::ModelVarEntry* entry =
            ctx->model != nullptr && r->class_index >= 0 && size_t(r->class_index) < ctx->model->class_vars.size()
                ? &ctx->model->class_vars[size_t(r->class_index)]
                : nullptr;
        // A binary response has two levels whatever the record says. Otherwise the response's own
        // level count goes first, then the number of level texts, and 0 when neither is there.
        const int32_t k = ctx->dist == kDistBinary ? 2
                          : r->level_count > 0 ? r->level_count
                          : entry != nullptr   ? int32_t(entry->level_texts_padded.size())
                                               : 0;
        std::vector<double> level(size_t(std::max(k, 0)), 0.0);
        for (int32_t i = 0; i < k; ++i)
            level[size_t(i)] = r->level_freqs != nullptr ? r->level_freqs[i]
                               : entry != nullptr && size_t(i) < entry->frequencies.size()
                                   ? double(entry->frequencies[size_t(i)])
                                   : 0.0;
        // With no levels or no frequencies from either source the item is still sent, with count 0
        // and no array, in place of proportions that would all be 0.
        if (k <= 0 || (r->level_freqs == nullptr && (entry == nullptr || entry->frequencies.empty()))) {
            typed_item(ctx, kItemResponseProfile, 0, nullptr);
            return;
        }
        // The sum is kept whole: each partial sum is truncated before the next
        // frequency is added.
        double sum = 0;
        // With frequencies 2.5 and 1.5 the running sum is 2, then 3 (3.5 truncated), and the
        // proportions are 2.5/3 and 1.5/3. Whole frequencies such as 30 and 10 give 40, hence 0.75
        // and 0.25.
        for (int32_t i = 0; i < k; ++i) sum = std::trunc(sum + level[size_t(i)]);
        for (int32_t i = 0; i < k; ++i) freqs.push_back(sum > 0 ? level[size_t(i)] / sum : 0.0);
    } else if (ctx->dist == kDistBinomial) {
        // The events over the trials when there are trials, else the mean response, which avoids a
        // division by zero. With 30 events in 120 trials p is 0.25 and the profile is 0.75, 0.25:
        // the non-event comes first.
        const double p = ctx->trials_total != 0 ? ctx->events_total / ctx->trials_total : ctx->mean_response;
        freqs = {1 - p, p};
    } else {
        freqs = {ctx->mean_response};
    }
    // The proportions are copied into the group pool because the local vector is gone when this
    // function returns, while the item hands over only an address.
    auto* block = static_cast<double*>(pool_allocate(ctx->group_pool, int64_t(8 * freqs.size()), kPoolZeroed));
    if (block == nullptr) exit_procedure(kStepNoMemory, 0, ctx->program);
    std::memcpy(block, freqs.data(), 8 * freqs.size());
    typed_item(ctx, kItemResponseProfile, int32_t(freqs.size()), block);
}

// The degrees-of-freedom terms of the fit (item 21): the flag of the
// first-order Kenward-Roger form, the order d of the fixed-effects matrices
// (the non-singular columns), d(d+1)/2 and the number m of covariance
// parameters, and the m packed matrices P_i = -X'V^-1 V_i V^-1 X, each the
// derivative of Phi^-1 = X'V^-1 X by its parameter: P_i = -Phi^-1 D_i Phi^-1
// with D_i = dPhi/dtheta_i the terms the fit's df are formed from. Only the
// method code when the fit gives no terms.
struct DdfmTermsBlock {
    ItemStoreDdfmTerms record{};
    std::vector<double*> p_matrices;
};

// Fills the method code and the Kenward-Roger flag first and the matrices last. Each early return
// therefore leaves a record whose counts and pointers are still zero, never one that is half
// filled.
void fill_ddfm_terms(PelFitContext* ctx, DdfmTermsBlock* out) {
    ItemStoreDdfmTerms& t = out->record;
    t.kind = ctx->ddfm >= 5 ? 5 : 4;
    t.first_order = ctx->kr_variant;
    const PelFitSummary* s = ctx->fit_summary;
    const int32_t p = ctx->fixed_column_count;
    if (s == nullptr || p <= 0 || ctx->random_count <= 0 || ctx->covparm_count <= 0) return;
    // The indexes of the columns that were not singular: those whose pivot mark is the character
    // '1', or all of them when the fit keeps no marks. Marks 1, 0, 1 keep columns 0 and 2, so d is
    // 2.
    std::vector<int32_t> kept;
    for (int32_t j = 0; j < p; ++j)
        if (s->pivots == nullptr || s->pivots[j] == '1') kept.push_back(j);
    PlKrTerms kr;
    const int32_t d = int32_t(kept.size());
    // The size of one packed lower triangle with its diagonal: d = 3 gives 6 cells. The test below
    // holds the fit's arrays to this size, since the loops further down index them without
    // checking.
    const size_t cells = size_t(d) * size_t(d + 1) / 2;
    if (d == 0 || !pl_kenward_roger_subject_terms(ctx, kept, &kr) || kr.phi.size() != cells || kr.params <= 0 ||
        kr.terms.derivs.size() != cells * size_t(kr.params))
        return;
    // Phi^-1 by sweeping every pivot of Phi.
    std::vector<double> inverse = kr.phi;
    std::vector<double> sweep_work(static_cast<size_t>(d));
    std::string mask(size_t(d), numeric::kPivotUnswept);
    // Each pivot has to be swept for the result to be the full inverse. One that can't be swept
    // ends the work with no terms in the record.
    for (int32_t k = 0; k < d; ++k)
        if (numeric::sweep_kernel(inverse.data(), k, d, mask.data(), sweep_work.data(), 0.0) != numeric::kSweepDone) return;
    // Reads a symmetric matrix of which only the lower triangle is stored, so (1, 2) is fetched as
    // (2, 1). A non-null b is read in place of a, which lets the derivative matrices be used where
    // they lie.
    const auto at = [](const std::vector<double>& a, const double* b, int32_t i, int32_t j) {
        return (b != nullptr ? b : a.data())[i >= j ? numeric::packed_index(i, j) : numeric::packed_index(j, i)];
    };
    std::vector<double> left(size_t(d) * size_t(d));
    for (int32_t m = 0; m < kr.params; ++m) {
        const double* dm = kr.terms.derivs.data() + cells * size_t(m);
        // First half of the product: left = Phi^-1 D. It is not symmetric in general, so it is
        // kept as a full square by rows.
        for (int32_t i = 0; i < d; ++i)
            for (int32_t j = 0; j < d; ++j) {
                double v = 0;
                for (int32_t k = 0; k < d; ++k) v += at(inverse, nullptr, i, k) * at(inverse, dm, k, j);
                left[size_t(i) * size_t(d) + size_t(j)] = v;
            }
        double* pm = group_new<double>(ctx, double(cells));
        // Second half: left times Phi^-1, with the sign turned. The result is symmetric again, so
        // j runs only up to i and the packed form is filled once.
        for (int32_t i = 0; i < d; ++i)
            for (int32_t j = 0; j <= i; ++j) {
                double v = 0;
                for (int32_t k = 0; k < d; ++k) v += left[size_t(i) * size_t(d) + size_t(k)] * at(inverse, nullptr, k, j);
                pm[numeric::packed_index(i, j)] = -v;
            }
        out->p_matrices.push_back(pm);
    }
    t.words[0] = d;
    t.words[1] = int32_t(cells);
    t.words[2] = kr.params;
    // Taken after the last push_back, because a growing vector moves its storage and an earlier
    // address would no longer hold.
    t.pointer_a = out->p_matrices.data();
    double* phi = group_new<double>(ctx, double(cells));
    std::copy(kr.phi.begin(), kr.phi.end(), phi);
    t.info_matrix = phi;
}

// The trials and offset variables go to the store with the levelization
// context's two descriptor slots: the data set's own descriptor, or one
// made for a variable the programming statements compute.
struct RoleDescriptors {
    HostPool* pool = nullptr;
    levelize::VarValueSlot* slots[2] = {nullptr, nullptr};
};

// Variable numbers start at 1, so a smaller one means the data set has no such variable. In that
// case, or when the host finds no descriptor, a numeric one is made from the name in the given
// pool and lives as long as that pool.
HostVarDescriptor* role_descriptor(PelFitContext* ctx, HostPool* pool, int32_t number, const char* name) {
    HostVarDescriptor* d = nullptr;
    if (number >= 1 && hostGetVariableDescriptor(ctx->input, number, &d) == 0 && d != nullptr) return d;
    d = static_cast<HostVarDescriptor*>(pool_allocate(pool, 192, kPoolZeroed));
    if (d == nullptr) exit_procedure(kStepNoMemory, 0, ctx->program);
    effects::ModelVarEntry entry;
    entry.name = name != nullptr ? name : "";
    entry.numeric = true;
    copy_var_descriptor(entry, d, pool);
    return d;
}

void set_role_descriptors(PelFitContext* ctx, RoleDescriptors* r) {
    const bool trials = ctx->trials_var >= 1 || ctx->trials_name != nullptr;
    const bool offset = ctx->offset_var >= 1 || ctx->offset_name != nullptr;
    // Returning here leaves the pool null, which is how clear_role_descriptors knows that there is
    // nothing to undo.
    if ((!trials && !offset) || ctx->levels == nullptr) return;
    if (ctx->bridge->model_record != nullptr) ctx->bridge->model_record->level_context = ctx->levels;
    if (hostPoolNew(&r->pool, 0, kPoolBlockGranule, kPoolNewZeroing, current_task_handle()) != 0 || r->pool == nullptr)
        exit_procedure(kStepNoMemory, 0, ctx->program);
    // Each row ties a role to the context's slot it fills. The trials variable must go to the
    // first slot and the offset to the second; a role that is not in use leaves its slot
    // untouched.
    const struct {
        bool present;
        int32_t number;
        const char* name;
        levelize::VarValueSlot** slot;
    } roles[] = {{trials, ctx->trials_var, ctx->trials_name, &ctx->levels->extraVarA},
                 {offset, ctx->offset_var, ctx->offset_name, &ctx->levels->extraVarB}};
    for (size_t i = 0; i < 2; ++i) {
        if (!roles[i].present) continue;
        auto* slot = static_cast<levelize::VarValueSlot*>(pool_allocate(r->pool, sizeof(levelize::VarValueSlot), kPoolZeroed));
        if (slot == nullptr) exit_procedure(kStepNoMemory, 0, ctx->program);
        slot->var = role_descriptor(ctx, r->pool, roles[i].number, roles[i].name);
        *roles[i].slot = slot;
        r->slots[i] = slot;
    }
}

// The context's slots point into the role pool, so they are set to null before the pool is
// destroyed. A second call does nothing, as the pool pointer is null by then.
void clear_role_descriptors(PelFitContext* ctx, RoleDescriptors* r) {
    if (r->pool == nullptr) return;
    if (ctx->levels != nullptr) {
        ctx->levels->extraVarA = nullptr;
        ctx->levels->extraVarB = nullptr;
    }
    hostPoolDestroy(r->pool);
    r->pool = nullptr;
}

}  // namespace

// Codes from normal to exponential are the same on both sides; beta and multinomial are
// renumbered. 0 means the store has no code for the distribution, which registration turns into an
// error.
int32_t item_store_dist(int32_t dist) {
    if (dist >= kDistNormal && dist <= kDistExponential) return dist;
    if (dist == kDistBeta) return 10;
    if (dist == kDistMultinomial) return 11;
    return 0;
}

// A multinomial response without an order gets the generalized logit whatever link was asked for.
// Any other link passes unchanged when it lies in the known range, and 0 again means unsupported.
int32_t item_store_link(int32_t link, int32_t dist, bool ordinal) {
    if (dist == kDistMultinomial && !ordinal) return kLinkGlogit;
    return link >= kLinkIdentity && link <= kLinkGlogit ? link : 0;
}

// The table's address is kept in a local because the bridge's own pointer is cleared before the
// call. A second close finds no table and returns.
void close_item_store(PelFitContext* ctx) {
    ItemStoreOps* ops = item_store_ops(ctx);
    if (ops == nullptr || ops->close == nullptr) return;
    // The table is the bridge's; the procedure only stops calling through it.
    ctx->bridge->ops = nullptr;
    ops->close(ctx->bridge, 0, 0, 0);
}

void item_store_begin_group(PelFitContext* ctx) {
    ItemStoreOps* ops = item_store_ops(ctx);
    if (ops != nullptr && ops->begin_group != nullptr) ops->begin_group(ctx->bridge);
}

// Without a STORE, SLICE or CODE statement no bridge is created, and the handover later returns at
// once. The bridge has to exist before the module is loaded, since the module handle is kept in it
// and the module's entry is called with it.
void register_item_store(PelFitContext* ctx) {
    scan_statements(ctx);
    if (!ctx->has_store && !ctx->has_code && !ctx->has_slice) return;
    ItemStoreBridge* b = proc_new<ItemStoreBridge>(ctx);
    ctx->bridge = b;
    void* entry = nullptr;
    bool failed = hostLoadModule(&b->module, kItemStoreModuleName, kItemStoreLoadKind, 1, nullptr, 1) != 0 ||
                  b->module == nullptr || hostModuleInterface(b->module, &entry) != 0;
    if (!failed && entry != nullptr) {
        int32_t scratch = 0;
        failed = reinterpret_cast<ItemStoreEntry>(entry)(b, &scratch) != 0;
    }
    // A failed load is logged but raises no status here: the fit goes on, and the null table makes
    // the later bridge calls drop out.
    if (failed) {
        hostLogPrintf("Failed to load %s bridge.", kItemStoreModuleName);
        b->ops = nullptr;
    }
    b->output_manager = ctx->output_manager;
    // The names are copied without a terminating null; the length set beside each tells how much
    // of it counts.
    std::memcpy(b->product, "Vell", 4);
    b->product_length = 4;
    std::memcpy(b->procedure, "Peltrax", 7);
    b->procedure_length = 7;
    if (b->model_record != nullptr) b->model_record->level_context = ctx->levels;
    b->loaded = 1;
    if (!ctx->graphics_enabled) b->graphics_off = 1;
    const abi::StatementListRecord* list = parse_list();
    if (list->first != nullptr && abi::node_flag(list->first, slots::proc::kFlagPlotsNone)) b->plots_none = 1;
    // NOFIT leaves nothing to store, so each statement present gets its message and the bridge is
    // closed before it is marked as holding a fit.
    if (ctx->nofit) {
        issue_per_kind(ctx, msg::kCat372, msg::kNotWithNofit, "NOFIT");
        close_item_store(ctx);
        return;
    }
    if (ctx->has_slice && ctx->slice_logical_stepdown) b->logical_stepdown = 1;
    b->fit_stored = 1;
    b->cleared_a = 0;
    b->cleared_b = 0;
    ItemStoreOps* ops = item_store_ops(ctx);
    // Only STORE needs this call, and only while the model record has no creator title, so that an
    // existing title is not replaced.
    if (ctx->has_store && ops != nullptr && ops->initialise != nullptr &&
        (b->model_record == nullptr || b->model_record->creator_title == nullptr))
        ops->initialise(b, -1, "PROC PELTRAX");
    b->link = item_store_link(ctx->link, ctx->dist, ctx->ordinal_response != 0);
    if (ctx->link == kLinkPower) b->link_power = ctx->link_exponent;
    b->distribution = item_store_dist(ctx->dist);
    // Tested after both codes are set, because either one being 0 rules the store out. The step's
    // status is raised as well, unlike under NOFIT.
    if (b->link == 0 || b->distribution == 0) {
        issue_per_kind(ctx, msg::kCat505, msg::kNotSupportedByStore, "PELTRAX");
        raise_status(ctx, kStepError);
        close_item_store(ctx);
    }
}

// The effects' denominator degrees of freedom as the tests used them: under
// DDFM=SATTERTHWAITE and KENWARDROGER each effect's own, formed from its
// Type III rows (DDF= values stand), else those the fit summary keeps.
const double* tested_effect_df(PelFitContext* ctx, const double* kept) {
    if (kept == nullptr || (ctx->ddfm != 4 && ctx->ddfm != 5) || ctx->model == nullptr) return kept;
    const size_t effects = ctx->model->effects.size();
    double* df = group_new<double>(ctx, double(std::max<size_t>(effects, 1)));
    for (size_t e = 0; e < effects; ++e) {
        double own = 0;
        df[e] = pl_effect_own_df(ctx, int32_t(e), &own) ? own : kept[e];
    }
    return df;
}

// Runs after the fit. The items, method code and role descriptors all go in before the store and
// run calls that use them, and the response order, seed and descriptors are put back afterwards.
void item_store_handover(PelFitContext* ctx) {
    ItemStoreBridge* b = ctx->bridge;
    if (b == nullptr) return;
    PelHandoverRecord inference{};
    peltrax_stages().init_inference(ctx, &inference);
    scan_statements(ctx);
    const bool run = ctx->has_slice || ctx->has_code;
    b->seed = ctx->seed;
    // The fixed-effects solution, its covariance and the tests' matrix.
    if (ctx->dist == kDistMultinomial) {
        // The inference record's estimates, as many as it says it holds.
        const int32_t k = ctx->response != nullptr ? ctx->response->level_count : 0;
        const int32_t p = ctx->fixed_columns;
        // The model record's count is used when it is positive. Otherwise, with p = 3 columns and
        // k = 4 levels, an ordinal response has 3 + 4 - 2 = 5 estimates and a nominal one 3 * 3 =
        // 9.
        const int32_t z = b->model_record != nullptr && b->model_record->shape.solution > 0
                              ? b->model_record->shape.solution
                          : ctx->ordinal_response ? p + k - 2
                                                  : (k - 1) * p;
        typed_item(ctx, kItemSolution, z, inference.solution);
        // The covariance is a packed triangle, the tests' matrix a full square: for z = 5 that is
        // 15 and 25 elements.
        typed_item(ctx, kItemSolutionCov, z * (z + 1) / 2, inference.covariance);
        if (ctx->tests_matrix != nullptr) typed_item(ctx, kItemTestsMatrix, z * z, ctx->tests_matrix);
    } else {
        add_item(ctx, kItemSolution, inference.solution);
        add_item(ctx, kItemSolutionCov, inference.covariance);
        if (ctx->tests_matrix != nullptr) add_item(ctx, kItemTestsMatrix, ctx->tests_matrix);
        if (ctx->post_fit != nullptr) add_item(ctx, kItemPostFit, ctx->post_fit);
    }
    response_profile(ctx);
    // Degrees of freedom. The effects' denominator degrees of freedom are
    // those of the fit (DDF= values where given, else its method's); without
    // a fit record, those DDF= gave.
    const double* effect_df = tested_effect_df(
        ctx, inference.df_source != nullptr ? static_cast<const double*>(inference.df_source) : ctx->obs.effect_df);
    const bool has_effect_df = effect_df != nullptr;
    // Method 3 becomes 1 and sends no df; 4 and 5 keep their number and send the matrix terms too;
    // 2 sends nothing and leaves the bridge's method alone; any other becomes 3 with the effects'
    // df.
    if (ctx->ddfm == 3) {
        b->method = 1;
    } else if (ctx->ddfm == 4 || ctx->ddfm == 5) {
        b->method = ctx->ddfm;
        DdfmTermsBlock terms;
        fill_ddfm_terms(ctx, &terms);
        add_item(ctx, kItemDdfmTerms, &terms.record);
        if (has_effect_df) add_item(ctx, kItemEffectDdf, effect_df);
    } else if (ctx->ddfm != 2) {
        if (has_effect_df) add_item(ctx, kItemEffectDdf, effect_df);
        b->method = 3;
    }
    // The model record gets the df only when the inference record has a source for them. Values
    // that come from DDF= alone reach the module as an item, and this pointer is null.
    if (b->model_record != nullptr && b->model_record->peltrax_sub != nullptr)
        b->model_record->peltrax_sub->df_source = inference.df_source != nullptr ? effect_df : nullptr;
    RoleDescriptors roles;
    set_role_descriptors(ctx, &roles);
    if (ctx->dist == kDistNormal && ctx->link == kLinkIdentity && ctx->random_count == 0) {
        b->normal_identity = 1;
        if (b->model_record != nullptr && b->model_record->peltrax_sub != nullptr)
            b->model_record->peltrax_sub->residual_variance = ctx->residual_variance;
    }
    // A binary CLASS response is stored with its order turned round.
    effects::ModelVarEntry* response_entry = nullptr;
    int32_t saved_order = 0;
    if (ctx->dist == kDistBinary && ctx->response != nullptr && ctx->response->is_class &&
        ctx->response->class_index >= 0 && size_t(ctx->response->class_index) < ctx->model->class_vars.size()) {
        response_entry = &ctx->model->class_vars[size_t(ctx->response->class_index)];
        saved_order = response_entry->descending;
        // 0 becomes 1 and 1 becomes 0. The entry belongs to the model that the rest of the
        // procedure uses, so the old value is put back once the store and run calls are over.
        response_entry->descending = std::abs(1 - saved_order);
    }
    ItemStoreOps* ops = item_store_ops(ctx);
    if (ctx->has_store && ops != nullptr && ops->store != nullptr) ops->store(b);
    // The table is fetched again before each call, so that a call which clears it also stops the
    // ones after it.
    ops = item_store_ops(ctx);
    if (run && ops != nullptr && ops->run != nullptr) ops->run(b, 0);
    if (response_entry != nullptr) response_entry->descending = saved_order;
    // The seed went out with the bridge and comes back here, so that whatever draws random numbers
    // next goes on from where the module stopped.
    ctx->seed = b->seed;
    ops = item_store_ops(ctx);
    if ((ctx->ddfm == 4 || ctx->ddfm == 5) && ops != nullptr && ops->finish != nullptr)
        ops->finish(b, kItemDdfmTerms);
    raise_status(ctx, b->status);
    // Comes last, because the module may read the two descriptors in any of the calls above.
    clear_role_descriptors(ctx, &roles);
}

}  // namespace ovr::peltrax

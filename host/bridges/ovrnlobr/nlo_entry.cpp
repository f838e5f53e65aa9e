// The bridge's entry routine and its configuration operations (0, 2, 3, 4, 5).
#include <cmath>
#include <cstring>

#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"
#include "common/host/host_pool.h"
#include "host/bridges/ovrnlobr/nlo_entry.h"
#include "host/bridges/ovrnlobr/nlo_internal.h"

namespace nlo {
namespace {

// Everything the entry routine hands out, in one block.
struct BridgeRecords {
    // Must stay the first member: op_close turns the address of the operation table back into the
    // address of the whole block.
    OptimizerOps ops;
    OptimizerCallbacks callbacks;
    // Its entries point at the sibling records in this same block, so they live and die with it.
    void* option_table[kNloOptionTableEntries];
    OptimizerProblem problem;
    OptimizerOptions options;
    OptimizerRunState run_state;
    // The pool the block came from, kept so that op_close returns it to the same one.
    HostPool* pool;
};

// Prefers the procedure's pool and falls back to the long-lived one; null only when neither
// exists.
HostPool* records_pool() {
    HostPool* p = procedure_pool();
    return p ? p : long_lived_pool();
}

// A missing value marks an option as not given, which keeps it distinct from a legal 0. Only the
// statement bit of flags is cleared; the other bits stay.
void clear_nloptions(OptimizerProblem* pb) {
    const double m = missing_value();
    pb->flags &= ~kNloProblemFromStatement;
    pb->max_iterations = m;
    for (double& c : pb->criteria) c = m;
    pb->max_function_calls = m;
    pb->max_time = m;
    pb->min_iterations = m;
    pb->max_step = m;
    pb->initial_step = m;
    pb->line_search = m;
    pb->ls_precision = m;
    pb->damp_step = m;
    pb->hessian_scaling = m;
    pb->restart = m;
    pb->fsize = m;
    pb->fdigits = m;
    pb->update = 0;
}

// Wipes what the previous run reported, so that stale reasons or counts cannot be read as
// belonging to the next one.
void clear_results(OptimizerBridge* br) {
    OptimizerOptions* op = static_cast<OptimizerOptions*>(br->option_table[kNloOptionTableOptions]);
    op->reason_text = nullptr;
    op->reason_length = 0;
    op->note_value = nullptr;
    op->criterion_flags = 0;
    op->criterion_count = 0;
    OptimizerRunState* rs = br->run_state;
    rs->note_argument = nullptr;
    rs->iteration = 0;
    rs->iterations = 0;
    rs->iteration_limit = missing_value();
    rs->progress.restarts = 0;
    rs->progress.max_gradient = missing_value();
}

// False before the entry routine has filled the bridge and again after op_close, so the operations
// that test it return 1 instead of following null pointers.
bool usable(OptimizerBridge* br) {
    return br && br->problem && br->run_state && br->option_table && br->callbacks;
}

// Operation 2 and 5.
int32_t reset(OptimizerBridge* br, bool keep) {
    // With keep set, the flags, technique, bound margin and NLOPTIONS values survive; bounds,
    // constraints, objective limit and results are cleared either way.
    if (!usable(br)) return 1;
    OptimizerProblem* pb = br->problem;
    pb->status_word = 0;
    pb->bounds_present = 0;
    pb->constraints_present = 0;
    pb->constraint_count = 0;
    pb->equality_count = 0;
    pb->objective_limit = missing_value();
    pb->tolerance = 0;
    pb->tolerance_aux = 0;
    pb->callback_mode_a = 1;
    pb->callback_mode_b = 1;
    if (!keep) {
        pb->flags = 0;
        pb->technique = kNloTechQuasiNewton;
        pb->technique_detail = 0;
        pb->bound_margin = missing_value();
        clear_nloptions(pb);
    }
    clear_results(br);
    OptimizerRunState* rs = br->run_state;
    rs->hessian_mode = kNloHessianModeCallback;
    rs->hessian_method = kNloHessianCallback;
    rs->request_word = kNloRequestHessian;
    // Comes last because it derives from the technique, which may just have been set to the
    // default above.
    rs->technique_code = technique_in_use(pb->technique);
    return 0;
}

int32_t op_close(OptimizerBridge* br, const void*) {
    // A second close finds ops null and returns 0, so closing twice does not release the block
    // twice.
    if (!br || !br->ops) return 0;
    // The records are one block; its address is the operation table's.
    auto* rec = reinterpret_cast<BridgeRecords*>(const_cast<OptimizerOps*>(br->ops));
    // Read before the release, as the pool pointer lies inside the block being released. The
    // bridge's pointers are cleared first so none is left pointing into it.
    HostPool* pool = rec->pool;
    br->callbacks = nullptr;
    br->option_table = nullptr;
    br->problem = nullptr;
    br->run_state = nullptr;
    br->ops = nullptr;
    if (pool) pool_release(pool, rec);
    return 0;
}

int32_t op_reset(OptimizerBridge* br, const void*) { return reset(br, false); }
int32_t op_reset_keep(OptimizerBridge* br, const void*) { return reset(br, true); }

// Fills the operation slots that have no routine here, so a call to one reports failure instead of
// jumping through a null pointer.
int32_t op_unknown(OptimizerBridge*, const void*) { return 1; }

// Operation 3: the parsed NLOPTIONS statement.
constexpr int kSlotMaxIter = 10;
// These constants index the statement's option slots. The convergence criteria sit at slots 1 and
// up, criterion c at c + 1.
constexpr int kSlotMaxFunc = 11;
constexpr int kSlotMaxTime = 12;
constexpr int kSlotMinIter = 13;
constexpr int kSlotMaxStep = 14;
constexpr int kSlotInStep = 15;
constexpr int kSlotLineSearch = 16;
constexpr int kSlotLsPrecision = 17;
constexpr int kSlotDampStep = 18;
constexpr int kSlotHesCal = 19;
constexpr int kSlotUpdate = 20;
constexpr int kSlotRestart = 21;
constexpr int kSlotFSize = 22;
constexpr int kSlotFDigits = 23;
constexpr int kSlotTechnique = 41;
constexpr int kFlagDampStep = 1;
constexpr double kDefaultDampStep = 2.0;

// Null means the option was not given; a slot number beyond the parsed node is treated the same
// way.
const ovr::abi::OptionSlot* slot_of(const ovr::abi::StatementNode* node, int k) {
    if (!node->options || k < 0 || k >= node->slot_count || !node->options[k].present)
        return nullptr;
    return &node->options[k];
}

int32_t op_apply_nloptions(OptimizerBridge* br, const void* argument) {
    if (!usable(br) || !argument) return 1;
    const auto* node = static_cast<const ovr::abi::StatementNode*>(argument);
    OptimizerProblem* pb = br->problem;
    // Stores a value only if it lies within the given limits. An absent or missing option is fine
    // and changes nothing; one out of range returns false and also leaves the old value.
    auto number = [&](int k, double* out, double low, double high) -> bool {
        const ovr::abi::OptionSlot* s = slot_of(node, k);
        if (!s) return true;
        const double v = s->value.number;
        if (std::isnan(v)) return true;  // a missing value keeps the default
        if (v < low || v > high) return false;
        *out = v;
        return true;
    };
    const double inf = HUGE_VAL;
    bool ok = true;
    for (int c = 0; c < kNloCriterionCount; ++c)
        ok = number(c + 1, &pb->criteria[c], c == kNloAbsConv ? -inf : 0.0, inf) && ok;
    // The call stands before "&& ok", so it is made even after an earlier failure. A limit of -1
    // here is refused, yet the valid options after it still take effect.
    ok = number(kSlotMaxIter, &pb->max_iterations, 0, 2147483647.0) && ok;
    ok = number(kSlotMaxFunc, &pb->max_function_calls, 0, 2147483647.0) && ok;
    ok = number(kSlotMaxTime, &pb->max_time, 0, inf) && ok;
    ok = number(kSlotMinIter, &pb->min_iterations, 0, 2147483647.0) && ok;
    ok = number(kSlotMaxStep, &pb->max_step, 0, inf) && ok;
    ok = number(kSlotInStep, &pb->initial_step, 0, inf) && ok;
    ok = number(kSlotLineSearch, &pb->line_search, 1, 8) && ok;
    ok = number(kSlotLsPrecision, &pb->ls_precision, 0, inf) && ok;
    // The flag says the option was given, perhaps without a value. Given alone it yields 2, with
    // the value 5 it yields 5, and with -1 it stays at 2 and the operation fails.
    if (ovr::abi::node_flag(node, kFlagDampStep)) {
        pb->damp_step = kDefaultDampStep;
        ok = number(kSlotDampStep, &pb->damp_step, 0, inf) && ok;
    }
    ok = number(kSlotHesCal, &pb->hessian_scaling, 0, 3) && ok;
    ok = number(kSlotRestart, &pb->restart, 1, 2147483647.0) && ok;
    ok = number(kSlotFSize, &pb->fsize, 0, inf) && ok;
    ok = number(kSlotFDigits, &pb->fdigits, 1, 17) && ok;
    if (const ovr::abi::OptionSlot* s = slot_of(node, kSlotUpdate)) {
        const double v = s->value.number;
        // A missing value fails this comparison and counts as an error here, unlike in number().
        // Accepted values are cut to whole numbers.
        if (v >= kNloUpdateDbfgs && v <= kNloUpdateCd) {
            pb->update = static_cast<int32_t>(v);
            pb->technique_detail = pb->update;
        } else {
            ok = false;
        }
    }
    if (const ovr::abi::OptionSlot* s = slot_of(node, kSlotTechnique)) {
        const double v = s->value.number;
        // The range test guards the conversion to a 32-bit integer and turns away NaN. The run
        // state's technique_code is not refreshed here; op_apply_options does that.
        if (v >= -2147483648.0 && v <= 2147483647.0) pb->technique = static_cast<int32_t>(v);
        else ok = false;
    }
    // Set even when an option was refused, because the others have been applied.
    pb->flags |= kNloProblemFromStatement;
    return ok ? 0 : 1;
}

// Brings the run state in line with the problem's technique, so it belongs after the last change
// to that field.
int32_t op_apply_options(OptimizerBridge* br, const void*) {
    if (!usable(br)) return 1;
    br->run_state->technique_code = technique_in_use(br->problem->technique);
    return 0;
}

}  // namespace

// A NaN compares unequal even to itself, so test for it with std::isnan, not with ==.
double missing_value() { return std::nan(""); }

}  // namespace nlo

// The entry routine: fills the bridge from one block of the host's pool.
int32_t nlo_entry(OptimizerBridge* bridge, int64_t* scratch) {
    using namespace nlo;
    // Each failure returns 1 before a bridge field is written, so a failed entry leaves the bridge
    // as it was.
    if (!bridge) return 1;
    if (scratch) *scratch = 0;
    HostPool* pool = records_pool();
    if (!pool) return 1;
    // Zeroed memory matters: fields not set below or by reset, such as the callbacks, start as
    // null or 0.
    auto* rec = static_cast<BridgeRecords*>(pool_alloc_zeroed(pool, sizeof(BridgeRecords)));
    if (!rec) return 1;
    rec->pool = pool;
    rec->ops.slot[kNloOpClose] = op_close;
    rec->ops.slot[kNloOpRun] = nlo_op_run;
    rec->ops.slot[kNloOpReset] = op_reset;
    rec->ops.slot[kNloOpApplyNloptions] = op_apply_nloptions;
    rec->ops.slot[kNloOpApplyOptions] = op_apply_options;
    rec->ops.slot[kNloOpResetKeep] = op_reset_keep;
    // Covers the gap between the last configuration operation and the Hessian one.
    for (int s = kNloOpResetKeep + 1; s < kNloOpHessian; ++s) rec->ops.slot[s] = op_unknown;
    rec->ops.slot[kNloOpHessian] = nlo_op_hessian;
    rec->option_table[0] = &rec->problem;
    rec->option_table[1] = &rec->run_state;
    rec->option_table[kNloOptionTableOptions] = &rec->options;
    rec->options.switch_a = 1;
    rec->options.switch_b = 1;
    // Set only here; reset does not touch the options' step or switches, so they outlast it.
    rec->options.hessian_step = missing_value();
    // Points into the block itself, so the records must not be copied or moved to another address.
    rec->run_state.technique = &rec->run_state.technique_code;
    bridge->callbacks = &rec->callbacks;
    bridge->option_table = rec->option_table;
    bridge->problem = &rec->problem;
    bridge->run_state = &rec->run_state;
    bridge->ops = &rec->ops;
    bridge->iteration_callback = nullptr;
    static_assert(offsetof(BridgeRecords, ops) == 0);
    // Has to follow the pointer assignments, since reset returns early on a bridge whose records
    // are not yet attached.
    reset(bridge, false);
    return 0;
}

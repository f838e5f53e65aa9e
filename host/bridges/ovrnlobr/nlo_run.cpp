// Operation 1: set-up of a run, the technique dispatch, the run codes with their
// reasons and notes.
#include <cmath>
#include <cstring>

#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"
#include "common/host/host_pool.h"
#include "host/bridges/ovrnlobr/nlo_entry.h"
#include "host/bridges/ovrnlobr/nlo_internal.h"
#include "host/bridges/ovrnlobr/nlo_messages.h"

namespace nlo {
namespace {

// The position is the criterion's number: it indexes r.crit and is the bit number in the flags
// passed to set_converged, so the order must stay in step with both.
constexpr const char* kCriterionNames[kNloCriterionCount] = {
    "ABSCONV", "ABSFCONV", "ABSGCONV", "ABSXCONV", "FCONV", "FCONV2", "GCONV", "GCONV2", "XCONV"};

struct Reason {
    int code;
    const char* text;
};
// Searched by set_reason. The texts are static, so the pointer handed to the caller does not
// depend on the run's memory.
constexpr Reason kReasons[] = {
    {-1, "The objective function cannot be computed at the starting point."},
    {-2, "The gradient cannot be computed at the starting point."},
    {-3, "The Hessian matrix cannot be computed."},
    {-4, "No step from the starting point decreases the objective function."},
    {-5, "The objective function cannot be decreased further."},
    {-6, "The bounds or the linear constraints are inconsistent."},
    {-7, "The starting point, a bound or a constraint row holds an invalid value."},
    {-8, "The iteration or function-call limit was reached before convergence."},
    {-9, "The Newton matrix cannot be made positive definite."},
    {-10, "There is nothing to optimize."},
    {-32, "Memory for the optimization could not be allocated."},
    {-10000000, "Internal failure of the optimizer."},
    {123456, "The time limit (MAXTIME=) was reached before convergence."},
    {1234567, "The optimization was stopped by a request of the host."},
};

// Looked up anew at each take and release, so the procedure pool must not change between
// arena_take and the matching arena_release.
HostPool* work_pool() {
    HostPool* p = procedure_pool();
    return p ? p : long_lived_pool();
}

// Buffers of the run state, made for the problem's parameter count.
bool ensure_buffers(OptimizerRunState* rs, int n) {
    // Buffers made for a larger count are reused. They are not part of the run's arena: gradient,
    // Hessian and result must still be readable after run_end.
    if (rs->capacity >= n && rs->gradient && rs->hessian) return true;
    HostPool* pool = work_pool();
    const int64_t np = static_cast<int64_t>(n) * (n + 1) / 2 + 1;
    auto* g = static_cast<double*>(pool_alloc_zeroed(pool, sizeof(double) * (n + 1)));
    auto* fg = static_cast<double*>(pool_alloc_zeroed(pool, sizeof(double) * (n + 1)));
    auto* h = static_cast<double*>(pool_alloc_zeroed(pool, sizeof(double) * np));
    auto* res = static_cast<double*>(pool_alloc_zeroed(pool, sizeof(double) * np));
    auto* mask = static_cast<char*>(pool_alloc_zeroed(pool, n + 1));
    // The run state is changed only once all five blocks exist, so a failure never leaves it with
    // a mixture of old and new sizes.
    if (!g || !fg || !h || !res || !mask) return false;
    rs->gradient = g;
    rs->final_gradient = fg;
    rs->hessian = h;
    rs->result = res;
    rs->pivot_mask = mask;
    rs->capacity = n;
    return true;
}

double value_or(double v, double fallback) { return is_missing(v) ? fallback : v; }

}  // namespace

// A failure sticks: every later take fails as well, so a caller can take several blocks and test
// a.failed once. Blocks come zeroed, and a request for 0 bytes still gets a non-null block.
void* arena_take(Arena& a, int64_t bytes) {
    if (a.failed || a.count >= kMaxBlocks || bytes < 0) {
        a.failed = true;
        return nullptr;
    }
    void* p = pool_alloc_zeroed(work_pool(), bytes > 0 ? bytes : 1);
    if (!p) {
        a.failed = true;
        return nullptr;
    }
    a.block[a.count++] = p;
    return p;
}

void arena_release(Arena& a) {
    HostPool* pool = work_pool();
    for (int i = a.count - 1; i >= 0; --i) pool_release(pool, a.block[i]);
    a.count = 0;
}

// Maps a requested code to one of the techniques implemented here; several codes share a
// technique. nlo_op_run compares the request with the result to tell a known alias from an unknown
// code.
int technique_in_use(int requested) {
    switch (requested) {
    case kNloTechNone:
    case kNloTechTrustRegion:
    case kNloTechNewton:
    case kNloTechNewtonRidge:
    case kNloTechDoubleDogleg:
    case kNloTechQuasiNewton:
    case kNloTechConjugate:
    case kNloTechSimplex:
        return requested;
    case kNloTechOldNewton:
        return kNloTechNewton;
    case kNloTechSimplex2:
        return kNloTechSimplex;
    case kNloTechHybridQN:
    case kNloTechVmcwd:
        return kNloTechQuasiNewton;
    case kNloTechLevMar:
    case kNloTechQuadratic:
    case kNloTechLinearComp:
        return kNloTechNewtonRidge;
    // Same result as for the two aliases above, but only this case leads to the message in
    // nlo_op_run.
    default:
        return kNloTechQuasiNewton;
    }
}

// A code that is not in the table leaves the null text and zero length set by run_begin.
void set_reason(Run& r, int code) {
    for (const Reason& e : kReasons) {
        if (e.code != code) continue;
        r.op->reason_text = e.text;
        r.op->reason_length = static_cast<int32_t>(std::strlen(e.text));
        return;
    }
}

// The met criterion's threshold outlives the run (the run record is on the
// stack of operation 1); the caller reads it after the run returns. A plain
// static, not thread-local: the module is unloaded at the end of the step,
// and the thread-local block of an unloaded module is left behind in every
// thread that touched it. Runs of one procedure come one at a time.
double g_note_threshold = 0.0;

void set_converged(Run& r, int criterion, uint32_t met_flags) {
    g_note_threshold = r.crit[criterion];
    r.op->note_value = &g_note_threshold;
    r.rs->note_argument = kCriterionNames[criterion];
    r.op->criterion_flags = met_flags;
    int count = 0;
    // Counts the set bits: flags 0x41 have bits 0 and 6, ABSCONV and GCONV, and give 2. The note
    // itself names just the one criterion passed in.
    for (int c = 0; c < kNloCriterionCount; ++c) count += (met_flags >> c) & 1u;
    r.op->criterion_count = count;
}

int run_begin(Run& r, OptimizerBridge* br, bool with_constraints) {
    // Empties the arena and nulls every pointer first, so run_end may follow any of the early
    // returns below. Callers have already checked the bridge's four pointers, which are
    // dereferenced here without a test.
    r = Run{};
    r.hold = -1;
    r.br = br;
    r.pb = br->problem;
    r.rs = br->run_state;
    r.op = static_cast<OptimizerOptions*>(br->option_table[kNloOptionTableOptions]);
    r.cb = br->callbacks;
    r.pb->trial_point = 0;
    r.start = std::chrono::steady_clock::now();
    // Results of an earlier run are cleared before the first check, so a failed set-up cannot show
    // an old reason or criterion.
    r.op->reason_text = nullptr;
    r.op->reason_length = 0;
    r.op->note_value = nullptr;
    r.op->criterion_flags = 0;
    r.op->criterion_count = 0;
    r.rs->note_argument = nullptr;
    r.rs->function_calls = r.rs->gradient_calls = r.rs->hessian_calls = 0;
    r.rs->user_data = r.pb->user_data;
    const int n = r.pb->param_count;
    r.n = n;
    if (n < 0 || (n > 0 && !r.pb->params)) return -10;
    if (!ensure_buffers(r.rs, n > 0 ? n : 1)) return -32;
    r.grad_buf = r.rs->gradient;
    const double fd = value_or(r.pb->fdigits, -std::log10(2.220446049250313e-16));
    // fdigits = 8 gives eta = 1e-8 and one-sided gradient steps of 1e-4 relative size. A missing
    // fdigits, or one beyond double precision such as 20, ends at the machine epsilon, about
    // 2.2e-16.
    r.eta = std::fmax(std::pow(10.0, -fd), 2.220446049250313e-16);
    r.fsize = value_or(r.pb->fsize, 0.0);
    r.max_time = r.pb->max_time;
    // With no parameters the arrays stay null; nlo_op_run therefore treats n = 0 apart from the
    // techniques.
    if (n == 0) return 0;
    // Computed in 64 bits, because n * n exceeds an int from n = 46341 on.
    const int64_t nn = static_cast<int64_t>(n) * n;
    r.lo = static_cast<double*>(arena_take(r.arena, sizeof(double) * n));
    r.up = static_cast<double*>(arena_take(r.arena, sizeof(double) * n));
    r.bound_state = static_cast<uint8_t*>(arena_take(r.arena, n));
    r.free_idx = static_cast<int*>(arena_take(r.arena, sizeof(int) * n));
    r.work_n = static_cast<double*>(arena_take(r.arena, sizeof(double) * n));
    r.work_n2 = static_cast<double*>(arena_take(r.arena, sizeof(double) * n));
    // The n x n scratch only where it is used: linear rows (bases, multipliers),
    // the Newton techniques and the Hessian slot (difference columns).
    const int t = technique_in_use(r.pb->technique);
    const bool needs_nn = !with_constraints || (r.pb->constraints_present && r.pb->constraint_count > 0) ||
                          t == kNloTechTrustRegion || t == kNloTechNewton || t == kNloTechNewtonRidge;
    if (needs_nn) r.work_nn = static_cast<double*>(arena_take(r.arena, sizeof(double) * (nn + n)));
    r.last_x = static_cast<double*>(arena_take(r.arena, sizeof(double) * n));
    r.x_save = static_cast<double*>(arena_take(r.arena, sizeof(double) * n));
    // One test covers all takes above and has to come before the loops that write lo and up.
    if (r.arena.failed) return -32;
    for (int i = 0; i < n; ++i)
        if (std::isnan(r.pb->params[i])) return -7;
    if (!with_constraints) {
        // The Hessian operation reads the bounds alone and ignores linear rows. Bounds count only
        // when the flag and both arrays are present. Equal bounds are accepted and fix the
        // parameter; lower above upper is -6.
        const bool bounds = r.pb->bounds_present && r.pb->lower && r.pb->upper;
        for (int i = 0; i < n; ++i) {
            r.lo[i] = bounds ? r.pb->lower[i] : -kNloUnbounded;
            r.up[i] = bounds ? r.pb->upper[i] : kNloUnbounded;
            if (std::isnan(r.lo[i]) || std::isnan(r.up[i])) return -7;
            if (r.lo[i] > r.up[i]) return -6;
        }
        return 0;
    }
    return load_constraints(r);
}

void run_end(Run& r) { arena_release(r.arena); }

}  // namespace nlo

using namespace nlo;

int32_t nlo_op_run(OptimizerBridge* br, const void*) {
    if (!br || !br->problem || !br->run_state || !br->option_table || !br->callbacks) return -10000000;
    Run r;
    int code = run_begin(r, br, true);
    // Valid even when run_begin failed, since it sets the record pointers before its first return.
    // The progress fields are thus reset on every path.
    OptimizerRunState* rs = r.rs;
    const int requested = r.pb->technique;
    r.technique = technique_in_use(requested);
    rs->technique_code = r.technique;
    rs->iteration = 0;
    rs->iterations = 0;
    rs->progress.restarts = 0;
    rs->progress.max_gradient = missing_value();
    // True only for a code that technique_in_use did not recognise, because the request for
    // quasi-Newton and its two aliases are excluded.
    if (r.technique == kNloTechQuasiNewton && requested != kNloTechQuasiNewton &&
        requested != kNloTechHybridQN && requested != kNloTechVmcwd &&
        !(r.op->flags & kNloOptionQuiet))
        hostIssueMessage(kNloCatalogue, kNloMsgUnknownTechnique, static_cast<int32_t>(requested));
    if (code == 0 && !r.cb->objective) code = -10;
    if (code == 0 && r.n == 0) {
        double f;
        // Nothing can be optimised, but the objective is still evaluated once: failure gives -1,
        // success gives 0 for the technique "none" and -10 for any other.
        code = eval_f(r, r.pb->params, &f) == kEvalOk ? (r.technique == kNloTechNone ? 0 : -10) : -1;
    } else if (code == 0) {
        // x is the problem's own vector, so feasibility changes and the techniques' steps are made
        // in place and the final parameters are already where the caller reads them.
        double* x = r.pb->params;
        code = make_feasible(r, x);
        if (code == 0) {
            if (r.technique == kNloTechNone) {
                double f;
                code = eval_f(r, x, &f) == kEvalOk ? 0 : -1;
                // The test for a callback is essential: eval_g would otherwise form differences,
                // whose shifted evaluations would overwrite x.
                if (code == 0 && has_gradient(r)) {
                    eval_g(r, x, &f, rs->final_gradient);
                }
            } else if (r.technique == kNloTechSimplex) {
                code = run_simplex(r, x);
            } else {
                code = run_gradient_technique(r, x);
            }
        }
    }
    // Codes 0 and 1 to 10 get no reason text; all others are looked up in kReasons.
    if (code != 0 && !(code >= 1 && code <= 10)) set_reason(r, code);
    rs->iteration_limit = missing_value();
    rs->progress.restarts = r.restarts;
    // Last step, because it releases the arrays that r points to; what the caller reads afterwards
    // lives in the run state, the options or static storage.
    run_end(r);
    return code;
}

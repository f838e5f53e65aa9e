// The check of a run's end point: a criterion the optimiser met is a reason
// to look, not a verdict. From the point the run stopped at, ridged
// Newton-Raphson takes the gradient and the Hessian (the engine's own where
// it has one, else differences of its gradient), measures the Newton
// decrement g'H^-1 g over the free parameters against GCONV and confirms
// that H is positive definite there; where either fails it goes on from
// that point until both hold or the fit's iteration limit ends it.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/host/abi/service_stubs.h"
#include "peltrax/estimation/est_internal.h"

namespace ovr::peltrax {
namespace {

// The iteration limit of the quasi-Newton and conjugate techniques that the
// fits run when no MAXITER= is given.
constexpr int32_t kDefaultIterationLimit = 200;
constexpr double kDefaultGconv = 1e-8;
// A decrease of -2 log L below kNegligibleDecrease, or below the share
// kObjectiveDigits of the objective (its rounding in a sum over many
// observations), says nothing of the point.
constexpr double kNegligibleDecrease = 1e-9;
constexpr double kObjectiveDigits = 1e-13;

bool converged_code(int32_t code) { return code >= 1 && code <= 10; }

bool newton_technique(int32_t t) {
    return t == kNloTechNewton || t == kNloTechNewtonRidge || t == kNloTechTrustRegion;
}

// The criterion the first run met, kept for its status line when the check
// confirms the point at once: the module's record of it is rewritten by the
// check's run. Runs of one procedure come one at a time.
double g_kept_threshold = 0.0;

struct MetCriterion {
    const double* note_value = nullptr;
    const char* note_argument = nullptr;
    uint32_t flags = 0;
    int32_t count = 0;

    void save(OptimizerBridge* b) {
        const OptimizerOptions* op = bridge_options(b);
        note_value = op->note_value;
        if (note_value != nullptr) {
            g_kept_threshold = *note_value;
            note_value = &g_kept_threshold;
        }
        note_argument = b->run_state->note_argument;
        flags = op->criterion_flags;
        count = op->criterion_count;
    }
    void restore(OptimizerBridge* b) const {
        OptimizerOptions* op = bridge_options(b);
        op->note_value = note_value;
        b->run_state->note_argument = note_argument;
        op->criterion_flags = flags;
        op->criterion_count = count;
        op->reason_text = nullptr;
        op->reason_length = 0;
    }
};

// The point a fit is reported at, with the state of its evaluations (the
// solutions the loop reads) made there.
void back_to(PelFitContext* ctx, const std::vector<double>& x) {
    OptimState* os = ctx->optim;
    OptimizerBridge* b = &ctx->optimizer;
    const int32_t n = int32_t(x.size());
    std::copy(x.begin(), x.end(), os->params);
    if (b->problem->params != nullptr && b->problem->params != os->params)
        std::copy(x.begin(), x.end(), b->problem->params);
    const int32_t lead = ctx->fixed_leading ? ctx->optimized_fixed_count : 0;
    for (int32_t i = 0; i < ctx->covparm_count && lead + i < n; ++i)
        ctx->covparms[i] = x[size_t(lead + i)];
    optimizer_gradient_callback(b);
    b->run_state->objective = b->run_state->objective2 = os->objective;
    std::copy(b->run_state->gradient, b->run_state->gradient + n, b->run_state->final_gradient);
}

}  // namespace

int32_t continue_to_verified_optimum(PelFitContext* ctx, int32_t code) {
    OptimizerBridge* b = &ctx->optimizer;
    OptimState* os = ctx->optim;
    if (!converged_code(code) || b->problem == nullptr || b->run_state == nullptr ||
        os == nullptr || os->param_count < 1 || ctx->initpl_pass || ctx->trial_evaluation)
        return code;
    OptimizerProblem* pb = b->problem;
    const int32_t technique = pb->technique;
    if (technique == kNloTechNone) return code;
    // A Newton run met its criterion with the Hessian itself, at a point where
    // it is positive definite: that is the check.
    if (newton_technique(technique) && code != 10) return code;

    MetCriterion first;
    first.save(b);
    const int32_t n = os->param_count;
    const std::vector<double> x_end(os->params, os->params + n);
    const double f_run = b->run_state->objective;
    const int32_t first_iterations = os->subiterations;
    // The check shares the fit's iteration limit (that of its technique
    // when none was given). Its Hessian may come from differences of the
    // gradient, a call per parameter: the calls it may make are counted on
    // that basis unless MAXFUNC= was given.
    const double limit =
        !is_missing(pb->max_iterations) ? pb->max_iterations : double(kDefaultIterationLimit);
    const double saved_calls = pb->max_function_calls;
    const double left = std::max(0.0, limit - std::max(first_iterations, 0));
    if (is_missing(saved_calls))
        pb->max_function_calls = 500.0 + (os->param_count + 10.0) * std::max(left, 1.0);
    // The check's criterion is the Newton decrement: a gradient below the
    // default ABSGCONV says nothing of how far the optimum is when the
    // parameters are on a small scale. An ABSGCONV that was given stays.
    const double saved_absgconv = pb->criteria[kNloAbsGConv];
    if (is_missing(saved_absgconv)) pb->criteria[kNloAbsGConv] = 0.0;
    // Measured against the objective, the decrement lets a fit stop
    // further from the optimum the larger its constant (a response in other
    // units): the default GCONV is measured against 1 here, which costs a
    // Newton step at most. A GCONV that was given stays.
    const double saved_gconv = pb->criteria[kNloGConv];
    const double f_end = os->objective;
    if (is_missing(saved_gconv) && std::isfinite(f_end))
        pb->criteria[kNloGConv] = kDefaultGconv / std::max(std::fabs(f_end), 1.0);
    pb->technique = kNloTechNewtonRidge;
    os->iteration_offset = first_iterations;
    b->run_state->iteration_limit = left;
    const int32_t again = b->ops->slot[kNloOpRun](b, nullptr);
    pb->technique = technique;
    pb->max_function_calls = saved_calls;
    pb->criteria[kNloAbsGConv] = saved_absgconv;
    pb->criteria[kNloGConv] = saved_gconv;
    const int32_t more = int32_t(b->run_state->iteration);
    os->iteration_offset = 0;
    if (converged_code(again) && again != 10 && more == 0) {
        // Confirmed where the run stopped: its own criterion is the report.
        first.restore(b);
        return code;
    }
    if (again == -5 || (more == 0 && !converged_code(again) && again != -8)) {
        // No Newton step lowers the objective further (a criterion tighter
        // than its rounding allows), or the check could not be made (no
        // Hessian at the point): the run's own result stands, at the lowest
        // point reached.
        first.restore(b);
        return code;
    }
    if (converged_code(again) && std::isfinite(f_run) &&
        !(f_run - b->run_state->objective >
          std::max(kNegligibleDecrease, kObjectiveDigits * std::fabs(f_run)))) {
        // The Newton steps moved along a ridge on which the objective is
        // flat to its last digits (parameters the data do not identify
        // apart): the run's point was the optimum already, and it stays.
        back_to(ctx, x_end);
        first.restore(b);
        return code;
    }
    // The status names the default criterion, which the point meets.
    OptimizerOptions* op = bridge_options(b);
    if (converged_code(again) && is_missing(saved_gconv) && op->note_value != nullptr &&
        b->run_state->note_argument != nullptr &&
        std::strcmp(b->run_state->note_argument, "GCONV") == 0) {
        g_kept_threshold = kDefaultGconv;
        op->note_value = &g_kept_threshold;
    }
    return again;
}

}  // namespace ovr::peltrax

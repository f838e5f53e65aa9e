// The routines the optimiser module calls back (objective, gradient, Hessian,
// constraint rows, end of an iteration), the bounds check, and the convergence
// status of a run or of an outer loop.
#include <algorithm>
#include <cmath>
#include <vector>

#include "common/host/abi/service_stubs.h"
#include "peltrax/records/stage_table.h"
#include "peltrax/estimation/engine_ops.h"
#include "peltrax/estimation/est_internal.h"
#include "peltrax/estimation/neighbours.h"

namespace ovr::peltrax {
namespace {

constexpr int32_t kStatusLabelBytes = 256;
constexpr int32_t kTableConvergenceStatus = 36;

// Picks the evaluator for the fit. The evaluators find the level asked for in request_level and
// leave the objective in the optimiser state, from where evaluate passes it on.
int32_t dispatch(PelFitContext* ctx) {
    PelEngineOps& eng = pel_engine_ops();
    if (ctx->method_code == -1 || ctx->fixed_only_mode) {
        const bool variance = ctx->specials != nullptr && ctx->specials->variance_assigned;
        const bool logl = ctx->specials != nullptr && ctx->specials->logl_assigned;
        // The direct derivatives serve unless a variance was assigned without a log likelihood;
        // that one combination goes to pl_eval instead.
        if (!variance || logl) {
            const int32_t rc = ctx->dist == kDistMultinomial
                                   ? eng.fixed_only_derivs_multinomial(ctx)
                                   : eng.fixed_only_derivs(ctx);
            // Only a successful evaluation resets the accumulators here; after a failure the
            // caller gets the return code with them as they stand.
            if (rc == 0) reset_accumulators(ctx, 0);
            return rc;
        }
        return pl_eval(ctx);
    }
    switch (ctx->method_code) {
        case 1: return pl_eval(ctx);
        case 5: return composite_eval(ctx);
        case 0:
        case 6: return pel_est_neighbours().intapprox_eval(ctx);
        default: return 0;
    }
}

// Common body of the three callbacks, with level 1 for the objective, 2 for the gradient and 3 for
// the Hessian. The fit's gradient pointer, and at level 3 its Hessian pointer, is aimed at the
// optimiser's own arrays before the dispatch, so results written through them need no copy back.
int32_t evaluate(OptimizerBridge* b, int32_t level) {
    PelFitContext* ctx = fit_of(b);
    OptimState* os = ctx->optim;
    ctx->request_level = level;
    os->gradient = b->run_state->gradient;
    if (level == 3) os->hessian = b->run_state->hessian;
    reset_accumulators(ctx, 1);
    const int32_t rc = dispatch(ctx);
    // A trial evaluation leaves the optimiser's objective and all the counters as they were; the
    // value is then found only in the fit's own state.
    if (level == 1 && ctx->trial_evaluation) return rc;
    b->run_state->objective = os->objective;
    b->run_state->objective2 = os->objective;
    ++b->run_state->evaluations;
    if (level == 1) {
        os->run_evaluations = b->run_state->evaluations;
        ++os->evaluations;
    } else {
        // Derivative calls count as evaluations too: one call at each level adds 3 to evaluations,
        // 2 to gradient_evaluations and 1 to hessian_evaluations.
        ++os->gradient_evaluations;
        ++os->evaluations;
        if (level == 3) ++os->hessian_evaluations;
    }
    return rc;
}

void ensure_status_buffer(PelFitContext* ctx) {
    if (ctx->status_text == nullptr) {
        ctx->status_text = est_chars(ctx, kStatusLabelBytes);
        ctx->label_buffer_size = kStatusLabelBytes;
    }
}

// Cuts the text to the buffer less its terminator, so 300 characters in a buffer of 256 leave 255.
// A negative length gives an empty text.
void set_text(PelFitContext* ctx, const char* text, int32_t length) {
    ensure_status_buffer(ctx);
    if (length > ctx->label_buffer_size - 1) length = ctx->label_buffer_size - 1;
    if (length < 0) length = 0;
    // The source may lie inside the status buffer itself, as when strip_prefix shifts the text
    // forward, so the copy must allow overlap.
    std::memmove(ctx->status_text, text, size_t(length));
    ctx->status_text[length] = '\0';
    ctx->status_text_length = length;
}

// The text of a catalogue message with its arguments as the status text.
template <class... Args>
void set_text_message(PelFitContext* ctx, int32_t catalogue, int32_t number, Args... args) {
    char buffer[512];
    const int32_t n = hostFormatMessage(buffer, int32_t(sizeof buffer), catalogue, number, args...);
    // The formatted length can exceed what the buffer holds, so it is limited to 511 before the
    // text is copied.
    set_text(ctx, buffer, n < int32_t(sizeof buffer) ? n : int32_t(sizeof buffer) - 1);
}

// Removes a leading "NOTE", "WARNING" or "ERROR" and the two characters after it.
void strip_prefix(PelFitContext* ctx) {
    for (int32_t number = 95; number <= 97; ++number) {
        char prefix[64];
        const int32_t n = hostFormatMessage(prefix, int32_t(sizeof prefix), kCatRunReasons, number);
        if (n <= 0) continue;
        // The length test keeps the remainder from going negative. "NOTE: Done" has 10 characters
        // and a prefix of 4, so the text restarts at position 6 with 4 characters.
        if (ctx->status_text_length >= n + 2 && std::memcmp(ctx->status_text, prefix, size_t(n)) == 0) {
            set_text(ctx, ctx->status_text + n + 2, ctx->status_text_length - n - 2);
            return;
        }
    }
}

void request_status_table(PelFitContext* ctx) {
    peltrax_stages().print_result_tables(ctx, kTableConvergenceStatus);
}

}  // namespace

int32_t optimizer_objective_callback(OptimizerBridge* b) { return evaluate(b, 1); }
int32_t optimizer_gradient_callback(OptimizerBridge* b) { return evaluate(b, 2); }
int32_t optimizer_hessian_callback(OptimizerBridge* b) { return evaluate(b, 3); }

// Numbers the rows from 0 through both sets, equality constraints first. With 2 equality and 3
// ordinal rows, index 1 is the second equality row and index 3 the second ordinal row. An index
// past the end returns 0 and leaves row and rhs unwritten.
int32_t optimizer_constraint_row_callback(OptimizerBridge* b, int32_t index, double* row,
                                          double* rhs) {
    PelFitContext* ctx = fit_of(b);
    const LinearConstraintSet* eq = ctx->equality_constraints;
    const LinearConstraintSet* set = ctx->ordinal_constraints;
    int32_t k = index;
    if (eq != nullptr && k < eq->row_count) {
        set = eq;
    } else if (eq != nullptr) {
        k -= eq->row_count;
    }
    if (set == nullptr || k < 0 || k >= set->row_count) return 0;
    // Rows lie row_stride apart but only coef_count values are copied, so the two must not be
    // interchanged.
    std::memcpy(row, set->coefficients + int64_t(k) * set->row_stride,
                sizeof(double) * size_t(set->coef_count));
    *rhs = set->rhs != nullptr ? set->rhs[k] : 0.0;
    return 0;
}

namespace {

// A row of the iteration history. A fit that works in centred and scaled
// columns shows its parameters, its gradient and the largest gradient as
// those of the columns as given, the form of every table after the fit; the
// optimiser's own values are put back once the row is written.
void history_row_as_given(PelFitContext* ctx, OptimizerBridge* b) {
    OptimState* os = ctx->optim;
    const int32_t n = os->param_count;
    // The vector of a pseudo-likelihood run holds no fixed effects.
    const bool fixed_in_vector = ctx->fixed_leading || ctx->method_code == -1;
    // With nothing to convert, the row is written from the values as they stand and no copies are
    // made.
    if (!ctx->scaled_columns || !fixed_in_vector || n < 1) {
        pel_est_neighbours().iteration_history_table(ctx);
        return;
    }
    std::vector<double> params, gradient;
    if (os->params != nullptr) {
        params.assign(os->params, os->params + n);
        // The parameters are converted only while solution_tag is 1, but they are saved and put
        // back either way.
        if (ctx->solution_tag == 1) unscale_solution(ctx, os->params);
    }
    if (os->gradient_copy != nullptr) {
        gradient.assign(os->gradient_copy, os->gradient_copy + n);
        unscale_gradient(ctx, os->gradient_copy);
    }
    OptimizerProgress* progress = b->run_state != nullptr ? &b->run_state->progress : nullptr;
    const double max_gradient = progress != nullptr ? progress->max_gradient : 0.0;
    // The largest gradient must be taken again after the conversion, since scaling can change
    // which element is largest. A value that is not finite is left to show as it is.
    if (progress != nullptr && os->gradient_copy != nullptr && std::isfinite(max_gradient)) {
        double largest = 0.0;
        for (int32_t i = 0; i < n; ++i)
            if (std::isfinite(os->gradient_copy[i])) largest = std::max(largest, std::fabs(os->gradient_copy[i]));
        progress->max_gradient = largest;
    }
    pel_est_neighbours().iteration_history_table(ctx);
    // Restored after the table call and not before, because the table finds the converted figure
    // in the progress record.
    if (progress != nullptr) progress->max_gradient = max_gradient;
    if (!params.empty()) std::copy(params.begin(), params.end(), os->params);
    if (!gradient.empty()) std::copy(gradient.begin(), gradient.end(), os->gradient_copy);
}

}  // namespace

// Closes an iteration: it takes over the optimiser's objective, works out the change, writes the
// history row and then clears the counters of the iteration. The counters must be cleared last, so
// that they still hold their counts when the row is written.
int32_t optimizer_iteration_callback(OptimizerBridge* b) {
    PelFitContext* ctx = fit_of(b);
    if (ctx->suspend_iteration_callback) return 0;
    OptimState* os = ctx->optim;
    os->previous_subiterations = os->subiterations;
    os->subiterations = int32_t(b->run_state->iteration);
    os->objective = b->run_state->objective;
    // The change is positive when the objective falls: from 120.5 to 118.0 it is 2.5. The first
    // iteration has no predecessor and gets a missing value, so previous_objective must be
    // overwritten only after this line.
    os->change = is_missing(os->previous_objective) ? missing_value()
                                                    : os->previous_objective - os->objective;
    os->previous_objective = os->objective;
    if (ctx->procedure_history) {
        // The offset continues the numbering from earlier runs: an offset of 4 shows the
        // optimiser's iteration 1 as 5.
        os->subiterations += os->iteration_offset;
        os->iteration = os->subiterations;
        // The history row converts gradient_copy in place, so it needs a fresh copy here; the
        // optimiser's own gradient is not touched by that.
        if (os->gradient_copy != nullptr && os->gradient != nullptr)
            std::memcpy(os->gradient_copy, os->gradient, sizeof(double) * size_t(os->param_count));
        history_row_as_given(ctx, b);
        const int32_t t = b->problem->technique;
        if ((t == 2 || t == 3 || t == 4) && ctx->scoring) {
            // Iteration 0 uses up no scoring step. With scoring_left at 2, iterations 1 and 2
            // bring it to 0, and scoring ends with 2 as the stop iteration.
            if (os->iteration >= 1) --ctx->scoring_left;
            if (ctx->scoring_left < 1) {
                ctx->scoring_left = 0;
                ctx->scoring = 0;
                os->scoring_stop_iteration = os->iteration;
            }
        }
    }
    if (ctx->iteration_notes && ctx->procedure_history)
        hostIssueMessage(kCatPeltrax, 351, os->iteration);
    if (ctx->procedure_history) {
        os->evaluations = 0;
        os->subject_message_done = 0;
    }
    os->gradient_evaluations = 0;
    // The flag must be taken before the Hessian count is cleared on the next line.
    ctx->hessian_in_iteration = os->hessian_evaluations > 0;
    os->hessian_evaluations = 0;
    return 0;
}

// Returns 17 at the first parameter outside its bounds and 0 otherwise. A value equal to a bound
// is accepted, and a null array means no bounds on that side.
int32_t check_parameter_bounds(const double* x, const double* lower, const double* upper,
                               int32_t n) {
    if (x == nullptr) return 0;
    for (int32_t i = 0; i < n; ++i) {
        if (lower != nullptr && x[i] < lower[i]) return 17;
        if (upper != nullptr && x[i] > upper[i]) return 17;
    }
    return 0;
}

// Prefers the text supplied by the optimiser and otherwise looks up message 361 - code, so code -3
// gives message 364. The buffer must hold at least one character for the terminator; the returned
// length leaves it out.
int32_t optimizer_stop_reason(OptimizerBridge* b, int32_t code, char* reason, int32_t size) {
    const OptimizerOptions* op = bridge_options(b);
    int32_t len = 0;
    if (op != nullptr && op->reason_text != nullptr && op->reason_length > 0) {
        len = op->reason_length < size - 1 ? op->reason_length : size - 1;
        std::memcpy(reason, op->reason_text, size_t(len));
    } else {
        len = hostFormatMessage(reason, size, kCatPeltrax, 361 - code);
        if (len < 0) len = 0;
        if (len > size - 1) len = size - 1;
    }
    reason[len] = '\0';
    return len;
}

// Returns 0 for a run taken as converged and 7 for one that is not. Text and status are set before
// the table is requested, so that the table can show them.
int32_t convergence_status_text(OptimizerBridge* b, int32_t code) {
    PelFitContext* ctx = fit_of(b);
    OptimState* os = ctx->optim;
    OptimizerOptions* op = bridge_options(b);
    ensure_status_buffer(ctx);
    // Where the procedure does not make the status itself, the text already in the buffer is
    // logged unchanged.
    if (!os->status_by_procedure) {
        request_status_table(ctx);
        hostLogPrintf("   %*s", ctx->status_text_length, ctx->status_text);
        return code < 0 ? 7 : 0;
    }
    if (code == 123456 || code == 1234567) {
        set_text_message(ctx, kCatPeltrax, 697);
        ctx->convergence_status = 3;
        request_status_table(ctx);
    }
    if (code >= 0) {
        // The order of the tests decides the outcome: a criterion with a value wins over a
        // supplied reason, and both over the general notes.
        if (op->note_value != nullptr) {
            const char* arg = b->run_state->note_argument ? b->run_state->note_argument : "";
            set_text_message(ctx, kCatCriterion, 7, *op->note_value, arg);
            strip_prefix(ctx);
            ctx->convergence_status = 0;
            request_status_table(ctx);
            return 0;
        }
        // A supplied reason counts as not converged even though the code is not negative: the
        // status is 1 and the return 7.
        if (op->reason_text != nullptr && op->reason_length > 0) {
            set_text(ctx, op->reason_text, op->reason_length);
            strip_prefix(ctx);
            ctx->convergence_status = 1;
            request_status_table(ctx);
            return 7;
        }
        if (op->criterion_flags != 0 && op->criterion_count >= 1) {
            set_text_message(ctx, kCatBridgeNotes, 103);
            ctx->convergence_status = 0;
            request_status_table(ctx);
            return 0;
        }
        // Without an optimisation technique there is no convergence to report, so neither text nor
        // table is produced here.
        if (b->run_state->technique != nullptr && *b->run_state->technique == kNloTechNone)
            return 0;
        set_text_message(ctx, kCatBridgeNotes, 107);
        ctx->convergence_status = 0;
        request_status_table(ctx);
        return 0;
    }
    if (code == -10000000) {
        hostIssueMessage(kCatPeltrax, 359);
        set_text_message(ctx, kCatPeltrax, 359);
    } else if (code == -32) {
        hostIssueMessage(kCatPeltrax, 358);
        set_text_message(ctx, kCatPeltrax, 358);
    } else if (code >= -11 && code <= -1) {
        // The same reason goes to the log and into the status text. Message 360 also names the
        // iteration, and 361 serves when the iteration number is negative.
        char reason[256];
        const int32_t len = optimizer_stop_reason(b, code, reason, int32_t(sizeof reason));
        if (os->iteration >= 0) {
            hostIssueMessage(kCatPeltrax, 360, os->iteration, len, reason);
            set_text_message(ctx, kCatPeltrax, 360, os->iteration, len, reason);
        } else {
            hostIssueMessage(kCatPeltrax, 361, len, reason);
            set_text_message(ctx, kCatPeltrax, 361, len, reason);
        }
    }
    // Any negative code ends here with status 2. One that matches none of the cases above keeps
    // the text it came with.
    strip_prefix(ctx);
    ctx->convergence_status = 2;
    request_status_table(ctx);
    return 7;
}

// Sets the status for a run or outer loop whose outcome is already known, and rewrites code to
// match. Unlike convergence_status_text it requests no table.
void set_convergence_status(PelFitContext* ctx, int32_t iterations, int32_t converged,
                            int32_t* code, int32_t stop_reason) {
    OptimState* os = ctx->optim;
    const bool likelihood = ctx->normal_linear || ctx->method_code == 0 || ctx->method_code == 6;
    if (converged) {
        // A failed objective or stop reason 20 overrides the converged flag, and code becomes -32,
        // which convergence_status_text treats as a failure of its own.
        if (os->objective >= kFailedObjective || stop_reason == 20) {
            ctx->convergence_status = 2;
            set_text_message(ctx, kCatPeltrax, 175);
            *code = -32;
            return;
        }
        ctx->convergence_status = 0;
        // Outside the likelihood methods the message names the criterion that was met: a change of
        // 1e-9 against a relative tolerance of 1e-8 gives the relative one, a larger change the
        // absolute one.
        if (likelihood) set_text_message(ctx, kCatPeltrax, 105);
        else if (ctx->relative_tolerance > os->change)
            set_text_message(ctx, kCatPeltrax, 102, ctx->relative_tolerance);
        else
            set_text_message(ctx, kCatPeltrax, 103, ctx->absolute_tolerance);
        *code = 0;
        return;
    }
    // The count starts at 1 and the reported iteration at 0, so 5 becomes 4, and both 0 and 1
    // become 0.
    os->iteration = iterations < 1 ? 0 : iterations - 1;
    if (ctx->technique == kNloTechNone) {
        if (likelihood) set_text_message(ctx, kCatPeltrax, 694);
        else set_text_message(ctx, kCatPeltrax, 695, os->iteration);
        ctx->convergence_status = 0;
    } else if (*code == 123456 || *code == 1234567) {
        set_text_message(ctx, kCatPeltrax, 697);
        ctx->convergence_status = 3;
    } else {
        set_text_message(ctx, kCatPeltrax, 104);
        ctx->convergence_status = 1;
    }
    // Likelihood methods keep the code they came with. For the others 1234567 is kept too, while
    // 123456 is replaced below.
    if (likelihood) return;
    if (*code == 1234567) return;
    *code = ctx->technique == kNloTechNone ? 0 : -8;
}

}  // namespace ovr::peltrax

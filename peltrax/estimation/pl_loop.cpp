// The doubly iterative pseudo-likelihood loop: one optimiser run per outer
// iteration on the linearised model, the solutions refreshed after each run,
// and the convergence measure over the fixed effects and covariance parameters.
#include "common/host/abi/service_stubs.h"
#include "peltrax/data/data_pass.h"
#include "peltrax/engine/engine.h"
#include "peltrax/estimation/engine_ops.h"
#include "peltrax/estimation/est_internal.h"
#include "peltrax/estimation/neighbours.h"

namespace ovr::peltrax {
namespace {

constexpr int32_t kStopReason = 20;
constexpr double kDefaultOuterIterations = 20.0;

double* current_fixed(PelFitContext* ctx) { return ctx->fixed_solution; }

// The relative gradient criterion of the optimiser (GCONV) measures the
// predicted decrease against the criterion, most of which is the constant
// of the pseudo-data: in the thousands it lets a run stop short of the
// linear model's optimum, at a point the next linearisation hardly moves,
// and the loop would take that for its fixed point. A loop that stops moving
// while the gradient is not yet small (above ABSGCONV) goes on with the
// criterion measured against 1 instead; a GCONV the user gave is kept.
struct GradientCriterion {
    bool user_given = true;
    bool tightened = false;
    double absolute = 1e-5;  // ABSGCONV
    double gconv = 1e-8;     // GCONV once tightened

    void read(const OptimizerProblem* pb) {
        user_given = !is_missing(pb->criteria[kNloGConv]);
        if (!is_missing(pb->criteria[kNloAbsGConv])) absolute = pb->criteria[kNloAbsGConv];
    }
    // True when the loop must go on although the parameters stopped moving:
    // the largest gradient over the parameters not at a bound is above
    // ABSGCONV (once per fit).
    bool short_of_optimum(const OptimizerRunState* rs, double objective) {
        if (user_given || tightened || rs == nullptr || !(rs->progress.max_gradient > absolute)) return false;
        tightened = true;
        gconv = 1e-8 / std::fmax(is_missing(objective) ? 1.0 : std::fabs(objective), 1.0);
        return true;
    }
    // The same tightening when the loop stalls short of its fixed point: the
    // change of an outer iteration no longer falls below half the one before
    // while the run ended with its gradient above ABSGCONV. Runs that stop
    // that short of the linear model's optimum move the next linearisation
    // about as far as the last, and the loop would go on until its limit.
    void tighten_if_stalled(const OptimizerRunState* rs, double objective, double change, double previous) {
        if (!is_missing(previous) && change >= 0.5 * previous) short_of_optimum(rs, objective);
    }
    void apply(OptimizerProblem* pb) const {
        if (tightened) pb->criteria[kNloGConv] = gconv;
    }
};

void zero_re_solutions(PelFitContext* ctx) {
    if (ctx->re_solution != nullptr && ctx->re_solution_length > 0)
        std::memset(ctx->re_solution, 0, sizeof(double) * size_t(ctx->re_solution_length));
}

void fill_objective_params(PelFitContext* ctx) {
    if (ctx->objective_params == nullptr) return;
    for (int32_t i = 0; i < ctx->optim->param_count; ++i) ctx->objective_params[i] = -kBig;
}

// The change of one outer iteration over fixed effects and covariance parameters.
double outer_change(PelFitContext* ctx, const double* prev_fixed, const double* prev_cov,
                    int32_t p, int32_t q, uint8_t* absolute) {
    const double* fx = current_fixed(ctx);
    const double a = fx != nullptr ? max_parameter_change(prev_fixed, fx, p, ctx->singular_tolerance, absolute)
                                   : 0.0;
    const double b = max_parameter_change(prev_cov, ctx->covparms, q, ctx->singular_tolerance, absolute);
    return a > b ? a : b;
}

}  // namespace

// The route of the linear model's evaluations. A model with G-side random
// effects named by a SUBJECT= effect is evaluated from each subject's
// cross-products of [X Z y], with q-order matrices in place of each
// subject's V: when R has no parameters of its own (the residual scale at
// most, profiled or fixed) the cross-products are formed once per
// pseudo-data (mode 1); when it has, and the group's rows are not held in
// memory, they are formed anew from the blocks of R at each evaluation
// (mode 2), so that no subject's V of the order of its rows is formed.
// Without a SUBJECT= effect the group is one block: when R has parameters
// of its own, the cross-products are formed anew at each evaluation from
// R's blocks (mode 2 without a subject effect), whether the rows are held
// in memory or on file, so that no V of the order of the group's rows is
// formed; when it has none and the rows are not held in memory, the whole
// data's cross-products are formed once per pseudo-data with the fixed
// effects absorbed and kept in the row files (mode 1 without a subject
// effect). Any other keeps its mode.
//
// With the rows on file, the cross-products are kept only where keeping
// them pays (crossproducts_pay): otherwise every evaluation forms them from
// the rows (mode 3 in place of 1, mode 4 in place of 2; the sub-modes 5 to
// 8 record the variant).
//
// A group's mode is chosen once, before its first evaluation: a mode other
// than 0 is kept, so that the starting values, the loop and a quadrature
// fit after its pseudo-likelihood pre-fit all evaluate by the same route.
void choose_processing_mode(PelFitContext* ctx) {
    if (ctx->processing_mode != kModeInMemory || ctx->re_count < 1) return;
    const bool plain_r = ctx->r_param_count == 0 && (ctx->scale_handling == 0 || ctx->scale_handling == 2);
    const bool rows_on_file = ctx->data != nullptr && data_row_cache(ctx, ctx->data) == nullptr;
    const bool variant = rows_on_file && !crossproducts_pay(ctx);
    if (!ctx->has_subject_effect) {
        if (ctx->subject_count != 1 || ctx->dist == kDistMultinomial) return;
        if (!plain_r) {
            ctx->processing_mode = variant ? 4 : 2;
            ctx->processing_submode = variant ? 8 : 4;
        } else if (rows_on_file && !ctx->single_block) {
            ctx->processing_mode = variant ? 3 : 1;
            ctx->processing_submode = variant ? 6 : 2;
        }
        return;
    }
    if (ctx->single_block) return;
    if (plain_r) {
        ctx->processing_mode = variant ? 3 : 1;
        ctx->processing_submode = variant ? 5 : 1;
    } else if (rows_on_file) {
        ctx->processing_mode = variant ? 4 : 2;
        ctx->processing_submode = variant ? 8 : 3;
    }
}

double max_parameter_change(const double* a, const double* b, int32_t n, double tolerance,
                            uint8_t* absolute) {
    double largest_abs = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        const double d = std::fabs(a[i] - b[i]);
        if (d > largest_abs) largest_abs = d;
    }
    if (*absolute) return largest_abs;
    double rel = -kBig;
    bool any = false;
    for (int32_t i = 0; i < n; ++i) {
        const double m = (std::fabs(a[i]) + std::fabs(b[i])) / 2.0;
        if (m > tolerance) {
            const double r = std::fabs(a[i] - b[i]) / m;
            if (r > rel) rel = r;
            any = true;
        }
    }
    if (!any) {
        *absolute = 1;
        return largest_abs;
    }
    return rel;
}

int32_t update_solutions(PelFitContext* ctx, int32_t subject_specific, int32_t final_pass) {
    PelEstNeighbours& nb = pel_est_neighbours();
    const int32_t p = ctx->fixed_count;
    if (!subject_specific) {
        // Where the last evaluation left its solution, which the engine
        // records: a guess from the kind of the last pass and the mode would
        // read a stale row after an evaluation that was made in memory or
        // by another route than the mode's.
        const double* from = last_fixed_solution(ctx);
        if (from != nullptr && ctx->fixed_solution != nullptr && p > 0)
            std::memmove(ctx->fixed_solution, from, sizeof(double) * size_t(p));
        return 0;
    }
    double* row = ctx->xy_store ? ctx->xy_store + ctx->xy_response_offset : nullptr;
    // The solutions by subject from the residuals at the swept fixed-effects
    // solution, which then becomes the fit's: the subjects are loaded (and
    // their pseudo-data formed) about the previous solutions first.
    auto by_subject = [&](int32_t prediction) {
        const int32_t rc = nb.predict_re_solutions(ctx, row, prediction);
        if (rc == 0 && row != nullptr && ctx->fixed_solution != nullptr && p > 0)
            std::memmove(ctx->fixed_solution, row, sizeof(double) * size_t(p));
        return rc;
    };
    // The whole-data route keeps the joint matrix swept in full: its
    // prediction errors are read from it rather than from a V of all rows.
    const bool joint_kept = whole_data_route(ctx) && !ctx->has_subject_effect;
    if (ctx->predict_by_subject && !joint_kept) return by_subject(final_pass);
    const bool whole = (final_pass && ctx->full_joint_solution) ||
                       (ctx->pass_kind == 1 && !ctx->has_subject_effect) ||
                       (ctx->pass_kind == 2 && ctx->processing_submode != 3);
    if (whole) {
        const int32_t rc = nb.lmm_objective_swept(ctx);
        if (rc != 0) return rc;
        const double* from = ctx->xy_swept ? ctx->xy_swept + ctx->joint_solution_offset : nullptr;
        if (from != nullptr) {
            if (ctx->re_solution != nullptr)
                std::memmove(ctx->re_solution, from + p, sizeof(double) * size_t(ctx->re_solution_length));
            if (ctx->fixed_solution != nullptr && p > 0)
                std::memmove(ctx->fixed_solution, from, sizeof(double) * size_t(p));
        }
        return final_pass && ctx->predict_by_subject ? prediction_covariance_from_joint(ctx) : 0;
    }
    return by_subject(0);
}

int32_t pl_outer_loop(PelFitContext* ctx) {
    OptimState* os = ctx->optim;
    OptimizerBridge* b = &ctx->optimizer;
    PelEstNeighbours& nb = pel_est_neighbours();
    const int32_t p = ctx->fixed_count;
    const int32_t q = covparm_positions(ctx);
    const uint8_t requested = (ctx->re_count != 0 && (ctx->pl_variant == 1 || ctx->pl_variant == 2)) ? 1 : 0;
    ctx->subject_specific = requested;
    os->eval_kind = 1;
    os->normal_linear_fit = ctx->normal_linear;
    os->pseudo_data_fit = !ctx->normal_linear;
    ctx->procedure_history = ctx->normal_linear;
    const bool technique_one = ctx->technique == kNloTechNone;
    choose_processing_mode(ctx);

    if (ctx->normal_linear) {
        int32_t code = continue_to_verified_optimum(ctx, b->ops->slot[kNloOpRun](b, nullptr));
        const bool usable = (code >= 1 && code <= 10) || (code == 0 && technique_one) ||
                            ctx->initpl_pass || code == 123456 || code == 1234567;
        if (usable) {
            const int32_t ss = ctx->full_joint_solution || ctx->predict_by_subject || ctx->initpl_pass ||
                               ctx->output_solutions;
            update_solutions(ctx, ss, 1);
        }
        const int32_t converged = code >= 1 && code <= 10;
        nb.end_iteration_history(ctx);
        set_convergence_status(ctx, os->iteration + 1, converged, &code, 0);
        return code;
    }

    double* work = est_doubles(ctx, int64_t(p) + q);
    double* prev_fixed = work;
    double* prev_cov = work + p;
    double limit = ctx->max_outer_iterations;
    if (ctx->initpl_pass && ctx->quadrature != nullptr) {
        limit = ctx->quadrature->initpl;
    } else if (is_missing(limit)) {
        limit = is_missing(b->problem->max_iterations) ? kDefaultOuterIterations : b->problem->max_iterations;
        ctx->max_outer_iterations = limit;
    }
    auto refresh = [&] {
        if (ctx->fixed_solution != nullptr && p > 0)
            std::memcpy(prev_fixed, ctx->fixed_solution, sizeof(double) * size_t(p));
        if (ctx->covparms != nullptr && q > 0)
            std::memcpy(prev_cov, ctx->covparms, sizeof(double) * size_t(q));
    };

    int32_t code = 0;
    int32_t stop_reason = 0;
    int32_t k = 0;
    int32_t converged = 0;
    bool enter_loop = true;
    GradientCriterion gconv;
    gconv.read(b->problem);
    double previous_change = missing_value();
    if (!ctx->fixed_refit_flag) {
        if (ctx->subject_specific && optimizer_objective_callback(b) == 0 &&
            update_solutions(ctx, 1, 0) != 0)
            zero_re_solutions(ctx);
    } else {
        // A pre-step about zero random effects on the transformed response.
        zero_re_solutions(ctx);
        ctx->transform_response = 1;
        ctx->work_file_flag = 0;
        refresh();
        code = b->ops->slot[kNloOpRun](b, nullptr);
        bool go_on = code == 10 || code == -8 || (code >= 1 && code <= 9) || code == 123456 ||
                     (code == 0 && technique_one) || os->param_count == 0;
        if (code == 10) {
            for (int32_t i = 0; i < os->param_count; ++i)
                os->params[i] = 0.2 * (prev_cov[i] + os->params[i]);
            ctx->request_level = ctx->processing_mode == 1 ? 2 : 1;
            reset_accumulators(ctx, 1);
            const int32_t rc = pel_engine_ops().lmm_objective(ctx);
            if (rc != 0) go_on = false;
            else if (ctx->fit_terms != nullptr) update_fit_criteria(ctx, 2);
        }
        if (code == 1234567) go_on = false;
        if (!go_on && code != 1234567 && !(code == -5)) {
            if (nb.start_fixed_effects(ctx) != 0) hostIssueMessage(kCatPeltrax, 83, -1);
        }
        if (go_on && update_solutions(ctx, ctx->subject_specific, 0) == 0) {
            ctx->transform_response = 0;
            prepare_optimizer(ctx, ctx->method_code, 1);
            gconv.read(b->problem);
            fill_objective_params(ctx);
        } else {
            enter_loop = false;
            stop_reason = kStopReason;
        }
    }

    if (enter_loop) {
        refresh();
        ctx->transform_response = 0;
        ctx->work_file_flag = 0;
        for (k = 0; k < int32_t(limit); ++k) {
            code = b->ops->slot[kNloOpRun](b, nullptr);
            const int32_t t = b->run_state->technique ? *b->run_state->technique : 0;
            if ((t == 2 || t == 3 || t == 4) && ctx->scoring) {
                if (k >= 1) --ctx->scoring_left;
                if (ctx->scoring_left < 1) {
                    ctx->scoring_left = 0;
                    ctx->scoring = 0;
                    os->scoring_stop_iteration = k;
                }
            }
            bool restart = false;
            if (code == 10) {
                stop_reason = 1;
            } else if (code == -8 || (code >= 1 && code <= 9) || code == 123456) {
                stop_reason = 1;
                if (requested && !ctx->subject_specific) ctx->subject_specific = 1;
            } else if (code == 1234567) {
                stop_reason = kStopReason;
                break;
            } else if ((code == 0 && technique_one) || os->param_count == 0) {
                stop_reason = 1;
            } else {
                uint8_t abs_flag = 0;
                if (code == -5 && max_parameter_change(prev_cov, ctx->covparms, q, ctx->singular_tolerance,
                                                       &abs_flag) > ctx->relative_tolerance) {
                    stop_reason = 2;
                } else if (ctx->subject_specific && requested) {
                    ctx->subject_specific = 0;
                    stop_reason = 3;
                } else {
                    restart = true;
                    stop_reason = 4;
                }
            }
            if (restart) {
                if (nb.start_fixed_effects(ctx) != 0) {
                    hostIssueMessage(kCatPeltrax, 83, k);
                    stop_reason = kStopReason;
                    break;
                }
                os->iteration = k;
                os->change = missing_value();
                nb.iteration_history_table(ctx);
                refresh();
                prepare_optimizer(ctx, ctx->method_code, 1);
                gconv.apply(b->problem);
                fill_objective_params(ctx);
                ctx->work_file_flag = 0;
                continue;
            }
            if (update_solutions(ctx, ctx->subject_specific, 0) != 0) {
                stop_reason = kStopReason;
                break;
            }
            copy_run_gradient(b->run_state, b->run_state->gradient, os->gradient_copy, os->param_count);
            uint8_t abs_flag = 0;
            double change = outer_change(ctx, prev_fixed, prev_cov, p, q, &abs_flag);
            os->change = change;
            const bool abs_given = !is_missing(ctx->absolute_tolerance);
            bool done;
            if (abs_given && abs_flag) done = change < ctx->absolute_tolerance;
            else done = change < ctx->relative_tolerance;
            if (abs_given && !done) {
                abs_flag = 1;
                change = outer_change(ctx, prev_fixed, prev_cov, p, q, &abs_flag);
                done = change < ctx->absolute_tolerance;
            }
            if (done && !technique_one && gconv.short_of_optimum(b->run_state, os->objective)) done = false;
            if (!done && !technique_one)
                gconv.tighten_if_stalled(b->run_state, os->objective, change, previous_change);
            previous_change = change;
            os->iteration = k;
            nb.iteration_history_table(ctx);
            if (ctx->iteration_notes) hostIssueMessage(kCatPeltrax, 344, os->subiterations, k);
            refresh();
            if (done && ctx->subject_specific == requested) {
                ctx->work_file_flag = ctx->processing_mode == 1;
                update_solutions(ctx, ctx->full_joint_solution || ctx->predict_by_subject || ctx->output_solutions, 1);
                converged = 1;
                break;
            }
            prepare_optimizer(ctx, ctx->method_code, 1);
            gconv.apply(b->problem);
            fill_objective_params(ctx);
            ctx->work_file_flag = 0;
        }
    }

    if (!converged && ctx->subject_gradient_spec != nullptr) {
        ctx->work_file_flag = ctx->processing_mode == 1;
        if (ctx->fixed_solution != nullptr && p > 0)
            std::memcpy(ctx->fixed_solution, prev_fixed, sizeof(double) * size_t(p));
        if (ctx->objective_params != nullptr)
            std::memcpy(ctx->objective_params, os->params, sizeof(double) * size_t(os->param_count));
    }
    est_release(work);
    nb.end_iteration_history(ctx);
    set_convergence_status(ctx, k, converged, &code, stop_reason);
    return code;
}

}  // namespace ovr::peltrax

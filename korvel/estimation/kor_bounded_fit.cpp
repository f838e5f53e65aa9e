// The bounded fit: a Newton-type minimiser with a ridge, a projected line
// search and an active set of parameters held at their simple bounds. It
// knows nothing of the model: objective, derivatives and the convergence test
// come through three callbacks, which run the fit state machine.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "common/numeric/chol_row.h"
#include "korvel/estimation/kor_fit.h"
#include "korvel/estimation/kor_linear.h"

using kor_linear::packed_size;
using kor_linear::pk;

namespace {

constexpr double kNone = DBL_MAX;
constexpr double kStepEps = 1.110223024625157e-13;
constexpr double kDirectionEps = 1.110223024625157e-16;

struct Minimiser {
    void* context;
    KorActiveSetProblem* pr;
    KorActiveSetOptions* opt;
    double* ridge;
    KorObjectiveCallback objective;
    int32_t n;
};

void activate(Minimiser& m, int32_t index) {
    m.pr->free_marks[index] = 0;
    m.pr->active_list[m.opt->active_count] = index;
    m.opt->active_count += 1;
    *m.ridge = 0.0;
}

void release(Minimiser& m, int32_t index) {
    int32_t at = -1;
    for (int32_t i = 0; i < m.opt->active_count; ++i)
        if (m.pr->active_list[i] == index) at = i;
    if (at < 0) return;
    for (int32_t i = at; i + 1 < m.opt->active_count; ++i)
        m.pr->active_list[i] = m.pr->active_list[i + 1];
    m.opt->active_count -= 1;
    m.pr->active_list[m.opt->active_count] = -1;
    m.pr->free_marks[index] = 1;
    *m.ridge = 0.0;
}

double evaluate_at(Minimiser& m, const double* direction, double t) {
    for (int32_t i = 0; i < m.n; ++i)
        m.pr->parameters[i] = m.pr->previous_parameters[i] + t * direction[i];
    return m.objective(m.context);
}

// Why a line search took no step.
enum ZeroStep : int32_t {
    kMoved = 0,
    kNegligibleStep = 1,  // the direction is below the parameters' resolution
    kNoProgress = 2,      // no decrease found, or a bound activated
};

// The full Newton step where the decrease it predicts is below what the
// objective can show: accepted unless the objective rises beyond its
// rounding. Near the optimum the quadratic model is exact to far more
// digits than the objective's difference, so in a flat direction this
// step still moves the parameters to the optimum. Returns 1 when taken.
bool unmeasurable_newton_step(Minimiser& m, const double* s, double A) {
    KorActiveSetProblem* pr = m.pr;
    const double g0 = pr->objective_value;
    if (*m.ridge != 0.0 || A < 1.0) return false;
    const double u = evaluate_at(m, s, 1.0);
    if (!(u <= g0 + kStepEps * std::fabs(g0))) {
        for (int32_t i = 0; i < m.n; ++i) pr->parameters[i] = pr->previous_parameters[i];
        m.objective(m.context);
        return false;
    }
    pr->previous_objective_value = g0;
    pr->objective_value = u;
    return true;
}

// Returns the step length taken (0 for none, with the reason in *why); may
// activate the blocking bound.
double projected_line_search(Minimiser& m, const double* s, double* blocked_flag, int32_t* why) {
    KorActiveSetProblem* pr = m.pr;
    const int32_t n = m.n;
    const double* x0 = pr->previous_parameters;
    const double g0 = pr->objective_value;
    *blocked_flag = 0;
    *why = kNoProgress;
    double xx = 0, ss = 0;
    for (int32_t i = 0; i < n; ++i) {
        xx += x0[i] * x0[i];
        ss += s[i] * s[i];
    }
    if (std::sqrt(xx) * kStepEps >= std::sqrt(ss)) {
        pr->previous_objective_value = pr->objective_value;
        *why = kNegligibleStep;
        return 0.0;
    }
    double A = 10.0;
    int32_t b = -1;
    for (int32_t i = 0; i < n; ++i) {
        if (!pr->free_marks[i] || std::fabs(s[i]) < kDirectionEps) continue;
        double ai;
        if (s[i] > 0) {
            if (pr->upper_bounds[i] == kNone) continue;
            ai = (pr->upper_bounds[i] - x0[i]) / s[i];
        } else {
            if (pr->lower_bounds[i] == -kNone) continue;
            ai = (x0[i] - pr->lower_bounds[i]) / (-s[i]);
        }
        if (ai <= A) {
            A = std::max(ai, 0.0);
            b = i;
        }
    }
    double slope = 0;
    for (int32_t i = 0; i < n; ++i) slope += pr->gradient[i] * s[i];
    const double h = -0.05 * slope;
    if (kStepEps * std::fabs(g0) > h) {
        if (slope < 0.0 && unmeasurable_newton_step(m, s, A)) {
            *why = kMoved;
            return 1.0;
        }
        return 0.0;
    }
    const double t0 = std::min(A, 2.0) / 2.0;
    double t = t0, u = 0;
    if (b >= 0) {
        if (A <= 1e-5) {
            for (int32_t i = 0; i < n; ++i) pr->parameters[i] = x0[i] + A * s[i];
            activate(m, b);
            *blocked_flag = 1;
            return 0.0;
        }
        const double v = evaluate_at(m, s, A);
        const double w = evaluate_at(m, s, t0);
        const bool take_a = v < w;
        const double chosen = take_a ? A : t0;
        const double best = take_a ? v : w;
        if (g0 - best > h * chosen) {
            if (take_a) {
                u = evaluate_at(m, s, A);
                activate(m, b);
                *blocked_flag = 1;
            } else {
                u = w;
            }
            t = chosen;
            for (int32_t i = 0; i < n; ++i) pr->parameters[i] = x0[i] + t * s[i];
            pr->previous_objective_value = pr->objective_value;
            pr->objective_value = u;
            return t;
        }
    }
    const double floor = std::min(kStepEps, b >= 0 ? A : kStepEps);
    for (;;) {
        u = evaluate_at(m, s, t);
        if (g0 - u >= h * t) break;
        t /= 2.0;
        if (!(t > floor)) {
            for (int32_t i = 0; i < n; ++i) pr->parameters[i] = x0[i];
            m.objective(m.context);
            return 0.0;
        }
    }
    if (!m.opt->no_expansion) {
        double prev_t = t, prev_u = u;
        for (double next = t * 1.2; next < A; next *= 1.2) {
            const double un = evaluate_at(m, s, next);
            if (prev_u - un <= h * prev_t) break;
            prev_t = next;
            prev_u = un;
        }
        t = prev_t;
        u = evaluate_at(m, s, t);
    }
    for (int32_t i = 0; i < n; ++i) pr->parameters[i] = x0[i] + t * s[i];
    pr->previous_objective_value = pr->objective_value;
    pr->objective_value = u;
    return t;
}

// Reduced Hessian with the ridge into work and its Cholesky factor; returns
// false at the first pivot not above the tolerance e.
bool factor_reduced(Minimiser& m, int32_t* index, int32_t count, double* e_out) {
    KorActiveSetProblem* pr = m.pr;
    double* H = pr->work;
    for (int32_t a = 0; a < count; ++a)
        for (int32_t b = 0; b <= a; ++b) H[pk(a, b)] = pr->hessian[pk(index[a], index[b])];
    const int64_t d = packed_size(count);
    double c = 0.0;
    if (*m.ridge > 0 && d > 0) {
        double ss = 0;
        for (int64_t i = 0; i < d; ++i) ss += H[i] * H[i];
        c = *m.ridge * std::sqrt(ss) / static_cast<double>(d);
        if (c < m.opt->tolerance) c = 1.0;
    }
    double largest = 0.0;
    for (int32_t a = 0; a < count; ++a) {
        H[pk(a, a)] += c;
        largest = std::max(largest, H[pk(a, a)]);
    }
    const double e = m.opt->tolerance * largest;
    *e_out = e;
    for (int32_t a = 0; a < count; ++a)
        if (!(ovr::numeric::packed_chol_row(a, H, e) > e)) return false;
    return true;
}

}  // namespace

int32_t active_set_minimize(void* context, KorActiveSetProblem* pr, KorActiveSetOptions* opt,
                            double* ridge, KorObjectiveCallback objective,
                            KorDerivativeCallback derivatives, KorReportCallback report) {
    const int32_t n = opt->parameter_count;
    Minimiser m{context, pr, opt, ridge, objective, n};
    pr->objective_value = objective(context);
    derivatives(context);
    if (opt->report_start) report(context);  // the starting point as iteration 0
    opt->active_count = 0;
    for (int32_t i = 0; i < n; ++i) {
        pr->free_marks[i] = 1;
        pr->active_list[i] = -1;
        if (pr->parameters[i] < pr->lower_bounds[i] || pr->parameters[i] > pr->upper_bounds[i])
            return 5;
    }
    // A parameter whose two bounds are equal (held) never moves.
    for (int32_t i = 0; i < n; ++i)
        if (pr->lower_bounds[i] == pr->upper_bounds[i]) activate(m, i);
    int32_t zero_steps = 0;
    bool released = false;  // a bound released since the last zero step
    int32_t* index = pr->active_list + n;  // room after the list (caller gives 2n)
    double* direction = pr->reduced_gradient + n;
    double e = 0.0;
    for (int32_t iter = 0; iter < opt->max_iterations; ++iter) {
        *ridge = 0.0;
        for (int32_t i = 0; i < n; ++i) pr->previous_parameters[i] = pr->parameters[i];
        int32_t count = 0;
        for (int32_t i = 0; i < n; ++i)
            if (pr->free_marks[i]) index[count++] = i;
        while (!factor_reduced(m, index, count, &e)) {
            *ridge = *ridge > 0 ? *ridge * opt->ridge_factor : opt->ridge_start;
            if (*ridge > opt->max_ridge) {
                for (int32_t i = 0; i < n; ++i) pr->parameters[i] = pr->previous_parameters[i];
                return 3;
            }
        }
        // Newton direction: -H_r^-1 g_r, 0 for held parameters.
        for (int32_t a = 0; a < count; ++a) pr->reduced_gradient[a] = pr->gradient[index[a]];
        kor_linear::forward_solve_columns(pr->work, count, pr->reduced_gradient, 1);
        kor_linear::backward_solve_columns(pr->work, count, pr->reduced_gradient, 1);
        for (int32_t i = 0; i < n; ++i) direction[i] = 0.0;
        for (int32_t a = 0; a < count; ++a) direction[index[a]] = -pr->reduced_gradient[a];
        const int32_t active_before = opt->active_count;
        double blocked = 0;
        int32_t why = kMoved;
        const double step = projected_line_search(m, direction, &blocked, &why);
        if (step == 0.0) {
            if (zero_steps > n) return 1;
            if (opt->active_count > active_before) {
                zero_steps += 1;
                continue;
            }
            // Nothing changed: the next iteration would take the same
            // direction from the same point. A Newton step below the
            // parameters' resolution (without a ridge) is the optimum to
            // working precision; any other step that cannot move ends the fit
            // without progress, instead of repeating itself.
            if (why == kNegligibleStep && *ridge == 0.0 && zero_steps == 0) {
                report(context);  // the history shows the point the fit ends at
                return 0;
            }
            if (zero_steps > 0 && !released) return 1;
            zero_steps += 1;
            released = false;
        } else {
            zero_steps = 0;
        }
        derivatives(context);
        const int32_t rc = report(context);
        if (rc < 0) {
            release(m, -(rc + 1));
            released = true;
            continue;
        }
        if (rc != 0) continue;
        if (*ridge == 0.0) return 0;
        if (opt->recompute_on_ridge) derivatives(context);
        for (int64_t i = 0; i < packed_size(n); ++i) pr->work[i] = pr->hessian[i];
        for (int32_t a = 0; a < n; ++a)
            if (!(ovr::numeric::packed_chol_row(a, pr->work, e) > e)) return 4;
        return 0;
    }
    return 1;
}

namespace {

double objective_callback(void* context) {
    return kor_objective_at_params(static_cast<KorEstimationState*>(context));
}
int32_t derivative_callback(void* context) {
    auto* s = static_cast<KorEstimationState*>(context);
    return kor_derivatives_at_params(s);
}
int32_t report_callback(void* context) {
    return kor_iteration_history(static_cast<KorEstimationState*>(context));
}

}  // namespace

int32_t kor_bounded_fit(KorEstimationState* s) {
    const int32_t k = s->cov_parm_count;
    for (int32_t i = 0; i <= k; ++i) s->previous_cov_parms[i] = s->cov_parms[i];
    KorActiveSetOptions& opt = s->active_set;
    opt.parameter_count = k;
    opt.max_iterations = s->max_iterations;
    opt.recompute_on_ridge = 0;
    opt.no_expansion = 1;
    opt.tolerance = s->chol_tolerance;
    opt.ridge_start = std::max(1e-8, opt.ridge_start);
    opt.max_ridge = std::max(1024.0, opt.ridge_start);
    opt.ridge_factor = 4;
    // Started from given values (no MIVQUE0 pass has reported the start).
    opt.report_start = s->iteration == 0 ? 1 : 0;
    KorActiveSetProblem pr;
    pr.work = s->derivative_work;
    pr.hessian = s->hessian;
    pr.gradient = s->gradient;
    pr.reduced_gradient = s->bounded_work;
    pr.previous_parameters = s->previous_cov_parms;
    pr.parameters = s->cov_parms;
    pr.lower_bounds = s->lower_bounds;
    pr.upper_bounds = s->upper_bounds;
    pr.free_marks = s->free_marks;
    pr.active_list = s->active_index;
    s->bounded_fit_active = 1;
    const int32_t status =
        active_set_minimize(s, &pr, &opt, &s->active_set_ridge, &objective_callback,
                            &derivative_callback, &report_callback);
    s->derivatives_current = 0;
    s->bounded_fit_active = 0;
    const int32_t st = s->stop_code != 0 ? s->stop_code : status;
    s->convergence_status = st;
    s->fit_done = (st == 0 || st == 4) ? 1 : 0;
    s->hessian_positive_definite = (st == 3 || st == 4) ? 0 : 1;
    s->evaluations = -1;
    for (int32_t i = 0; i < k; ++i) {
        if (s->cov_parms[i] < s->lower_bounds[i]) s->cov_parms[i] = s->lower_bounds[i];
        if (s->cov_parms[i] > s->upper_bounds[i]) s->cov_parms[i] = s->upper_bounds[i];
    }
    return st == 4 ? 0 : st;
}

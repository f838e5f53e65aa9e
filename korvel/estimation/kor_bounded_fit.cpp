// The bounded fit: a Newton-type minimiser with a ridge, a projected line
// search and an active set of parameters held at their simple bounds (or of
// general linear constraints, whose active rows are kept in a Householder
// factorisation and whose steps stay in the directions orthogonal to them).
// It knows nothing of the model: objective, derivatives and the convergence
// test come through three callbacks, which run the fit state machine.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "common/host/abi/service_stubs.h"
#include "common/numeric/chol_row.h"
#include "korvel/estimation/kor_fit.h"
#include "korvel/estimation/kor_linear.h"
#include "korvel/estimation/kor_messages.h"
#include "korvel/matrix/dense_small.h"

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

bool general(const Minimiser& m) { return m.opt->simple_bounds == 0; }

const double* constraint_row(const Minimiser& m, int32_t j) {
    return m.pr->constraint_rows + int64_t(j) * m.n;
}

double dot(const double* a, const double* b, int32_t n) {
    double sum = 0;
    for (int32_t i = 0; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

// Applies Q' (forward) or Q (backward) of the active rows' reflections to w.
void apply_reflections(const KorActiveSetProblem* pr, int32_t t, int32_t n, double* w, bool transpose) {
    for (int32_t k = 0; k < t; ++k) {
        const int32_t h = transpose ? k : t - 1 - k;
        householder_apply(w, pr->reflectors, h, pr->reflector_scales[h], 1, n);
    }
}

// Factors the transposes of the active rows, in the order of the active
// list, by Householder reflections. A row that the rows before it span is
// implied by them and leaves the list.
void factor_active(Minimiser& m) {
    KorActiveSetProblem* pr = m.pr;
    const int32_t n = m.n, count = m.opt->active_count;
    double* M = pr->constraint_factor;
    int32_t t = 0;
    for (int32_t a = 0; a < count; ++a) {
        const int32_t j = pr->active_list[a];
        if (t >= n) break;
        const double* row = constraint_row(m, j);
        for (int32_t i = 0; i < n; ++i) M[int64_t(i) * n + t] = row[i];
        for (int32_t h = 0; h < t; ++h) householder_apply(M + t, pr->reflectors, h, pr->reflector_scales[h], n, n);
        double rest = 0;
        for (int32_t i = t; i < n; ++i) rest += M[int64_t(i) * n + t] * M[int64_t(i) * n + t];
        if (!(std::sqrt(rest) > 1e-12 * std::sqrt(dot(row, row, n)))) continue;
        householder_make(M, pr->reflectors, t, n, n, &pr->reflector_scales[t]);
        pr->active_list[t++] = j;
    }
    for (int32_t a = t; a < count; ++a) pr->active_list[a] = -1;
    m.opt->active_count = t;
}

void activate(Minimiser& m, int32_t index) {
    m.pr->active_list[m.opt->active_count] = index;
    m.opt->active_count += 1;
    *m.ridge = 0.0;
    if (general(m))
        factor_active(m);
    else
        m.pr->free_marks[index] = 0;
}

void release(Minimiser& m, int32_t index) {
    // An equality holds throughout.
    if (general(m) && (index < m.opt->equality_count ||
                       index >= m.opt->equality_count + m.opt->inequality_count))
        return;
    int32_t at = -1;
    for (int32_t i = 0; i < m.opt->active_count; ++i)
        if (m.pr->active_list[i] == index) at = i;
    if (at < 0) return;
    for (int32_t i = at; i + 1 < m.opt->active_count; ++i)
        m.pr->active_list[i] = m.pr->active_list[i + 1];
    m.opt->active_count -= 1;
    m.pr->active_list[m.opt->active_count] = -1;
    *m.ridge = 0.0;
    if (general(m))
        factor_active(m);
    else
        m.pr->free_marks[index] = 1;
}

// The largest step along s from x0 that keeps every bound or constraint
// (at most 10) and the index of the one that blocks it (-1 for none).
double largest_feasible_step(const Minimiser& m, const double* x0, const double* s, int32_t* blocking) {
    const KorActiveSetProblem* pr = m.pr;
    double A = 10.0;
    int32_t b = -1;
    if (general(m)) {
        const int32_t first = m.opt->equality_count, last = first + m.opt->inequality_count;
        for (int32_t j = first; j < last; ++j) {
            bool active = false;
            for (int32_t a = 0; a < m.opt->active_count; ++a) active |= pr->active_list[a] == j;
            if (active) continue;
            const double* row = constraint_row(m, j);
            const double as = dot(row, s, m.n);
            if (!(as < -kDirectionEps)) continue;
            const double aj = (dot(row, x0, m.n) - pr->constraint_rhs[j]) / (-as);
            if (aj <= A) {
                A = std::max(aj, 0.0);
                b = j;
            }
        }
        *blocking = b;
        return A;
    }
    for (int32_t i = 0; i < m.n; ++i) {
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
    *blocking = b;
    return A;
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
    kHalvingLimit = 3,    // the step was halved more often than the options allow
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
    int32_t b = -1;
    const double A = largest_feasible_step(m, x0, s, &b);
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
    const double t0 = std::min(A / 2.0, m.opt->first_step);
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
    for (int32_t halvings = 0;;) {
        u = evaluate_at(m, s, t);
        if (g0 - u >= h * t) break;
        t /= 2.0;
        const bool beyond = m.opt->max_halvings >= 0 && ++halvings > m.opt->max_halvings;
        if (beyond || !(t > floor)) {
            for (int32_t i = 0; i < n; ++i) pr->parameters[i] = x0[i];
            m.objective(m.context);
            if (beyond) *why = kHalvingLimit;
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

// The Hessian in the free directions into work (packed, order count): of
// the free parameters listed in index, or, with general constraints, Z'HZ
// for the count columns of Z (null_space, by columns).
void reduced_hessian(Minimiser& m, const int32_t* index, int32_t count, double* scratch) {
    KorActiveSetProblem* pr = m.pr;
    double* H = pr->work;
    if (!general(m)) {
        for (int32_t a = 0; a < count; ++a)
            for (int32_t b = 0; b <= a; ++b) H[pk(a, b)] = pr->hessian[pk(index[a], index[b])];
        return;
    }
    const int32_t n = m.n;
    for (int32_t b = 0; b < count; ++b) {
        const double* zb = pr->null_space + int64_t(b) * n;
        for (int32_t i = 0; i < n; ++i) {
            double sum = 0;
            for (int32_t j = 0; j < n; ++j) sum += pr->hessian[pk(std::max(i, j), std::min(i, j))] * zb[j];
            scratch[i] = sum;
        }
        for (int32_t a = b; a < count; ++a) H[pk(a, b)] = dot(pr->null_space + int64_t(a) * n, scratch, n);
    }
}

// The columns of Z: Q e_k for k = t .. n-1, an orthonormal basis of the
// directions that keep the active rows; returns their count.
int32_t null_space_basis(Minimiser& m) {
    const int32_t n = m.n, t = m.opt->active_count;
    for (int32_t k = t; k < n; ++k) {
        double* z = m.pr->null_space + int64_t(k - t) * n;
        for (int32_t i = 0; i < n; ++i) z[i] = i == k ? 1.0 : 0.0;
        apply_reflections(m.pr, t, n, z, false);
    }
    return n - t;
}

// The packed Cholesky factor of H in place, each pivot tested against the
// tolerance times its own diagonal element: the parameters of one fit can
// differ in scale by many orders (a correlation near 1 and a variance), and
// a pivot measured against the largest diagonal would call a well-posed
// Hessian singular. False at the first pivot not above its tolerance (or
// not above e_floor, the tolerance of the largest diagonal element, when
// the diagonal element itself is below it).
bool factor_scaled(double* H, int32_t count, double tolerance, double e_floor) {
    for (int32_t a = 0; a < count; ++a) {
        const double d = H[pk(a, a)];
        if (!(d > e_floor)) return false;
        const double e = tolerance * d;
        if (!(ovr::numeric::packed_chol_row(a, H, e) > e)) return false;
    }
    return true;
}

// Reduced Hessian with the ridge into work and its Cholesky factor; returns
// false at the first pivot not above its tolerance (factor_scaled).
bool factor_reduced(Minimiser& m, int32_t* index, int32_t count, double* e_out, double* scratch) {
    KorActiveSetProblem* pr = m.pr;
    double* H = pr->work;
    reduced_hessian(m, index, count, scratch);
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
    return factor_scaled(H, count, m.opt->tolerance, e);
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
    if (general(m)) {
        // Equalities must hold and are active from the start; inequalities
        // must be kept.
        for (int32_t i = 0; i < n; ++i) pr->active_list[i] = -1;
        for (int32_t j = 0; j < opt->equality_count + opt->inequality_count; ++j) {
            const double ax = dot(constraint_row(m, j), pr->parameters, n);
            const double slack = std::max(1.0, std::fabs(ax)) * 1e-12;
            const double miss = ax - pr->constraint_rhs[j];
            if (j < opt->equality_count ? std::fabs(miss) > slack : miss < -slack) return 5;
        }
        for (int32_t j = 0; j < opt->equality_count && opt->active_count < n; ++j)
            pr->active_list[opt->active_count++] = j;
        factor_active(m);
    } else {
        for (int32_t i = 0; i < n; ++i) {
            pr->free_marks[i] = 1;
            pr->active_list[i] = -1;
            if (pr->parameters[i] < pr->lower_bounds[i] || pr->parameters[i] > pr->upper_bounds[i])
                return 5;
        }
        // A parameter whose two bounds are equal (held) never moves.
        for (int32_t i = 0; i < n; ++i)
            if (pr->lower_bounds[i] == pr->upper_bounds[i]) activate(m, i);
    }
    int32_t zero_steps = 0;
    bool released = false;  // a bound released since the last zero step
    int32_t* index = pr->active_list + n;  // room after the list (caller gives 2n)
    double* direction = pr->reduced_gradient + n;
    double e = 0.0;
    for (int32_t iter = 0; iter < opt->max_iterations; ++iter) {
        *ridge = 0.0;
        for (int32_t i = 0; i < n; ++i) pr->previous_parameters[i] = pr->parameters[i];
        int32_t count = 0;
        if (general(m))
            count = null_space_basis(m);
        else
            for (int32_t i = 0; i < n; ++i)
                if (pr->free_marks[i]) index[count++] = i;
        while (!factor_reduced(m, index, count, &e, direction)) {
            *ridge = *ridge > 0 ? *ridge * opt->ridge_factor : opt->ridge_start;
            if (*ridge > opt->max_ridge) {
                for (int32_t i = 0; i < n; ++i) pr->parameters[i] = pr->previous_parameters[i];
                return 3;
            }
        }
        // Newton direction: -H_r^-1 g_r, 0 for held parameters (general
        // constraints: -Z (Z'HZ)^-1 Z'g).
        if (general(m)) {
            for (int32_t i = 0; i < n; ++i) direction[i] = pr->gradient[i];
            apply_reflections(pr, opt->active_count, n, direction, true);
            for (int32_t a = 0; a < count; ++a) pr->reduced_gradient[a] = direction[opt->active_count + a];
        } else {
            for (int32_t a = 0; a < count; ++a) pr->reduced_gradient[a] = pr->gradient[index[a]];
        }
        kor_linear::forward_solve_columns(pr->work, count, pr->reduced_gradient, 1);
        kor_linear::backward_solve_columns(pr->work, count, pr->reduced_gradient, 1);
        for (int32_t i = 0; i < n; ++i) direction[i] = 0.0;
        if (general(m)) {
            for (int32_t a = 0; a < count; ++a)
                for (int32_t i = 0; i < n; ++i)
                    direction[i] -= pr->reduced_gradient[a] * pr->null_space[int64_t(a) * n + i];
        } else {
            for (int32_t a = 0; a < count; ++a) direction[index[a]] = -pr->reduced_gradient[a];
        }
        const int32_t active_before = opt->active_count;
        double blocked = 0;
        int32_t why = kMoved;
        const double step = projected_line_search(m, direction, &blocked, &why);
        if (why == kHalvingLimit) return kActiveSetHalvingLimit;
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
        return factor_scaled(pr->work, n, opt->tolerance, e) ? 0 : 4;
    }
    return 1;
}

double active_set_multipliers(const KorActiveSetProblem* pr, const KorActiveSetOptions* opt, double* lambda) {
    const int32_t n = opt->parameter_count, t = opt->active_count;
    for (int32_t i = 0; i < n; ++i) lambda[i] = pr->gradient[i];
    apply_reflections(pr, t, n, lambda, true);
    double rest = 0;
    for (int32_t i = t; i < n; ++i) rest += lambda[i] * lambda[i];
    // R lambda = (Q'g) leading part, R upper triangular in the factor.
    const double* M = pr->constraint_factor;
    for (int32_t i = t - 1; i >= 0; --i) {
        double sum = lambda[i];
        for (int32_t j = i + 1; j < t; ++j) sum -= M[int64_t(i) * n + j] * lambda[j];
        lambda[i] = sum / M[int64_t(i) * n + i];
    }
    for (int32_t i = t; i < n; ++i) lambda[i] = 0.0;
    return std::sqrt(rest);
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
    opt.first_step = s->first_step;
    // The halving limit, like the evaluation limit, binds the main fit only.
    opt.max_halvings = s->report_iterations ? s->line_search_halvings : -1;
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
    int32_t st = s->stop_code != 0 ? s->stop_code : status;
    if (st == kActiveSetHalvingLimit) {
        hostIssueMessage(kKorCatalogue, kMsgHalvingLimit);
        st = kConvergenceDidNotConverge;
    }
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

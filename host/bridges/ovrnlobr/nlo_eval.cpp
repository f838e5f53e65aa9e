// Evaluations through the caller's callbacks, and derivatives by differences when
// a callback is missing. Every trial point is written into the problem's vector
// before the call; a non-zero code, a NaN or a huge objective marks it infeasible.
// Difference steps stay inside the bounds.
#include <cmath>
#include <cstring>

#include "common/host/host_context.h"
#include "host/bridges/ovrnlobr/nlo_internal.h"

namespace nlo {
namespace {

// Called before every callback. The copy is skipped when x already is the problem's own vector, as
// it is in nlo_op_run. user_data and the gradient pointer are set again each time, so a gradient
// written through r.rs->gradient lands in grad_buf, where eval_g and eval_h fetch it.
void put_point(Run& r, const double* x) {
    if (r.n > 0 && r.pb->params != x) std::memcpy(r.pb->params, x, sizeof(double) * r.n);
    r.rs->user_data = r.pb->user_data;
    r.rs->gradient = r.grad_buf;
}

// Keeps a private copy of the point, because params changes with the next evaluation.
// reevaluate_at compares against this copy to decide whether a call can be saved.
void note_point(Run& r, const double* x, bool gradient) {
    if (r.n > 0) std::memcpy(r.last_x, x, sizeof(double) * r.n);
    r.last_valid = true;
    r.have_last_g = gradient;
}

// Written as a negated "less than" so that a NaN, for which every comparison is false, counts as
// bad along with values at or above the limit.
bool bad_objective(double f) { return !(f < kNloInfeasibleObjective); }

// Step of a difference in parameter i that stays inside the bounds: +h when it
// fits, else -h, else the larger room.
double fitted_step(const Run& r, const double* x, int i, double h) {
    if (x[i] + h <= r.up[i]) return h;
    if (x[i] - h >= r.lo[i]) return -h;
    // Neither full step fits here. With bounds [0, 1], x = 0.9 and h = 0.2, the line above has
    // already returned -0.2; with h = 1 the rooms are 0.1 up and 0.9 down, so the result is -0.9.
    // Callers must therefore divide by the signed step they get back, not by h.
    const double room_up = r.up[i] - x[i], room_down = x[i] - r.lo[i];
    return room_up >= room_down ? room_up : -room_down;
}

}  // namespace

bool has_gradient(const Run& r) { return r.cb->gradient != nullptr; }
bool has_hessian(const Run& r) { return r.cb->hessian != nullptr; }

// Without an objective callback it returns at once and leaves *f unset, so callers test the result
// before using *f.
int eval_f(Run& r, const double* x, double* f) {
    if (!r.cb->objective) return kEvalInfeasible;
    put_point(r, x);
    // Preset to missing, so that a callback which returns 0 without storing an objective is still
    // judged infeasible.
    r.rs->objective = missing_value();
    const int32_t code = r.cb->objective(r.br);
    ++r.calls;
    ++r.rs->function_calls;
    note_point(r, x, false);
    *f = r.rs->objective;
    return code != 0 || bad_objective(*f) ? kEvalInfeasible : kEvalOk;
}

// Forward or central differences of the objective, inside the bounds.
static int diff_gradient(Run& r, const double* x, double f0, double* g) {
    // x must be neither r.pb->params nor r.x_save: every shifted evaluation overwrites the first,
    // and the second is the working copy xt. A shifted evaluation also leaves params and
    // rs->objective at the shifted point, which is what reevaluate_at repairs.
    const int n = r.n;
    double* xt = r.x_save;
    std::memcpy(xt, x, sizeof(double) * n);
    // A one-sided difference errs by about h plus eta/h, smallest near sqrt(eta); a central one by
    // h*h plus eta/h, smallest near cbrt(eta). For eta = 1e-12 the relative steps are 1e-6 and
    // 1e-4, and at x[i] = 100 they grow to 1e-4 and 1e-2.
    const double hf = std::sqrt(r.eta), hc = std::cbrt(r.eta);
    for (int i = 0; i < n; ++i) {
        // Equal bounds mean a fixed parameter: its derivative is zero by definition and no
        // callback is spent on it.
        if (r.lo[i] == r.up[i]) {
            g[i] = 0.0;
            continue;
        }
        const double scale = std::fmax(std::fabs(x[i]), 1.0);
        double fp, fm;
        if (r.central) {
            double h = hc * scale;
            // The central form needs both neighbours inside the bounds and both evaluations good;
            // otherwise the same parameter falls through to the one-sided form below.
            if (x[i] + h <= r.up[i] && x[i] - h >= r.lo[i]) {
                xt[i] = x[i] + h;
                const int a = eval_f(r, xt, &fp);
                xt[i] = x[i] - h;
                const int b = eval_f(r, xt, &fm);
                xt[i] = x[i];
                if (a == kEvalOk && b == kEvalOk) {
                    g[i] = (fp - fm) / (2.0 * h);
                    continue;
                }
            }
        }
        double h = fitted_step(r, x, i, hf * scale);
        if (h == 0.0) {
            g[i] = 0.0;
            continue;
        }
        xt[i] = x[i] + h;
        int a = eval_f(r, xt, &fp);
        // The first side failed, so the mirrored point is tried once, provided it lies inside the
        // bounds. Without a usable side the whole gradient is infeasible.
        if (a != kEvalOk) {
            h = -h;
            xt[i] = x[i] + h;
            if (xt[i] < r.lo[i] || xt[i] > r.up[i]) return kEvalInfeasible;
            a = eval_f(r, xt, &fp);
        }
        xt[i] = x[i];
        if (a != kEvalOk) return kEvalInfeasible;
        // h keeps its sign, so a backward step gives a correct slope too: f0 = 4, fp = 3.8 and h =
        // -0.1 yield 2.
        g[i] = (fp - f0) / h;
    }
    return kEvalOk;
}

int eval_g(Run& r, const double* x, double* f, double* g) {
    if (!has_gradient(r)) {
        if (eval_f(r, x, f) != kEvalOk) return kEvalInfeasible;
        // f0 is the value at x itself; the differences subtract it from each shifted value.
        const double f0 = *f;
        const int rc = diff_gradient(r, x, f0, g);
        *f = f0;
        r.have_last_g = false;
        return rc;
    }
    put_point(r, x);
    r.rs->objective = missing_value();
    const int32_t code = r.cb->gradient(r.br);
    ++r.calls;
    ++r.rs->gradient_calls;
    note_point(r, x, true);
    *f = r.rs->objective;
    if (r.pb->callback_mode_a == 0) {
        // The gradient callback leaves no objective: ask for it.
        const int32_t c2 = r.cb->objective ? r.cb->objective(r.br) : 1;
        ++r.calls;
        *f = r.rs->objective;
        if (c2 != 0) return kEvalInfeasible;
    }
    std::memcpy(g, r.grad_buf, sizeof(double) * r.n);
    if (code != 0 || bad_objective(*f)) return kEvalInfeasible;
    // One NaN component rejects the point even when the objective is good, so no NaN enters the
    // steps built on g.
    for (int i = 0; i < r.n; ++i)
        if (std::isnan(g[i])) return kEvalInfeasible;
    return kEvalOk;
}

// The flag covers the difference evaluations inside eval_g as well, and is cleared whatever the
// outcome, so that later ordinary evaluations are not taken for trials.
int eval_trial(Run& r, const double* x, double* f, double* g, bool gradient) {
    r.pb->trial_point = 1;
    const int rc = gradient ? eval_g(r, x, f, g) : eval_f(r, x, f);
    r.pb->trial_point = 0;
    return rc;
}

int eval_h(Run& r, const double* x, double* f, double* g, double* h) {
    // Length of the packed lower triangle, where element (i, j) with j <= i sits at i(i+1)/2 + j.
    // For n = 3 that is 6 doubles, with (2, 1) at index 4.
    const int64_t np = static_cast<int64_t>(r.n) * (r.n + 1) / 2;
    if (has_hessian(r)) {
        put_point(r, x);
        r.rs->objective = missing_value();
        // Cleared first, so entries the callback does not write read as zero rather than as the
        // previous Hessian.
        std::memset(r.rs->hessian, 0, sizeof(double) * np);
        const int32_t code = r.cb->hessian(r.br);
        ++r.calls;
        ++r.rs->hessian_calls;
        note_point(r, x, true);
        *f = r.rs->objective;
        std::memcpy(g, r.grad_buf, sizeof(double) * r.n);
        if (h != r.rs->hessian) std::memcpy(h, r.rs->hessian, sizeof(double) * np);
        if (code != 0 || bad_objective(*f)) return kEvalInfeasible;
        for (int64_t i = 0; i < np; ++i)
            if (std::isnan(h[i])) return kEvalInfeasible;
        return kEvalOk;
    }
    if (eval_g(r, x, f, g) != kEvalOk) return kEvalInfeasible;
    const double f0 = *f;
    int rc;
    if (has_gradient(r)) rc = diff_hessian_gradient(r, x, g, h, std::sqrt(r.eta), false);
    else rc = diff_hessian_values(r, x, f0, h, std::cbrt(r.eta), false);
    *f = f0;
    return rc;
}

int diff_hessian_gradient(Run& r, const double* x, const double* g, double* h, double step,
                          bool central) {
    // Needs a gradient callback: without one, eval_g would difference in x_save, which holds the
    // shifted point here. work_nn must have been allocated by run_begin, and g must not be work_n
    // or work_n2, which receive the shifted gradients.
    const int n = r.n;
    double* xt = r.x_save;
    double* gp = r.work_n;
    double* gm = r.work_n2;
    double* cols = r.work_nn;  // column i of the difference at cols + i*n
    std::memcpy(xt, x, sizeof(double) * n);
    for (int i = 0; i < n; ++i) {
        double* c = cols + static_cast<int64_t>(i) * n;
        if (r.lo[i] == r.up[i]) {
            std::memset(c, 0, sizeof(double) * n);
            continue;
        }
        const double scale = std::fmax(std::fabs(x[i]), 1.0);
        double hstep = step * scale;
        double f;
        bool done = false;
        if (central && x[i] + hstep <= r.up[i] && x[i] - hstep >= r.lo[i]) {
            xt[i] = x[i] + hstep;
            const int a = eval_g(r, xt, &f, gp);
            xt[i] = x[i] - hstep;
            const int b = eval_g(r, xt, &f, gm);
            xt[i] = x[i];
            if (a == kEvalOk && b == kEvalOk) {
                for (int j = 0; j < n; ++j) c[j] = (gp[j] - gm[j]) / (2.0 * hstep);
                done = true;
            }
        }
        if (done) continue;
        hstep = fitted_step(r, x, i, hstep);
        if (hstep == 0.0) return kEvalInfeasible;
        xt[i] = x[i] + hstep;
        int a = eval_g(r, xt, &f, gp);
        // hstep may be negative here, so the mirrored point can lie above x; that is why both
        // bounds are tested.
        if (a != kEvalOk && x[i] - hstep >= r.lo[i] && x[i] - hstep <= r.up[i]) {
            hstep = -hstep;
            xt[i] = x[i] + hstep;
            a = eval_g(r, xt, &f, gp);
        }
        xt[i] = x[i];
        if (a != kEvalOk) return kEvalInfeasible;
        for (int j = 0; j < n; ++j) c[j] = (gp[j] - g[j]) / hstep;
    }
    // Differencing gives (i, j) and (j, i) separately with slightly different errors. Their mean
    // makes the result symmetric: 4.02 and 3.98 are stored as 4.00. Rows and columns of fixed
    // parameters become zero.
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) {
            const bool fi = r.lo[i] == r.up[i], fj = r.lo[j] == r.up[j];
            h[static_cast<int64_t>(i) * (i + 1) / 2 + j] =
                fi || fj ? 0.0
                         : 0.5 * (cols[static_cast<int64_t>(i) * n + j] +
                                  cols[static_cast<int64_t>(j) * n + i]);
        }
    return kEvalOk;
}

int diff_hessian_values(Run& r, const double* x, double f0, double* h, double step, bool central) {
    // Costs grow with the square of n: the symmetric form takes 2 evaluations per diagonal element
    // and 4 per other element, 18 in all for n = 3. A step of 0 in hs marks a fixed parameter,
    // whose elements are set to zero without a call.
    const int n = r.n;
    double* xt = r.x_save;
    double* hs = r.work_n;
    std::memcpy(xt, x, sizeof(double) * n);
    for (int i = 0; i < n; ++i) {
        hs[i] = 0.0;
        if (r.lo[i] == r.up[i]) continue;
        const double scale = std::fmax(std::fabs(x[i]), 1.0);
        hs[i] = fitted_step(r, x, i, step * scale);
        if (central && !(x[i] + step * scale <= r.up[i] && x[i] - step * scale >= r.lo[i]))
            hs[i] = fitted_step(r, x, i, step * scale);
    }
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j <= i; ++j) {
            double& out = h[static_cast<int64_t>(i) * (i + 1) / 2 + j];
            if (hs[i] == 0.0 || hs[j] == 0.0) {
                out = 0.0;
                continue;
            }
            double fpp, fpm, fmp, fmm;
            const double hi = hs[i], hj = hs[j];
            // Decided per pair: one parameter close to a bound switches only the elements it takes
            // part in to the one-sided formulas.
            const bool sym = central && x[i] - std::fabs(hi) >= r.lo[i] &&
                             x[i] + std::fabs(hi) <= r.up[i] && x[j] - std::fabs(hj) >= r.lo[j] &&
                             x[j] + std::fabs(hj) <= r.up[j];
            // Each call rebuilds xt from x, so the order in which the operands of | below are
            // evaluated does not matter. Since | does not short-circuit, every point of the
            // formula is evaluated even after a failure.
            auto at = [&](double di, double dj, double* fv) {
                std::memcpy(xt, x, sizeof(double) * n);
                xt[i] += di;
                xt[j] += dj;
                return eval_f(r, xt, fv);
            };
            int bad = 0;
            if (sym) {
                if (i == j) {
                    bad |= at(hi, 0, &fpp) | at(-hi, 0, &fmm);
                    // For f = x*x at x = 1 with hi = 0.1: (1.21 - 2 + 0.81) / 0.01 = 2.
                    out = (fpp - 2.0 * f0 + fmm) / (hi * hi);
                } else {
                    bad |= at(hi, hj, &fpp) | at(hi, -hj, &fpm) | at(-hi, hj, &fmp) |
                           at(-hi, -hj, &fmm);
                    out = (fpp - fpm - fmp + fmm) / (4.0 * hi * hj);
                }
            } else {
                if (i == j) {
                    bad |= at(hi, 0, &fpp) | at(2.0 * hi, 0, &fpm);
                    out = (fpm - 2.0 * fpp + f0) / (hi * hi);
                } else {
                    bad |= at(hi, hj, &fpp) | at(hi, 0, &fpm) | at(0, hj, &fmp);
                    // In this branch fpm is the value with only i shifted and fmp with only j
                    // shifted. For f = x*y at (2, 3) with unit steps: 12 - 9 - 8 + 6 = 1.
                    out = (fpp - fpm - fmp + f0) / (hi * hj);
                }
            }
            if (bad) return kEvalInfeasible;
        }
    }
    std::memcpy(xt, x, sizeof(double) * n);
    return kEvalOk;
}

void reevaluate_at(Run& r, const double* x) {
    // The match is bytewise, so the point must be identical, not merely close. A last evaluation
    // without a gradient does not suffice when a gradient callback exists. The call below
    // overwrites work_n.
    if (r.last_valid && std::memcmp(r.last_x, x, sizeof(double) * r.n) == 0 &&
        (r.have_last_g || !has_gradient(r)))
        return;
    double f;
    if (has_gradient(r)) eval_g(r, x, &f, r.work_n);
    else eval_f(r, x, &f);
}

bool stop_requested(const Run&) {
    void* task = current_task_handle();
    if (!task) return false;
    // kTaskStateWord counts 64-bit words, not bytes. The atomic load lets another thread store the
    // request while the run is polling.
    return __atomic_load_n(static_cast<int64_t*>(task) + kTaskStateWord, __ATOMIC_SEQ_CST) ==
           kTaskStopRequested;
}

bool time_exceeded(const Run& r) {
    // A missing limit means no limit. Otherwise the time counts from run_begin, set-up included,
    // on a clock that changes to the system time do not move.
    if (is_missing(r.max_time)) return false;
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - r.start).count();
    return s > r.max_time;
}

}  // namespace nlo

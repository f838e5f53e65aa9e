// Nelder-Mead simplex (technique 14): no derivatives. The simplex lives in the
// space of the equality constraints (x = x0 + Z w); a vertex outside the bounds or
// an inequality row is infeasible and ranks as +infinity.
#include <cmath>
#include <cstring>

#include "host/bridges/ovrnlobr/nlo_internal.h"

namespace nlo {
namespace {

// Bounds are compared exactly, while each inequality row a'x >= b gets a small tolerance. The
// equality rows below eq_rows are not tested here, because every point handed in is x0 plus a move
// along the basis.
bool inside(const Run& r, const double* x) {
    for (int i = 0; i < r.n; ++i)
        if (x[i] < r.lo[i] || x[i] > r.up[i]) return false;
    for (int j = r.eq_rows; j < r.rows; ++j) {
        const double* a = r.A + static_cast<int64_t>(j) * r.n;
        double v = -r.b[j], s = std::fabs(r.b[j]);
        for (int i = 0; i < r.n; ++i) {
            v += a[i] * x[i];
            s += std::fabs(a[i] * x[i]);
        }
        // The slack allowed grows with the size of the terms summed, since their rounding does
        // too: terms 300 and -200 against b = 100 give s = 600, so v may fall to about -6e-8.
        if (v < -1e-10 * (1.0 + s)) return false;
    }
    return true;
}

}  // namespace

// Returns the met criterion's index plus one, or a limit, stop or failure code. The early exits
// with -32 and -1 leave params untouched; later it receives the best vertex.
int run_simplex(Run& r, double* params) {
    const int n = r.n;
    OptimizerProblem* pb = r.pb;
    OptimizerRunState* rs = r.rs;
    // Free directions: equalities and fixed parameters only.
    for (int i = 0; i < n; ++i) r.bound_state[i] = r.lo[i] == r.up[i] ? kFixed : kFree;
    // Inequality rows stay out of the basis, so only the rejection in value() enforces them.
    for (int j = 0; j < r.rows; ++j) r.row_active[j] = j < r.eq_rows;
    if (build_basis(r) != 0) return -32;
    const int k = r.k;
    const int m = k + 1;
    auto take = [&](int64_t count) {
        return static_cast<double*>(arena_take(r.arena, sizeof(double) * (count > 0 ? count : 1)));
    };
    double* x0 = take(n);
    double* W = take(static_cast<int64_t>(m) * k);  // vertices in w coordinates
    double* F = take(m);
    double* cen = take(k);
    double* wr = take(k);
    double* we = take(k);
    double* xt = take(n);
    double* v = take(n);
    // One check covers all the takes above and must come before the first write through them.
    if (r.arena.failed) return -32;
    std::memcpy(x0, params, sizeof(double) * n);
    const double limit = !is_missing(rs->iteration_limit) ? rs->iteration_limit
                         : !is_missing(pb->max_iterations) ? pb->max_iterations
                                                           : 1000.0 + 200.0 * k;
    r.max_calls = !is_missing(pb->max_function_calls) ? pb->max_function_calls : 3000.0 + 400.0 * k;
    const double defaults[kNloCriterionCount] = {-HUGE_VAL, 0.0, 0.0, 0.0, 1e-12, 0.0, 0.0, 0.0, 1e-8};
    for (int c = 0; c < kNloCriterionCount; ++c)
        r.crit[c] = value_or_default(pb->criteria[c], defaults[c]);
    // The larger threshold wins, as the test is F[0] <= crit.
    if (!is_missing(pb->objective_limit) && pb->objective_limit > r.crit[kNloAbsConv])
        r.crit[kNloAbsConv] = pb->objective_limit;
    if (pb->tolerance > 0.0 && pb->tolerance > r.crit[kNloAbsConv]) r.crit[kNloAbsConv] = pb->tolerance;
    if (pb->tolerance_aux > 0.0) r.crit[kNloAbsXConv] = pb->tolerance_aux;

    auto point = [&](const double* wv, double* x) {
        expand(r, wv, v);
        for (int i = 0; i < n; ++i) x[i] = x0[i] + v[i];
    };
    auto value = [&](const double* wv) {
        point(wv, xt);
        // Infeasible points are never evaluated. They and failed evaluations share HUGE_VAL, so
        // they lose every comparison below.
        if (!inside(r, xt)) return HUGE_VAL;
        double f;
        return eval_f(r, xt, &f) == kEvalOk ? f : HUGE_VAL;
    };
    // Vertex 0 is w = 0, the start itself.
    std::memset(W, 0, sizeof(double) * m * k);
    F[0] = value(W);
    // The negated test also rejects a NaN objective.
    if (!(F[0] < HUGE_VAL)) return -1;
    double step = !is_missing(pb->initial_step) && pb->initial_step > 0.0 ? pb->initial_step : 0.0;
    double xscale = 0.0;
    for (int i = 0; i < n; ++i) xscale = std::fmax(xscale, std::fabs(x0[i]));
    // A tenth of the largest start coordinate: (2, -30) gives 3, and an all-zero start gives 0.1.
    if (step == 0.0) step = xscale > 0.0 ? 0.1 * xscale : 0.1;
    for (int j = 1; j < m; ++j) {
        double* wj = W + static_cast<int64_t>(j) * k;
        double s = step;
        // Vertex j moves along free direction j - 1, trying 3, -3, 1.5, -1.5 and so on until one
        // is feasible. If none is, it keeps HUGE_VAL and sorts last.
        for (int attempt = 0; attempt < 60; ++attempt) {
            std::memset(wj, 0, sizeof(double) * k);
            wj[j - 1] = s;
            F[j] = value(wj);
            if (F[j] < HUGE_VAL) break;
            wj[j - 1] = -s;
            F[j] = value(wj);
            if (F[j] < HUGE_VAL) break;
            s *= 0.5;
        }
    }
    // Adaptive coefficients for larger dimensions.
    const double dim = k > 0 ? k : 1;
    // k = 2 gives the classic 2, 0.5 and 0.5; k = 10 gives 1.2, 0.7 and 0.9, so larger simplexes
    // expand and shrink more gently.
    const double alpha = 1.0, beta = 1.0 + 2.0 / dim, gam = 0.75 - 0.5 / dim, delta = 1.0 - 1.0 / dim;
    int iter = 0;
    int code = 0;
    double f_best_prev = NAN;
    for (;;) {
        // Order: best first.
        for (int a = 1; a < m; ++a)
            for (int b = a; b > 0 && F[b] < F[b - 1]; --b) {
                // Values and rows of W must move together. The strict comparison leaves ties in
                // place.
                std::swap(F[b], F[b - 1]);
                for (int c = 0; c < k; ++c)
                    std::swap(W[static_cast<int64_t>(b) * k + c], W[static_cast<int64_t>(b - 1) * k + c]);
            }
        // Criteria on the simplex: spread of values and size of the simplex.
        uint32_t met = 0;
        // Infinite while the worst vertex is infeasible, which holds off the criteria on values.
        const double spread = F[m - 1] - F[0];
        double size = 0.0;
        point(W, xt);
        double scale = 1.0;
        for (int i = 0; i < n; ++i) scale = std::fmax(scale, std::fabs(xt[i]));
        for (int j = 1; j < m; ++j)
            for (int c = 0; c < k; ++c)
                size = std::fmax(size, std::fabs(W[static_cast<int64_t>(j) * k + c] - W[c]));
        const double fden = std::fmax(std::fabs(F[0]), r.fsize);
        if (F[0] <= r.crit[kNloAbsConv]) met |= 1u << kNloAbsConv;
        if (r.crit[kNloAbsFConv] > 0.0 && spread <= r.crit[kNloAbsFConv]) met |= 1u << kNloAbsFConv;
        if (r.crit[kNloAbsXConv] > 0.0 && size <= r.crit[kNloAbsXConv]) met |= 1u << kNloAbsXConv;
        // A small spread is not enough: for x squared, vertices at -1 and 1 have spread 0 yet
        // straddle the minimum, so the simplex must be small too.
        if (fden > 0.0 && spread / fden <= r.crit[kNloFConv] && size <= 1e-4 * scale) met |= 1u << kNloFConv;
        if (r.crit[kNloXConv] > 0.0 && size / scale <= r.crit[kNloXConv]) met |= 1u << kNloXConv;
        // With no free direction the start is the answer. Stopping here also avoids the division
        // by m - 1 = 0 and the read of F[m - 2].
        if (k == 0) met |= 1u << kNloXConv;
        if (met) {
            // The lowest set bit names the result: bits 1 and 4 give code 2.
            int first = 0;
            while (!((met >> first) & 1u)) ++first;
            code = first + 1;
            set_converged(r, first, met);
            break;
        }
        if (iter >= limit || r.calls >= r.max_calls) { code = -8; break; }
        if (time_exceeded(r)) { code = 123456; break; }
        if (stop_requested(r)) { code = 1234567; break; }
        // Centroid of all but the worst.
        std::memset(cen, 0, sizeof(double) * k);
        for (int j = 0; j < m - 1; ++j)
            for (int c = 0; c < k; ++c) cen[c] += W[static_cast<int64_t>(j) * k + c] / (m - 1);
        double* worst = W + static_cast<int64_t>(m - 1) * k;
        for (int c = 0; c < k; ++c) wr[c] = cen[c] + alpha * (cen[c] - worst[c]);
        const double fr = value(wr);
        // A new best is pushed further the same way, and the better of the two points replaces the
        // worst.
        if (fr < F[0]) {
            for (int c = 0; c < k; ++c) we[c] = cen[c] + beta * (wr[c] - cen[c]);
            const double fe = value(we);
            if (fe < fr) { std::memcpy(worst, we, sizeof(double) * k); F[m - 1] = fe; }
            else { std::memcpy(worst, wr, sizeof(double) * k); F[m - 1] = fr; }
        } else if (fr < F[m - 2]) {
            std::memcpy(worst, wr, sizeof(double) * k);
            F[m - 1] = fr;
        } else {
            // An infeasible reflection is never below F[m - 1], so it contracts towards the worst
            // vertex, inside the simplex.
            const bool outside = fr < F[m - 1];
            for (int c = 0; c < k; ++c)
                we[c] = outside ? cen[c] + gam * (wr[c] - cen[c]) : cen[c] - gam * (cen[c] - worst[c]);
            const double fc = value(we);
            if (fc < (outside ? fr : F[m - 1])) {
                std::memcpy(worst, we, sizeof(double) * k);
                F[m - 1] = fc;
            } else {
                // Shrink towards the best vertex, which stays put, so F[0] never rises.
                for (int j = 1; j < m; ++j) {
                    double* wj = W + static_cast<int64_t>(j) * k;
                    for (int c = 0; c < k; ++c) wj[c] = W[c] + delta * (wj[c] - W[c]);
                    F[j] = value(wj);
                }
            }
        }
        ++iter;
        rs->iteration = iter;
        rs->iterations = iter;
        // F[0] still dates from the sort above, so a better point is reported one iteration later.
        // The initial NaN makes the first pass report.
        if (!(F[0] == f_best_prev) && r.br->iteration_callback) {
            point(W, params);
            rs->objective = F[0];
            rs->objective2 = F[0];
            if (r.br->iteration_callback(r.br) != 0) { code = 1234567; break; }
        }
        f_best_prev = F[0];
    }
    point(W, params);
    double f;
    // The last trial may have been another vertex, so the objective is evaluated again at the
    // point returned.
    eval_f(r, params, &f);
    rs->objective = f;
    rs->objective2 = f;
    return code;
}

}  // namespace nlo

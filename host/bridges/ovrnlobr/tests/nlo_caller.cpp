/*
 * Runs an optimizer module against small analytic problems and records how it calls back.
 * Caller::load obtains the bridge contents, configure ties the bridge to one Problem and installs
 * the callbacks, and run or hessian then enters the module through the ops slot table. During
 * those calls the callbacks find their Caller through user_data, read the current point from the
 * bridge's problem, write results to run_state and keep counts. The order must be load, configure,
 * run or hessian, then close. The second half defines the objectives with hand-derived gradients
 * and Hessians, and the factories that pair them with starts, bounds, rows and known minimisers.
 */
#include "host/bridges/ovrnlobr/tests/nlo_caller.h"

#include <cmath>
#include <cstring>

#include "common/host/abi/service_stubs.h"

namespace nlotest {
namespace {

// configure stores the Caller's own address in user_data, so the Caller must stay at that address
// while callbacks can arrive.
Caller* caller_of(OptimizerBridge* b) { return static_cast<Caller*>(b->problem->user_data); }

int32_t on_objective(OptimizerBridge* b) {
    Caller* c = caller_of(b);
    const double* x = b->problem->params;
    c->counts.last_point.assign(x, x + c->problem->n);
    ++c->counts.objective;
    // Gradient and Hessian callbacks also pass through here, so evaluations rises once for each of
    // them, although they take back their counts.objective increment.
    ++b->run_state->evaluations;
    int& failed = b->problem->trial_point ? c->counts.failed_trials : c->counts.failed_points;
    if (c->fail_everywhere) {
        ++failed;
        b->run_state->objective = kNloInfeasibleObjective;
        return 12;
    }
    double f = c->problem->f(x);
    // Zero switches this off. With nan_after 0.5, x[0] = 0.6 yields NaN and 0.5 does not. The
    // return code stays 0, so the bad point shows only in the value, unlike fail_everywhere, which
    // returns 12.
    if (c->nan_after != 0.0 && x[0] > c->nan_after) {
        ++failed;
        f = NAN;
    }
    b->run_state->objective = f;
    b->run_state->objective2 = f;
    return 0;
}

int32_t on_gradient(OptimizerBridge* b) {
    Caller* c = caller_of(b);
    // Evaluating the objective first keeps value and gradient at the same point. The decrement
    // then cancels its count, so one callback adds one to gradient alone. A failure still fills
    // the gradient, but 12 becomes 13.
    const int rc = on_objective(b);
    --c->counts.objective;
    ++c->counts.gradient;
    c->problem->g(b->problem->params, b->run_state->gradient);
    return rc == 0 ? 0 : 13;
}

int32_t on_hessian(OptimizerBridge* b) {
    Caller* c = caller_of(b);
    // Chains through on_gradient and on_objective, so value, gradient and Hessian all belong to
    // one point. After the decrements only counts.hessian has grown, and a failure surfaces as 14.
    const int rc = on_gradient(b);
    --c->counts.gradient;
    ++c->counts.hessian;
    c->problem->h(b->problem->params, b->run_state->hessian);
    return rc == 0 ? 0 : 14;
}

int32_t on_row(OptimizerBridge* b, int32_t index, double* row, double* rhs) {
    Caller* c = caller_of(b);
    ++c->counts.rows;
    // index is zero-based and must be below rows.size(); the caller's row buffer needs space for
    // the whole stored row.
    const auto& r = c->problem->rows[index];
    std::memcpy(row, r.data(), sizeof(double) * r.size());
    *rhs = c->problem->rhs[index];
    return 0;
}

int32_t on_iteration(OptimizerBridge* b) {
    Caller* c = caller_of(b);
    ++c->counts.iterations;
    const double f = c->problem->f(b->problem->params);
    // Checks that the objective in run_state belongs to the point in params. The tolerance mixes
    // absolute and relative parts: for f = 0.25 it is 1.25e-12. One mismatch clears the flag, and
    // later iterations don't set it again.
    if (std::fabs(f - b->run_state->objective) > 1e-12 * (1.0 + std::fabs(f)))
        c->iteration_state_consistent = false;
    // A negative limit disables this. The counter has already been raised, so a limit of 3 returns
    // 1 on the third call, and limits 0 and 1 both do so on the first.
    if (c->stop_after_iterations >= 0 && c->counts.iterations >= c->stop_after_iterations) return 1;
    return 0;
}

}  // namespace

// The return value tells which stage failed: 1 for loading the module, 2 for getting its
// interface, 3 for the entry call that receives the bridge.
int Caller::load() {
    void* module = nullptr;
    if (hostLoadModule(&module, "ovrnlobr", 3, 1, nullptr, 1) != 0 || !module) return 1;
    bridge.module = module;
    void* entry = nullptr;
    if (hostModuleInterface(module, &entry) != 0 || !entry) return 2;
    int64_t scratch = 0;
    if (reinterpret_cast<OptimizerEntryFn>(entry)(&bridge, &scratch) != 0) return 3;
    return 0;
}

void Caller::configure(const Problem& p, int technique) {
    // Only the address is kept, so the Problem must outlive every later run or hessian call.
    problem = &p;
    // Reset comes before the assignments below so that it cannot undo them.
    bridge.ops->slot[kNloOpReset](&bridge, nullptr);
    // These vectors are members because the bridge receives their raw data pointers; resizing one
    // afterwards would leave the bridge pointing at freed storage. params is a copy, so the
    // Problem's start survives a run.
    params = p.x0;
    lower = p.lower.empty() ? std::vector<double>(p.n, -kNloUnbounded) : p.lower;
    upper = p.upper.empty() ? std::vector<double>(p.n, kNloUnbounded) : p.upper;
    OptimizerProblem* pb = bridge.problem;
    pb->param_count = p.n;
    pb->params = params.data();
    pb->lower = lower.data();
    pb->upper = upper.data();
    pb->bounds_present = !p.lower.empty() || !p.upper.empty();
    pb->user_data = this;
    pb->technique = technique;
    pb->callback_mode_a = 1;
    pb->callback_mode_b = 1;
    bridge.callbacks->objective = on_objective;
    bridge.callbacks->gradient = give_gradient ? on_gradient : nullptr;
    // A problem without a Hessian function, such as helical_valley, gets a null callback even when
    // give_hessian is set.
    bridge.callbacks->hessian = give_hessian && p.h ? on_hessian : nullptr;
    bridge.callbacks->constraint_row = p.rows.empty() ? nullptr : on_row;
    pb->constraints_present = !p.rows.empty();
    pb->constraint_count = static_cast<int32_t>(p.rows.size());
    pb->equality_count = p.equalities;
    OptimizerOptions* op = options();
    std::memset(op->work, 0, sizeof op->work);
    op->switch_a = op->switch_b = 1;
    op->flags = kNloOptionReevaluate | kNloOptionProject;
    bridge.iteration_callback = on_iteration;
    // Applied only once the work area, switches and flags are filled in. Counts are cleared
    // afterwards, so nothing called during set-up shows in them.
    bridge.ops->slot[kNloOpApplyOptions](&bridge, nullptr);
    counts = Counts{};
}

// Clears the counts but does not restore the start point; call configure again to begin from x0.
int Caller::run() {
    counts = Counts{};
    return bridge.ops->slot[kNloOpRun](&bridge, nullptr);
}

int Caller::hessian(int mode, int method, int request) {
    bridge.run_state->hessian_mode = mode;
    bridge.run_state->hessian_method = method;
    bridge.run_state->request_word = request;
    counts = Counts{};
    return bridge.ops->slot[kNloOpHessian](&bridge, nullptr);
}

void Caller::close() {
    if (bridge.ops) bridge.ops->slot[kNloOpClose](&bridge, nullptr);
}

// ---- Problems -------------------------------------------------------------------------

namespace {
// Same value configure uses for omitted bounds, so an open side looks alike whether written out or
// left empty.
constexpr double kInf = kNloUnbounded;

double sq(double v) { return v * v; }
// Packs the lower triangle row by row: (2,1) goes to 2*3/2+1 = 4. Swapped indices would land on
// another entry, as (0,1) maps to 1, the place of (1,0).
void set(double* h, int i, int j, double v) { h[i * (i + 1) / 2 + j] = v; }  // i >= j

double rosen_f(const double* x) { return 100.0 * sq(x[1] - x[0] * x[0]) + sq(1.0 - x[0]); }
void rosen_g(const double* x, double* g) {
    g[0] = -400.0 * x[0] * (x[1] - x[0] * x[0]) - 2.0 * (1.0 - x[0]);
    g[1] = 200.0 * (x[1] - x[0] * x[0]);
}
void rosen_h(const double* x, double* h) {
    set(h, 0, 0, 1200.0 * x[0] * x[0] - 400.0 * x[1] + 2.0);
    set(h, 1, 0, -400.0 * x[0]);
    set(h, 1, 1, 200.0);
}

// Sums independent two-variable blocks. N must be even, since each step reads x[i] and x[i + 1].
template <int N>
double xrosen_f(const double* x) {
    double s = 0.0;
    for (int i = 0; i < N; i += 2) s += rosen_f(x + i);
    return s;
}
template <int N>
void xrosen_g(const double* x, double* g) {
    for (int i = 0; i < N; i += 2) rosen_g(x + i, g + i);
}
template <int N>
void xrosen_h(const double* x, double* h) {
    // Entries linking different blocks are never written below, so they must be zeroed first. N =
    // 10 takes 55 packed values.
    std::memset(h, 0, sizeof(double) * N * (N + 1) / 2);
    for (int i = 0; i < N; i += 2) {
        set(h, i, i, 1200.0 * x[i] * x[i] - 400.0 * x[i + 1] + 2.0);
        set(h, i + 1, i, -400.0 * x[i]);
        set(h, i + 1, i + 1, 200.0);
    }
}

double powell_f(const double* x) {
    return sq(x[0] + 10.0 * x[1]) + 5.0 * sq(x[2] - x[3]) + std::pow(x[1] - 2.0 * x[2], 4) +
           10.0 * std::pow(x[0] - x[3], 4);
}
void powell_g(const double* x, double* g) {
    const double a = x[0] + 10.0 * x[1], b = x[2] - x[3], c = x[1] - 2.0 * x[2], d = x[0] - x[3];
    g[0] = 2.0 * a + 40.0 * d * d * d;
    g[1] = 20.0 * a + 4.0 * c * c * c;
    g[2] = 10.0 * b - 8.0 * c * c * c;
    g[3] = -10.0 * b - 40.0 * d * d * d;
}
// At the minimiser c and d are 0, leaving blocks [2 20; 20 200] and [10 -10; -10 10], both with
// determinant zero. The Hessian is therefore singular there.
void powell_h(const double* x, double* h) {
    const double c = x[1] - 2.0 * x[2], d = x[0] - x[3];
    set(h, 0, 0, 2.0 + 120.0 * d * d);
    set(h, 1, 0, 20.0);
    set(h, 1, 1, 200.0 + 12.0 * c * c);
    set(h, 2, 0, 0.0);
    set(h, 2, 1, -24.0 * c * c);
    set(h, 2, 2, 10.0 + 48.0 * c * c);
    set(h, 3, 0, -120.0 * d * d);
    set(h, 3, 1, 0.0);
    set(h, 3, 2, -10.0);
    set(h, 3, 3, 10.0 + 120.0 * d * d);
}

double wood_f(const double* x) {
    return 100.0 * sq(x[1] - x[0] * x[0]) + sq(1 - x[0]) + 90.0 * sq(x[3] - x[2] * x[2]) +
           sq(1 - x[2]) + 10.1 * (sq(x[1] - 1) + sq(x[3] - 1)) + 19.8 * (x[1] - 1) * (x[3] - 1);
}
void wood_g(const double* x, double* g) {
    g[0] = -400.0 * x[0] * (x[1] - x[0] * x[0]) - 2.0 * (1 - x[0]);
    g[1] = 200.0 * (x[1] - x[0] * x[0]) + 20.2 * (x[1] - 1) + 19.8 * (x[3] - 1);
    g[2] = -360.0 * x[2] * (x[3] - x[2] * x[2]) - 2.0 * (1 - x[2]);
    g[3] = 180.0 * (x[3] - x[2] * x[2]) + 20.2 * (x[3] - 1) + 19.8 * (x[1] - 1);
}
// The diagonal constants merge two terms: 220.2 is 200 + 20.2 and 200.2 is 180 + 20.2.
void wood_h(const double* x, double* h) {
    std::memset(h, 0, sizeof(double) * 10);
    set(h, 0, 0, 1200.0 * x[0] * x[0] - 400.0 * x[1] + 2.0);
    set(h, 1, 0, -400.0 * x[0]);
    set(h, 1, 1, 220.2);
    set(h, 2, 2, 1080.0 * x[2] * x[2] - 360.0 * x[3] + 2.0);
    set(h, 3, 1, 19.8);
    set(h, 3, 2, -360.0 * x[2]);
    set(h, 3, 3, 200.2);
}

double beale_f(const double* x) {
    return sq(1.5 - x[0] + x[0] * x[1]) + sq(2.25 - x[0] + x[0] * x[1] * x[1]) +
           sq(2.625 - x[0] + x[0] * x[1] * x[1] * x[1]);
}
void beale_g(const double* x, double* g) {
    const double y = x[1];
    const double t1 = 1.5 - x[0] + x[0] * y, t2 = 2.25 - x[0] + x[0] * y * y,
                 t3 = 2.625 - x[0] + x[0] * y * y * y;
    g[0] = 2 * t1 * (y - 1) + 2 * t2 * (y * y - 1) + 2 * t3 * (y * y * y - 1);
    g[1] = 2 * t1 * x[0] + 2 * t2 * 2 * x[0] * y + 2 * t3 * 3 * x[0] * y * y;
}
// Each residual t contributes twice the product of its first derivatives plus t times its second
// derivative. t1 is linear in y, so it adds no such second term to entry (1,1).
void beale_h(const double* x, double* h) {
    const double a = x[0], y = x[1];
    const double t1 = 1.5 - a + a * y, t2 = 2.25 - a + a * y * y, t3 = 2.625 - a + a * y * y * y;
    const double d1a = y - 1, d2a = y * y - 1, d3a = y * y * y - 1;
    const double d1y = a, d2y = 2 * a * y, d3y = 3 * a * y * y;
    set(h, 0, 0, 2 * (d1a * d1a + d2a * d2a + d3a * d3a));
    set(h, 1, 0, 2 * (d1a * d1y + t1 * 1 + d2a * d2y + t2 * 2 * y + d3a * d3y + t3 * 3 * y * y));
    set(h, 1, 1, 2 * (d1y * d1y + d2y * d2y + t2 * 2 * a + d3y * d3y + t3 * 6 * a * y));
}

// Angle in turns, from -0.25 to 0.75. atan covers only the right half-plane, so half a turn is
// added for negative x0: (-1, 0) gives 0.5. The value jumps across the negative x1 axis, and x0 =
// x1 = 0 gives NaN.
double helical_theta(double x0, double x1) {
    const double pi = 3.141592653589793;
    double t = std::atan(x1 / x0) / (2 * pi);
    if (x0 < 0) t += 0.5;
    return t;
}
double helical_f(const double* x) {
    const double th = helical_theta(x[0], x[1]);
    const double r = std::sqrt(x[0] * x[0] + x[1] * x[1]);
    return 100.0 * (sq(x[2] - 10.0 * th) + sq(r - 1.0)) + x[2] * x[2];
}
void helical_g(const double* x, double* g) {
    const double pi = 3.141592653589793;
    const double th = helical_theta(x[0], x[1]);
    const double r2 = x[0] * x[0] + x[1] * x[1], r = std::sqrt(r2);
    // The half-turn offset is constant, so these derivatives hold in both half-planes. They need
    // r2 above zero.
    const double dth0 = -x[1] / (2 * pi * r2), dth1 = x[0] / (2 * pi * r2);
    const double e = x[2] - 10.0 * th;
    g[0] = 200.0 * (e * -10.0 * dth0 + (r - 1.0) * x[0] / r);
    g[1] = 200.0 * (e * -10.0 * dth1 + (r - 1.0) * x[1] / r);
    g[2] = 200.0 * e + 2.0 * x[2];
}

// Quadratics of the constrained problems.
double hs21_f(const double* x) { return 0.01 * x[0] * x[0] + x[1] * x[1] - 100.0; }
void hs21_g(const double* x, double* g) {
    g[0] = 0.02 * x[0];
    g[1] = 2.0 * x[1];
}
// The objective is quadratic, so the Hessian ignores the point. Zeros are written explicitly
// because the buffer is not cleared first.
void hs21_h(const double*, double* h) {
    set(h, 0, 0, 0.02);
    set(h, 1, 0, 0.0);
    set(h, 1, 1, 2.0);
}
double hs35_f(const double* x) {
    return 9 - 8 * x[0] - 6 * x[1] - 4 * x[2] + 2 * x[0] * x[0] + 2 * x[1] * x[1] + x[2] * x[2] +
           2 * x[0] * x[1] + 2 * x[0] * x[2];
}
void hs35_g(const double* x, double* g) {
    g[0] = -8 + 4 * x[0] + 2 * x[1] + 2 * x[2];
    g[1] = -6 + 4 * x[1] + 2 * x[0];
    g[2] = -4 + 2 * x[2] + 2 * x[0];
}
void hs35_h(const double*, double* h) {
    set(h, 0, 0, 4);
    set(h, 1, 0, 2);
    set(h, 1, 1, 4);
    set(h, 2, 0, 2);
    set(h, 2, 1, 0);
    set(h, 2, 2, 2);
}
double hs28_f(const double* x) { return sq(x[0] + x[1]) + sq(x[1] + x[2]); }
void hs28_g(const double* x, double* g) {
    g[0] = 2 * (x[0] + x[1]);
    g[1] = 2 * (x[0] + x[1]) + 2 * (x[1] + x[2]);
    g[2] = 2 * (x[1] + x[2]);
}
void hs28_h(const double*, double* h) {
    set(h, 0, 0, 2);
    set(h, 1, 0, 2);
    set(h, 1, 1, 4);
    set(h, 2, 0, 0);
    set(h, 2, 1, 2);
    set(h, 2, 2, 2);
}
double hs48_f(const double* x) { return sq(x[0] - 1) + sq(x[1] - x[2]) + sq(x[3] - x[4]); }
void hs48_g(const double* x, double* g) {
    g[0] = 2 * (x[0] - 1);
    g[1] = 2 * (x[1] - x[2]);
    g[2] = -2 * (x[1] - x[2]);
    g[3] = 2 * (x[3] - x[4]);
    g[4] = -2 * (x[3] - x[4]);
}
void hs48_h(const double*, double* h) {
    // 15 is 5*6/2, the packed size for five variables; the pairs not set below rely on this
    // clearing.
    std::memset(h, 0, sizeof(double) * 15);
    set(h, 0, 0, 2);
    set(h, 1, 1, 2);
    set(h, 2, 1, -2);
    set(h, 2, 2, 2);
    set(h, 3, 3, 2);
    set(h, 4, 3, -2);
    set(h, 4, 4, 2);
}

}  // namespace

// Initialisers are positional: name, size, f, g, h, start, lower, upper, minimiser, minimum, rows,
// right-hand sides, equality count. Reordering the members of Problem would break every factory
// written this way.
Problem rosenbrock() {
    return {"Rosenbrock", 2, rosen_f, rosen_g, rosen_h, {-1.2, 1.0}, {}, {}, {1.0, 1.0}, 0.0, {}, {}, 0};
}
Problem extended_rosenbrock(int n) {
    Problem p;
    p.name = "ExtendedRosenbrock" + std::to_string(n);
    p.n = n;
    // The size is a template argument, so n must be 10 or 100; any other value would pair its
    // vectors with the 100-variable functions.
    if (n == 10) {
        p.f = xrosen_f<10>;
        p.g = xrosen_g<10>;
        p.h = xrosen_h<10>;
    } else {
        p.f = xrosen_f<100>;
        p.g = xrosen_g<100>;
        p.h = xrosen_h<100>;
    }
    for (int i = 0; i < n; ++i) p.x0.push_back(i % 2 == 0 ? -1.2 : 1.0);
    p.xstar.assign(n, 1.0);
    return p;
}
// At the start the four terms are 49, 5, 1 and 160, so f begins at 215.
Problem powell_singular() {
    return {"PowellSingular", 4, powell_f, powell_g, powell_h, {3, -1, 0, 1}, {}, {}, {0, 0, 0, 0}, 0.0, {}, {}, 0};
}
Problem wood() {
    return {"Wood", 4, wood_f, wood_g, wood_h, {-3, -1, -3, -1}, {}, {}, {1, 1, 1, 1}, 0.0, {}, {}, 0};
}
Problem beale() {
    return {"Beale", 2, beale_f, beale_g, beale_h, {1, 1}, {}, {}, {3, 0.5}, 0.0, {}, {}, 0};
}
Problem helical_valley() {
    return {"HelicalValley", 3, helical_f, helical_g, nullptr, {-1, 0, 0}, {}, {}, {1, 0, 0}, 0.0, {}, {}, 0};
}
// Rosenbrock with x1 <= 0.5: the minimiser is (0.5, 0.25) with f = 0.25.
Problem rosenbrock_bound() {
    return {"RosenbrockBound", 2, rosen_f, rosen_g, rosen_h, {-1.2, 1.0}, {-1.5, -kInf},
            {0.5, kInf}, {0.5, 0.25}, 0.25, {}, {}, 0};
}
Problem hs21() {
    // The start breaks both the lower bound of 2 and the row, which gives -9 against 10. At the
    // minimiser the row gives 20, so only the bound is active.
    return {"HS21", 2, hs21_f, hs21_g, hs21_h, {-1, -1}, {2, -50}, {50, 50}, {2, 0}, -99.96,
            {{10, -1}}, {10}, 0};
}
Problem hs35() {
    // The row gives -2 at the start and exactly -3 at the minimiser, so the constraint is active
    // there.
    return {"HS35", 3, hs35_f, hs35_g, hs35_h, {0.5, 0.5, 0.5}, {0, 0, 0}, {kInf, kInf, kInf},
            {4.0 / 3.0, 7.0 / 9.0, 4.0 / 9.0}, 1.0 / 9.0, {{-1, -1, -2}}, {-3}, 0};
}
Problem hs28() {
    // The row is an equality that the start already meets: -4 + 2 + 3 = 1.
    return {"HS28", 3, hs28_f, hs28_g, hs28_h, {-4, 1, 1}, {}, {}, {0.5, -0.5, 0.5}, 0.0,
            {{1, 2, 3}}, {1}, 1};
}
Problem hs48() {
    // Both rows are equalities and the start satisfies them, with sums 5 and -3.
    return {"HS48", 5, hs48_f, hs48_g, hs48_h, {3, 5, -3, 2, -2}, {}, {}, {1, 1, 1, 1, 1}, 0.0,
            {{1, 1, 1, 1, 1}, {0, 0, 1, -2, -2}}, {5, -3}, 2};
}

}  // namespace nlotest

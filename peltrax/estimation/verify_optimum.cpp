// The check of a run's end point: a criterion the optimiser met is a reason
// to look, not a verdict. From the point the run stopped at, ridged
// Newton-Raphson takes the gradient and the Hessian (the engine's own where
// it has one, else differences of its gradient), measures the Newton
// decrement g'H^-1 g over the free parameters against GCONV and confirms
// that H is positive definite there; where either fails it goes on from
// that point until both hold or the fit's iteration limit ends it. A point
// where the gradient vanishes but H is not positive definite over the free
// parameters is a saddle (a factor's loadings at 0, say): the objective is
// probed along the direction of H's most negative curvature and the check
// goes on from a lower point.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include "common/host/abi/service_stubs.h"
#include "common/numeric/eigen_symmetric.h"
#include "peltrax/covariance/cov_records.h"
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
// The relative precision of -2 log L that a converged fit stands for.
constexpr double kReportedDigits = 1e-8;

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

// The parameters that are free at the current point: neither held (equal
// bounds) nor on a bound.
std::vector<int32_t> free_parameters(const OptimState* os) {
    std::vector<int32_t> free;
    for (int32_t k = 0; k < os->param_count; ++k) {
        const double lo = os->lower[k], up = os->upper[k], x = os->params[k];
        const double near = 1e-8 * std::max(1.0, std::fabs(x));
        if (lo < up && x - lo > near && up - x > near) free.push_back(k);
    }
    return free;
}

// The Newton decrement g'H^-1 g over the free parameters, from the packed
// Hessian and the gradient at the current point; NaN when H is not positive
// definite there.
double newton_decrement(const OptimState* os, const double* hessian, const double* gradient) {
    if (hessian == nullptr || gradient == nullptr || os->lower == nullptr || os->upper == nullptr) return NAN;
    const std::vector<int32_t> free = free_parameters(os);
    const int32_t m = int32_t(free.size());
    const size_t order = size_t(m);
    std::vector<double> l(order * order, 0.0);
    std::vector<double> z(order);
    for (int32_t i = 0; i < m; ++i)
        for (int32_t j = 0; j <= i; ++j) {
            double s = hessian[packed_at(free[size_t(i)], free[size_t(j)])];
            for (int32_t k = 0; k < j; ++k) s -= l[size_t(i * m + k)] * l[size_t(j * m + k)];
            if (i == j) {
                if (!(s > 0.0)) return NAN;
                l[size_t(i * m + i)] = std::sqrt(s);
            } else {
                l[size_t(i * m + j)] = s / l[size_t(j * m + j)];
            }
        }
    double decrement = 0.0;
    for (int32_t i = 0; i < m; ++i) {
        double s = gradient[free[size_t(i)]];
        for (int32_t k = 0; k < i; ++k) s -= l[size_t(i * m + k)] * z[size_t(k)];
        z[size_t(i)] = s / l[size_t(i * m + i)];
        decrement += z[size_t(i)] * z[size_t(i)];
    }
    return decrement;
}

// From a point where the Hessian H (packed, over all n parameters) is not
// positive definite over the free parameters (neither held nor on a bound):
// the eigenvector v of H's most negative eigenvalue lambda there is a
// direction in which the objective falls to second order. Steps t v are
// taken on either side, t chosen so that the quadratic model's fall
// |lambda| t^2 / 2 is 1e-3 to 10 units of the objective; the lowest point
// below the current objective that lies within the bounds is kept (true),
// else the point is as it was (false).
bool leave_negative_curvature(PelFitContext* ctx, const double* hessian) {
    OptimState* os = ctx->optim;
    OptimizerBridge* b = &ctx->optimizer;
    const int32_t n = os->param_count;
    if (hessian == nullptr || os->lower == nullptr || os->upper == nullptr) return false;
    const std::vector<double> x0(os->params, os->params + n);
    const std::vector<int32_t> free = free_parameters(os);
    const int32_t m = int32_t(free.size());
    if (m < 1) return false;
    const size_t order = size_t(m);
    std::vector<double> h(order * (order + 1) / 2), w(order), v(order);
    std::vector<double> work(size_t(numeric::kSymEigenWorkPerN) * order + 1);
    double largest = 0.0;
    for (int32_t i = 0; i < m; ++i)
        for (int32_t j = 0; j <= i; ++j) {
            const int32_t a = std::max(free[size_t(i)], free[size_t(j)]), c = std::min(free[size_t(i)], free[size_t(j)]);
            h[size_t(packed_at(i, j))] = hessian[packed_at(a, c)];
            if (i == j) largest = std::max(largest, std::fabs(hessian[packed_at(a, a)]));
        }
    // All eigenvectors are asked for; the last (the values come descending)
    // is the one of the smallest eigenvalue.
    std::vector<double> z(size_t(m) * m);
    const int code = numeric::sym_eigen(m, h.data(), w.data(), m, z.data(), work.data());
    if (code > 0 || code == numeric::kEigenNoConvergence) return false;
    const double lambda = w[size_t(m - 1)];
    if (!(lambda < -1e-8 * std::max(largest, 1.0))) return false;
    std::copy(z.begin() + std::ptrdiff_t(m - 1) * m, z.end(), v.begin());
    const double f0 = os->objective;
    if (!std::isfinite(f0)) return false;
    const int32_t lead = ctx->fixed_leading ? ctx->optimized_fixed_count : 0;
    auto put = [&](const double* x) {
        std::copy(x, x + n, os->params);
        for (int32_t i = 0; i < ctx->covparm_count && lead + i < n; ++i) ctx->covparms[i] = x[size_t(lead + i)];
    };
    double best_f = f0 - kNegligibleDecrease - kObjectiveDigits * std::fabs(f0);
    std::vector<double> best, x(x0);
    const uint8_t trial = ctx->trial_evaluation;
    ctx->trial_evaluation = 1;
    for (const double fall : {1e-3, 1e-2, 1e-1, 1.0, 10.0}) {
        const double t = std::sqrt(2.0 * fall / -lambda);
        for (const double sign : {1.0, -1.0}) {
            x = x0;
            bool inside = true;
            for (int32_t i = 0; i < m && inside; ++i) {
                const int32_t k = free[size_t(i)];
                x[size_t(k)] += sign * t * v[size_t(i)];
                inside = x[size_t(k)] >= os->lower[k] && x[size_t(k)] <= os->upper[k];
            }
            if (!inside) continue;
            put(x.data());
            if (optimizer_objective_callback(b) != 0 || !(os->objective < best_f)) continue;
            best_f = os->objective;
            best = x;
        }
    }
    ctx->trial_evaluation = trial;
    put(best.empty() ? x0.data() : best.data());
    optimizer_objective_callback(b);
    return !best.empty();
}

}  // namespace

// A point the optimiser stopped at may be a stationary point of the
// objective that is no optimum, or a point on a bound of 0 that the
// objective wants to leave, with every criterion met:
// - a Cholesky diagonal or a factor loading column at 0 is stationary
//   whatever the data say, for the matrix it builds holds only its square
//   or its products;
// - a variance at its bound of 0 (and with it the correlations it carries,
//   which the objective no longer sees) leaves a quasi-Newton search no
//   curvature to turn back with.
// Each such parameter is taken a few steps off its bound, alone and together
// with each other parameter of its set that lies near 0 (a loading column
// moves as a whole) or that is a correlation (set to 0 and to either sign of
// one half); the best point that lowers the objective is kept, and true
// returned, so the run goes on from there. Otherwise the vector and the
// objective are as they were.
bool leave_saddle(PelFitContext* ctx) {
    OptimState* os = ctx->optim;
    OptimizerBridge* b = &ctx->optimizer;
    if (os == nullptr || os->params == nullptr || os->lower == nullptr || os->upper == nullptr ||
        ctx->re_records == nullptr)
        return false;
    const int32_t lead = ctx->fixed_effects_optimized ? ctx->optimized_fixed_count : 0;
    const double f0 = os->objective;
    if (!std::isfinite(f0)) return false;
    const int32_t n = os->param_count;
    std::vector<double> start(os->params, os->params + n), best;
    double best_f = f0 - 1e-6 * std::max(1.0, std::fabs(f0));
    const double tol = std::sqrt(ctx->zero_tolerance);
    auto free_at = [&](int32_t k) {
        return k >= lead && k < n && (ctx->deriv_mask == nullptr || ctx->deriv_mask[k - lead] != '0') &&
               os->lower[k] < os->upper[k];
    };
    auto correlation_at = [&](int32_t k) { return os->lower[k] >= -1.0 && os->upper[k] <= 1.0 && os->lower[k] < 0.0; };
    // The evaluations read the covariance parameters from their own list.
    auto put = [&](const double* x) {
        std::copy(x, x + n, os->params);
        for (int32_t i = 0; i < ctx->covparm_count && lead + i < n; ++i) ctx->covparms[i] = x[lead + i];
    };
    // One trial point: the start with the given parameters moved.
    auto probe = [&](std::initializer_list<std::pair<int32_t, double>> moves) {
        put(start.data());
        for (const auto& [k, v] : moves) {
            if (!(v >= os->lower[k] && v <= os->upper[k])) return;
            os->params[k] = ctx->covparms[k - lead] = v;
        }
        if (optimizer_objective_callback(b) != 0 || !(os->objective < best_f)) return;
        best_f = os->objective;
        best.assign(os->params, os->params + n);
    };
    ctx->trial_evaluation = 1;
    for (int32_t r = 0; r < ctx->re_record_count; ++r) {
        const RandomEffectRecord* rec = ctx->re_records[r];
        if (!rec->closes_statement || rec->param_count <= 0) continue;
        const bool factor = rec->type == kCovCHOL || rec->type == kCovFA;
        const int32_t groups = rec->group_count > 0 ? rec->group_count : 1;
        const int32_t m = rec->param_count / groups;
        for (int32_t g = 0; g < groups; ++g) {
            const int32_t p0 = lead + rec->first_param + g * m;
            const int32_t p1 = std::min(p0 + m, n);
            if (factor) {
                // Each parameter's row of the matrix and the root of that
                // row's variance: steps off 0 are taken in proportion to it.
                const int32_t d = rec->struct_order;
                const int32_t diagonals = rec->type == kCovFA ? rec->fa_diagonal : 0;
                const int32_t factors = rec->type == kCovFA ? std::min(rec->band, d) : d;
                std::vector<int32_t> row(size_t(m), -1);
                std::vector<double> variance(size_t(std::max(d, 1)), 0.0);
                for (int32_t k = 0; k < diagonals && k < m; ++k) row[size_t(k)] = diagonals == 1 ? -1 : k;
                for (int32_t i = 0, k = diagonals; i < d; ++i)
                    for (int32_t j = 0; j <= std::min(i, factors - 1) && k < m; ++j, ++k) row[size_t(k)] = i;
                for (int32_t k = p0; k < p1; ++k) {
                    const double x = start[size_t(k)];
                    if (row[size_t(k - p0)] < 0) continue;
                    variance[size_t(row[size_t(k - p0)])] += k - p0 < diagonals ? x : x * x;
                }
                auto unit_of = [&](int32_t k) {
                    const int32_t i = row[size_t(k - p0)];
                    const double v = i >= 0 ? variance[size_t(i)] : 0.0;
                    return v > 0.0 ? std::sqrt(v) : 1.0;
                };
                // A loading is near 0 when it is small beside the root of
                // its row's variance: the run's last steps along a saddle's
                // flat directions leave it at some 1e-4 of that.
                auto near_zero = [&](int32_t k) { return std::fabs(start[size_t(k)]) <= std::max(tol, 1e-3 * unit_of(k)); };
                for (int32_t k = p0; k < p1; ++k) {
                    if (k - p0 < diagonals || !free_at(k) || os->lower[k] != 0.0 || !near_zero(k)) continue;
                    for (const double step : {0.1, 0.3, 0.6}) probe({{k, step * unit_of(k)}});
                    for (int32_t j = p0; j < p1; ++j) {
                        if (j == k || j - p0 < diagonals || !free_at(j) || !near_zero(j)) continue;
                        for (const double sign : {1.0, -1.0})
                            for (const double step : {0.1, 0.3, 0.6})
                                probe({{k, step * unit_of(k)}, {j, sign * step * unit_of(j)}});
                    }
                }
                continue;
            }
            // The size of the set's variances and covariances (parameters
            // not bounded above by 1).
            double unit = 0.0;
            for (int32_t k = p0; k < p1; ++k)
                if (os->upper[k] > 1.0) unit = std::max(unit, std::fabs(start[size_t(k)]));
            if (!(unit > 0.0)) unit = 1.0;
            for (int32_t k = p0; k < p1; ++k) {
                if (!free_at(k) || os->lower[k] != 0.0 || !(os->upper[k] > 1.0)) continue;
                // A variance a little above 0 makes G nearly singular and the
                // search crawls along it: onto the bound, where it is held.
                if (start[size_t(k)] > 0.0 && start[size_t(k)] <= 1e-4 * unit) probe({{k, 0.0}});
                if (!(start[size_t(k)] <= std::max(tol, 1e-6 * unit))) continue;
                for (const double step : {1e-3, 1e-2, 0.1, 0.5}) {
                    probe({{k, step * unit}});
                    for (int32_t j = p0; j < p1; ++j) {
                        if (j == k || !free_at(j) || !correlation_at(j)) continue;
                        for (const double rho : {0.0, 0.5, -0.5}) probe({{k, step * unit}, {j, rho}});
                    }
                }
            }
        }
    }
    ctx->trial_evaluation = 0;
    put(best.empty() ? start.data() : best.data());
    optimizer_objective_callback(b);
    if (best.empty()) os->objective = f0;
    return !best.empty();
}

int32_t continue_to_verified_optimum(PelFitContext* ctx, int32_t code) {
    OptimizerBridge* b = &ctx->optimizer;
    OptimState* os = ctx->optim;
    if (!converged_code(code) || b->problem == nullptr || b->run_state == nullptr || b->ops == nullptr ||
        b->option_table == nullptr || bridge_options(b) == nullptr || os == nullptr || os->params == nullptr ||
        os->param_count < 1 || ctx->initpl_pass || ctx->trial_evaluation)
        return code;
    OptimizerProblem* pb = b->problem;
    const int32_t technique = pb->technique;
    if (technique == kNloTechNone) return code;
    // A Newton run met its criterion with the Hessian itself, at a point where
    // it is positive definite: that is the check.
    // A saddle or a bound of 0 the objective wants to leave: the run goes on
    // from a lower point off it, a few times at most.
    for (int32_t leave = 0; leave < 3 && converged_code(code) && leave_saddle(ctx); ++leave)
        code = b->ops->slot[kNloOpRun](b, nullptr);
    if (!converged_code(code)) return code;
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
    if (is_missing(saved_gconv) && std::isfinite(os->objective))
        pb->criteria[kNloGConv] = kDefaultGconv / std::max(std::fabs(os->objective), 1.0);
    pb->technique = kNloTechNewtonRidge;
    os->iteration_offset = first_iterations;
    b->run_state->iteration_limit = left;
    int32_t again = b->ops->slot[kNloOpRun](b, nullptr);
    // Converged with H not positive definite (code 10): a saddle, left
    // along its negative curvature, a few times at most.
    int32_t more = int32_t(b->run_state->iteration);
    for (int32_t leave = 0; leave < 3 && again == 10 && more < left &&
                            leave_negative_curvature(ctx, b->run_state->hessian);
         ++leave) {
        os->iteration_offset = first_iterations + more;
        b->run_state->iteration_limit = left - more;
        again = b->ops->slot[kNloOpRun](b, nullptr);
        more += std::max(int32_t(b->run_state->iteration), 1);
    }
    pb->technique = technique;
    pb->max_function_calls = saved_calls;
    pb->criteria[kNloAbsGConv] = saved_absgconv;
    pb->criteria[kNloGConv] = saved_gconv;
    os->iteration_offset = 0;
    if (converged_code(again) && again != 10 && more == 0) {
        // Confirmed where the run stopped: its own criterion is the report.
        first.restore(b);
        return code;
    }
    // The check's steps went on lowering the objective by more than the
    // precision a fit promises (kReportedDigits of it) before no step would
    // lower it further: the point the run accepted was no optimum, and the
    // one the check ends at stands only where its Newton decrement meets
    // the default criterion.
    const bool moved = std::isfinite(f_run) &&
                       f_run - b->run_state->objective > kReportedDigits * std::max(std::fabs(f_run), 1.0);
    if (again == -5 && moved &&
        !(newton_decrement(os, b->run_state->hessian, b->run_state->final_gradient) <=
          kDefaultGconv * std::max(std::fabs(b->run_state->objective), 1.0)))
        return again;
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
    // A check that stopped on another criterion (the objective no longer
    // changes) at a point whose decrement meets GCONV names GCONV too: which
    // criterion fires first there is a matter of rounding.
    const bool gconv_met =
        b->run_state->note_argument != nullptr && std::strcmp(b->run_state->note_argument, "GCONV") == 0;
    if (converged_code(again) && again != 10 && is_missing(saved_gconv) && op->note_value != nullptr &&
        (gconv_met || newton_decrement(os, b->run_state->hessian, b->run_state->final_gradient) <=
                          kDefaultGconv * std::max(std::fabs(os->objective), 1.0))) {
        g_kept_threshold = kDefaultGconv;
        op->note_value = &g_kept_threshold;
        b->run_state->note_argument = "GCONV";
    }
    return again;
}

}  // namespace ovr::peltrax

/*
 * Integrates a vector-valued function with the trapezoidal rule, halving the step until the
 * estimate settles. trapezoid_integrate evaluates a central point, then has trapezoid_sweep walk
 * down and up from it; the first pass finds how many points each side needs, and later passes add
 * only midpoints. The two share the point, step, direction and sum through TrapezoidRun, so the
 * sum and direction must be set before a sweep starts. If the integrand raises the exponent
 * offset, the accumulated vectors are rescaled before the next term is added.
 */
#include "common/numeric/trapezoid.h"

#include <algorithm>
#include <cmath>

#include "common/numeric/exp_pow.h"

namespace ovr::numeric {

namespace {

constexpr double kThird = 0.33333333333333;
// Serves both as the starting value of the older terms in a first pass and as the limit above
// which a sum counts as diverged.
constexpr double kBufferStart = 1.3407807929943e154;
constexpr double kTinyTerm = 1.491668147e-154;
// Stays in points_down and points_up when the first pass fails, as the real counts are stored only
// after both sweeps.
constexpr std::int32_t kInitialCount = 10000;
constexpr std::int32_t kDown = 1;
constexpr std::int32_t kUp = 2;

// Workspace vectors.
enum : int { kEstimate = 0, kSum = 1, kOut = 2, kTerm0 = 3, kTerm1 = 4, kTerm2 = 5 };

double* vec(TrapezoidRun* run, int which) { return run->workspace + which * run->dimension; }

double max_abs(const double* v, int m) {
    double r = 0.0;
    for (int i = 0; i < m; ++i) r = std::max(r, std::fabs(v[i]));
    return r;
}

void scale(double* v, int m, double factor) {
    for (int i = 0; i < m; ++i) v[i] *= factor;
}

// Evaluates the term of the point settings->point into term: x f(x) on the half-line,
// f(x) on the whole line, f(x) l/(1+l)² (b - a) on the finite range.
std::int32_t evaluate_term(TrapezoidRun* run, double* term) {
    TrapezoidSettings* s = run->settings;
    const int m = run->dimension;
    double* out = vec(run, kOut);
    double offset;
    double weight;
    // The half-line and finite grids are even in u = log(point), so each weight includes the
    // derivative of the offset with respect to u. For width 2 and l = 1 the offset is 2 * 1 / 2 =
    // 1 and the weight 2 * 1 / 4 = 0.5.
    switch (s->range_mode) {
        case kRangeWholeLine:
            offset = s->point;
            weight = 1.0;
            break;
        case kRangeFinite: {
            const double l = s->point;
            offset = s->width * l / (1.0 + l);
            weight = s->width * l / ((1.0 + l) * (1.0 + l));
            break;
        }
        default:
            offset = s->point;
            weight = s->point;
            break;
    }
    // The offset is lost in rounding, for example 1e-17 added to a lower limit of 1. The term
    // becomes zero without a call to the integrand, and the sweep goes on.
    if (s->range_mode != kRangeWholeLine && s->lower + offset == s->lower) {
        s->status = kTrapezoidAtLowerLimit;
        for (int i = 0; i < m; ++i) term[i] = 0.0;
        return 0;
    }
    const std::int32_t status = run->integrand(nullptr, offset, out, run);
    if (status != 0 && status != kTrapezoidAtLowerLimit) return status;
    for (int i = 0; i < m; ++i) term[i] = weight * out[i];
    return 0;
}

// When the integrand raised the exponent offset, brings the given vectors to it.
void follow_offset(TrapezoidRun* run, std::initializer_list<int> vectors) {
    TrapezoidSettings* s = run->settings;
    if (!s->exponent_scaling || s->current_offset <= s->previous_offset) return;
    // A rise from 3 to 5 with base 2 multiplies by 2^-2 = 0.25. The conversion to double comes
    // before the subtraction because the difference from kTrapezoidOffsetStart can exceed 32 bits.
    const double factor =
        safe_pow(s->exponent_base, -(static_cast<double>(s->current_offset) - s->previous_offset));
    for (int v : vectors) scale(vec(run, v), run->dimension, factor);
    s->previous_offset = s->current_offset;
}

// Moves the point one step in the current direction.
void advance(TrapezoidSettings* s) {
    if (s->range_mode == kRangeWholeLine) {
        s->point += s->direction == kDown ? -s->step : s->step;
    } else {
        s->point *= s->direction == kDown ? 1.0 / s->step_factor : s->step_factor;
    }
}

}  // namespace

std::int32_t trapezoid_sweep(TrapezoidRun* run, std::int32_t* count) {
    TrapezoidSettings* s = run->settings;
    const int m = run->dimension;
    double* sum = vec(run, kSum);
    double* const t0 = vec(run, kTerm0);
    double* const t1 = vec(run, kTerm1);
    double* const t2 = vec(run, kTerm2);
    // Start one step (first pass) or half a step (halving pass) from the start point.
    s->point = s->start;
    if (run->first_pass) {
        advance(s);
        // Such large older terms keep the smallness test from passing on the first points, before
        // three real terms are available.
        for (int i = 0; i < m; ++i) t0[i] = t1[i] = kBufferStart;
    } else if (s->range_mode == kRangeWholeLine) {
        // With start 0 and step 0.5 the points are 0.25, 0.75, 1.25 and so on, midway between
        // those already summed.
        s->point += s->direction == kDown ? -0.5 * s->step : 0.5 * s->step;
    } else {
        s->point *= s->direction == kDown ? 1.0 / s->half_step_factor : s->half_step_factor;
    }
    const std::int32_t cap = std::max(kTrapezoidMinimumCap, run->evaluation_cap);
    std::int32_t taken = 0;
    for (;;) {
        // Takes count + 1 points: for a count of 4, the four midpoints between the centre and the
        // outermost point, and one beyond it.
        if (!run->first_pass && taken > *count) break;
        if (taken >= cap) return kTrapezoidTooManyPoints;
        const std::int32_t status = evaluate_term(run, t2);
        if (status != 0) return status;
        ++taken;
        // The newest term already uses the raised offset, so kTerm2 is left out; the older vectors
        // must be brought to it before the addition below.
        follow_offset(run, {kEstimate, kSum, kTerm0, kTerm1});
        for (int i = 0; i < m; ++i) sum[i] += t2[i];
        advance(s);
        if (run->first_pass) {
            if (max_abs(sum, m) > kBufferStart) return kTrapezoidDiverged;
            // Three successive terms must be small in every component, measured against the
            // largest component of the sum. One term near a zero of the integrand therefore cannot
            // end the sweep.
            const double bound = max_abs(sum, m) * s->third_tolerance;
            bool small = true;
            for (int i = 0; i < m && small; ++i)
                small = std::fabs(t0[i]) + std::fabs(t1[i]) + std::fabs(t2[i]) < bound;
            // Rotate: the two newest terms become the older ones.
            for (int i = 0; i < m; ++i) {
                t0[i] = t1[i];
                t1[i] = t2[i];
            }
            if (small) break;
        }
    }
    if (run->first_pass) *count = taken;
    return 0;
}

std::int32_t trapezoid_integrate(TrapezoidRun* run) {
    if (run->integrand == nullptr) return kTrapezoidNoIntegrand;
    TrapezoidSettings* s = run->settings;
    const int m = run->dimension;
    s->third_tolerance = kThird * s->tolerance;
    s->points_down = kInitialCount;
    s->points_up = kInitialCount;
    s->status = 0;
    // For smooth, fast-decaying integrands a halving roughly doubles the correct digits, so the
    // change may be much larger than the tolerance. A tolerance of 1e-13 gives about 3.2e-7 with
    // the root and 1.8e-10 with the power 0.75.
    const double threshold = s->precision_selector == kTrapezoidPrecisionSelector
                                 ? std::pow(s->tolerance, 0.75)
                                 : std::sqrt(s->tolerance);
    run->evaluation_cap = std::max(kTrapezoidMinimumCap, run->evaluation_cap);
    s->width = s->upper - s->lower;
    if (s->range_mode == kRangeWholeLine) {
        if (!(s->start == s->start)) s->start = s->default_start;
    } else {
        // On the half-line the start becomes a distance from the lower limit: 5 with limit 2 gives
        // 3. A zero, negative or NaN result takes the default, because multiplicative steps cannot
        // leave zero.
        const double start = s->start - (s->range_mode == kRangeFinite ? 0.0 : s->lower);
        s->start = start > 0.0 ? start : s->default_start;
    }
    s->step = s->default_start;
    s->step_factor = std::exp(s->step);
    s->half_step_factor = std::exp(0.5 * s->step);

    double* estimate = vec(run, kEstimate);
    double* sum = vec(run, kSum);
    double* central = vec(run, kTerm2);
    for (int i = 0; i < 6 * m; ++i) run->workspace[i] = 0.0;

    // First pass.
    run->first_pass = 1;
    s->point = s->start;
    if (evaluate_term(run, central) != 0) return kTrapezoidFirstPassFailed;
    // Nothing has been accumulated yet, so the offset is adopted without rescaling; otherwise the
    // first sweep would scale the sum by the whole rise from the starting offset.
    s->previous_offset = s->current_offset;
    if (max_abs(central, m) < kTinyTerm) return kTrapezoidFirstPassFailed;
    // The central term lies in kTerm2, which the sweeps overwrite, so it must enter the sum first.
    for (int i = 0; i < m; ++i) sum[i] = central[i];
    std::int32_t down = 0;
    std::int32_t up = 0;
    s->direction = kDown;
    // The specific status of a sweep is replaced here by the status of the phase that failed.
    if (trapezoid_sweep(run, &down) != 0) return kTrapezoidFirstPassFailed;
    s->direction = kUp;
    if (trapezoid_sweep(run, &up) != 0) return kTrapezoidFirstPassFailed;
    for (int i = 0; i < m; ++i) estimate[i] = s->step * sum[i];
    s->points_down = down;
    s->points_up = up;

    // Halving passes: add the midpoints of the current grid.
    run->first_pass = 0;
    std::int32_t total_down = down;
    std::int32_t total_up = up;
    // Shares kOut with the integrand's output, which works because the differences are used only
    // after both sweeps of a pass.
    double* diff = vec(run, kOut);
    for (std::int32_t pass = 0; pass < s->max_halvings; ++pass) {
        if (total_down + down + 1 > run->evaluation_cap || total_up + up + 1 > run->evaluation_cap)
            return kTrapezoidTooManyPoints;
        for (int i = 0; i < m; ++i) sum[i] = 0.0;
        s->direction = kDown;
        if (trapezoid_sweep(run, &down) != 0) return kTrapezoidDownFailed;
        s->direction = kUp;
        if (trapezoid_sweep(run, &up) != 0) return kTrapezoidUpFailed;
        total_down += down + 1;
        total_up += up + 1;
        double change = 0.0;
        for (int i = 0; i < m; ++i) {
            // Averages the old estimate with the midpoint rule: estimate 1.2, step 1 and midpoint
            // sum 0.8 give 1.0.
            const double next = (estimate[i] + s->step * sum[i]) * 0.5;
            diff[i] = next - estimate[i];
            estimate[i] = next;
            change = std::max(change, std::fabs(diff[i]));
        }
        s->step *= 0.5;
        s->step_factor = s->half_step_factor;
        s->half_step_factor = std::exp(0.5 * s->step);
        // Old points and new midpoints together: 4 + 5 = 9 per side.
        down = 2 * down + 1;
        up = 2 * up + 1;
        s->points_down = down;
        s->points_up = up;
        const double scale_ref = s->relative ? max_abs(estimate, m) : 1.0;
        if (change < threshold * scale_ref) return 0;
    }
    return kTrapezoidTooManyHalvings;
}

}  // namespace ovr::numeric

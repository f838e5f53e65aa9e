/*
 * Searches a callback of one variable for its largest value, or for the points on either side of
 * x0 where it drops to a target level. root_find_1d prepares steps and bounds, then brackets and
 * refines a maximum into x0 and f0, or runs the upper side followed by the lower one. Each side
 * walks outward from x0 until the value is below the target, then narrows the last two points to
 * the crossing. Bounded searches step by multiplying a coordinate u instead of adding to x.
 * RootSearch carries the state between these calls, including the step size and counters that both
 * sides share.
 */
#include "common/numeric/root_find.h"

#include <algorithm>
#include <cmath>

#include "common/numeric/exp_pow.h"
#include "common/numeric/numeric_status.h"

namespace ovr::numeric {

namespace {

constexpr double kHuge = 1.3407807929943e154;
constexpr double kBoundOffset = 1.110223024625157e-13;
constexpr double kIntegerNudge = 1.053671212772351e-8;
// Two values whose difference is at most this fraction of the larger one count as equal, since
// interpolation would divide by that difference.
constexpr double kFlat = 1.110223024625157e-16;
constexpr double kMinStep = 0.001;
constexpr double kStepFactor = 20.0;
constexpr double kLongSideStep = 5.0;
constexpr int kMaxSteps = 50;
constexpr int kMaxHalvings = 20;
constexpr std::int32_t kDefaultLimit = 10000;

bool is_failure(std::int32_t status) { return status != 0 && status != kRootIndistinguishable; }

// Calls f at x: 0 with the value, kRootEvaluationLimit when this call exceeds the
// limit, or the callback's own non-zero status.
std::int32_t evaluate(RootSearch* s, double x, double* f) {
    ++s->evaluations;
    double value = 0.0;
    std::int32_t status = 0;
    s->callback(x, &value, &status, s->callback_data);
    // The callback has already run at this point, but the result of a call beyond the limit is
    // dropped, and the limit takes precedence over the callback's own status. last_x and last_f
    // therefore describe the latest successful call.
    if (s->evaluations > s->evaluation_limit) return kRootEvaluationLimit;
    if (status != 0) return status;
    s->last_x = x;
    s->last_f = value;
    *f = value;
    return 0;
}

// With two bounds, u = 0 is the lower bound, u = 1 the middle, and growing u approaches the upper
// bound. For bounds 0 and 10, u = 3 gives 5 + 5 * 2 / 4 = 7.5, and to_u takes 7.5 back to 1.5 /
// 0.5 = 3.
double to_x(const RootSearch* s, double u) {
    switch (s->mode) {
        case kRootLowerBound:
            return s->lower_bound + u;
        case kRootBothBounds: {
            const double h = u >= 1.0 ? s->upper_half_width : s->lower_half_width;
            return s->middle + h * (u - 1.0) / (u + 1.0);
        }
        default:
            return u;
    }
}

double to_u(const RootSearch* s, double x) {
    switch (s->mode) {
        case kRootLowerBound:
            return x - s->lower_bound;
        case kRootBothBounds: {
            const double h = x >= s->middle ? s->upper_half_width : s->lower_half_width;
            const double v = (x - s->middle) / h;
            return (1.0 + v) / (1.0 - v);
        }
        default:
            return x;
    }
}

// One step of the search coordinate u upward or downward, halving the step after a
// failed evaluation when asked to. On success u moves and (x, f) is the new point.
std::int32_t step(RootSearch* s, bool up, double* u, double* x, double* f) {
    for (;;) {
        if (up && *u > kHuge) return kRootBadRequest;
        double next;
        if (s->mode == kRootUnbounded) {
            next = up ? *u + s->working_step : *u - s->working_step;
        } else {
            next = up ? *u * s->factor : *u * s->inverse_factor;
        }
        // Rounding away from the starting point keeps a whole-number search moving even after the
        // step was halved: from 7, a step of 0.5 upward still gives 8. With two bounds u is not a
        // distance, so there x alone is rounded.
        if (s->integer_flag && s->mode != kRootBothBounds)
            next = up ? std::ceil(next) : std::floor(next);
        double nx = to_x(s, next);
        if (s->integer_flag) nx = up ? std::ceil(nx) : std::floor(nx);
        const std::int32_t status = evaluate(s, nx, f);
        if (status == kRootEvaluationLimit) return status;
        if (status != 0) {
            if (!s->halve_on_failure) return status;
            // u has not moved, so the retry starts from the same point with a shorter step. The
            // square root of the factor is the multiplicative counterpart of half a step. The
            // shorter step stays in force for later steps and for the other side.
            s->working_step *= 0.5;
            if (s->mode != kRootUnbounded) {
                s->factor = std::sqrt(s->factor);
                s->inverse_factor = 1.0 / s->factor;
            }
            if (++s->halvings > kMaxHalvings) return kRootTooManyHalvings;
            continue;
        }
        *u = next;
        *x = nx;
        return 0;
    }
}

void store_side(RootSearch* s, bool up, double x, double f) {
    if (up) {
        s->upper_x = x;
        s->upper_f = f;
    } else {
        s->lower_x = x;
        s->lower_f = f;
    }
}

// Secant steps safeguarded by the bracket [L, R] of the crossing.
std::int32_t refine_real(RootSearch* s, bool up) {
    double* b = s->bracket;  // xa, fa, xb, fb
    double* g = s->safeguard;
    // g[0] is the end where f is at or above the target and g[2] the end where it is below; on the
    // lower side g[0] thus has the larger x. g keeps enclosing the crossing, while b holds the two
    // latest points for the secant and may stop enclosing it.
    g[0] = b[0];
    g[1] = b[1];
    g[2] = b[2];
    g[3] = b[3];
    for (;;) {
        if (kFlat * std::max(std::fabs(b[1]), std::fabs(b[3])) >= std::fabs(b[3] - b[1])) {
            store_side(s, up, s->last_x, s->last_f);
            return kRootIndistinguishable;
        }
        double x = b[0] + (b[2] - b[0]) * (s->target - b[1]) / (b[3] - b[1]);
        // A positive product means the secant left the enclosing interval, whichever end is
        // larger; the midpoint is used instead. With target 8 and points (0, 10) and (4, 2) the
        // secant gives x = 1, which is kept.
        if ((x - g[0]) * (x - g[2]) > 0) x = (g[0] + g[2]) * 0.5;
        double f;
        const std::int32_t status = evaluate(s, x, &f);
        if (status != 0) return status;
        if (s->target > f) {
            g[2] = x;
            g[3] = f;
        } else {
            g[0] = x;
            g[1] = f;
        }
        b[2] = b[0];
        b[3] = b[1];
        b[0] = x;
        b[1] = f;
        if (std::fabs(f - s->target) < s->tolerance * std::fabs(s->target)) {
            store_side(s, up, x, f);
            return 0;
        }
    }
}

// Regula falsi on whole numbers; the result is the first whole number beyond the
// crossing.
std::int32_t refine_integer(RootSearch* s, bool up) {
    double* g = s->safeguard;
    g[0] = s->bracket[0];
    g[1] = s->bracket[1];
    g[2] = s->bracket[2];
    g[3] = s->bracket[3];
    auto round_side = [up](double v) { return up ? std::ceil(v) : std::floor(v); };
    while (std::fabs(g[0] - g[2]) > 1.0) {
        if (kFlat * std::max(std::fabs(g[1]), std::fabs(g[3])) >= std::fabs(g[3] - g[1]))
            return kRootIndistinguishable;
        double x = round_side(g[0] + (g[2] - g[0]) * (s->target - g[1]) / (g[3] - g[1]));
        // Landing on an end would repeat a known point, so this test, unlike the one in
        // refine_real, also rejects equality. Between whole ends at least 2 apart the rounded
        // midpoint lies strictly inside, so the interval shrinks.
        if ((x - g[0]) * (x - g[2]) >= 0) x = round_side((g[0] + g[2]) * 0.5);
        double f;
        const std::int32_t status = evaluate(s, x, &f);
        if (status != 0) return status;
        if (s->target > f) {
            g[2] = x;
            g[3] = f;
        } else {
            g[0] = x;
            g[1] = f;
        }
    }
    if ((g[1] - s->target) * (g[3] - s->target) > 0) return kRootBadRequest;
    // The outer end is stored, where f is already below the target.
    store_side(s, up, g[2], g[3]);
    return 0;
}

std::int32_t run_side(RootSearch* s, bool up) {
    s->side = up ? kRootTaskUp : kRootTaskDown;
    const std::int32_t bit = up ? kRootReachedUpper : kRootReachedLower;
    if (s->mode != kRootUnbounded) {
        // A value just inside the bound that is still above the target means there is no crossing
        // to look for: the bit is set and no crossing is stored. A missing value leaves the
        // question to the walk.
        const double near = up ? s->f_near_upper : s->f_near_lower;
        if (!is_special_missing(near) && near > s->target) {
            s->bound_reached |= bit;
            return 0;
        }
    }
    const std::int32_t status = root_bracket_step(s);
    if (status != 0) return status;
    if (s->bound_reached & bit) return 0;
    return s->integer_flag ? refine_integer(s, up) : refine_real(s, up);
}

// Puts (x, f) into the triple so that the middle keeps the largest value.
void merge(RootSearch* s, double x, double f) {
    // Expects x between the two ends. A repeat of the middle x changes nothing, and a value equal
    // to the middle one replaces an end.
    double* t = s->triple;  // x1 f1 x2 f2 x3 f3
    if (x < t[2]) {
        if (f > t[3]) {
            t[4] = t[2];
            t[5] = t[3];
            t[2] = x;
            t[3] = f;
        } else {
            t[0] = x;
            t[1] = f;
        }
    } else if (x > t[2]) {
        if (f > t[3]) {
            t[0] = t[2];
            t[1] = t[3];
            t[2] = x;
            t[3] = f;
        } else {
            t[4] = x;
            t[5] = f;
        }
    }
}

// Vertex of the parabola through the triple, or the midpoint of its ends when the
// vertex falls outside them.
double vertex(const double* t) {
    // For the points (0, 0), (1, 3) and (4, 0), num is -24 and den is 12, so x = 1 + 1 = 2. A zero
    // den gives NaN, which fails both comparisons and so selects the midpoint.
    const double a = t[2] - t[0];
    const double b = t[2] - t[4];
    const double num = a * a * (t[3] - t[5]) - b * b * (t[3] - t[1]);
    const double den = a * (t[3] - t[5]) - b * (t[3] - t[1]);
    const double x = den != 0.0 ? t[2] - 0.5 * num / den : NAN;
    return (x > t[0] && x < t[4]) ? x : 0.5 * (t[0] + t[4]);
}

std::int32_t combine_sides(std::int32_t up, std::int32_t down) {
    if (is_failure(up)) return up;
    if (is_failure(down)) return down;
    if (up == kRootIndistinguishable || down == kRootIndistinguishable)
        return kRootIndistinguishable;
    return 0;
}

}  // namespace

std::int32_t root_bracket_step(RootSearch* s) {
    const bool up = s->side == kRootTaskUp;
    double* b = s->bracket;
    b[0] = b[2] = s->x0;
    b[1] = b[3] = s->f0;
    switch (s->mode) {
        case kRootUnbounded:
            s->down_u = s->up_u = s->x0;
            s->last_x = s->start;
            break;
        case kRootLowerBound:
            if (s->x0 < s->lower_bound) return kRootBadRequest;
            // On the bound u is 0, which no factor can move, so the first step is added instead.
            // If f is already below the target there, x0 and this point form the bracket.
            if (s->x0 == s->lower_bound) {
                const double x = s->lower_bound + s->working_step;
                double f;
                const std::int32_t status = evaluate(s, x, &f);
                if (status != 0) return status;
                s->down_u = s->up_u = s->working_step;
                if (s->target > f) {
                    b[2] = x;
                    b[3] = f;
                    return 0;
                }
                b[0] = b[2] = x;
                b[1] = b[3] = f;
            } else {
                s->down_u = s->up_u = s->x0 - s->lower_bound;
            }
            break;
        case kRootBothBounds:
            if (!(s->x0 >= s->lower_bound && s->x0 <= s->upper_bound)) return kRootBadRequest;
            s->down_u = s->up_u = to_u(s, s->x0);
            break;
        default:
            return kRootBadRequest;
    }
    double* u = up ? &s->up_u : &s->down_u;
    double f = s->f0;
    for (int i = 0; i < kMaxSteps; ++i) {
        double x;
        const std::int32_t status = step(s, up, u, &x, &f);
        if (status != 0) return status;
        b[2] = x;
        b[3] = f;
        // The previous point stays in b[0] and b[1], so on this return the bracket holds the last
        // point at or above the target and the first one below it.
        if (s->target > f) return 0;
        b[0] = x;
        b[1] = f;
    }
    // The bit also covers a walk that ran out of steps: in an unbounded search with a step of 1 it
    // means that f was still above the target 50 units from x0.
    if (f > s->target) s->bound_reached |= up ? kRootReachedUpper : kRootReachedLower;
    return 0;
}

std::int32_t root_maximum_bracket(RootSearch* s) {
    double* t = s->triple;
    double x2 = s->integer_flag ? std::ceil(s->start) : s->start;
    double u2;
    switch (s->mode) {
        case kRootUnbounded:
            u2 = x2;
            break;
        case kRootLowerBound:
            u2 = x2 - s->lower_bound;
            // The shift gives a start on the bound u = 2 rather than 0, so that with factor 2 the
            // neighbours are 1 and 4.
            if (s->integer_flag) {
                u2 += 2.0;
                x2 += 2.0;
            }
            break;
        case kRootBothBounds:
            if (!(x2 > s->lower_bound && x2 < s->upper_bound)) return kRootBadRequest;
            u2 = to_u(s, x2);
            break;
        default:
            return kRootBadRequest;
    }
    double f2;
    const std::int32_t first = evaluate(s, x2, &f2);
    if (first != 0) return first;
    t[2] = x2;
    t[3] = f2;
    s->down_u = s->up_u = u2;
    // A failed step is reported as kRootBadRequest whatever its own status was, whereas the first
    // evaluation passes its status on.
    if (step(s, false, &s->down_u, &t[0], &t[1]) != 0) return kRootBadRequest;
    if (s->up_u > kHuge) return kRootBadRequest;
    if (step(s, true, &s->up_u, &t[4], &t[5]) != 0) return kRootBadRequest;
    for (;;) {
        // A negative product means the slope changes sign at the middle point. Otherwise the
        // triple slides towards the larger values, reusing two points and evaluating one. After a
        // slide the end left behind is below the middle, so the walk cannot turn back.
        if ((t[1] - t[3]) * (t[3] - t[5]) < 0) return 0;
        if (t[1] < t[3] && t[3] < t[5]) {
            t[0] = t[2];
            t[1] = t[3];
            t[2] = t[4];
            t[3] = t[5];
            if (step(s, true, &s->up_u, &t[4], &t[5]) != 0) return kRootBadRequest;
        } else if (t[1] > t[3] && t[3] > t[5]) {
            t[4] = t[2];
            t[5] = t[3];
            t[2] = t[0];
            t[3] = t[1];
            if (step(s, false, &s->down_u, &t[0], &t[1]) != 0) return kRootBadRequest;
        } else {
            // Equal neighbouring values: the triple already holds a flat top.
            return 0;
        }
    }
}

std::int32_t root_maximum_refine(RootSearch* s) {
    double* t = s->triple;
    double previous = kHuge;
    for (;;) {
        const double left = t[2] - t[0];
        const double right = t[4] - t[2];
        s->triple_ratio = std::max(left, right) / std::min(left, right);
        // A very lopsided triple gets an extra point in its longer side: for x = 0, 1 and 31 the
        // ratio is 30, and 1 + 5 * 1 = 6 is tried.
        if (s->mode != kRootBothBounds && s->triple_ratio > s->step_factor) {
            const bool right_longer = right > left;
            const double shorter = std::min(left, right);
            const double x =
                right_longer ? t[2] + kLongSideStep * shorter : t[2] - kLongSideStep * shorter;
            double f;
            const std::int32_t status = evaluate(s, x, &f);
            if (status != 0) return status;
            const double f_end = right_longer ? t[5] : t[1];
            // A value below both the middle and the far end is a dip between them, which does not
            // fit a single maximum.
            if (f < t[3] && f < f_end) return kRootBadRequest;
            merge(s, x, f);
        }
        const double x = vertex(t);
        double f;
        const std::int32_t status = evaluate(s, x, &f);
        if (status != 0) return status;
        merge(s, x, f);
        if (s->tolerance * std::max(1.0, std::fabs(x)) > std::fabs(x - previous)) break;
        previous = x;
    }
    s->x0 = t[2];
    s->f0 = t[3];
    return 0;
}

std::int32_t root_maximum_refine_integer(RootSearch* s) {
    double* t = s->triple;
    while (t[2] - t[0] > 1.0 || t[4] - t[2] > 1.0) {
        double x = std::round(vertex(t));
        // When the vertex rounds to a point already in the triple, the neighbour of the middle is
        // tried on a side with a gap above 1, so with whole numbers each pass adds a new point.
        if (x <= t[0] || x >= t[4] || x == t[2]) x = t[4] - t[2] > 1.0 ? t[2] + 1.0 : t[2] - 1.0;
        double f;
        const std::int32_t status = evaluate(s, x, &f);
        if (status != 0) return status;
        merge(s, x, f);
    }
    s->x0 = t[2];
    s->f0 = t[3];
    return 0;
}

std::int32_t root_find_1d(RootSearch* s, std::int32_t) {
    s->f_near_lower = ordinary_missing();
    s->f_near_upper = ordinary_missing();
    s->step_factor = kStepFactor;
    if (s->evaluation_limit <= 0) s->evaluation_limit = kDefaultLimit;
    if (s->mode != kRootUnbounded && s->mode != kRootLowerBound && s->mode != kRootBothBounds)
        return kRootBadRequest;
    const bool sides = (s->task & (kRootTaskUp | kRootTaskDown)) != 0;
    if (!s->integer_flag) {
        s->working_step = std::max(s->step, kMinStep);
        if (s->mode == kRootBothBounds) {
            s->middle = (s->lower_bound + s->upper_bound) * 0.5;
            s->lower_half_width = s->upper_half_width = (s->upper_bound - s->lower_bound) * 0.5;
        }
        if (s->mode != kRootUnbounded) {
            s->factor = safe_exp(s->working_step);
            s->inverse_factor = 1.0 / s->factor;
        }
        if (s->mode == kRootLowerBound) s->start = std::max(s->lower_bound + 1.0, s->start);
        if (s->mode == kRootBothBounds)
            s->start = std::min(std::max(s->lower_bound + 1.0, s->start), s->upper_bound - 1.0);
        if (sides && s->mode != kRootUnbounded) {
            // The offset grows with bounds larger than 1 in size, since a fixed one would be lost
            // in rounding. These calls count towards the evaluation limit, and a failure ends the
            // whole search.
            if (!(s->skip_bound_values & kRootSkipLower)) {
                const double x = s->lower_bound +
                                 std::max(kBoundOffset, kBoundOffset * std::fabs(s->lower_bound));
                double f;
                const std::int32_t status = evaluate(s, x, &f);
                if (status != 0) return status;
                s->f_near_lower = f;
            }
            if (s->mode == kRootBothBounds && !(s->skip_bound_values & kRootSkipUpper)) {
                const double x = s->upper_bound -
                                 std::max(kBoundOffset, kBoundOffset * std::fabs(s->upper_bound));
                double f;
                const std::int32_t status = evaluate(s, x, &f);
                if (status != 0) return status;
                s->f_near_upper = f;
            }
        }
    } else {
        s->working_step = std::max(std::ceil(s->step), 1.0);
        if (s->mode != kRootUnbounded) {
            // Each step multiplies u by 2 to the power working_step; the cap at 1023 keeps that
            // finite.
            s->factor = std::ldexp(1.0, static_cast<int>(std::min(s->working_step, 1023.0)));
            s->inverse_factor = 1.0 / s->factor + kIntegerNudge;
        }
        if (s->mode == kRootBothBounds) {
            // A whole middle makes the two halves unequal: bounds 0 and 5 give middle 3 and half
            // widths 3 and 2.
            s->middle = std::ceil((s->lower_bound + s->upper_bound) * 0.5);
            s->lower_half_width = s->middle - s->lower_bound;
            s->upper_half_width = s->upper_bound - s->middle;
        }
    }
    // The task is compared as a whole, not as a bit, so a value of 3 runs the upper side alone.
    if (s->task == kRootTaskMaximum) {
        std::int32_t status = root_maximum_bracket(s);
        if (status == 0)
            status = s->integer_flag ? root_maximum_refine_integer(s) : root_maximum_refine(s);
        return status;
    }
    if (!sides) return 0;
    if (!s->f0_known) {
        const std::int32_t status = evaluate(s, s->x0, &s->f0);
        if (status != 0) return status;
    }
    s->bound_reached = 0;
    s->target = s->f0 + s->offset;
    // The lower side runs even if the upper one failed, so its crossing may be stored although the
    // combined status reports a failure.
    const std::int32_t up = (s->task & kRootTaskUp) ? run_side(s, true) : 0;
    const std::int32_t down = (s->task & kRootTaskDown) ? run_side(s, false) : 0;
    return combine_sides(up, down);
}

}  // namespace ovr::numeric

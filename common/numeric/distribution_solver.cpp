// Safeguarded Newton solution of a distribution equation in one variable, and a
// bracketing search for the zero of a callback.
#include <algorithm>
#include <cmath>

#include "common/numeric/distributions_more.h"
#include "common/numeric/exp_pow.h"

namespace ovr::numeric {

namespace {

constexpr int kSolverMaxEvaluations = 300;
constexpr std::int32_t kSearchDefaultLimit = 10000;
constexpr int kSearchExpansions = 200;
constexpr double kSearchTolerance = 4.440892098500626e-16;

// The transformed residual T(F) - T(target) and its derivative in θ.
bool transformed(const DistributionSolver* s, double f, double df, double* g, double* dg) {
    switch (s->kind) {
        case kSolveDirect:
            *g = f - s->target;
            *dg = df;
            return true;
        case kSolveLog:
            // ln F does not exist at F = 0; false tells the caller that neither a residual nor a
            // derivative was stored.
            if (!(f > 0.0)) return false;
            *g = std::log(f) - std::log(s->target);
            *dg = df / f;
            return true;
        // Reached only for kSolveLogComplement, since distribution_solver rejects other kinds
        // before it iterates.
        default:
            if (!(f < 1.0)) return false;
            *g = log1p_accurate(-f) - log1p_accurate(-s->target);
            *dg = -df / (1.0 - f);
            return true;
    }
}

}  // namespace

// Takes Newton steps on the transformed residual, or a secant step through the previous point when
// no derivative is available. Once two successive residuals differ in sign they bracket the root,
// and a step that leaves the bracket is replaced by its midpoint.
std::int32_t distribution_solver(DistributionSolver* s) {
    if (s->kind != kSolveDirect && s->kind != kSolveLog && s->kind != kSolveLogComplement) return 1;
    if (s->start == nullptr || s->evaluate == nullptr) return 1;
    const double tol = std::max(s->tolerance, kSolverMinTolerance);
    double theta;
    // The negated comparison also rejects a NaN start. The start must lie strictly above
    // lower_limit because later steps are shortened by halving that distance.
    if (s->start(s, &theta) != 0 || !(theta > s->lower_limit) || !std::isfinite(theta)) return 1;
    bool bracketed = false;
    double a = 0.0, ga = 0.0, b = 0.0;  // a < b, the residual at a is ga, at b of the other sign
    bool have_prev = false;
    double prev = 0.0, prev_g = 0.0;
    s->evaluations = 0;
    while (s->evaluations < kSolverMaxEvaluations) {
        double f;
        double df;
        ++s->evaluations;
        if (s->evaluate(s, theta, &f, &df) != 0) return 1;
        double g;
        double dg;
        if (!transformed(s, f, df, &g, &dg)) {
            // F at 0 (log) or 1 (log complement): only the sign of the residual is known.
            g = s->kind == kSolveLog ? -INFINITY : INFINITY;
            dg = NAN;
        }
        if (g == 0.0) {
            s->result = theta;
            return 0;
        }
        if (bracketed) {
            // Replaces the end whose residual has the same sign, so the sign change stays between
            // a and b; only the sign of ga is used.
            if ((g < 0) == (ga < 0)) {
                a = theta;
                ga = g;
            } else {
                b = theta;
            }
        } else if (have_prev && (g < 0) != (prev_g < 0)) {
            bracketed = true;
            a = std::min(theta, prev);
            b = std::max(theta, prev);
            ga = theta < prev ? g : prev_g;
        }
        // NaN means that no step could be formed. It fails the range test below, so a bracketed
        // search takes the midpoint and an unbracketed one expands.
        double next = NAN;
        if (std::isfinite(g) && std::isfinite(dg) && dg != 0.0) {
            next = theta - g / dg;
        } else if (have_prev && std::isfinite(g) && std::isfinite(prev_g) && g != prev_g) {
            next = theta - g * (theta - prev) / (g - prev_g);
        }
        if (bracketed) {
            if (!(next > a && next < b)) next = 0.5 * (a + b);
            if (b - a <= tol * std::fabs(next)) {
                s->result = next;
                return 0;
            }
        } else if (!std::isfinite(next)) {
            // From theta = 1 this tries 3 and then 7.
            next = 2.0 * theta + 1.0;
        } else if (!(next > s->lower_limit)) {
            // With lower_limit 0 and theta 4, a step to -1 becomes 2, so theta nears the limit
            // without crossing it.
            next = s->lower_limit + 0.5 * (theta - s->lower_limit);
        }
        if (std::fabs(next - theta) <= tol * std::fabs(theta)) {
            s->result = next;
            return 0;
        }
        have_prev = true;
        prev = theta;
        prev_g = g;
        theta = next;
    }
    return 1;
}

// A direct caller must set evaluation_limit and evaluations first, since only search_1d
// initialises them.
std::int32_t search_1d_bracket(SearchRecord* s, std::int32_t upward) {
    auto call = [s](double x, double* v) {
        if (++s->evaluations > s->evaluation_limit) return false;
        std::int32_t status = 0;
        *v = s->callback(x, s->data, &status);
        return status == 0 && !std::isnan(*v);
    };
    double a = s->start;
    double fa;
    if (!call(a, &fa)) return 1;
    if (fa == 0.0) {
        s->result = a;
        s->value = fa;
        return 0;
    }
    // First loop: expand the step until the sign changes or a bound is met.
    double step = std::max(std::fabs(a) * 0.1, 0.1);
    double b = a;
    double fb = fa;
    bool found = false;
    for (int i = 0; i < kSearchExpansions && !found; ++i) {
        // Going upward from 10 without bounds, the step starts at 1 and doubles, giving 11, 13 and
        // 17.
        double next = upward ? b + step : b - step;
        // Going downward from 1 with lower = 0, the points are 0.9, 0.7, 0.3 and then 0.15 in
        // place of -0.5, so the search closes in on the bound without stepping past it.
        if (s->mode >= kSearchLowerBounded && next <= s->lower) next = 0.5 * (b + s->lower);
        if (s->mode == kSearchBracketed && next >= s->upper) next = 0.5 * (b + s->upper);
        if (next == b) return 1;
        // Moving a along leaves only the last step as the bracket. In a downward search a lies
        // above b, hence the fabs in the bisection test.
        a = b;
        fa = fb;
        b = next;
        if (!call(b, &fb)) return 1;
        found = (fa < 0) != (fb < 0) || fb == 0.0;
        step *= 2.0;
    }
    if (!found) return 1;
    // Second loop: bisection of the bracket down to rounding.
    while (fb != 0.0 &&
           std::fabs(b - a) > kSearchTolerance * std::max(std::fabs(a), std::fabs(b))) {
        const double m = 0.5 * (a + b);
        // Between adjacent doubles the midpoint rounds to one of the ends, and the bracket cannot
        // shrink further.
        if (m == a || m == b) break;
        double fm;
        if (!call(m, &fm)) return 1;
        if ((fm < 0) == (fa < 0)) {
            a = m;
            fa = fm;
        } else {
            b = m;
            fb = fm;
        }
    }
    // The end with the smaller callback value wins, and value is taken from that same end.
    s->result = std::fabs(fa) < std::fabs(fb) ? a : b;
    s->value = std::fabs(fa) < std::fabs(fb) ? fa : fb;
    return 0;
}

std::int32_t search_1d(SearchRecord* s) {
    if (s->mode != kSearchUnbounded && s->mode != kSearchLowerBounded &&
        s->mode != kSearchBracketed)
        return 1;
    if (s->callback == nullptr) return 1;
    if (s->mode >= kSearchLowerBounded && !(s->start > s->lower)) return 1;
    if (s->mode == kSearchBracketed && !(s->start < s->upper)) return 1;
    s->evaluation_limit = kSearchDefaultLimit;
    s->evaluations = 0;
    // Any failure upward, a callback error included, leads to a downward search from the same
    // start. The evaluation count is not reset between them, so both share one budget.
    if (search_1d_bracket(s, 1) == 0) return 0;
    return search_1d_bracket(s, 0);
}

}  // namespace ovr::numeric

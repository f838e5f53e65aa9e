// Mixtures of normal distributions: log tails and density, and quantiles.
#include <algorithm>
#include <cmath>

#include "common/numeric/distributions_more.h"
#include "common/numeric/exp_pow.h"
#include "common/numeric/normal.h"
#include "common/numeric/numeric_status.h"

namespace ovr::numeric {

namespace {

// Floor for standard deviations: prepare accepts 0, and dividing by it would fail.
constexpr double kMinSd = 1.053671212772351e-8;
constexpr double kLog2 = 0.6931471805599453;
constexpr int kMaxSteps = 400;
constexpr double kQuantileTolerance = 4e-16;

// ln(e^a + e^b) without overflow.
double log_add(double a, double b) {
    // Two infinite logs would make a - b a NaN. This also lets a sum start from -INFINITY, the log
    // of zero.
    if (a == -INFINITY) return b;
    if (b == -INFINITY) return a;
    const double m = std::max(a, b);
    return m + std::log1p(std::exp(-std::fabs(a - b)));
}

// Moves means, weights and sds together so that index i keeps describing one component. Gaps halve
// down to 1; a count of 5 uses gaps 2 and 1.
void shell_sort_by_mean(NormalMixture* r) {
    for (int gap = r->count / 2; gap > 0; gap /= 2) {
        for (int i = gap; i < r->count; ++i) {
            const double m = r->means[i], w = r->weights[i], s = r->sds[i];
            int j = i;
            for (; j >= gap && r->means[j - gap] > m; j -= gap) {
                r->means[j] = r->means[j - gap];
                r->weights[j] = r->weights[j - gap];
                r->sds[j] = r->sds[j - gap];
            }
            r->means[j] = m;
            r->weights[j] = w;
            r->sds[j] = s;
        }
    }
}

// Validates everything before changing anything, so a rejected mixture is left as it was. On
// success the caller's arrays are rescaled and reordered in place.
bool prepare(NormalMixture* r) {
    if (r->count <= 0) return false;
    double largest = 0.0;
    for (int i = 0; i < r->count; ++i) {
        // The negated comparisons also reject NaN weights and deviations.
        if (!(r->weights[i] >= 0.0) || !(r->sds[i] >= 0.0) || std::isnan(r->means[i])) return false;
        largest = std::max(largest, r->weights[i]);
    }
    if (!(largest > 0.0) || std::isinf(largest)) return false;
    double sum = 0.0;
    // Dividing by the largest weight first keeps the sum finite: weights 1e308 and 1e308 become 1
    // and 1, then 0.5 each.
    for (int i = 0; i < r->count; ++i) sum += (r->weights[i] /= largest);
    for (int i = 0; i < r->count; ++i) r->weights[i] /= sum;
    shell_sort_by_mean(r);
    r->flags |= kMixturePrepared;
    return true;
}

}  // namespace

// Sums the components in logs, so a tail too small for a double still has a finite log. It expects
// weights already normalised by prepare, and a failed component sets all three results to missing.
std::int32_t normal_mixture_log_probs(NormalMixture* r) {
    double lower = -INFINITY;
    double upper = -INFINITY;
    double density = -INFINITY;
    for (int i = 0; i < r->count; ++i) {
        if (r->weights[i] == 0.0) continue;
        const double sd = std::max(r->sds[i], kMinSd);
        double ll;
        double lu;
        double ld;
        if (normal_log_tails((r->x - r->means[i]) / sd, &ll, &lu, &ld) != 0) {
            r->log_lower = r->log_upper = r->log_density = ordinary_missing();
            return 1;
        }
        const double lw = std::log(r->weights[i]);
        lower = log_add(lower, lw + ll);
        upper = log_add(upper, lw + lu);
        // Scaling by sd divides the component's density by sd, hence the subtracted log.
        density = log_add(density, lw + ld - std::log(sd));
    }
    r->log_lower = lower;
    r->log_upper = upper;
    r->log_density = density;
    return 0;
}

std::int32_t normal_mixture_quantile(NormalMixture* r) {
    double log_p;
    if (r->mode == kMixtureQuantile) {
        if (!(r->probability > 0.0 && r->probability < 1.0)) return 1;
        log_p = std::log(r->probability);
    } else if (r->mode == kMixtureLogQuantile) {
        if (!(r->probability < 0.0)) return 1;
        log_p = r->probability;
    } else {
        return 1;
    }
    // Work on the smaller tail: ln F(x) - ln p rises with x, ln Q(x) - ln(1 - p) falls.
    const bool upper = log_p > -kLog2;
    // For p = 0.9, log_p = -0.105 lies above -0.693, so the target is ln 0.1 = -2.303 on the upper
    // tail.
    const double target = upper ? log1p_accurate(-std::exp(log_p)) : log_p;
    // Both branches give a g that rises with x and a slope that is its derivative, density over
    // tail, so the search below need not know which tail is used. Each call overwrites r->x and
    // the log results.
    auto residual = [&](double x, double* g, double* slope) {
        r->x = x;
        if (normal_mixture_log_probs(r) != 0) return false;
        if (upper) {
            *g = target - r->log_upper;  // increasing in x
            *slope = std::exp(r->log_density - r->log_upper);
        } else {
            *g = r->log_lower - target;
            *slope = std::exp(r->log_density - r->log_lower);
        }
        return true;
    };
    // The largest deviation sets the first step and the weighted mean the starting point.
    double spread = 0.0;
    double centre = 0.0;
    for (int i = 0; i < r->count; ++i) {
        spread = std::max(spread, std::max(r->sds[i], kMinSd));
        centre += r->weights[i] * r->means[i];
    }
    // Bracket the root by stepping out from the centre in doubling steps.
    double a = centre;
    double ga;
    double slope;
    if (!residual(a, &ga, &slope)) return 1;
    double b = a;
    double gb = ga;
    double step = spread;
    int steps = 0;
    // The first test compares the centre with itself, so at least one step is taken unless g is
    // already 0 there. With centre 0, spread 1 and g negative, b visits 1, 3, 7 while a trails one
    // step behind.
    while ((ga < 0) == (gb < 0) && gb != 0.0) {
        if (++steps > kMaxSteps) return 1;
        a = b;
        ga = gb;
        b = ga < 0 ? b + step : b - step;
        step *= 2.0;
        if (!residual(b, &gb, &slope)) return 1;
    }
    // A downward search ends with a above b. After the swap g is negative at a, as the updates
    // below require.
    if (a > b) {
        std::swap(a, b);
        std::swap(ga, gb);
    }
    // Newton inside the bracket, bisection when a step leaves it.
    double x = gb == 0.0 ? b : 0.5 * (a + b);
    for (int i = 0; i < kMaxSteps; ++i) {
        double g;
        if (!residual(x, &g, &slope)) return 1;
        if (g == 0.0) break;
        if (g < 0) {
            a = x;
        } else {
            b = x;
        }
        double next = x - g / slope;
        // The negation also catches a NaN from a zero or overflowing slope and bisects instead.
        if (!(next > a && next < b)) next = 0.5 * (a + b);
        const bool done = std::fabs(next - x) <= kQuantileTolerance * std::max(1.0, std::fabs(x));
        x = next;
        // The tolerance is relative for |x| above 1 and absolute below it. Running out of steps
        // still accepts the current x.
        if (done || b - a <= kQuantileTolerance * std::max(1.0, std::fabs(x))) break;
    }
    const double probability = r->probability;
    // Evaluated once more because x moved after the last residual; the log results must describe
    // the returned quantile.
    r->x = x;
    normal_mixture_log_probs(r);
    r->probability = probability;
    return 0;
}

// The prepared flag makes repeated calls skip validation and sorting, so a caller that changes
// weights, means or deviations must clear it first. Any other mode evaluates at r->x.
void normal_mixture(NormalMixture* r) {
    if (!(r->flags & kMixturePrepared) && !prepare(r)) {
        r->status = 1;
        return;
    }
    if (r->mode == kMixtureQuantile || r->mode == kMixtureLogQuantile) {
        r->status = normal_mixture_quantile(r);
    } else {
        r->status = normal_mixture_log_probs(r);
    }
}

}  // namespace ovr::numeric

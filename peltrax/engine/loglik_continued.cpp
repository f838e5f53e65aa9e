// The log likelihood of one observation of a built-in distribution, continued
// beyond the safe range of the mean (linearly, or by a quadratic on the side
// where a mean of 0 or 1 fits the observation) instead of the flat floor, so
// that an optimiser stepping outside the range still sees a slope back.
#include <cmath>

#include "common/numeric/gamma.h"
#include "peltrax/records/fit_context.h"
#include "peltrax/engine/engine.h"

namespace ovr::peltrax {
namespace {

// The value and its slope in the mean; continued marks a branch beyond the
// range.
struct Value {
    // On a continued branch this is the polynomial's value, not a true log likelihood, so it may
    // exceed 0 for a binary observation.
    double v;
    double slope;
    bool continued;
    // Set when neither the formula nor a continuation applies; the caller then returns its own
    // floor value and ignores v.
    bool floor;
};

Value plain(double v) { return {v, 0.0, false, false}; }
Value floored() { return {0.0, 0.0, false, true}; }
// Tangent line at the bound b, so the value joins the in-range formula without a jump at mu = b.
// With M = 1, y = 1 and g = 0.01, the value at the bound is log 0.01 = -4.605 and the slope 100,
// so mu = 0 gives -5.605.
Value linear(double at_bound, double slope, double mu, double b) {
    return {at_bound + (mu - b) * slope, slope, true, false};
}

double lgam(double x) { return numeric::log_gamma(x); }

// Digamma through the numeric library; a pole gives a NaN.
double digamma(double x) {
    double out = 0.0;
    // The NaN lets the beta case detect a failed evaluation with isfinite and fall back to the
    // floor.
    return numeric::digamma(x, &out) == 0 ? out : std::nan("");
}

// Binary and binomial observations with multiplier M; y 1, 0 or in between.
Value binary(double M, double y, double mu, double g, int32_t kind) {
    // log(1 - g), the log likelihood per unit of M at the bound on the side that fits the
    // observation. log1p keeps its digits when g is tiny.
    const double l1g = std::log1p(-g);
    if (y == 1.0) {
        if (mu < g) return linear(M * std::log(g), M / g, mu, g);
        if (1.0 - mu < g) {
            // The penalty starts at M log(1 - g) with slope 0 and falls as the square of the
            // overshoot d. For g = 0.01 and mu = 1.19, d is 0.2, so the value is M (log 0.99 -
            // 0.04) and the slope -0.4 M, pointing back into the range.
            if (kind == kContinuePenalty) {
                const double d = mu - (1.0 - g);
                return {M * (l1g - d * d), -2.0 * M * d, true, false};
            }
            // This quadratic matches both value and slope at 1 - g: there 1 - mu = g, the two
            // fractions cancel and the slope is M / (1 - g), as for M log(mu). It peaks at mu = 1
            // and turns down beyond it.
            if (kind == kContinueMatched)
                return {M * (l1g + g / (2 * (1 - g)) - (1 - mu) * (1 - mu) / (2 * g * (1 - g))),
                        M * (1 - mu) / (g * (1 - g)), true, false};
            return floored();
        }
        return plain(M * std::log(mu));
    }
    if (y == 0.0) {
        if (1.0 - mu < g) return linear(M * std::log(g), -M / g, mu, 1.0 - g);
        if (mu < g) {
            if (kind == kContinuePenalty) {
                const double d = mu - g;
                return {M * (l1g - d * d), -2.0 * M * d, true, false};
            }
            // Mirror image of the matched case for y = 1: the slope at mu = g is -M / (1 - g),
            // that of M log(1 - mu), and the peak is at mu = 0.
            if (kind == kContinueMatched)
                return {M * (l1g + (g * g - mu * mu) / (2 * g * (1 - g))), -M * mu / (g * (1 - g)),
                        true, false};
            return floored();
        }
        return plain(M * std::log1p(-mu));
    }
    // A fractional y makes both logarithms count, so neither end of the range fits it and both
    // sides continue along a tangent, whatever the kind.
    if (g < mu && 1.0 - mu > g) return plain(M * (y * std::log(mu) + (1 - y) * std::log1p(-mu)));
    if (mu < g)
        return linear(M * (y * std::log(g) + (1 - y) * l1g), M * (y / g - (1 - y) / (1 - g)), mu, g);
    return linear(M * (y * l1g + (1 - y) * std::log(g)), M * (y / (1 - g) - (1 - y) / g), mu,
                  1.0 - g);
}

}  // namespace

// f multiplies the whole result, while w enters through the distribution, for instance as w / phi
// in the gamma case. Some terms free of mu are left out, such as log y! for Poisson. An early
// return of the floor leaves the derivatives in the observation untouched.
double obs_log_likelihood(PelFitContext* ctx, int32_t dist, double f, double w, double y,
                          double mu, double g) {
    const LoglikBounds* b = ctx->loglik_bounds;
    const double floor_value = b != nullptr ? b->floor : -1e20;
    const double huge = b != nullptr ? b->huge : 1.3407807929942596e154;
    const double phi = ctx->phi_value;
    EngineObservation* o = ctx->engine_obs;
    const int32_t kind = ctx->loglik_continuation != nullptr ? ctx->loglik_continuation->kind
                                                             : kContinuePenalty;
    Value r{};
    switch (dist) {
        case kDistPoisson:
            if (mu > huge) return floor_value;
            if (mu > g) r = plain(f * w * (y * std::log(mu) - mu));
            else r = linear(f * w * (y * std::log(g) - g), f * w * (y / g - 1), mu, g);
            break;
        case kDistGamma: {
            if (y < g || phi < g) return floor_value;
            const double a = w / phi;
            if (mu > g) {
                const double z = y * a / mu;
                if (z < g) return floor_value;
                r = plain(f * (a * std::log(z) - z - std::log(y) - lgam(a)));
            } else {
                const double z = y * a / g;
                // The slope is the derivative of a log(y a / mu) - y a / mu taken at mu = g; the
                // remaining terms do not depend on mu.
                r = linear(f * (a * std::log(z) - z - std::log(y) - lgam(a)),
                           f * a * (y / (g * g) - 1 / g), mu, g);
            }
            break;
        }
        case kDistInvGauss: {
            if (y < g || phi < g) return floor_value;
            auto L = [&](double m) {
                return -0.5 * f * (w * (y - m) * (y - m) / (m * m * y * phi) + std::log(phi / w));
            };
            if (mu > g) r = plain(L(mu));
            else r = linear(L(g), f * w * ((y - g) / g) / (phi * g * g), mu, g);
            break;
        }
        case kDistNegBin: {
            if (y < g || phi < g) return floor_value;
            const double a = w / phi;
            auto L = [&](double m) {
                return f * (lgam(y + a) - lgam(a) + y * std::log(phi * m / w) -
                            (y + a) * std::log1p(phi * m / w));
            };
            if (mu > g) r = plain(L(mu));
            else r = linear(L(g), f * (y / g - (y * phi + w) / (w + g * phi)), mu, g);
            break;
        }
        case kDistGeometric: {
            if (y < g) return floor_value;
            // The negative binomial kernel with phi = 1, without the log gamma terms, which depend
            // on y and w alone.
            auto L = [&](double m) { return f * (y * std::log(m / w) - (y + w) * std::log1p(m / w)); };
            if (mu > g) r = plain(L(mu));
            else r = linear(L(g), f * (y / g - (y + w) / (g + w)), mu, g);
            break;
        }
        case kDistExponential: {
            // With w = 1 the general form below reduces to this one because log y cancels, so y =
            // 0 can be accepted here but not there.
            if (w == 1.0) {
                auto L = [&](double m) { return f * (-std::log(m) - y / m); };
                if (mu > g) r = plain(L(mu));
                else r = linear(L(g), f * (y / (g * g) - 1 / g), mu, g);
            } else {
                if (y <= 0) return floor_value;
                auto L = [&](double m) {
                    return f * (w * (std::log(y * w) - std::log(m)) - y * w / m - std::log(y) - lgam(w));
                };
                if (mu > g) r = plain(L(mu));
                else r = linear(L(g), f * w * (y / (g * g) - 1 / g), mu, g);
            }
            break;
        }
        case kDistBeta: {
            if (y < g || y > 1 - g || phi < g) return floor_value;
            const double p = phi / w;
            auto L = [&](double m) {
                return f * (lgam(p) - lgam(m * p) - lgam((1 - m) * p) + (m * p - 1) * std::log(y) +
                            ((1 - m) * p - 1) * std::log1p(-y));
            };
            if (g < mu && mu < 1 - g) {
                r = plain(L(mu));
            } else {
                // The mean sits inside two log gamma terms, so the tangent slope needs digamma at
                // both shapes. At the upper bound the shapes swap, hence pg and pq change sign.
                const double pg = digamma(g * p), pq = digamma((1 - g) * p);
                if (!std::isfinite(pg) || !std::isfinite(pq)) return floor_value;
                const double lr = std::log(y / (1 - y));
                if (mu < g) r = linear(L(g), f * p * (lr - pg + pq), mu, g);
                else r = linear(L(1 - g), f * p * (lr - pq + pg), mu, 1 - g);
            }
            break;
        }
        case kDistBinary:
            // A y other than exactly 1 is treated as 0.
            r = binary(f * w, y == 1.0 ? 1.0 : 0.0, mu, g, kind);
            break;
        case kDistBinomial: {
            const double n = o != nullptr ? o->trials : 1.0;
            // Here y is the proportion of events: 10 trials with y = 0.3 and f = w = 1 give 3
            // log(mu) + 7 log(1 - mu).
            r = binary(f * w * n, y, mu, g, kind);
            break;
        }
        default:
            // Other distributions have no formula here, so the value already stored in the
            // observation is passed through.
            return o != nullptr ? o->logl : floor_value;
    }
    if (r.floor) return floor_value;
    if (r.continued && o != nullptr) {
        // The chain rule turns the slope in the mean into the stored first derivative, replacing
        // one that belongs to the in-range formula. In range, d1 and d2 stay as they were.
        if (ctx->request_level >= 2) o->d1 = r.slope * o->dmu;
        if (ctx->request_level >= 3) o->d2 = 0.0;
    }
    return r.v;
}

}  // namespace ovr::peltrax

// Integer-valued random variates: Bernoulli, binomial, geometric,
// hypergeometric, negative binomial, Poisson and table draws.
#include <cmath>

#include "peltrax/rng/rng.h"
#include "peltrax/rng/rng_variates_internal.h"

namespace ovr::rng {
namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kBinomialNormalN = 300.0;
constexpr double kBinomialNormalMean = 5.0;
constexpr double kTinyProbability = 2.2250738585072018e-307;
// The largest double below 1. Summed probabilities can round to just short of 1, so a search that
// waited for the sum to pass u might not end; reaching this value stops it.
constexpr double kAlmostOne = 0.9999999999999999;
constexpr double kTwoM53 = 1.110223024625157e-16;
constexpr double kPoissonNormalMean = 85.0;
constexpr double kPoissonModeMean = 8.0;
constexpr double kGeometricSmallP = 0.001;

enum PoissonKind { kPoissonNormal = 1, kPoissonMode = 2, kPoissonSequential = 3 };

// A sequential Poisson draw with mean mu starting at probability p0.
double poisson_sequential(RngStream* s, double mu, double p0) {
    const double u = draw(s);
    double j = 0.0, p = p0, F = p0;
    // Inversion by adding up probabilities until they cover u. With mu = 1, p0 = 0.3679 and u =
    // 0.7, the first step raises F to 0.7358 and the result is 1.
    while (u > F) {
        if (F > kAlmostOne) break;
        const double next = p * mu / (j + 1.0);
        F += next;
        // Below 2^-53 further terms no longer matter to a sum near 1. The break comes before j
        // moves on, so the count stays at the last value whose term was weighed.
        if (p < kTwoM53) break;
        j += 1.0;
        p = next;
    }
    return j;
}

// Chooses the method for a mean and caches its constants until the mean changes. Means from 85 up
// use the normal approximation. Means from 8 up, and whole means below that, search outward from m
// = floor(mean). Other small means are searched upward from zero.
void poisson_setup(RngStream* s, double mean) {
    RngPoissonCache& c = s->poisson_cache;
    if (c.mean == mean) return;
    c.mean = mean;
    c.bound = kAlmostOne;
    if (mean >= kPoissonNormalMean) {
        c.kind = kPoissonNormal;
        return;
    }
    c.m = std::floor(mean);
    // The chance of a zero count for the fractional part of the mean, which rng_poisson draws
    // separately. A mean of 8.5 gives exp(-0.5), about 0.607.
    c.exp_rest = std::exp(c.m - mean);
    if (mean >= kPoissonModeMean || mean == c.m) {
        c.kind = kPoissonMode;
        c.exp_minus_m = std::exp(-c.m);
        // Builds the probability and the cumulative probability at m from the ratio m / j of
        // neighbouring terms. For m = 2 the terms are 0.1353, 0.2707 and 0.2707, so cdf_m is
        // 0.6767.
        double p = c.exp_minus_m, F = p;
        for (double j = 1.0; j <= c.m; j += 1.0) {
            p *= c.m / j;
            F += p;
        }
        c.pmf_m = p;
        c.cdf_m = F;
    } else {
        c.kind = kPoissonSequential;
        c.exp_minus_m = std::exp(-mean);
    }
}

}  // namespace

// One uniform is used even for p = 0 or p = 1, so a valid call moves the stream on by the same
// amount whatever p is.
double rng_bernoulli(RngStream* s, double p) {
    if (!s || !(p >= 0.0 && p <= 1.0)) return rng_missing();
    return p >= draw(s) ? 1.0 : 0.0;
}

double rng_geometric(RngStream* s, double p) {
    // p outside (0, 1], a NaN among them, would draw without end.
    if (!s || !(p > 0.0 && p <= 1.0)) return rng_missing();
    if (p == 1.0) return 1.0;
    // Trials are counted up to and including the success. For small p that would take over a
    // thousand draws on average, so the count is found by inversion from one uniform: p = 0.0005
    // and u = 0.5 give 1386. log1p keeps the digits that 1 - p would lose.
    if (p < kGeometricSmallP) return std::ceil(std::log(draw(s)) / std::log1p(-p));
    for (int64_t n = 1; n <= kMaxRejections; ++n)
        if (draw(s) <= p) return static_cast<double>(n);
    return rng_missing();
}

// Returns a position counted from 1. The entries are not normalised: if they add up to less than
// u, the result is m + 1, so the shortfall acts as one more category. With entries 0.2 and 0.5, u
// = 0.9 gives 3.
double rng_table(RngStream* s, int32_t m, const double* p) {
    if (!s || (m > 0 && !p)) return rng_missing();
    const double u = draw(s);
    double sum = 0.0;
    for (int32_t j = 0; j < m; ++j) {
        sum += p[j];
        if (u <= sum) return static_cast<double>(j + 1);
    }
    return static_cast<double>(m < 0 ? 1 : m + 1);
}

double rng_hypergeometric(RngStream* s, int32_t population, int32_t successes, int32_t draws) {
    if (!s || population < 1 || population < successes || population < draws) return rng_missing();
    // Simulates drawing without replacement: r successes remain among M items, held as doubles so
    // that r / M is not an integer division. With 4 successes in 10, the first chance is 0.4 and
    // after a hit it is 3 / 9. Since draws is at most population, M is at least 1 at each
    // division.
    double r = successes, M = population, count = 0.0;
    for (int32_t i = 0; i < draws && count <= successes; ++i) {
        if (draw(s) <= r / M) {
            count += 1.0;
            r -= 1.0;
        }
        M -= 1.0;
    }
    return count;
}

double rng_binomial(RngStream* s, int32_t n, double p) {
    if (!s || n < 0 || !(p >= 0.0 && p <= 1.0)) return rng_missing();
    RngBinomialCache& c = s->binomial_cache;
    if (c.p != p || c.n != n) {
        c.p = p;
        c.n = n;
        c.np = n * p;
        c.sd = std::sqrt(n * p * (1.0 - p));
        // The search runs on the smaller of p and 1 - p, and the last line mirrors the count back.
        // For n = 10 and p = 0.8, small is 0.2, f0 is about 0.107, rho is 0.25 and rho_n1 is 2.75.
        // With p = 1, f0 is 1 and the mirrored count is n.
        const double small = std::fmin(p, 1.0 - p);
        c.f0 = std::exp(n * std::log(std::fmax(p, 1.0 - p)));
        c.rho = small / (1.0 - small);
        c.rho_n1 = (n + 1.0) * c.rho;
    }
    // Large n with enough expected successes and failures uses a rounded normal approximation.
    // Counts outside 0 to n are redrawn, not clamped, so they do not pile up at the ends.
    if (n > kBinomialNormalN && c.np > kBinomialNormalMean && n * (1.0 - p) > kBinomialNormalMean) {
        for (int64_t tries = 0; tries < kMaxRejections; ++tries) {
            const double u1 = draw(s);
            const double u2 = draw(s);
            const double k = std::trunc(
                0.5 + c.np + std::sqrt(-2.0 * std::log(u1)) * std::cos(kTwoPi * u2) * c.sd);
            if (k >= 0.0 && k <= n) return k;
        }
        return rng_missing();
    }
    if (c.f0 < kTinyProbability) {
        c.underflow = 1;
        return rng_missing();
    }
    const double u = draw(s);
    double k = 0.0, h = c.f0, F = c.f0;
    while (u > F && F <= kAlmostOne && h >= kTinyProbability) {
        // Moves from the probability of k to that of k + 1 without factorials. In the n = 10, p =
        // 0.8 case the first factor is 2.75 - 0.25 = 2.5, taking 0.107 to 0.268.
        h *= c.rho_n1 / (k + 1.0) - c.rho;
        k += 1.0;
        F += h;
    }
    return p <= 0.5 ? k : n - k;
}

double rng_poisson(RngStream* s, double mean) {
    if (!s || !(mean >= 0.0) || std::isinf(mean)) return rng_missing();
    poisson_setup(s, mean);
    const RngPoissonCache& c = s->poisson_cache;
    if (c.kind == kPoissonNormal) {
        const double u1 = draw(s);
        const double u2 = draw(s);
        const double k =
            std::floor(0.5 + mean + std::sqrt(-2.0 * mean * std::log(u1)) * std::cos(kTwoPi * u2));
        // The normal approximation can fall below zero, and such values become 0.
        return k > 0.0 ? k : 0.0;
    }
    if (c.kind == kPoissonSequential) return poisson_sequential(s, mean, c.exp_minus_m);
    const double m = c.m;
    double P = c.pmf_m, F = c.cdf_m, k = m;
    const double u = draw(s);
    if (u <= F) {
        // On entry F is the cumulative probability at k. Taking P away gives that of k - 1, so u >
        // F means that k is the answer. With m = 2 and u = 0.5, F falls from 0.6767 to 0.4060 and
        // the result is 2.
        for (;;) {
            F -= P;
            if (u > F) break;
            P *= k / m;
            k -= 1.0;
            if (k <= 0.0) break;
        }
    } else {
        do {
            P *= m / (k + 1.0);
            F += P;
            k += 1.0;
        } while (!(u <= F || F >= c.bound || P <= kTwoM53));
    }
    if (mean == m) return k;
    // A sum of independent Poisson counts is Poisson with the summed mean, so the fractional part
    // is drawn with a second uniform and added.
    return k + poisson_sequential(s, mean - m, c.exp_rest);
}

// A Poisson count whose mean is itself a gamma draw, which gives the failures before the k-th
// success and lets k be fractional. The Poisson mean usually changes from draw to draw, so
// poisson_setup runs afresh while the gamma constants are kept for a fixed k.
double rng_negbinomial(RngStream* s, double p, double k) {
    if (!s || !(p > 0.0 && p <= 1.0) || !(k > 0.0)) return rng_missing();
    if (p == 1.0) return 0.0;
    const double g = rng_gamma(s, k);
    if (rng_is_missing(g)) return g;
    return rng_poisson(s, (1.0 - p) * g / p);
}

}  // namespace ovr::rng

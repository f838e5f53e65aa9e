// Continuous random variates: normal, lognormal, uniform, exponential,
// Cauchy, triangular, Weibull, gamma (Erlang, chi-square, t) and beta (F).
#include <cmath>

#include "peltrax/rng/rng.h"
#include "peltrax/rng/rng_variates_internal.h"

namespace ovr::rng {
namespace {

// The natural log of 4. It enters gamma_setup through b = a - ln 4 and cancels the ln 4 that
// log(u1 * u1 * u2) carries at the centre of the proposal, u1 = 0.5.
constexpr double kLn4 = 1.3862943611198906;
constexpr double kExpMinusHalf = 0.606530659712633;
constexpr int32_t kLargestWhole = 2147483647;
constexpr double kMinTDf = 0.1;
constexpr int64_t kMaxPolarRejections = 10000;
// Constants of the beta algorithms, with exactly these digits.
constexpr double kBbLn4 = 1.38629436;
constexpr double kBbQuick = 2.60943791;
constexpr double kBcK1a = 0.0138888889;
constexpr double kBcK1b = 0.0416666667;
constexpr double kBcK1c = 0.777777778;
// The natural log of the largest finite double. Taking log(a0) from it gives the largest v for
// which a0 * exp(v) still fits in a double.
constexpr double kBcOverflow = 709.782712893384;
// Added inside a logarithm in algorithm BC so that its argument stays a positive normal number
// after w has been capped at the largest double.
constexpr double kTinyNormal = 2.225073858507202e-308;
constexpr double kLargest = 1.7976931348623157e308;

enum BetaCase { kBetaSwitch = 1, kBetaBB = 2, kBetaBC = 3 };

// Fills the stream's gamma constants and does nothing when the shape is unchanged, so repeated
// draws with one shape pay for the square root once. Which fields get filled depends on a > 1, and
// rng_gamma must branch on the same test, because the fields of the other branch may belong to an
// earlier shape. For a = 2.5, r = 2, so c = 0.5, b is about 1.1137 and q = 4.5.
void gamma_setup(RngStream* s, double a) {
    RngGammaCache& g = s->gamma_cache;
    if (g.shape == a) return;
    g.shape = a;
    if (a > 1.0) {
        const double r = std::sqrt(2.0 * a - 1.0);
        g.c = 1.0 / r;
        g.b = a - kLn4;
        g.q = a + r;
    } else {
        // Here a is at most 1, so whole is 1 for a = 1 and 0 below that, and d is the fraction
        // left over. For a = 0.5, d = 0.5, d1 = -0.5, dinv = 2 and p1 is about 0.622.
        const double whole = std::floor(a);
        g.whole = whole >= kLargestWhole ? kLargestWhole : static_cast<int32_t>(whole);
        g.d = a - whole;
        g.d1 = g.d - 1.0;
        // A fraction of zero would divide by zero. Its inverse is stored as 0 and not used, since
        // rng_gamma skips the fractional part when d is 0.
        g.dinv = g.d != 0.0 ? 1.0 / g.d : 0.0;
        g.p1 = 0.5 / (kExpMinusHalf * g.d + 0.5);
    }
}

}  // namespace

// Marsaglia's polar method. An accepted point gives two independent normals: x * f is returned and
// y * f is kept in the stream, so the next call returns it without drawing any uniforms. Uniforms
// 0.8 and 0.6 give x = 0.6, y = 0.2 and q = 0.4, so f is about 2.140, the result is 1.284 and the
// spare is 0.428.
double rng_normal(RngStream* s) {
    if (!s) return rng_missing();
    if (s->normal_spare.held) {
        s->normal_spare.held = 0;
        return s->normal_spare.value;
    }
    // A sound generator lands a polar pair inside the circle with
    // probability pi/4; ten thousand misses in a row mean it is stuck. A
    // pair of two equal uniforms is passed over: a generator that repeats
    // its value (a subtract-key stream whose key no stream number set) would
    // otherwise give one deviate for ever, and a sound one gives such a pair
    // about once in 2^32 draws or less.
    for (int64_t tries = 0; tries < kMaxPolarRejections; ++tries) {
        const double x = 2.0 * draw(s) - 1.0;
        const double y = 2.0 * draw(s) - 1.0;
        const double q = x * x + y * y;
        // Points on or outside the unit circle would spoil the uniform angle, and q = 0 would take
        // the log of zero and divide by it.
        if (q >= 1.0 || q == 0.0 || x == y) continue;
        const double f = std::sqrt(-2.0 * std::log(q) / q);
        s->normal_spare.held = 1;
        s->normal_spare.value = y * f;
        return x * f;
    }
    return rng_missing();
}

// A missing normal is handed back as it is, not exponentiated, so the caller can still recognise
// it.
double rng_lognormal(RngStream* s) {
    const double z = rng_normal(s);
    return rng_is_missing(z) ? z : std::exp(z);
}

double rng_uniform(RngStream* s) { return s ? draw(s) : rng_missing(); }

// Inversion for mean 1: a uniform of 0.5 gives about 0.693. It relies on the generator keeping its
// uniforms above 0, where the log is finite.
double rng_exponential(RngStream* s) { return s ? -std::log(draw(s)) : rng_missing(); }

// The ratio of the two coordinates of a point uniform in a disc of radius 0.5 is standard Cauchy.
// Points in the corners of the square are redrawn, because they would favour the diagonal
// directions.
double rng_cauchy(RngStream* s) {
    if (!s) return rng_missing();
    for (int64_t tries = 0; tries < kMaxRejections; ++tries) {
        const double u1 = draw(s) - 0.5;
        const double u2 = draw(s) - 0.5;
        if (u1 * u1 + u2 * u2 > 0.25) continue;
        return u1 / u2;
    }
    return rng_missing();
}

// Inversion for the triangular density on 0 to 1 with its peak at h, where the distribution
// function equals h. That is why u is compared with h to choose the rising or falling side. With h
// = 0.25, u = 0.04 gives sqrt(0.01) = 0.1 and u = 0.52 gives 1 - sqrt(0.36) = 0.4.
double rng_triangular(RngStream* s, double h) {
    if (!s || !(h >= 0.0 && h <= 1.0)) return rng_missing();
    const double u = draw(s);
    return h < u ? 1.0 - std::sqrt((1.0 - h) * (1.0 - u)) : std::sqrt(h * u);
}

// Inversion with shape a and scale b: a unit exponential is raised to 1 / a and scaled. The
// parameter tests are written as negated comparisons so that a NaN fails them too.
double rng_weibull(RngStream* s, double a, double b) {
    if (!s || !(a > 0.0) || !(b > 0.0)) return rng_missing();
    return b * std::pow(-std::log(draw(s)), 1.0 / a);
}

// Gamma with shape a and scale 1. Shapes above 1 use one rejection loop with a log-logistic
// proposal. Smaller shapes add a fractional part, found by rejection, to a sum of unit
// exponentials. The Erlang, chi-square, t and negative binomial draws come through here and share
// the one-shape cache, so alternating shapes on a stream recomputes it.
double rng_gamma(RngStream* s, double a) {
    if (!s || !(a > 0.0) || std::isinf(a)) return rng_missing();
    gamma_setup(s, a);
    const RngGammaCache& g = s->gamma_cache;
    if (a > 1.0) {
        for (int64_t tries = 0; tries < kMaxRejections; ++tries) {
            const double u1 = draw(s);
            const double u2 = draw(s);
            const double v = g.c * std::log(u1 / (1.0 - u1));
            const double x = a * std::exp(v);
            // With u1 = 0.5, v is 0 and x equals a. Both sides then carry -ln 4 and the test
            // shrinks to log(u2) <= 0.
            if (std::log(u1 * u1 * u2) <= g.b - x + g.q * v) return x;
        }
        return rng_missing();
    }
    double x = 0.0;
    if (g.d != 0.0) {
        int64_t tries = 0;
        for (; tries < kMaxRejections; ++tries) {
            const double u = draw(s);
            const double v = draw(s);
            const double w = draw(s);
            double gx;
            // The proposal has two pieces that meet at 0.5. With probability p1 it is a power
            // curve on 0 to 0.5, otherwise an exponential tail starting at 0.5. gx is the ratio of
            // the true density to the piece used, so w is compared with it.
            if (u > g.p1) {
                x = 0.5 - std::log(v);
                gx = std::pow(2.0 * x, g.d1);
            } else {
                x = 0.5 * std::pow(v, g.dinv);
                gx = std::exp(-x);
            }
            if (w <= gx) break;
        }
        // The break leaves tries below the limit, so equality means that no candidate was
        // accepted.
        if (tries == kMaxRejections) return rng_missing();
    }
    // Multiplying the uniforms and taking one log gives the sum of whole unit exponentials. For a
    // = 1 this is -log of one uniform with x still 0. For a below 1 the product stays 1 and adds
    // nothing.
    double product = 1.0;
    for (int32_t i = 0; i < g.whole; ++i) product *= draw(s);
    return x - std::log(product);
}

// A k of zero or less is refused by the shape check in rng_gamma.
double rng_erlang(RngStream* s, int32_t k) { return rng_gamma(s, static_cast<double>(k)); }

double rng_chisquare(RngStream* s, double df) {
    if (!s || !(df > 0.0)) return rng_missing();
    const double g = rng_gamma(s, df / 2.0);
    return rng_is_missing(g) ? g : 2.0 * g;
}

// A normal divided by the root of an independent chi-square over its degrees of freedom, where 2 *
// g is the chi-square. The normal may come from the stream's spare or leave a new one, so the
// number of uniforms used differs from call to call.
double rng_t(RngStream* s, double df) {
    if (!s || !(df >= kMinTDf)) return rng_missing();
    const double z = rng_normal(s);
    const double g = rng_gamma(s, df / 2.0);
    if (rng_is_missing(z) || rng_is_missing(g)) return rng_missing();
    return z / std::sqrt(2.0 * g / df);
}

// Picks an algorithm by where a and b lie relative to 1. The slots of c mean different things in
// each algorithm, and this works because the cached pair is written only where c is refilled: an
// equal pair leads back to the branch that laid out those slots. A new branch that uses c must
// store the pair and its constants together.
double rng_beta(RngStream* s, double a, double b) {
    if (!s || std::isnan(a) || std::isnan(b)) return rng_missing();
    RngBetaCache& bc = s->beta_cache;
    double* c = bc.c;
    const bool fresh = !(bc.a == a && bc.b == b);
    if (a < 1.0 && b < 1.0 && a > 0.0 && b > 0.0) {
        // Switching algorithm of Atkinson and Whittaker.
        if (fresh) {
            bc.a = a;
            bc.b = b;
            c[0] = kBetaSwitch;
            // t is where the two halves of the envelope meet and p the probability of the lower
            // half. For a = b = 0.5 both are 0.5.
            c[1] = 1.0 / (1.0 + std::sqrt(b * (1.0 - b) / (a * (1.0 - a))));
            c[2] = b * c[1] / (b * c[1] + a * (1.0 - c[1]));
        }
        const double t = c[1], p = c[2];
        for (int64_t tries = 0; tries < kMaxRejections; ++tries) {
            const double u = draw(s);
            const double e = -std::log(draw(s));
            if (u <= p) {
                const double x = t * std::pow(u / p, 1.0 / a);
                // A cheap bound tried before the log. Since log(1 + y) <= y, passing this test
                // implies passing the next one, so it saves time without changing which x is
                // accepted. The upper half does the same with x / t.
                if (e >= (1.0 - b) * (t - x) / (1.0 - t)) return x;
                if (e >= (1.0 - b) * std::log((1.0 - x) / (1.0 - t))) return x;
            } else {
                const double x = 1.0 - (1.0 - t) * std::pow((1.0 - u) / (1.0 - p), 1.0 / b);
                if (e >= (1.0 - a) * (x / t - 1.0)) return x;
                if (e >= (1.0 - a) * std::log(x / t)) return x;
            }
        }
        return rng_missing();
    }
    if (a > 1.0 && b > 1.0 && std::isfinite(a) && std::isfinite(b)) {
        // Cheng's algorithm BB.
        if (fresh) {
            bc.a = a;
            bc.b = b;
            const double a0 = std::fmin(a, b), b0 = std::fmax(a, b), alpha = a + b;
            // Both parameters exceed 1, so alpha - 2 and 2 * a0 * b0 - alpha are positive and the
            // root is real. For a = 2 and b = 3, beta = sqrt(3 / 7), about 0.655, and gamma is
            // about 3.527.
            const double beta = std::sqrt((alpha - 2.0) / (2.0 * a0 * b0 - alpha));
            c[0] = kBetaBB;
            c[1] = a0;
            c[2] = b0;
            c[3] = alpha;
            c[4] = beta;
            c[5] = a0 + 1.0 / beta;
        }
        const double a0 = c[1], b0 = c[2], alpha = c[3], beta = c[4], gamma = c[5];
        for (int64_t tries = 0; tries < kMaxRejections; ++tries) {
            const double u1 = draw(s);
            const double u2 = draw(s);
            const double v = beta * std::log(u1 / (1.0 - u1));
            const double w = a0 * std::exp(v);
            const double z = u1 * u1 * u2;
            const double r = gamma * v - kBbLn4;
            const double q = a0 + r - w;
            // The tests run from cheapest to dearest: this one needs no further log, the next
            // takes log(z), and the last adds a second log.
            bool accept = q + kBbQuick > 5.0 * z;
            if (!accept) {
                const double t = std::log(z);
                accept = q >= t || r + alpha * std::log(alpha / (b0 + w)) >= t;
            }
            // w / (b0 + w) follows the beta law for (a0, b0). When a is the larger parameter the
            // roles are swapped, and the complement is returned.
            if (accept) return a == a0 ? w / (b0 + w) : b0 / (b0 + w);
        }
        return rng_missing();
    }
    const bool a_small = a > 0.0 && a<1.0, b_small = b> 0.0 && b < 1.0;
    if ((a_small && b > 1.0 && std::isfinite(b)) || (b_small && a > 1.0 && std::isfinite(a))) {
        // Cheng's algorithm BC.
        if (fresh) {
            bc.a = a;
            bc.b = b;
            // Here a0 is the larger parameter, the reverse of algorithm BB. So a0 * beta is above
            // 1, which keeps the divisor of k1 positive.
            const double a0 = std::fmax(a, b), b0 = std::fmin(a, b);
            const double beta = 1.0 / b0, delta = 1.0 + a0 - b0;
            c[0] = kBetaBC;
            c[1] = a0;
            c[2] = b0;
            c[3] = a0 + b0;
            c[4] = beta;
            c[5] = delta * (kBcK1a + kBcK1b * b0) / (a0 * beta - kBcK1c);
            c[6] = 0.25 + (0.5 + 0.25 / delta) * b0;
            c[7] = kBcOverflow - std::log(a0);
        }
        const double a0 = c[1], b0 = c[2], alpha = c[3], beta = c[4], k1 = c[5], k2 = c[6];
        const double E = c[7];
        for (int64_t tries = 0; tries < kMaxRejections; ++tries) {
            const double u1 = draw(s);
            const double u2 = draw(s);
            double z;
            double w;
            // k1 and k2 settle many pairs without a log. Below 0.5 a pair can be rejected early;
            // from 0.5 up, a z of at most 0.25 is accepted at once and a z of k2 or more is
            // rejected.
            if (u1 < 0.5) {
                const double y = u1 * u2;
                z = u1 * y;
                if (0.25 * u2 + z - y >= k1) continue;
            } else {
                z = u1 * u1 * u2;
                if (z <= 0.25) {
                    const double v = beta * std::log(u1 / (1.0 - u1));
                    // Beyond E the exponential would overflow, so w takes the largest double as a
                    // marker. beta_bc_result tests for exactly that value and returns 1 or 0 in
                    // place of the quotient.
                    w = v > E ? kLargest : a0 * std::exp(v);
                    return beta_bc_result(a, a0, b0, w);
                }
                if (z >= k2) continue;
            }
            const double v = beta * std::log(u1 / (1.0 - u1));
            bool accept;
            if (v > E) {
                w = kLargest;
                accept =
                    std::log(z) <= alpha * (v + std::log(alpha / (b0 + w) + kTinyNormal)) - kBbLn4;
            } else {
                w = a0 * std::exp(v);
                accept = std::log(z) <= alpha * (v + std::log(alpha / (b0 + w))) - kBbLn4;
            }
            if (accept) return beta_bc_result(a, a0, b0, w);
        }
        return rng_missing();
    }
    if (a == 1.0 || b == 1.0) {
        if (a == 1.0 && b == 1.0) return draw(s);
        // With b = 1 the distribution function is x to the power a, so it is inverted directly: a
        // = 2 and u = 0.25 give 0.5. The a = 1 case is its mirror image.
        if (b == 1.0) return a > 0.0 ? std::pow(draw(s), 1.0 / a) : rng_missing();
        return b > 0.0 ? 1.0 - std::pow(draw(s), 1.0 / b) : rng_missing();
    }
    return rng_missing();
}

// Turns a beta draw h into an F draw through h / (1 - h), rescaled by the degrees of freedom. With
// d1 = d2 = 2, h = 0.75 gives 3.
double rng_f(RngStream* s, double d1, double d2) {
    if (!s || !(d1 > 0.0) || !(d2 > 0.0)) return rng_missing();
    const double h = rng_beta(s, d1 / 2.0, d2 / 2.0);
    if (rng_is_missing(h)) return h;
    if (h == 1.0) return 0.0;
    return d2 * h / (d1 * (1.0 - h));
}

}  // namespace ovr::rng

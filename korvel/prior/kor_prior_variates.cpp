/*
 * Draws gamma and normal variates by transforming uniforms from one seed word. Shapes above 1 use
 * a rejection loop, while smaller ones combine a rejection draw for the fractional part with the
 * log of a product of uniforms. Rejection makes the number of uniforms per gamma draw vary, so the
 * order of calls determines every later value.
 */
#include "korvel/prior/kor_prior_variates.h"

#include <cmath>

#include "common/numeric/exp_pow.h"
#include "peltrax/rng/ranuni_step.h"

namespace {

constexpr double kLog4 = 1.3862943611198906;
constexpr double kExpMinusHalf = 0.606530659712633;
constexpr double kTwoPi = 6.283185307179586;

// Fills only the fields of the branch that a selects; the others may be stale, which is harmless
// because kor_gamma_variate branches on the same a > 1 test.
void set_up(KorGammaCache* c, double a) {
    c->shape = a;
    c->fraction = a - std::floor(a);
    if (a > 1) {
        c->c1 = 1.0 / std::sqrt(2 * a - 1);
        c->c2 = a - kLog4;
        c->c3 = a + 1.0 / c->c1;
    } else {
        c->fraction_m1 = c->fraction - 1;
        if (c->fraction != 0) c->fraction_inv = 1.0 / c->fraction;
        c->mix = 0.5 / (kExpMinusHalf * c->fraction + 0.5);
    }
    // Converting a larger value to int32_t would be undefined; whole is read only for shapes up to
    // 1.
    if (a <= 2147483647.0) c->whole = int32_t(std::floor(a));
}

}  // namespace

double kor_gamma_variate(uint32_t* seed, double a, KorGammaCache* cache) {
    // A NaN or non-positive shape would never leave the rejection loop or
    // would give a meaningless draw: refused.
    if (!(a > 0) || !std::isfinite(a)) return std::nan("");
    // The initial shape 0 never equals an accepted a, so the first call always runs the set-up.
    if (a != cache->shape) set_up(cache, a);
    if (a > 1) {
        for (;;) {
            const double u1 = ovr::rng::ranuni_step(seed);
            const double u2 = ovr::rng::ranuni_step(seed);
            const double v = cache->c1 * std::log(u1 / (1 - u1));
            const double x = a * ovr::numeric::safe_exp(v);
            const double z = u1 * u1 * u2;
            // For a = 5 and u1 = 0.5, v is 0 and x is 5, and the test reads -1.386 >= -1.386 +
            // log(u2).
            if (cache->c2 + cache->c3 * v - x >= std::log(z)) return x;
        }
    }
    double b = 0;
    if (cache->fraction != 0) {
        for (;;) {
            const double u1 = ovr::rng::ranuni_step(seed);
            const double u2 = ovr::rng::ranuni_step(seed);
            const double u3 = ovr::rng::ranuni_step(seed);
            double c;
            // Proposes from the tail above 0.5 or the power-law part below it; for a fraction of
            // 0.5 the split is at 0.622.
            if (u1 > cache->mix) {
                b = 0.5 - std::log(u2);
                c = ovr::numeric::safe_pow(2 * b, cache->fraction_m1);
            } else {
                b = 0.5 * ovr::numeric::safe_pow(u2, cache->fraction_inv);
                c = ovr::numeric::safe_exp(-b);
            }
            if (c >= u3) break;
        }
    }
    double product = 1;
    // Runs once for a = 1, giving -log(u), and not at all below 1, where b is the result.
    for (int32_t i = 0; i < cache->whole; ++i) product *= ovr::rng::ranuni_step(seed);
    return b - std::log(product);
}

double kor_normal_variate(uint32_t* seed) {
    // Box-Muller: u1 gives the radius and u2 the angle. Separate statements fix the order of the
    // two draws.
    const double u1 = ovr::rng::ranuni_step(seed);
    const double u2 = ovr::rng::ranuni_step(seed);
    return std::sqrt(-2 * std::log(u1)) * std::cos(kTwoPi * u2);
}

// Regularised incomplete gamma and beta functions and the tail probabilities.
#include <cmath>

#include "common/numeric/distributions.h"
#include "common/numeric/exp_pow.h"
#include "common/numeric/gamma.h"
#include "common/numeric/normal.h"
#include "common/numeric/numeric_status.h"

namespace ovr::numeric {

namespace {

constexpr double kLogSqrt2Pi = 0.9189385332046728;
constexpr double kInvSqrt2Pi = 0.3989422804014327;
constexpr double kGammaTolerance = 5.551115123125785e-16;
constexpr double kBetaTolerance = 8.881784197001256e-16;
constexpr double kConvergentHigh = 1.3407807929943e154;
constexpr double kConvergentLow = 1.491668147e-154;
constexpr double kInt32Max = 2147483647.0;

constexpr double kGammaHugeShape = 1e9;
constexpr int kGammaSeriesTerms = 2000;
constexpr int kGammaUpperConvergents = 1001;
constexpr int kGammaLowerConvergents = 1000;
constexpr int kBetaPasses = 399;
constexpr int kBetaRescaleExponent = 354;

void gamma_failure(double* lower, double* upper, double* density) {
    *lower = kIncompleteGammaFailed;
    *upper = kIncompleteGammaFailed;
    *density = 0.0;
}

// Coefficient c(k) of the fraction 1 / (1 + c0 / (1 + c1 / (1 + ...))).
struct UpperGammaTerms {
    double r, x;
    // Even and odd k follow different rules: c0 = (1 - r)/x, c1 = 1/x, c2 = (2 - r)/x, c3 = 2/x.
    double operator()(int k) const {
        const int half = k / 2;
        return (k % 2 == 0) ? (half + 1 - r) / x : (half + 1) / x;
    }
};

struct LowerGammaTerms {
    double r, x;
    // The signs alternate: d(1) = -x/(r + 1), d(2) = x/((r + 1)(r + 2)), d(3) = -(r + 1)x/((r +
    // 2)(r + 3)).
    double operator()(int k) const {
        const int j = k + 1;  // d(j)
        if (j == 1) return -x / (r + 1.0);
        const int half = j / 2;
        if (j % 2 == 0) return half * x / ((r + j - 1) * (r + j));
        return -(r + half) * x / ((r + j - 1) * (r + j));
    }
};

// Forward convergents of 1 / (1 + c0 / (1 + c1 / ...)), with rescaling of the
// convergents outside [2^-511, 2^512]. Returns false without convergence.
template <class Terms>
bool forward_fraction(const Terms& c, int max_convergents, double* value) {
    // These starting values make the first pass give 1 / (1 + c0).
    double a_prev = 0.0;
    double a = 1.0;
    double b_prev = 1.0;
    double b = 1.0;
    double v_prev = 1.0;
    for (int k = 0; k < max_convergents; ++k) {
        const double ck = c(k);
        const double a_next = a + ck * a_prev;
        const double b_next = b + ck * b_prev;
        a_prev = a;
        a = a_next;
        b_prev = b;
        b = b_next;
        const double v = a / b;
        // The test is relative to v, so a negative or NaN value cannot pass it; if that lasts to
        // the limit, the result is false.
        if (kGammaTolerance * v > std::fabs(v - v_prev)) {
            *value = v;
            return true;
        }
        v_prev = v;
        const double mag = std::fabs(a_prev);
        if (mag < kConvergentLow || mag > kConvergentHigh) {
            int e;
            // The four numbers are scaled by one power of two, so a / b keeps its value: a_prev =
            // 2^600 has e = 601 and becomes 0.5.
            std::frexp(a_prev, &e);
            a_prev = std::ldexp(a_prev, -e);
            a = std::ldexp(a, -e);
            b_prev = std::ldexp(b_prev, -e);
            b = std::ldexp(b, -e);
        }
    }
    return false;
}

// Normal approximation of P and Q for shapes of 1e9 and more near the mean.
void gamma_normal_approximation(double r, double t, double* p, double* q) {
    if (t > 1000.0) {
        *p = 1.0;
        *q = 0.0;
        return;
    }
    if (t < 0.001) {
        *p = 0.0;
        *q = 1.0;
        return;
    }
    const double nine_r = 9.0 * r;
    // The cube root of a gamma variate is close to normal (Wilson-Hilferty), and z is its standard
    // score. For t = 1 and r = 1e9, z = 1 / sqrt(9e9), about 1.05e-5.
    const double z = (std::cbrt(t) - 1.0 + 1.0 / nine_r) * std::sqrt(nine_r);
    const double z2 = z * z;
    const double c =
        kInvSqrt2Pi * safe_exp(-z2 / 2.0) *
        (0.25 * z * (z2 / 3.0 - 1.0) - (7.0 - z2 * (4.0 + z2)) / (15.0 * std::sqrt(nine_r))) /
        nine_r;
    double pp;
    double qq;
    // The tail on the side of z is computed directly and the other is its complement, since taking
    // 1 minus a value near 1 would lose the digits of a small tail.
    if (z > 0) {
        qq = normal_cdf(-z) - c;
        pp = 1.0 - qq;
    } else {
        pp = normal_cdf(z) + c;
        qq = 1.0 - pp;
    }
    auto clamp01 = [](double v) { return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v); };
    if (pp < qq) {
        *p = clamp01(pp);
        *q = 1.0 - *p;
    } else {
        *q = clamp01(qq);
        *p = 1.0 - *q;
    }
}

double clamp01(double v) { return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v); }

}  // namespace

// u is the log density and v the series or fraction; exp(log v + u) is then the tail on the chosen
// side, and the other tail is its complement. Returns 0, or 1 with the failure values set.
int incomplete_gamma(double x, double s, double* lower, double* upper, double* density) {
    // Negated comparisons make NaN arguments fail too.
    if (!(s >= 0.0) || !(x >= 0.0)) {
        gamma_failure(lower, upper, density);
        return 1;
    }
    // Comes before the test for x = 0, so s = 0 gives a lower tail of 1 even at x = 0.
    if (s == 0.0) {
        *lower = 1.0;
        *upper = 0.0;
        *density = 0.0;
        return 0;
    }
    if (x == 0.0) {
        *lower = 0.0;
        *upper = 1.0;
        *density = s == 1.0 ? 1.0 : 0.0;
        return 0;
    }
    if (std::isinf(x)) {
        *lower = 1.0;
        *upper = 0.0;
        *density = 0.0;
        return 0;
    }
    // A shape below 1 is raised by one and brought back near the end by P(s, x) = P(s + 1, x) +
    // x^s e^-x / gamma(s + 1).
    const bool shifted = s < 1.0;
    const double r = shifted ? s + 1.0 : s;
    const double t = x / r;
    double u;
    // Near the mean of a large shape the direct terms are huge and nearly cancel, so the second
    // form works with t = x / r and the Stirling correction. r = 100 and x = 110 give t = 1.1 and
    // take it.
    if (r < 10.0 || std::fabs(t - 1.0) > 0.3) {
        u = (r - 1.0) * std::log(x) - x - log_gamma(r);
    } else {
        u = r - kLogSqrt2Pi - x + (r - 1.0) * std::log(t) - 0.5 * std::log(r) -
            stirling_correction(r);
    }
    const bool lower_side = x <= r || x <= 1.0;
    double v = 0.0;
    // For r = 1e9 the band reaches about 20.02 million to each side of r. So large a shape was not
    // shifted, so the density needs no correction here.
    if (r >= kGammaHugeShape && std::fabs(x - r) <= 0.7 * std::sqrt(r) + 0.02 * r) {
        *density = safe_exp(u);
        gamma_normal_approximation(r, t, lower, upper);
        return 0;
    }
    if (lower_side) {
        if (r >= kGammaHugeShape) {
            double f;
            if (!forward_fraction(LowerGammaTerms{r, x}, kGammaLowerConvergents - 1, &f)) {
                gamma_failure(lower, upper, density);
                return 1;
            }
            v = t * f;
        } else {
            // Sums 1/r + x/(r(r + 1)) + ..., whose terms shrink because x <= r. For r = 2 and x =
            // 1 the sum is 0.5 + 0.1667 + 0.0417 + ... = 0.7183; with u = -1 the lower tail is
            // 0.7183 / e = 0.2642.
            double term = 1.0 / r;
            double sum = term;
            bool converged = false;
            for (int j = 1; j <= kGammaSeriesTerms; ++j) {
                term = term * x / (r + j);
                sum += term;
                if (term / sum <= kGammaTolerance) {
                    converged = true;
                    break;
                }
            }
            if (!converged) {
                gamma_failure(lower, upper, density);
                return 1;
            }
            v = sum * x;
        }
    } else if (!forward_fraction(UpperGammaTerms{r, x}, kGammaUpperConvergents, &v)) {
        gamma_failure(lower, upper, density);
        return 1;
    }
    double d = v > 0.0 ? safe_exp(std::log(v) + u) : 0.0;
    double dens;
    if (u < -kLogLargestDouble) {
        dens = 0.0;
    } else if (u > kLogLargestDouble) {
        dens = kLargestDouble;
    } else {
        dens = safe_exp(u);
    }
    if (shifted) {
        // dens must still belong to shape s + 1 here; only the next line turns it into the density
        // for s. For s = 0.5 and x = 1 it is 0.4151, then 0.4151 * 0.5 / 1 = 0.2076.
        d = lower_side ? d + dens : d - dens;
        dens = dens * s / x;
    }
    d = clamp01(d);
    if (lower_side) {
        *lower = d;
        *upper = 1.0 - d;
    } else {
        *upper = d;
        *lower = 1.0 - d;
    }
    *density = dens;
    return 0;
}

int incomplete_beta(double x, double a, double b, double* value, double* density) {
    // Returns 1 without touching the outputs, unlike the -1 returns, which set value to -1 and
    // density to 0.
    if (a > kInt32Max || b > kInt32Max) return 1;
    if (!(x >= 0.0 && x <= 1.0) || !(a > 0.0) || !(b > 0.0)) {
        *value = -1.0;
        *density = 0.0;
        return -1;
    }
    if (x == 0.0 || x == 1.0) {
        *value = x;
        *density = 0.0;
        return 0;
    }
    const double f = (a - 1.0) * std::log(x) + (b - 1.0) * log1p_accurate(-x) - log_beta(a, b);
    // With the density this small, x is taken to lie far out in a tail, and the value is 0 or 1 by
    // its side of the mean a / (a + b).
    if (f < kExpUnderflowLimit) {
        *density = 0.0;
        *value = x > a / (a + b) ? 1.0 : 0.0;
        return 0;
    }
    const double dens = safe_exp(f);
    const double spread = std::sqrt(a * b / (a + b + 1.0));
    // An x more than two standard deviations above the mean, or past the second bound, is handled
    // as 1 - I(1 - x; b, a). For a = 2, b = 3, x = 0.9: 4.5 > 2 + 2, so w = 0.1, big_a = 3 and
    // big_v = 2.
    const bool reflected = x * (a + b) > a + 2.0 * spread || 6.0 * x + x * (a + b) > 3.0 + a;
    const double w = reflected ? 1.0 - x : x;
    const double big_a = reflected ? b : a;
    const double big_v = reflected ? a : b;

    const double m_shape = big_v - 1.0;
    const double tt = big_a < 1.0 ? big_a + 1.0 : big_a;
    const double dd = tt + big_v;
    const double bb = 2.0 * (1.0 - w) / w;
    double ff = tt * bb;
    double gg = dd;
    double hh = -m_shape * tt;
    double ii = dd;
    double jj = tt - big_v;
    double mm = tt * (1.0 + tt) * (1.0 - w) / w;
    double kk = 1.0;
    double ll = 1.0;
    double ss = 0.0;
    double nn = 1.0;
    double est = 1.0;
    double est_prev = 0.0;
    bool converged = false;
    for (int pass = 0; pass < kBetaPasses; ++pass) {
        if (kBetaTolerance * est > std::fabs(est - est_prev)) {
            converged = true;
            break;
        }
        const double h = hh / mm;
        double uu = mm + (ff + bb);
        const double rr = ii / uu;
        // kk and ll carry the denominators, ss and nn the numerators. A pass takes two steps, so
        // ll needs the new kk and nn the new ss.
        kk = kk * h + ll;
        ll = ll * rr + kk;
        ff = ff + 2.0 * bb;
        uu = uu + ff;
        ss = nn + h * ss;
        nn = ss + rr * nn;
        double next;
        if (ll == 0.0) {
            next = kLargestDouble;
        } else {
            int e;
            std::frexp(ll, &e);
            if (e > kBetaRescaleExponent || e < -kBetaRescaleExponent) {
                kk = std::ldexp(kk, -e);
                ll = std::ldexp(ll, -e);
                ss = std::ldexp(ss, -e);
                nn = std::ldexp(nn, -e);
            }
            next = nn / ll;
        }
        // The coefficients advance by differences, so gg and jj must grow before they are added:
        // with dd = 5, ii runs 5, 12, 21.
        gg += 2.0;
        jj += 2.0;
        hh += jj;
        ii += gg;
        mm = uu;
        est_prev = est;
        est = next;
    }
    // The loop tests agreement before a pass, so the estimate of the last pass is tested here.
    if (!converged && kBetaTolerance * est > std::fabs(est - est_prev)) converged = true;
    double v;
    if (converged) {
        // For a = 2, b = 1, x = 0.5: dens = 1, est = 1 and tt = 2, so v = 0.5 * 1 * 1/2 = 0.25,
        // which is x squared. The second formula undoes the raise of a big_a below 1.
        const double p =
            big_a >= 1.0 ? est / tt : ((1.0 - w) + (dd - 1.0) * w * est / tt) / (tt - 1.0);
        v = w * dens * p;
        if (reflected) v = 1.0 - v;
    } else if ((a > 5000.0 && b > 100.0) || (b > 5000.0 && a > 100.0)) {
        // A normal approximation through cube roots for large shapes. It uses the original x, a
        // and b, so there is no reflection to undo.
        const double u = std::cbrt(b * x / (a * (1.0 - x)));
        const double alpha = 0.1111111111111111 / a;
        const double beta = 0.1111111111111111 / b;
        v = normal_cdf(((1.0 - beta) * u - 1.0 + alpha) / std::sqrt(alpha + u * u * beta));
    } else {
        *value = -1.0;
        *density = 0.0;
        return -1;
    }
    *value = clamp01(v);
    *density = dens;
    return 0;
}

double chisq_upper_prob(double x, double df) {
    double p;
    double q;
    double d;
    // The chi-square tail is the upper gamma tail at half of both arguments: x = 2 and df = 2 give
    // e^-1 = 0.3679. Negative or NaN arguments fail and give a missing value.
    if (incomplete_gamma(x / 2.0, df / 2.0, &p, &q, &d) != 0) return ordinary_missing();
    return q;
}

double f_upper_prob(double f, double df1, double df2) {
    if (!(f >= 0.0) || !(df1 > 0.0) || !(df2 > 0.0)) return kFProbBadArgument;
    if (f == 0.0) return 1.0;
    // The upper F tail is the incomplete beta at w with halved, swapped degrees of freedom: f = 1
    // with 2 and 2 gives w = 0.5 and a result of 0.5. An infinite f gives w = 0, answered below.
    const double w = df2 / (f * df1 + df2);
    if (w == 0.0) return 0.0;
    double value;
    double density;
    if (incomplete_beta(w, df2 / 2.0, df1 / 2.0, &value, &density) != 0) return kFProbFailed;
    return value;
}

}  // namespace ovr::numeric

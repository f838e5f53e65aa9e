// One-dimensional multiple-comparison distributions: the studentized range, the
// studentized maximum modulus and the product-correlation maximum, each an inner
// Gauss-Legendre integral under an outer integral over the chi density.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "common/numeric/distributions.h"
#include "common/numeric/normal.h"
#include "host/ext/multcomp_dist.h"
#include "host/ext/multcomp_solve.h"

namespace host::ext::multcomp {
namespace {

// Each cumulative function supplies its probability for a known scale as a callback, and
// chiMixture averages it over the chi density, using panels for the integration. The quantile
// functions bracket the answer with t quantiles and hand the matching cumulative function to
// solveIncreasing. Parameters reach the callbacks through small structs on the caller's stack,
// which need to live only for that call. The normal and t helpers at the end also serve the
// multivariate code.
constexpr double kSqrt1_2 = 0.70710678118654752440;
constexpr double kInvSqrt2Pi = 0.39894228040143267794;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double phi(double x) { return kInvSqrt2Pi * std::exp(-0.5 * x * x); }
double bigPhi(double x) { return 0.5 * std::erfc(-x * kSqrt1_2); }

// n-point Gauss-Legendre nodes and weights on [-1, 1], by Newton on P_n.
template <int N>
struct Legendre {
    std::array<double, N> x{}, w{};
    Legendre() {
        for (int i = 0; i < N; ++i) {
            // A close starting guess for the i-th root, so that Newton settles on a different root
            // for each i.
            double z = std::cos(M_PI * (i + 0.75) / (N + 0.5));
            double dp = 0;
            for (int it = 0; it < 100; ++it) {
                double p0 = 1, p1 = z;
                // After this recurrence p1 holds P_N and p0 holds P_(N-1), the two values the
                // derivative formula needs.
                for (int k = 2; k <= N; ++k) {
                    const double p2 = ((2.0 * k - 1) * z * p1 - (k - 1.0) * p0) / k;
                    p0 = p1;
                    p1 = p2;
                }
                dp = N * (z * p1 - p0) / (z * z - 1);
                const double dz = p1 / dp;
                z -= dz;
                if (std::fabs(dz) < 1e-16) break;
            }
            x[i] = z;
            w[i] = 2 / ((1 - z * z) * dp * dp);
        }
    }
};

const Legendre<16>& gl16() {
    // The nodes are computed once, on first use, and shared by later calls.
    static const Legendre<16> rule;
    return rule;
}

// Σ over [lo, hi] in panels of at most `width`, 16 points each.
template <class F>
double panels(double lo, double hi, double width, F&& f) {
    if (!(hi > lo)) return 0;
    const auto& r = gl16();
    // The small subtraction stops rounding from adding a panel when the ratio is a whole number,
    // as when chiMixture passes one panel with its own width. A range of 17.2 with width 1 gives
    // 18 panels.
    const int count = std::max(1, static_cast<int>(std::ceil((hi - lo) / width - 1e-9)));
    const double h = (hi - lo) / count;
    double total = 0;
    for (int p = 0; p < count; ++p) {
        const double mid = lo + (p + 0.5) * h;
        double s = 0;
        for (int i = 0; i < 16; ++i) s += r.w[i] * f(mid + 0.5 * h * r.x[i]);
        total += 0.5 * h * s;
    }
    return total;
}

// P(range of k standard normals <= w) = (2Φ(w/2) - 1)^k + 2k ∫_0^∞ φ(y + w/2) H(y)^(k-1) dy
// with H(y) = Φ(y + w/2) - Φ(y - w/2).
double rangeNormal(double w, int32_t k) {
    if (!(w > 0)) return 0;
    // Beyond this point the probability equals 1 in double precision.
    if (w > 40) return 1;
    const double h = 0.5 * w;
    // erf(h / √2) equals 2Φ(h) - 1, without the cancellation of the subtraction for small h.
    const double first = std::pow(std::erf(h * kSqrt1_2), k);
    // The density is negligible once y + h passes 8.6, so the integral ends there: w = 4 gives h =
    // 2 and an upper end of 6.6. From w = 17.2 on only the first term remains.
    const double top = 8.6 - h;
    if (top <= 0) return std::min(1.0, first);
    const double rest = panels(0.0, top, 1.0, [&](double y) {
        const double H = bigPhi(y + h) - bigPhi(y - h);
        return H <= 0 ? 0.0 : phi(y + h) * std::pow(H, k - 1);
    });
    return std::min(1.0, first + 2.0 * k * rest);
}

struct RangeData {
    double q;
    int32_t k;
};
double rangeScaled(double s, const void* d) {
    const auto* r = static_cast<const RangeData*>(d);
    return rangeNormal(r->q * s, r->k);
}

struct SmmData {
    double c;
    int32_t m;
    bool two;
};
double smmScaled(double s, const void* d) {
    const auto* r = static_cast<const SmmData*>(d);
    const double x = r->c * s;
    // The variables are independent given s, so the probability for one of them is raised to the
    // power m.
    const double one = r->two ? std::erf(x * kSqrt1_2) : bigPhi(x);
    return std::pow(std::max(0.0, one), r->m);
}

// lambda is borrowed, so the caller's array must stay alive until the integration ends.
struct ProductData {
    double c;
    int32_t m;
    const double* lambda;
    bool two;
};
double productNormal(double c, const ProductData& r) {
    if (r.two && !(c > 0)) return 0;
    // Z_i = λ_i Z_0 + sqrt(1 - λ_i^2) ε_i; the inner integral over Z_0.
    return panels(-8.6, 8.6, 1.0, [&](double z) {
        double prod = phi(z);
        for (int32_t i = 0; i < r.m && prod > 0; ++i) {
            const double l = r.lambda[i];
            // The floor keeps the division below finite even if a loading reaches 1 in size.
            const double sd = std::sqrt(std::max(1e-300, 1 - l * l));
            double p = bigPhi((c - l * z) / sd);
            if (r.two) p -= bigPhi((-c - l * z) / sd);
            prod *= std::max(0.0, p);
        }
        return prod;
    });
}
double productScaled(double s, const void* d) {
    const auto* r = static_cast<const ProductData*>(d);
    // Quadrature rounding can push the sum slightly above 1.
    return std::min(1.0, productNormal(r->c * s, *r));
}

// P(S <= s) for S = χ_df / √df.
double scaleLower(double s, double df) {
    if (s <= 0) return 0;
    double lower = 0, upper = 0, density = 0;
    // df s² follows a chi-square distribution, so this is the regularised lower gamma function
    // with shape df / 2 at df s² / 2.
    if (ovr::numeric::incomplete_gamma(0.5 * df * s * s, 0.5 * df, &lower, &upper, &density) != 0)
        return kNaN;
    return lower;
}

}  // namespace

// NaN fails the first comparison and so counts as the normal reference.
bool isNormalReference(double df) { return !(df > 0) || !std::isfinite(df) || df > 1e7; }

double chiMixture(double df, ScaleFunction g, const void* data) {
    if (isNormalReference(df)) return g(1.0, data);
    const double a = 0.5 * df;
    const double logc = std::log(2.0) + a * std::log(a) - std::lgamma(a);
    auto logDensity = [&](double s) { return logc + (df - 1) * std::log(s) - a * s * s; };
    // The peak of the density, about 0.949 for df = 10. For df up to 1 the density has no interior
    // peak and the range starts at 0.
    const double mode = df > 1 ? std::sqrt((df - 1) / df) : 0.0;
    // Approximate spread of s, about 0.224 for df = 10; the cap keeps the steps moderate when df
    // is very small.
    const double sd = std::min(0.75, 1 / std::sqrt(2 * df));
    // Without an interior peak the reference is taken at a small positive s, because the logarithm
    // at 0 is not finite.
    const double top = mode > 0 ? logDensity(mode) : logDensity(std::max(sd * 0.1, 1e-3));
    // Both ends move outwards by sd until the density is below exp(-42), about 6e-19, of its
    // reference value; the lower end stops at 0.
    double lo = mode, hi = std::max(mode, sd);
    while (lo > 0 && logDensity(lo) > top - 42) lo = std::max(0.0, lo - sd);
    while (logDensity(hi) > top - 42) hi += sd;
    const double width = std::min(1.5 * sd, 0.25);
    const int count = std::max(1, static_cast<int>(std::ceil((hi - lo) / width)));
    const double h = (hi - lo) / count;
    double total = 0;
    // Carrying the value of g from one panel edge to the next saves a call, and both shortcuts in
    // the loop rely on g rising with s.
    double gLow = g(lo, data);
    for (int p = 0; p < count; ++p) {
        const double u = lo + p * h, v = u + h;
        if (gLow >= 1 - 1e-15) {
            // g is 1 from here on: the rest is the chi mass above u.
            total += 1 - scaleLower(u, df);
            break;
        }
        const double gHigh = g(v, data);
        // As g rises, a negligible value at the upper edge means the whole panel contributes
        // nothing.
        if (gHigh > 1e-16) {
            total += panels(u, v, h, [&](double s) {
                return s <= 0 ? 0.0 : g(s, data) * std::exp(logDensity(s));
            });
        }
        gLow = gHigh;
    }
    return std::clamp(total, 0.0, 1.0);
}

double ptukey(double q, int32_t k, double df) {
    if (k < 2 || std::isnan(q)) return kNaN;
    if (!(q > 0)) return 0;
    if (std::isinf(q)) return 1;
    const RangeData d{q, k};
    return chiMixture(df, &rangeScaled, &d);
}

double qtukey(double p, int32_t k, double df) {
    if (k < 2 || !(p > 0 && p < 1)) return kNaN;
    // Number of pairs among k means: 6 for k = 4, so p = 0.95 becomes about 0.9915 per pair in the
    // Sidak bound.
    const double m = 0.5 * k * (k - 1.0);
    // The plain t and the Sidak bound bracket the range quantile (times √2).
    const double lo = std::sqrt(2.0) * tQuantile(0.5 + 0.5 * p, df);
    const double hi = std::sqrt(2.0) * tQuantile(0.5 + 0.5 * std::pow(p, 1 / m), df);
    // With k = 2 both bounds coincide, so the margins are what gives the solver an interval to
    // search.
    return solveIncreasing([&](double q) { return ptukey(q, k, df); }, p, lo - 0.01, hi + 0.01,
                           1e-11);
}

double psmm(double c, int32_t m, double df, bool twoSided) {
    if (m < 1 || std::isnan(c)) return kNaN;
    const SmmData d{c, m, twoSided};
    if (twoSided && !(c > 0)) return 0;
    return chiMixture(df, &smmScaled, &d);
}

double qsmm(double p, int32_t m, double df, bool twoSided) {
    if (m < 1 || !(p > 0 && p < 1)) return kNaN;
    // The exact per-variable probability under the normal reference: p = 0.95 with m = 3 gives
    // about 0.983. With finite df the shared divisor ties the variables together, so the result is
    // only a starting bound.
    const double pm = std::pow(p, 1.0 / m);
    const double base = twoSided ? tQuantile(0.5 + 0.5 * pm, df) : tQuantile(pm, df);
    const double lo = twoSided ? tQuantile(0.5 + 0.5 * p, df) : tQuantile(p, df);
    return solveIncreasing([&](double c) { return psmm(c, m, df, twoSided); }, p,
                           std::min(lo, base) - 0.1, base + 1, 1e-11);
}

double pproduct(double c, int32_t m, const double* lambda, double df, bool twoSided) {
    if (m < 1 || std::isnan(c)) return kNaN;
    const ProductData d{c, m, lambda, twoSided};
    if (isNormalReference(df)) return std::min(1.0, productNormal(c, d));
    if (twoSided && !(c > 0)) return 0;
    // One-sided with c <= 0 the scaled probability falls in s; integrate 1 - it.
    if (!twoSided && c <= 0) {
        // chiMixture's shortcuts need a rising function, which the complement provides. The sign
        // is stored reversed here and turned back inside Flip::f, so the original c is what gets
        // scaled.
        const ProductData neg{-c, m, lambda, false};
        struct Flip {
            static double f(double s, const void* v) {
                const auto* r = static_cast<const ProductData*>(v);
                ProductData x = *r;
                x.c = -r->c;
                return 1 - std::min(1.0, productNormal(x.c * s, x));
            }
        };
        return 1 - chiMixture(df, &Flip::f, &neg);
    }
    return chiMixture(df, &productScaled, &d);
}

double qproduct(double p, int32_t m, const double* lambda, double df, bool twoSided) {
    if (m < 1 || !(p > 0 && p < 1)) return kNaN;
    const double lo = twoSided ? tQuantile(0.5 + 0.5 * p, df) : tQuantile(p, df);
    // Bonferroni level for the upper end: p = 0.95 with m = 5 gives 0.99. The lower end is the
    // quantile of a single variable.
    const double pm = 1 - (1 - p) / m;
    const double hi = twoSided ? tQuantile(0.5 + 0.5 * pm, df) : tQuantile(pm, df);
    return solveIncreasing([&](double c) { return pproduct(c, m, lambda, df, twoSided); }, p,
                           lo - 0.1, hi + 0.1, 1e-10);
}

void oneFactorFit(int32_t n, const double* corr, double* lambda) {
    if (n <= 0) return;
    // A single variable has no off-diagonal entry to fit.
    if (n == 1) {
        lambda[0] = 0;
        return;
    }
    double mean = 0;
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < n; ++j)
            if (i != j) mean += corr[i * n + j];
    mean /= n * (n - 1.0);
    // Starts from equal loadings, exact for a common positive correlation apart from the offset.
    // The offset matters when the mean is 0: from all-zero loadings den would be 0 and no update
    // could ever leave zero.
    for (int32_t i = 0; i < n; ++i) lambda[i] = std::sqrt(std::fabs(mean)) + 1e-3;
    for (int it = 0; it < 500; ++it) {
        double change = 0;
        for (int32_t i = 0; i < n; ++i) {
            double num = 0, den = 0;
            for (int32_t j = 0; j < n; ++j) {
                if (j == i) continue;
                num += corr[i * n + j] * lambda[j];
                den += lambda[j] * lambda[j];
            }
            // The least-squares loading for row i with the others held fixed. With every
            // correlation 0.25 the start is 0.501 and the first update gives about 0.499.
            double v = den > 0 ? num / den : 0;
            // Keeps 1 - λ² above zero, which productNormal divides by after taking the root.
            v = std::clamp(v, -0.999999, 0.999999);
            change = std::max(change, std::fabs(v - lambda[i]));
            // Stored at once, so the following rows already use the new value.
            lambda[i] = v;
        }
        if (change < 1e-13) break;
    }
}

double fastNormalQuantile(double p) {
    if (!(p > 0 && p < 1))
        return p == 0   ? -std::numeric_limits<double>::infinity()
               : p == 1 ? std::numeric_limits<double>::infinity()
                        : kNaN;
    // Working in the lower tail keeps the relative precision of erfc. For p = 0.975 it solves for
    // 0.025, finds about -1.96 and flips the sign.
    const bool upper = p > 0.5;
    const double q = upper ? 1 - p : p;
    const double t = std::sqrt(-2 * std::log(q));
    double x = -(t - (2.515517 + 0.802853 * t + 0.010328 * t * t) /
                         (1 + 1.432788 * t + 0.189269 * t * t + 0.001308 * t * t * t));
    for (int i = 0; i < 2; ++i) {
        const double e = bigPhi(x) - q;
        // The Newton step, the error divided by the normal density; the next line adds the
        // curvature correction that makes it a Halley step.
        const double u = e * 2.50662827463100050242 * std::exp(0.5 * x * x);
        x -= u / (1 + 0.5 * x * u);
    }
    return upper ? -x : x;
}

double tUpper(double t, double df) {
    if (std::isnan(t)) return kNaN;
    if (isNormalReference(df)) return 0.5 * std::erfc(t * kSqrt1_2);
    if (std::isinf(t)) return t > 0 ? 0 : 1;
    double value = 0, density = 0;
    if (ovr::numeric::incomplete_beta(df / (df + t * t), 0.5 * df, 0.5, &value, &density) != 0)
        return kNaN;
    // The incomplete beta value is the probability in both tails together. Half of it is the upper
    // tail for positive t, and the complement serves for t at or below 0.
    const double half = 0.5 * value;
    return t > 0 ? half : 1 - half;
}

double tQuantile(double p, double df) {
    // The ends 0 and 1 map to the infinities, while NaN and values outside the range give NaN.
    if (!(p > 0 && p < 1))
        return p == 1   ? std::numeric_limits<double>::infinity()
               : p == 0 ? -std::numeric_limits<double>::infinity()
                        : kNaN;
    if (isNormalReference(df)) return ovr::numeric::normal_quantile(p);
    double out = 0;
    if (ovr::numeric::t_quantile(p, df, &out) != 0) return kNaN;
    return out;
}

}  // namespace host::ext::multcomp

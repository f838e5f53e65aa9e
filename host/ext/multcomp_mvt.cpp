// Multivariate normal and t rectangle probabilities by separation of variables:
// the variables are reordered (the narrowest expected interval first) while a
// pivoted Cholesky factor is built; a variable whose pivot vanishes becomes a
// constraint on the last variable its row depends on. The remaining integral
// over the unit cube is estimated with randomised extensible lattice points
// (baker's transform, antithetic pairs); the t divisor is the first variable.
#include <Random123/philox.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "common/numeric/distributions.h"
#include "common/numeric/normal.h"
#include "host/ext/multcomp_dist.h"
#include "host/ext/multcomp_solve.h"

namespace host::ext::multcomp {
namespace {

// pmvt checks its input, lets buildPlan turn the correlation and limits into an ordered factor,
// and averages integrand over several shifted copies of one lattice until the spread between the
// copies is small enough or the point budget is spent. The Plan is filled before sampling and only
// read after that, while y is scratch space that integrand fills row by row. qmvtMax inverts pmvt
// by root finding, which needs the fixed shifts: random ones would make the probability jump
// between evaluations.
constexpr double kSqrt1_2 = 0.70710678118654752440;
constexpr double kInvSqrt2Pi = 0.39894228040143267794;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int kShifts = 12;
constexpr double kPivotTolerance = 1e-10;

double bigPhi(double x) { return 0.5 * std::erfc(-x * kSqrt1_2); }
double phi(double x) { return std::isinf(x) ? 0.0 : kInvSqrt2Pi * std::exp(-0.5 * x * x); }

// The clamp keeps the result finite when a draw lands on 0 or 1. 1 - 1e-16 still rounds to a
// double below 1.
double normalQuantile(double u) { return fastNormalQuantile(std::clamp(u, 1e-300, 1 - 1e-16)); }

// Irrational generators of the lattice: fractional parts of square roots of primes.
std::vector<double> generators(int count) {
    // For count 3 the primes 2, 3 and 5 give about 0.4142, 0.7321 and 0.2361.
    std::vector<double> z;
    for (int p = 2; static_cast<int>(z.size()) < count; ++p) {
        bool prime = true;
        for (int d = 2; d * d <= p; ++d)
            if (p % d == 0) {
                prime = false;
                break;
            }
        if (prime) {
            const double r = std::sqrt(static_cast<double>(p));
            z.push_back(r - std::floor(r));
        }
    }
    return z;
}

// Fixed shifts, so a probability is a deterministic function of its limits.
double shift(int m, int j) {
    using P = r123::Philox4x32;
    // The randomisation m and dimension j form the counter, so each pair gets its own value
    // without any generator state.
    P::ctr_type c = {{static_cast<uint32_t>(m), static_cast<uint32_t>(j), 0x6d757476u, 0}};
    P::key_type k = {{0x5eed1234u, 0x0badcafeu}};
    const auto r = P()(c, k);
    // Adding one half keeps the result strictly between 0 and 1.
    return (r[0] + 0.5) * (1.0 / 4294967296.0);
}

// The first rank rows of L are lower triangular with positive pivots; later rows are combinations
// of the same rank variables. L is packed with stride rank, not n, and a and b follow the same row
// order.
struct Plan {
    int rank = 0;
    bool t = false;
    double df = 0;
    double whC = 0, whD = 0, logC = 0;         // the t divisor's map and density constant
    std::vector<double> L;                     // rows in order, n x rank
    std::vector<double> a, b;                  // standardised limits in order
    std::vector<int> own;                      // independent rows 0..rank-1
    std::vector<std::vector<int>> dependents;  // rows anchored at each column
    int n = 0;
};

// Builds the ordered factor. Returns false when the rectangle is empty.
bool buildPlan(int32_t n, const double* corr, const double* lower, const double* upper,
               Plan& plan) {
    std::vector<double> C(static_cast<size_t>(n) * n);
    std::vector<double> a(n), b(n);
    std::vector<int> keep;
    for (int32_t i = 0; i < n; ++i) {
        const double d = corr[i * n + i];
        // A variable without variance is constantly 0. Limits of 1 and 2 then make the whole
        // rectangle empty, while -1 and 2 always hold and the variable is dropped. The negated
        // test also catches a NaN diagonal.
        if (!(d > kPivotTolerance)) {
            if (lower[i] > 0 || upper[i] < 0) return false;
            continue;
        }
        keep.push_back(i);
    }
    const int m = static_cast<int>(keep.size());
    plan.n = m;
    C.assign(static_cast<size_t>(m) * m, 0);
    a.resize(m);
    b.resize(m);
    for (int i = 0; i < m; ++i) {
        const double si = std::sqrt(corr[keep[i] * n + keep[i]]);
        a[i] = lower[keep[i]] / si;
        b[i] = upper[keep[i]] / si;
        for (int j = 0; j < m; ++j) {
            const double sj = std::sqrt(corr[keep[j] * n + keep[j]]);
            // Dividing by both deviations gives a unit diagonal, so the pivot tolerance below is
            // relative to a variance of 1.
            C[i * m + j] = corr[keep[i] * n + keep[j]] / (si * sj);
        }
    }
    std::vector<double> L(static_cast<size_t>(m) * m, 0), y(m, 0);
    int rank = 0;
    for (int i = 0; i < m; ++i) {
        int best = -1;
        double bestProb = kInf;
        for (int j = i; j < m; ++j) {
            // v becomes the variance candidate j has left once the i chosen variables are known,
            // and s its mean when those variables sit at their expected values y.
            double v = C[j * m + j], s = 0;
            for (int k = 0; k < i; ++k) {
                v -= L[j * m + k] * L[j * m + k];
                s += L[j * m + k] * y[k];
            }
            if (!(v > kPivotTolerance)) continue;
            const double sd = std::sqrt(v);
            const double prob = bigPhi((b[j] - s) / sd) - bigPhi((a[j] - s) / sd);
            if (prob < bestProb) {
                bestProb = prob;
                best = j;
            }
        }
        // Each remaining row is now a combination of the chosen ones, so the factor stops here and
        // those rows become constraints.
        if (best < 0) break;
        if (best != i) {
            // C needs both its rows and columns exchanged to stay symmetric. L has only i finished
            // columns to exchange, and the limits must move along or they would belong to another
            // variable.
            for (int k = 0; k < m; ++k) std::swap(C[i * m + k], C[best * m + k]);
            for (int k = 0; k < m; ++k) std::swap(C[k * m + i], C[k * m + best]);
            for (int k = 0; k < i; ++k) std::swap(L[i * m + k], L[best * m + k]);
            std::swap(a[i], a[best]);
            std::swap(b[i], b[best]);
        }
        double v = C[i * m + i], s = 0;
        for (int k = 0; k < i; ++k) {
            v -= L[i * m + k] * L[i * m + k];
            s += L[i * m + k] * y[k];
        }
        const double d = std::sqrt(v);
        L[i * m + i] = d;
        for (int j = i + 1; j < m; ++j) {
            double c = C[j * m + i];
            for (int k = 0; k < i; ++k) c -= L[j * m + k] * L[i * m + k];
            L[j * m + i] = c / d;
        }
        const double lo = (a[i] - s) / d, hi = (b[i] - s) / d;
        const double p = bigPhi(hi) - bigPhi(lo);
        // Mean of a standard normal cut to lo..hi: for 0 and infinity it is 0.3989 / 0.5, about
        // 0.798. When the interval has almost no mass the quotient is unusable and a limit stands
        // in. These means only steer the ordering and are not kept in the plan.
        y[i] = p > 1e-300 ? (phi(lo) - phi(hi)) / p : (std::isinf(lo) ? hi : lo);
        rank = i + 1;
    }
    plan.rank = rank;
    plan.L.assign(static_cast<size_t>(m) * std::max(rank, 1), 0);
    for (int i = 0; i < m; ++i)
        for (int k = 0; k < rank; ++k) plan.L[i * rank + k] = L[i * m + k];
    plan.a = a;
    plan.b = b;
    plan.dependents.assign(rank, {});
    for (int r = rank; r < m; ++r) {
        int anchor = -1;
        // Takes the last column with a real coefficient: a row of 0.6, 0.8, 0 is anchored at
        // column 1. When that variable is reached the earlier ones are already drawn, so the row
        // reduces to an interval for it alone.
        for (int k = rank - 1; k >= 0; --k)
            if (std::fabs(L[r * m + k]) > 1e-8) {
                anchor = k;
                break;
            }
        if (anchor < 0) {
            if (a[r] > 0 || b[r] < 0) return false;
            continue;
        }
        plan.dependents[anchor].push_back(r);
    }
    return true;
}

// The integrand at w (dimension: rank - 1, plus one for the t divisor).
double integrand(const Plan& plan, const double* w, double* y) {
    double scale = 1, weight = 1;
    int used = 0;
    if (plan.t) {
        // s = w^(3/2), w = c + d z, z = Φ⁻¹(u): the Wilson-Hilferty map onto (0, ∞),
        // with its Jacobian times the density of s as the weight (an exact change of
        // variable; the weight is near 1).
        const double z = normalQuantile(w[used++]);
        const double v = plan.whC + plan.whD * z;
        // Outside the range of the map, where the logarithm and square root below would fail.
        if (!(v > 0)) return 0;
        scale = v * std::sqrt(v);
        const double logS = 1.5 * std::log(v);
        // Summing the exponents before a single exp avoids overflow in the separate factors. The
        // +0.5 z² term and the last constant divide out the normal density of z.
        weight = std::exp(plan.logC + (plan.df - 1) * logS - 0.5 * plan.df * scale * scale +
                          0.5 * z * z) *
                 1.5 * std::sqrt(v) * plan.whD * 2.50662827463100050242;
    }
    const int r = plan.rank;
    double f = weight;
    for (int i = 0; i < r; ++i) {
        const double* row = &plan.L[i * r];
        double s = 0;
        for (int k = 0; k < i; ++k) s += row[k] * y[k];
        // Dividing X by s is the same as multiplying its limits by s. The scale is positive here,
        // so infinite limits stay infinite with their sign.
        double lo = (plan.a[i] * scale - s) / row[i];
        double hi = (plan.b[i] * scale - s) / row[i];
        for (int dep : plan.dependents[i]) {
            const double* dr = &plan.L[dep * r];
            double ds = 0;
            for (int k = 0; k < i; ++k) ds += dr[k] * y[k];
            double l = (plan.a[dep] * scale - ds) / dr[i];
            double u = (plan.b[dep] * scale - ds) / dr[i];
            // A negative coefficient reverses the interval: with coefficient -0.5, limits -1 and
            // 2, scale 1 and ds 0, the quotients 2 and -4 become -4 to 2.
            if (dr[i] < 0) std::swap(l, u);
            lo = std::max(lo, l);
            hi = std::min(hi, u);
        }
        if (!(hi > lo)) return 0;
        const double d = bigPhi(lo), e = bigPhi(hi);
        // Multiplies in the probability of this row's interval given the values already drawn.
        f *= e - d;
        if (!(f > 0)) return 0;
        // Draws the variable inside its interval by inverting the normal distribution: d = 0.2, e
        // = 0.6 and a coordinate of 0.5 give the quantile of 0.4, about -0.253. The last row needs
        // no draw because nothing follows it.
        if (i + 1 < r) y[i] = normalQuantile(d + w[used++] * (e - d));
    }
    return f;
}

}  // namespace

MvtResult pmvt(int32_t n, const double* corr, const double* lower, const double* upper, double df,
               double abseps, int64_t maxPoints) {
    // Status 2 with a NaN value is what the input checks below return unchanged.
    MvtResult result{std::numeric_limits<double>::quiet_NaN(), 0, 2};
    if (n < 1 || corr == nullptr || lower == nullptr || upper == nullptr) return result;
    for (int32_t i = 0; i < n; ++i)
        if (std::isnan(lower[i]) || std::isnan(upper[i]) || lower[i] > upper[i]) return result;
    Plan plan;
    plan.t = !isNormalReference(df);
    plan.df = df;
    if (plan.t) {
        // Centre and spread of the cube-root map; df = 10 gives about 0.978 and 0.149.
        plan.whC = 1 - 2 / (9 * df);
        plan.whD = std::sqrt(2 / (9 * df));
        // Logarithm of the constant in the density of s, kept as a logarithm because the gamma
        // function overflows for large df.
        plan.logC = std::log(2.0) + 0.5 * df * std::log(0.5 * df) - std::lgamma(0.5 * df);
    }
    if (!buildPlan(n, corr, lower, upper, plan)) return {0, 0, 0};
    if (plan.n == 0 || plan.rank == 0) return {1, 0, 0};
    const int dims = plan.rank - 1 + (plan.t ? 1 : 0);
    std::vector<double> y(plan.rank), w(std::max(dims, 1)), x(std::max(dims, 1));
    // With a single normal variable and no divisor the integrand is a plain difference of two
    // normal probabilities, so no sampling is needed and the error is 0.
    if (dims == 0) return {integrand(plan, w.data(), y.data()), 0, 0};
    if (!(abseps > 0)) abseps = 1e-6;
    if (maxPoints <= 0) maxPoints = 25000000;
    const std::vector<double> z = generators(dims);
    std::vector<double> shifts(static_cast<size_t>(kShifts) * dims);
    for (int m = 0; m < kShifts; ++m)
        for (int j = 0; j < dims; ++j) shifts[m * dims + j] = shift(m, j);
    // The points of each randomisation extend the earlier ones, so the sums carry on.
    double sums[kShifts] = {};
    int64_t done = 0;  // points per randomisation
    int64_t target = 64;
    result.status = 1;
    for (;;) {
        for (int m = 0; m < kShifts; ++m) {
            double acc = 0;
            for (int64_t k = done + 1; k <= target; ++k) {
                for (int j = 0; j < dims; ++j) {
                    double v = static_cast<double>(k) * z[j] + shifts[m * dims + j];
                    v -= std::floor(v);
                    // Folds the point and pairs it with its mirror image: v = 0.3 gives 0.4 and
                    // 0.6.
                    x[j] = std::fabs(2 * v - 1);
                    w[j] = 1 - x[j];
                }
                acc += integrand(plan, x.data(), y.data());
                acc += integrand(plan, w.data(), y.data());
            }
            // Halving the pair's sum keeps sums in units of one lattice point, so dividing by done
            // gives the mean.
            sums[m] += 0.5 * acc;
        }
        done = target;
        double mean = 0;
        for (double v : sums) mean += v / static_cast<double>(done);
        mean /= kShifts;
        double var = 0;
        for (double v : sums) {
            const double d = v / static_cast<double>(done) - mean;
            var += d * d;
        }
        // Variance of the mean over the shifted copies, hence the division by 12 times 11.
        var /= kShifts * (kShifts - 1.0);
        result.value = std::clamp(mean, 0.0, 1.0);
        result.error = 3 * std::sqrt(var);
        if (result.error <= abseps) {
            result.status = 0;
            break;
        }
        // Each lattice point costs two evaluations in each copy. The test comes before the growth,
        // so the last round may pass maxPoints; the estimate is then still returned, with status
        // 1.
        if (2 * kShifts * target >= maxPoints) break;
        // Grows as 64, 96, 144, 216; only the new points are evaluated.
        target = target * 3 / 2;
    }
    return result;
}

double qmvtMax(double p, int32_t n, const double* corr, double df, bool twoSided, double abseps) {
    if (n < 1 || !(p > 0 && p < 1)) return std::numeric_limits<double>::quiet_NaN();
    std::vector<double> lo(n), hi(n);
    auto f = [&](double c) {
        for (int32_t i = 0; i < n; ++i) {
            lo[i] = twoSided ? -c : -kInf;
            hi[i] = c;
        }
        // A negative c would put the lower limit above the upper one, which pmvt rejects with NaN.
        if (twoSided && c <= 0) return 0.0;
        return pmvt(n, corr, lo.data(), hi.data(), df, abseps, 0).value;
    };
    // One variable alone gives the lower end, since adding variables can only raise the quantile
    // of the maximum.
    const double a = twoSided ? tQuantile(0.5 + 0.5 * p, df) : tQuantile(p, df);
    // The Bonferroni bound gives the upper end: p = 0.95 with n = 4 uses 0.9875.
    const double pm = 1 - (1 - p) / n;
    const double b = twoSided ? tQuantile(0.5 + 0.5 * pm, df) : tQuantile(pm, df);
    return solveIncreasing(f, p, a - 1e-3, b + 1e-3, 1e-7, 0.05 * abseps);
}

}  // namespace host::ext::multcomp

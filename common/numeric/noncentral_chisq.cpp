// The noncentral chi-square distribution as a Poisson mixture of central ones.
#include <algorithm>
#include <cmath>

#include "common/numeric/distributions.h"
#include "common/numeric/distributions_more.h"
#include "common/numeric/gamma.h"
#include "common/numeric/numeric_status.h"

namespace ovr::numeric {

namespace {

constexpr int kMaxTerms = 999;
constexpr double kNegligible = 1e-17;
constexpr double kMinTolerance = 8.881784197001256e-16;

double log_poisson(double lambda, double k) {
    // Avoids 0 * log(0), which is NaN, when lambda is 0.
    if (k == 0.0) return -lambda;
    return -lambda + k * std::log(lambda) - log_gamma(k + 1.0);
}

// Σ over k of Poisson(k; nc/2) times the central lower and upper tails and density with
// df + 2k degrees of freedom, summed outward from the largest weight.
std::int32_t mixture_sums(double x, double df, double nc, double* lower, double* upper,
                          double* density) {
    const double lambda = 0.5 * nc;
    // The Poisson weights peak here. With nc = 9, lambda is 4.5 and the sum takes k = 4, 5, 6 and
    // on, then 3, 2, 1, 0.
    const double centre = std::floor(lambda);
    double lo_sum = 0.0;
    double up_sum = 0.0;
    double dens_sum = 0.0;
    double weight_sum = 0.0;
    int terms = 0;
    auto add = [&](double k, double* weight) {
        double p;
        double q;
        double d;
        if (incomplete_gamma(0.5 * x, 0.5 * df + k, &p, &q, &d) != 0) return false;
        *weight = std::exp(log_poisson(lambda, k));
        lo_sum += *weight * p;
        up_sum += *weight * q;
        // incomplete_gamma works in x / 2, and the change of variable back to x brings the factor
        // 1/2.
        dens_sum += *weight * 0.5 * d;
        weight_sum += *weight;
        return true;
    };
    double w;
    for (double k = centre;; k += 1.0) {
        // The count runs on through the downward pass. Running out of terms gives -1, a failed
        // incomplete_gamma gives 1, and both leave the outputs unwritten.
        if (++terms > kMaxTerms) return -1;
        if (!add(k, &w)) return 1;
        // Remaining Poisson mass beyond k is below w λ / (k + 1 - λ).
        if (k + 1.0 > lambda && w * lambda / (k + 1.0 - lambda) < kNegligible * weight_sum) break;
    }
    for (double k = centre - 1.0; k >= 0.0; k -= 1.0) {
        if (++terms > kMaxTerms) return -1;
        if (!add(k, &w)) return 1;
        // Going down, the next weight is w k / lambda, so the weights shrink below the centre. The
        // sum stops only when both this weight and the estimate for the next are negligible.
        if (w * k / (lambda + 1.0) < kNegligible * weight_sum && w < kNegligible * weight_sum)
            break;
    }
    *lower = std::min(1.0, lo_sum);
    *upper = std::min(1.0, up_sum);
    *density = dens_sum;
    return 0;
}

// A NaN argument fails its comparison and is refused; an infinite x passes, an infinite nc does
// not.
bool valid(double x, double df, double nc) {
    return x >= 0.0 && df > 0.0 && nc >= 0.0 && std::isfinite(nc);
}

struct SolveData {
    NoncentralChisqRequest* request;
    std::int32_t sought;  // kGivenX, kGivenDf or kGivenNc
};

std::int32_t solve_start(DistributionSolver* s, double* theta) {
    const auto* d = static_cast<const SolveData*>(s->data);
    const NoncentralChisqRequest* r = d->request;
    if (d->sought == kGivenX) {
        // Patnaik: a scaled central chi-square with (df + nc)² / (df + 2nc) degrees of freedom.
        const double f = (r->df + r->nc) * (r->df + r->nc) / (r->df + 2.0 * r->nc);
        // For df = 4 and nc = 2 this gives f = 4.5 and scale = 4/3, whose product 6 is the mean df
        // + nc.
        const double scale = (r->df + 2.0 * r->nc) / (r->df + r->nc);
        double q;
        // The probability is capped just under 1 to keep the quantile finite; if the call fails,
        // the mean is the start.
        if (chisq_quantile(std::min(r->probability, 0.999999999999), f, &q) != 0) q = r->df + r->nc;
        *theta = std::max(q * scale, 1e-8);
    } else {
        *theta = 1.0;
    }
    return 0;
}

// theta replaces the sought parameter in local copies, so the request is unchanged while the
// solver runs. The lower tail has the density as its slope in x; for df and nc NAN is passed in
// its place.
std::int32_t solve_evaluate(DistributionSolver* s, double theta, double* f, double* derivative) {
    const auto* d = static_cast<const SolveData*>(s->data);
    const NoncentralChisqRequest* r = d->request;
    double x = r->x, df = r->df, nc = r->nc;
    if (d->sought == kGivenX) x = theta;
    if (d->sought == kGivenDf) df = theta;
    if (d->sought == kGivenNc) nc = theta;
    double lower;
    double upper;
    double density;
    if (mixture_sums(x, df, nc, &lower, &upper, &density) != 0) return 1;
    *f = lower;
    *derivative = d->sought == kGivenX ? density : NAN;
    return 0;
}

}  // namespace

// Both outputs hold the missing value unless the sum succeeds; the statuses 1 and -1 of
// mixture_sums are passed on.
std::int32_t noncentral_chisq_cdf(double x, double df, double nc, double* lower, double* upper) {
    *lower = ordinary_missing();
    *upper = ordinary_missing();
    if (!valid(x, df, nc)) return 1;
    double l;
    double u;
    double d;
    const std::int32_t status = mixture_sums(x, df, nc, &l, &u, &d);
    if (status != 0) return status;
    *lower = l;
    *upper = u;
    return 0;
}

std::int32_t noncentral_chisq_series(NoncentralChisqRequest* r) {
    if (!valid(r->x, r->df, r->nc)) return 1;
    // Without noncentrality this is a gamma distribution of shape df / 2 at x / 2, and the closed
    // form further down, which divides by nc, is never reached.
    if (r->nc == 0.0) {
        GammaDistRequest g{};
        g.flags = kWantTails | kWantDensity;
        g.x = 0.5 * r->x;
        g.shape = 0.5 * r->df;
        if (gamma_dist_solve(&g) != 0) return 1;
        r->log_lower = g.log_lower;
        r->log_upper = g.log_upper;
        r->log_density = g.log_density - std::log(2.0);
        return 0;
    }
    double lower;
    double upper;
    double density;
    if (mixture_sums(r->x, r->df, r->nc, &lower, &upper, &density) != 0) return 1;
    r->log_lower = std::log(lower);
    r->log_upper = std::log(upper);
    r->log_density = std::log(density);
    // df >= 2 keeps the Bessel order at or above 0, and x > 0 keeps the logarithm finite. If
    // bessel_i fails, the density from the sum stays.
    if (r->df >= 2.0 && r->x > 0.0) {
        // Closed form through I_(df/2-1): ½ e^(-(x+nc)/2) (x/nc)^(df/4-1/2) I(√(nc x)).
        BesselRequest b{std::sqrt(r->nc * r->x), 0.5 * r->df - 1.0, kBesselLog, 0.0};
        if (bessel_i(&b) == 0) {
            r->log_density = -std::log(2.0) - 0.5 * (r->x + r->nc) +
                             (0.25 * r->df - 0.5) * std::log(r->x / r->nc) + b.result;
        }
    }
    return 0;
}

std::int32_t noncentral_chisq_probs(NoncentralChisqRequest* r) {
    return noncentral_chisq_series(r);
}

std::int32_t noncentral_chisq_solve(NoncentralChisqRequest* r) {
    if (r->flags < 1 || r->flags > 15) return 1;
    if (r->tolerance < kMinTolerance) r->tolerance = kMinTolerance;
    const std::int32_t point = kGivenX | kGivenDf | kGivenNc;
    if ((r->flags & point) == point) return noncentral_chisq_probs(r);
    if (!(r->flags & kGivenProbability) || !(r->probability > 0.0 && r->probability < 1.0))
        return 1;
    std::int32_t sought;
    // The exclusive or leaves the bits not given: with only x missing it equals kGivenX, while two
    // missing values match no case and are refused.
    switch (r->flags ^ (point | kGivenProbability)) {
        case kGivenX:
            sought = kGivenX;
            break;
        case kGivenDf:
            sought = kGivenDf;
            break;
        case kGivenNc:
            sought = kGivenNc;
            break;
        default:
            return 1;
    }
    SolveData data{r, sought};
    DistributionSolver solver{};
    solver.kind = kSolveDirect;
    solver.target = r->probability;
    solver.tolerance = r->tolerance;
    // For nc the limit lies a hair under 0, so that 0 itself is above it; a negative result is
    // raised to 0 when stored.
    solver.lower_limit = sought == kGivenNc ? -1e-300 : 0.0;
    solver.start = solve_start;
    solver.evaluate = solve_evaluate;
    solver.data = &data;
    if (sought != kGivenX && !(r->x >= 0.0)) return 1;
    if (distribution_solver(&solver) != 0) return 1;
    if (sought == kGivenX) r->x = solver.result;
    if (sought == kGivenDf) r->df = solver.result;
    if (sought == kGivenNc) r->nc = std::max(solver.result, 0.0);
    return noncentral_chisq_probs(r);
}

}  // namespace ovr::numeric

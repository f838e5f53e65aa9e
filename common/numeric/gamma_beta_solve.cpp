// Request-record solvers of the gamma and beta distributions: log-scale tails and
// densities, and quantiles refined to the requested tolerance.
#include <algorithm>
#include <cmath>

#include "common/numeric/distributions.h"
#include "common/numeric/distributions_more.h"
#include "common/numeric/exp_pow.h"
#include "common/numeric/gamma.h"

namespace ovr::numeric {

namespace {

constexpr double kTolerance = 5.551115123125785e-16;
constexpr int kMaxTerms = 5000;
constexpr double kTinyLentz = 1e-300;

// ln P(s, x) and ln Q(s, x) for x > 0: the series for the lower tail when x < s + 1,
// else the continued fraction (modified Lentz) for the upper tail; the other tail
// from its complement.
bool log_incomplete_gamma(double x, double s, double* log_p, double* log_q) {
    const double log_front = s * std::log(x) - x - log_gamma(s);  // ln(x^s e^-x / Γ(s))
    if (x < s + 1.0) {
        double term = 1.0 / s;
        double sum = term;
        int n = 1;
        for (; n <= kMaxTerms; ++n) {
            term *= x / (s + n);
            sum += term;
            if (term < kTolerance * sum) break;
        }
        if (n > kMaxTerms) return false;
        *log_p = log_front + std::log(sum);
        *log_q = log1p_accurate(-std::exp(*log_p));
        return true;
    }
    // Q = front / (x + 1 - s - 1(1-s)/(x + 3 - s - ...)).
    double b = x + 1.0 - s;
    double c = 1.0 / kTinyLentz;
    double d = 1.0 / b;
    double h = d;
    int n = 1;
    for (; n <= kMaxTerms; ++n) {
        const double an = -n * (n - s);
        b += 2.0;
        d = an * d + b;
        if (std::fabs(d) < kTinyLentz) d = kTinyLentz;
        c = b + an / c;
        if (std::fabs(c) < kTinyLentz) c = kTinyLentz;
        d = 1.0 / d;
        const double delta = d * c;
        h *= delta;
        if (std::fabs(delta - 1.0) < kTolerance) break;
    }
    if (n > kMaxTerms) return false;
    *log_q = log_front + std::log(h);
    *log_p = log1p_accurate(-std::exp(*log_q));
    return true;
}

struct GammaSolve {
    double shape;
    bool upper;  // solve on the upper tail
};

std::int32_t gamma_start(DistributionSolver* s, double* theta) {
    const auto* g = static_cast<const GammaSolve*>(s->data);
    const double p = s->target;
    double q;
    if (p > 0.0 && chisq_quantile(std::min(p, 0.9999999999), 2.0 * g->shape, &q) == 0 && q > 0.0) {
        *theta = 0.5 * q;
    } else {
        *theta = g->shape;
    }
    return 0;
}

std::int32_t gamma_evaluate(DistributionSolver* s, double theta, double* f, double* derivative) {
    const auto* g = static_cast<const GammaSolve*>(s->data);
    double log_p;
    double log_q;
    if (!log_incomplete_gamma(theta, g->shape, &log_p, &log_q)) return 1;
    const double log_density = (g->shape - 1.0) * std::log(theta) - theta - log_gamma(g->shape);
    // F is the lower tail; on the upper side the solver takes ln(1 - F) = ln Q.
    *f = g->upper ? -std::expm1(log_q) : std::exp(log_p);
    *derivative = std::exp(log_density);
    return 0;
}

}  // namespace

std::int32_t gamma_dist_solve(GammaDistRequest* r) {
    if (r->flags < 1 || r->flags > 15) return 1;
    if ((r->flags & kWantQuantile) && (r->flags & kWantQuantileOfLog)) return 1;
    if (!(r->shape > 0.0) || std::isinf(r->shape)) return 1;
    if (r->flags & (kWantTails | kWantDensity)) {
        if (!(r->x >= 0.0)) return 1;
        if (r->flags & kWantTails) {
            if (r->x == 0.0) {
                r->log_lower = -INFINITY;
                r->log_upper = 0.0;
            } else if (std::isinf(r->x)) {
                r->log_lower = 0.0;
                r->log_upper = -INFINITY;
            } else if (!log_incomplete_gamma(r->x, r->shape, &r->log_lower, &r->log_upper)) {
                return 1;
            }
        }
        if ((r->flags & kWantDensity) && log_gamma_density(r->x, r->shape, &r->log_density) != 0)
            return 1;
    }
    if (r->flags & (kWantQuantile | kWantQuantileOfLog)) {
        const double log_p =
            (r->flags & kWantQuantileOfLog) ? r->probability : std::log(r->probability);
        if (!(log_p < 0.0)) return 1;
        // Solve on the smaller tail: ln P = ln p, or ln Q = ln(1 - p).
        const bool upper = log_p > -0.6931471805599453;
        GammaSolve g{r->shape, upper};
        DistributionSolver solver{};
        solver.kind = upper ? kSolveLogComplement : kSolveLog;
        solver.target = std::exp(log_p);
        solver.tolerance = std::max(r->tolerance, kSolverMinTolerance);
        solver.lower_limit = 0.0;
        solver.start = gamma_start;
        solver.evaluate = gamma_evaluate;
        solver.data = &g;
        if (!(solver.target > 0.0)) return 1;
        if (distribution_solver(&solver) != 0) return 1;
        r->quantile = solver.result;
    }
    return 0;
}

std::int32_t beta_dist_solve(BetaDistRequest* r) {
    if (r->flags < 1 || r->flags > 7) return 1;
    if (!(r->a > 0.0) || !(r->b > 0.0)) return 1;
    if (r->flags & (kWantTails | kWantDensity)) {
        if (!(r->x >= 0.0 && r->x <= 1.0)) return 1;
        double value;
        double density;
        if (incomplete_beta(r->x, r->a, r->b, &value, &density) != 0) return 1;
        if (r->flags & kWantTails) {
            // Each tail directly: the upper through the reflected arguments.
            double reflected;
            double ignored;
            if (incomplete_beta(1.0 - r->x, r->b, r->a, &reflected, &ignored) != 0) return 1;
            r->lower = value;
            r->upper = reflected;
        }
        if (r->flags & kWantDensity) r->density = density;
    }
    if (r->flags & kWantQuantile) {
        if (!(r->probability >= 0.0 && r->probability <= 1.0)) return 1;
        if (beta_quantile(r->probability, r->a, r->b, &r->quantile) != 0) return 1;
    }
    return 0;
}

}  // namespace ovr::numeric

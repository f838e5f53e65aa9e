// The conditional log-likelihood of one observation with its normalising
// constant, its derivatives with respect to the linear predictor and the
// scale, and its Pearson term.
#include <cmath>
#include <limits>

#include "common/numeric/gamma.h"
#include "peltrax/intapprox/intapprox.h"

namespace ovr::peltrax {
namespace {

constexpr double kLog2Pi = 1.8378770664093456;
constexpr double kResidualLimit = 1.3407807929942596e154;

double missing() { return std::numeric_limits<double>::quiet_NaN(); }

// log(1 + e^eta) without overflow.
double log1p_exp(double eta) { return eta > 0 ? eta + std::log1p(std::exp(-eta)) : std::log1p(std::exp(eta)); }

double logistic(double eta) {
    if (eta >= 0) return 1.0 / (1.0 + std::exp(-eta));
    const double e = std::exp(eta);
    return e / (1.0 + e);
}

}  // namespace

double obs_loglik_terms(int32_t dist, int32_t link, const IaObservation& o, double eta, double phi,
                        double* d, double* ds) {
    const double fw = o.freq * o.weight;
    ds[0] = ds[1] = ds[2] = 0;
    switch (dist) {
        case kDistBinary:
        case kDistBinomial: {
            if (link != kLinkLogit) return missing();
            const double n = dist == kDistBinary ? 1.0 : o.trials;
            const double events = o.y * n;
            const double mu = logistic(eta);
            const double v = mu * (1.0 - mu);
            double l = events * eta - n * log1p_exp(eta);
            if (dist == kDistBinomial)
                l += std::lgamma(n + 1.0) - std::lgamma(events + 1.0) - std::lgamma(n - events + 1.0);
            d[0] = fw * (events - n * mu);
            d[1] = -fw * n * v;
            d[2] = -fw * n * v * (1.0 - 2.0 * mu);
            return fw * l;
        }
        case kDistPoisson: {
            if (link != kLinkLog) return missing();
            const double mu = std::exp(eta);
            d[0] = fw * (o.y - mu);
            d[1] = -fw * mu;
            d[2] = -fw * mu;
            return fw * (o.y * eta - mu - std::lgamma(o.y + 1.0));
        }
        case kDistNormal: {
            if (link != kLinkIdentity || !(phi > 0)) return missing();
            const double r = o.y - eta;
            const double w = o.weight;
            d[0] = o.freq * w * r / phi;
            d[1] = -o.freq * w / phi;
            d[2] = 0;
            ds[0] = o.freq * (-0.5 / phi + 0.5 * w * r * r / (phi * phi));
            ds[1] = -o.freq * w * r / (phi * phi);
            ds[2] = o.freq * w / (phi * phi);
            return -0.5 * o.freq * (kLog2Pi + std::log(phi / w) + w * r * r / phi);
        }
        case kDistGamma: {
            // Shape a = w / phi: l = a log(a y / mu) - a y / mu - log y - log Gamma(a).
            if (link != kLinkLog || !(phi > 0) || !(o.y > 0)) return missing();
            const double a = o.weight / phi;
            const double r = o.y * std::exp(-eta);  // y / mu
            double psi = 0;
            if (numeric::digamma(a, &psi) != 0) return missing();
            const double da = -o.weight / (phi * phi);  // d a / d phi
            d[0] = o.freq * a * (r - 1.0);
            d[1] = -o.freq * a * r;
            d[2] = o.freq * a * r;
            ds[0] = o.freq * (std::log(a * r) + 1.0 - r - psi) * da;
            ds[1] = o.freq * (r - 1.0) * da;
            ds[2] = -o.freq * r * da;
            return o.freq * (a * std::log(a * r) - a * r - std::log(o.y) - std::lgamma(a));
        }
        case kDistNegBin: {
            // Variance mu + phi mu^2 / w; with a = w / phi,
            // l = log Gamma(y + a) - log Gamma(a) - log Gamma(y + 1) + y log mu + a log a - (y + a) log(a + mu).
            if (link != kLinkLog || !(phi > 0) || !(o.y >= 0)) return missing();
            const double a = o.weight / phi;
            const double mu = std::exp(eta);
            const double y = o.y;
            const double s = a + mu;
            double psi_ya = 0, psi_a = 0;
            if (numeric::digamma(y + a, &psi_ya) != 0 || numeric::digamma(a, &psi_a) != 0) return missing();
            const double da = -o.weight / (phi * phi);
            d[0] = o.freq * a * (y - mu) / s;
            d[1] = -o.freq * a * (a + y) * mu / (s * s);
            d[2] = -o.freq * a * (a + y) * mu * (a - mu) / (s * s * s);
            ds[0] = o.freq * (psi_ya - psi_a + std::log(a / s) + 1.0 - (y + a) / s) * da;
            ds[1] = o.freq * (y - mu) * mu / (s * s) * da;
            ds[2] = -o.freq * mu * (2.0 * a * mu + y * mu - a * y) / (s * s * s) * da;
            // log(a / s) - log(mu / s) = log a - log mu, written to keep both terms bounded.
            return o.freq * (std::lgamma(y + a) - std::lgamma(a) - std::lgamma(y + 1.0) + y * std::log(mu / s) +
                             a * std::log(a / s));
        }
        default:
            return missing();
    }
}

int32_t obs_pearson_term(int32_t dist, const IaObservation& o, double mu, double phi, double tol, double* sum) {
    const double r = o.y - mu;
    if (!(std::fabs(r) <= kResidualLimit)) return 1;
    if (r * r < tol) return 0;
    double v = 1.0;
    switch (dist) {
        case kDistPoisson: v = mu; break;
        case kDistBinomial:
        case kDistBinary: v = mu * (1.0 - mu); break;
        case kDistGamma: v = mu * mu; break;
        // The weight divides the quadratic term of the variance only.
        case kDistNegBin: v = (mu + phi * mu * mu / o.weight) * o.weight; break;
        default: break;
    }
    *sum += r * r * o.freq * o.weight / v;
    return 0;
}

}  // namespace ovr::peltrax

// The conditional log-likelihood of one observation with its normalising
// constant, its derivatives with respect to the linear predictor and the
// scale, and its Pearson term.
#include <algorithm>
#include <cmath>
#include <limits>

#include "common/numeric/gamma.h"
#include "common/numeric/normal.h"
#include "peltrax/engine/engine.h"
#include "peltrax/intapprox/intapprox.h"

namespace ovr::peltrax {
namespace {

constexpr double kLog2Pi = 1.8378770664093456;
// Counts up to this are summed term by term in the negative binomial log
// likelihood (larger ones go through log Gamma and digamma).
constexpr double kNegBinSumLimit = 1e4;
constexpr double kResidualLimit = 1.3407807929942596e154;

double missing() { return std::numeric_limits<double>::quiet_NaN(); }

// log(1 + e^eta) without overflow.
double log1p_exp(double eta) { return eta > 0 ? eta + std::log1p(std::exp(-eta)) : std::log1p(std::exp(eta)); }

double logistic(double eta) {
    if (eta >= 0) return 1.0 / (1.0 + std::exp(-eta));
    const double e = std::exp(eta);
    return e / (1.0 + e);
}

constexpr double kInvSqrt2Pi = 0.3989422804014327;

// The mean of a link onto (0, 1) at eta, its complement 1 - mean (kept
// apart where it is the small one), and the mean's first three derivatives
// by eta. False for another link.
bool unit_link(int32_t link, double eta, double* mu, double* mu_c, double* m) {
    switch (link) {
        case kLinkLogit: {
            *mu = logistic(eta);
            *mu_c = logistic(-eta);
            const double v = *mu * *mu_c;
            m[0] = v;
            m[1] = v * (*mu_c - *mu);
            m[2] = v * (1.0 - 6.0 * v);
            return true;
        }
        case kLinkProbit: {
            *mu = numeric::normal_cdf(eta);
            *mu_c = numeric::normal_cdf(-eta);
            const double f = kInvSqrt2Pi * std::exp(-0.5 * eta * eta);
            m[0] = f;
            m[1] = -eta * f;
            m[2] = (eta * eta - 1.0) * f;
            return true;
        }
        case kLinkCloglog: {
            // mean 1 - exp(-t), t = e^eta.
            const double t = std::exp(eta);
            *mu_c = std::exp(-t);
            *mu = -std::expm1(-t);
            const double f = t * *mu_c;
            m[0] = f;
            m[1] = f * (1.0 - t);
            m[2] = f * ((1.0 - t) * (1.0 - t) - t);
            return true;
        }
        case kLinkLoglog: {
            // mean exp(-s), s = e^-eta.
            const double s = std::exp(-eta);
            *mu = std::exp(-s);
            *mu_c = -std::expm1(-s);
            const double f = s * *mu;
            m[0] = f;
            m[1] = f * (s - 1.0);
            m[2] = f * (s * s - 3.0 * s + 1.0);
            return true;
        }
        default:
            return false;
    }
}

// The derivatives by eta of l(mean(eta)) from those by the mean (l[0..2])
// and the mean's by eta (m[0..2]).
void chain_to_eta(const double* l, const double* m, double* d) {
    d[0] = l[0] * m[0];
    d[1] = l[1] * m[0] * m[0] + l[0] * m[1];
    d[2] = l[2] * m[0] * m[0] * m[0] + 3.0 * l[1] * m[0] * m[1] + l[0] * m[2];
}

// The log likelihood of an observation whose link gives no mean, or one
// outside the distribution's range: a quadrature node there carries no
// weight, and a step of the mode search there is shortened.
constexpr double kOutsideFloor = -1e20;

// Linear predictors closer to 0 than this have no mean under the reciprocal
// and power -2 links, and a power this close to 0 is the log link.
constexpr double kSmallLinp = 1.053671212772351e-8;

// The mean at eta of a built-in link and its first three derivatives by
// eta; false where the link gives no mean.
bool link_mean(int32_t link, double eta, double exponent, double* mu, double* m) {
    double mu_c = 0;
    if (unit_link(link, eta, mu, &mu_c, m)) return true;
    switch (link) {
        case kLinkIdentity:
            *mu = eta;
            m[0] = 1.0;
            m[1] = m[2] = 0.0;
            return true;
        case kLinkLog:
            *mu = std::exp(eta);
            m[0] = m[1] = m[2] = *mu;
            return std::isfinite(*mu);
        case kLinkReciprocal:
            if (!(std::fabs(eta) > kSmallLinp)) return false;
            *mu = 1.0 / eta;
            m[0] = -*mu * *mu;
            m[1] = -2.0 * m[0] * *mu;
            m[2] = -3.0 * m[1] * *mu;
            return true;
        case kLinkPowerMinus2:
            if (!(eta > kSmallLinp)) return false;
            *mu = 1.0 / std::sqrt(eta);
            m[0] = -0.5 * *mu / eta;
            m[1] = -1.5 * m[0] / eta;
            m[2] = -2.5 * m[1] / eta;
            return true;
        case kLinkPower: {
            if (std::fabs(exponent) < kSmallLinp) return link_mean(kLinkLog, eta, 1.0, mu, m);
            // mu = eta^a, a = 1 / exponent.
            const double a = 1.0 / exponent;
            *mu = std::pow(eta, a);
            if (!std::isfinite(*mu) || eta == 0.0) return false;
            m[0] = a * *mu / eta;
            m[1] = (a - 1.0) * m[0] / eta;
            m[2] = (a - 2.0) * m[1] / eta;
            return std::isfinite(m[2]);
        }
        default:
            return false;
    }
}

// The link whose terms a distribution writes out (a link onto (0, 1), the
// log link, the identity), as the logit, log or identity of its mean.
int32_t written_link(int32_t dist) {
    switch (dist) {
        case kDistBinary:
        case kDistBinomial:
        case kDistBeta: return kLinkLogit;
        case kDistPoisson:
        case kDistGamma:
        case kDistExponential:
        case kDistInvGauss:
        case kDistNegBin:
        case kDistGeometric: return kLinkLog;
        case kDistNormal:
        case kDistLognormal:
        case kDistT: return kLinkIdentity;
        default: return 0;
    }
}

bool written_pair(int32_t dist, int32_t link) {
    const int32_t w = written_link(dist);
    if (w == kLinkLogit) return link == kLinkLogit || link == kLinkProbit || link == kLinkCloglog || link == kLinkLoglog;
    return w != 0 && link == w;
}

// The written link's linear predictor at the mean and its first three
// derivatives by the mean; false outside the link's range.
bool written_predictor(int32_t link, double mu, double* eta, double* h) {
    switch (link) {
        case kLinkLogit: {
            if (!(mu > 0 && mu < 1)) return false;
            const double a = 1.0 / mu, b = 1.0 / (1.0 - mu);
            *eta = std::log(mu) - std::log1p(-mu);
            h[0] = a + b;
            h[1] = b * b - a * a;
            h[2] = 2.0 * (a * a * a + b * b * b);
            return true;
        }
        case kLinkLog: {
            if (!(mu > 0)) return false;
            const double a = 1.0 / mu;
            *eta = std::log(mu);
            h[0] = a;
            h[1] = -a * a;
            h[2] = 2.0 * a * a * a;
            return true;
        }
        default:
            *eta = mu;
            h[0] = 1.0;
            h[1] = h[2] = 0.0;
            return true;
    }
}


// The negative binomial of shape a (a = w / phi, da its derivative by the
// scale; 0 when the shape is not a parameter):
// l = log Gamma(y + a) - log Gamma(a) - log Gamma(y + 1) + y log mu + a log a - (y + a) log(a + mu),
// with its derivatives by eta (d) and the scale (ds).
double negbin_terms(const IaObservation& o, double eta, double a, double da, double* d, double* ds) {
    const double mu = std::exp(eta);
    const double y = o.y;
    const double s = a + mu;
    d[0] = o.freq * a * (y - mu) / s;
    d[1] = -o.freq * a * (a + y) * mu / (s * s);
    d[2] = -o.freq * a * (a + y) * mu * (a - mu) / (s * s * s);
    if (da != 0) {
        ds[1] = o.freq * (y - mu) * mu / (s * s) * da;
        ds[2] = -o.freq * mu * (2.0 * a * mu + y * mu - a * y) / (s * s * s) * da;
    }
    if (y == std::floor(y) && y <= kNegBinSumLimit) {
        // A count: log Gamma(y + a) - log Gamma(a) is the sum of
        // log(a + j) over j < y. Written in x = mu / a, so that no term
        // grows with a: as the scale goes to 0 (data no more dispersed
        // than Poisson counts) l and dl/dphi keep their digits instead
        // of cancelling between terms of the order of a log a.
        //   l = sum log1p(j / a) - (y + a) log1p(x) + y log mu - log Gamma(y + 1),
        //   dl/da = (x - log1p(x)) - sum j / (a (a + j)) + x (y - mu) / (a + mu).
        const double x = mu / a;
        double sum_log = 0.0, sum_d = 0.0;
        for (double j = 1.0; j < y; j += 1.0) {
            sum_log += std::log1p(j / a);
            sum_d += j / (a * (a + j));
        }
        if (da != 0) {
            const double x_less_log = x < 1e-3 ? x * x * (0.5 - x * (1.0 / 3.0 - x * (0.25 - x * 0.2)))
                                               : x - std::log1p(x);
            ds[0] = o.freq * (x_less_log - sum_d + x * (y - mu) / s) * da;
        }
        return o.freq * (sum_log - (y + a) * std::log1p(x) + y * eta - std::lgamma(y + 1.0));
    }
    if (da != 0) {
        double psi_ya = 0, psi_a = 0;
        if (numeric::digamma(y + a, &psi_ya) != 0 || numeric::digamma(a, &psi_a) != 0) return missing();
        ds[0] = o.freq * (psi_ya - psi_a + std::log(a / s) + 1.0 - (y + a) / s) * da;
    }
    // log(a / s) - log(mu / s) = log a - log mu, written to keep both terms bounded.
    return o.freq * (std::lgamma(y + a) - std::lgamma(a) - std::lgamma(y + 1.0) + y * std::log(mu / s) +
                     a * std::log(a / s));
}

// The gamma of shape a with the log link (a = w / phi, da as above):
// l = a log(a y / mu) - a y / mu - log y - log Gamma(a).
double gamma_terms(const IaObservation& o, double eta, double a, double da, double* d, double* ds) {
    const double r = o.y * std::exp(-eta);  // y / mu
    d[0] = o.freq * a * (r - 1.0);
    d[1] = -o.freq * a * r;
    d[2] = o.freq * a * r;
    if (da != 0) {
        double psi = 0;
        if (numeric::digamma(a, &psi) != 0) return missing();
        ds[0] = o.freq * (std::log(a * r) + 1.0 - r - psi) * da;
        ds[1] = o.freq * (r - 1.0) * da;
        ds[2] = -o.freq * r * da;
    }
    return o.freq * (a * std::log(a * r) - a * r - std::log(o.y) - std::lgamma(a));
}

}  // namespace

double obs_loglik_terms(int32_t dist, int32_t link, const IaObservation& o, double eta, double phi,
                        double* d, double* ds, double df, double link_exponent) {
    const double fw = o.freq * o.weight;
    ds[0] = ds[1] = ds[2] = 0;
    if (written_link(dist) != 0 && !written_pair(dist, link)) {
        // Another link: the terms of the written link at the same mean,
        // carried by the mean to eta.
        if (link < kLinkIdentity || link > kLinkPower) return missing();
        double mu = 0, m[3], eta_w = 0, h[3], e[3], es[3];
        const int32_t w = written_link(dist);
        if (!link_mean(link, eta, link_exponent, &mu, m) || !written_predictor(w, mu, &eta_w, h)) {
            // No mean, or one outside the distribution's range: the floor of
            // the log likelihood, flat there.
            d[0] = d[1] = d[2] = 0;
            return kOutsideFloor;
        }
        const double l = obs_loglik_terms(dist, w, o, eta_w, phi, e, es, df);
        if (!std::isfinite(l)) return missing();
        double lm[3];
        chain_to_eta(e, h, lm);
        chain_to_eta(lm, m, d);
        const double s1 = es[1] * h[0], s2 = es[2] * h[0] * h[0] + es[1] * h[1];
        ds[0] = es[0];
        ds[1] = s1 * m[0];
        ds[2] = s2 * m[0] * m[0] + s1 * m[1];
        return l;
    }
    switch (dist) {
        case kDistBinary:
        case kDistBinomial: {
            const double n = dist == kDistBinary ? 1.0 : o.trials;
            const double events = o.y * n;
            if (link != kLinkLogit) {
                // Another link onto (0, 1): l = events log mu + (n - events) log(1 - mu).
                double mu, mu_c, m[3];
                if (!unit_link(link, eta, &mu, &mu_c, m) || !(mu > 0) || !(mu_c > 0)) return missing();
                const double f = n - events;
                double l = events * std::log(mu) + f * std::log(mu_c);
                if (dist == kDistBinomial)
                    l += std::lgamma(n + 1.0) - std::lgamma(events + 1.0) - std::lgamma(f + 1.0);
                const double lm[3] = {fw * (events / mu - f / mu_c),
                                      -fw * (events / (mu * mu) + f / (mu_c * mu_c)),
                                      2.0 * fw * (events / (mu * mu * mu) - f / (mu_c * mu_c * mu_c))};
                chain_to_eta(lm, m, d);
                return fw * l;
            }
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
        case kDistNormal:
        case kDistLognormal: {
            // The lognormal's response is held as its logarithm.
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
            // Shape a = w / phi.
            if (link != kLinkLog || !(phi > 0) || !(o.y > 0)) return missing();
            return gamma_terms(o, eta, o.weight / phi, -o.weight / (phi * phi), d, ds);
        }
        case kDistExponential: {
            // Mean mu: l = -log mu - y / mu; a weight other than 1 makes it
            // the gamma of shape w.
            if (link != kLinkLog || !(o.y >= 0)) return missing();
            if (o.weight != 1.0) {
                if (!(o.y > 0)) return missing();
                return gamma_terms(o, eta, o.weight, 0.0, d, ds);
            }
            const double r = o.y * std::exp(-eta);  // y / mu
            d[0] = o.freq * (r - 1.0);
            d[1] = -o.freq * r;
            d[2] = o.freq * r;
            return o.freq * (-eta - r);
        }
        case kDistT: {
            // Scale phi / w, df degrees of freedom: with A = w / (df phi) and
            // Q = 1 + A r^2, l = log G((df + 1)/2) - log G(df/2) - log(pi df phi / w)/2
            // - (df + 1)/2 log Q.
            if (link != kLinkIdentity || !(phi > 0) || !(df > 0)) return missing();
            const double r = o.y - eta, w = o.weight, f = o.freq;
            const double A = w / (df * phi), B = A * r * r, Q = 1.0 + B, k = df + 1.0;
            d[0] = f * k * A * r / Q;
            d[1] = f * k * A * (B - 1.0) / (Q * Q);
            d[2] = -f * k * 2.0 * A * A * r * (3.0 - B) / (Q * Q * Q);
            ds[0] = f * (-0.5 / phi + 0.5 * k * B / (phi * Q));
            ds[1] = -f * k * A * r / (phi * Q * Q);
            ds[2] = -f * k * A * (3.0 * B - 1.0) / (phi * Q * Q * Q);
            return f * (std::lgamma(0.5 * k) - std::lgamma(0.5 * df) - 0.5 * std::log(3.141592653589793 * df * phi / w) -
                        0.5 * k * std::log1p(B));
        }
        case kDistInvGauss: {
            // Variance phi mu^3 / w: l = -(log(2 pi phi y^3 / w) + w (y - mu)^2 / (phi mu^2 y)) / 2.
            if (link != kLinkLog || !(phi > 0) || !(o.y > 0)) return missing();
            const double mu = std::exp(eta);
            const double y = o.y, w = o.weight, f = o.freq;
            const double c = w / phi;
            // By the mean, then by eta (every derivative of mu by eta is mu).
            const double lm[3] = {f * c * (y - mu) / (mu * mu * mu), f * c * (2.0 * mu - 3.0 * y) / (mu * mu * mu * mu),
                                  f * c * (12.0 * y - 6.0 * mu) / (mu * mu * mu * mu * mu)};
            const double m[3] = {mu, mu, mu};
            chain_to_eta(lm, m, d);
            const double dev = w * (y - mu) * (y - mu) / (mu * mu * y);
            // The mean's part of l is -dev / (2 phi): its derivatives by phi
            // are minus those by eta over phi.
            ds[0] = f * (-0.5 / phi + 0.5 * dev / (phi * phi));
            ds[1] = -d[0] / phi;
            ds[2] = -d[1] / phi;
            return -0.5 * f * (kLog2Pi + std::log(phi / w) + 3.0 * std::log(y) + dev / phi);
        }
        case kDistNegBin: {
            // Variance mu + phi mu^2 / w: the shape a = w / phi.
            if (link != kLinkLog || !(phi > 0) || !(o.y >= 0)) return missing();
            return negbin_terms(o, eta, o.weight / phi, -o.weight / (phi * phi), d, ds);
        }
        case kDistGeometric: {
            // The negative binomial of shape w: variance mu + mu^2 / w.
            if (link != kLinkLog || !(o.y >= 0)) return missing();
            return negbin_terms(o, eta, o.weight, 0.0, d, ds);
        }
        case kDistBeta: {
            // Mean mu and precision p = phi / w (variance mu(1 - mu) / (1 + p)):
            // l = log G(p) - log G(mu p) - log G((1 - mu) p) + (mu p - 1) log y + ((1 - mu) p - 1) log(1 - y).
            double mu, mu_c, m[3];
            if (!unit_link(link, eta, &mu, &mu_c, m) || !(phi > 0) || !(o.y > 0) || !(o.y < 1) || !(mu > 0) ||
                !(mu_c > 0))
                return missing();
            const double p = phi / o.weight;
            const double a = mu * p, b = mu_c * p;
            double psi_a = 0, psi_b = 0, psi_p = 0;
            int pole = 0;
            if (numeric::digamma(a, &psi_a) != 0 || numeric::digamma(b, &psi_b) != 0 ||
                numeric::digamma(p, &psi_p) != 0)
                return missing();
            const double tri_a = numeric::trigamma(a, &pole), tri_b = numeric::trigamma(b, &pole);
            if (pole != 0) return missing();
            // The third derivative of log G by central differences of trigamma.
            const auto tetra = [&](double x) {
                const double h = 1e-4 * x;
                int bad = 0;
                return (numeric::trigamma(x + h, &bad) - numeric::trigamma(x - h, &bad)) / (2.0 * h);
            };
            const double tet_a = tetra(a), tet_b = tetra(b);
            const double ly = std::log(o.y), l1y = std::log1p(-o.y);
            const double f = o.freq;
            const double score = ly - l1y - psi_a + psi_b;  // dl/dmu / p
            const double lm[3] = {f * p * score, -f * p * p * (tri_a + tri_b), -f * p * p * p * (tet_a - tet_b)};
            chain_to_eta(lm, m, d);
            // By the scale: dp/dphi = 1 / w.
            const double dp = 1.0 / o.weight;
            const double lp = psi_p - mu * psi_a - mu_c * psi_b + mu * ly + mu_c * l1y;
            const double lmp = score + p * (-mu * tri_a + mu_c * tri_b);
            const double lmmp = -2.0 * p * (tri_a + tri_b) - p * p * (mu * tet_a + mu_c * tet_b);
            ds[0] = f * lp * dp;
            ds[1] = f * lmp * dp * m[0];
            ds[2] = f * (lmmp * m[0] * m[0] + lmp * m[1]) * dp;
            return f * (std::lgamma(p) - std::lgamma(a) - std::lgamma(b) + (a - 1.0) * ly + (b - 1.0) * l1y);
        }
        default:
            return missing();
    }
}

bool obs_link_mean(int32_t dist, int32_t link, double eta, double link_exponent, double* mu, double* dmu) {
    double m[3] = {0, 0, 0}, mu_c = 0;
    const bool unit = written_link(dist) == kLinkLogit && written_pair(dist, link);
    if (unit ? !unit_link(link, eta, mu, &mu_c, m) : !link_mean(link, eta, link_exponent, mu, m)) return false;
    *dmu = m[0];
    return std::isfinite(*mu) && std::isfinite(*dmu);
}

int32_t ordinal_cut_count(const PelFitContext* ctx) {
    if (ctx->dist != kDistMultinomial || !ctx->cumulative || ctx->dist_set == nullptr) return 0;
    const auto* mt = static_cast<const MultinomialTerms*>(ctx->dist_set->multinomial);
    return mt != nullptr && mt->category_count >= 2 ? mt->category_count - 1 : 0;
}

double ordinal_loglik_terms(int32_t link, const IaObservation& o, const double* cuts, int32_t cut_count,
                            double eta, double* d, double* cut_d) {
    for (int32_t i = 0; i < 6; ++i) cut_d[i] = 0;
    int32_t unit = -1;
    switch (link) {
        case kLinkCumLogit: unit = kLinkLogit; break;
        case kLinkCumProbit: unit = kLinkProbit; break;
        case kLinkCumCll: unit = kLinkCloglog; break;
        case kLinkCumLoglog: unit = kLinkLoglog; break;
        default: return missing();
    }
    if (!(o.y >= 0 && o.y <= cut_count) || o.y != std::trunc(o.y)) return missing();
    const int32_t kappa = int32_t(o.y);
    // The cumulative probabilities F(a) at the category's upper cut-point and
    // F(b) at its lower one with their complements and derivatives; none
    // (F 1 above the last, 0 below the first) at the ends.
    const bool upper = kappa < cut_count, lower = kappa > 0;
    double Fa = 1, Fa_c = 0, fa[3] = {0, 0, 0};
    double Fb = 0, Fb_c = 1, fb[3] = {0, 0, 0};
    if (upper && !unit_link(unit, cuts[kappa] + eta, &Fa, &Fa_c, fa)) return missing();
    if (lower && !unit_link(unit, cuts[kappa - 1] + eta, &Fb, &Fb_c, fb)) return missing();
    // The category's probability from the smaller of the two forms.
    const double D = Fa < 0.5 ? Fa - Fb : Fb_c - Fa_c;
    if (!(D > 0) || !std::isfinite(D)) return missing();
    const double fw = o.freq * o.weight;
    const double r = (fa[0] - fb[0]) / D;
    const double D2 = (fa[1] - fb[1]) / D;
    const double D3 = (fa[2] - fb[2]) / D;
    d[0] = fw * r;
    d[1] = fw * (D2 - r * r);
    d[2] = fw * (D3 - 3.0 * r * D2 + 2.0 * r * r * r);
    // g = +-f(c)/D: g' = +-f'(c)/D - g r, g'' = +-f''(c)/D - 2 g' r - g D''/D.
    const auto by_cut = [&](double sign, const double* f, double* g) {
        g[0] = sign * f[0] / D;
        g[1] = sign * f[1] / D - g[0] * r;
        g[2] = sign * f[2] / D - 2.0 * g[1] * r - g[0] * D2;
        for (int32_t i = 0; i < 3; ++i) g[i] *= fw;
    };
    if (upper) by_cut(1.0, fa, cut_d);
    if (lower) by_cut(-1.0, fb, cut_d + 3);
    return fw * std::log(D);
}

int32_t glogit_category_count(const PelFitContext* ctx) {
    if (ctx->dist != kDistMultinomial || ctx->cumulative || ctx->dist_set == nullptr) return 0;
    const MultinomialTerms* mt = multinomial_terms(ctx->dist_set);
    return mt != nullptr && mt->category_count >= 2 ? mt->category_count - 1 : 0;
}

double glogit_loglik_terms(const IaObservation& o, const double* fixed, int32_t categories, int32_t reference,
                           double r, double* d, double* by_category) {
    if (!(o.y >= 0 && o.y <= categories) || o.y != std::trunc(o.y) || !std::isfinite(r)) return missing();
    const int32_t kappa = int32_t(o.y);
    // The observed category among the non-reference ones, -1 the reference.
    const int32_t observed = kappa == reference ? -1 : (kappa < reference ? kappa : kappa - 1);
    // log of the denominator 1 + sum exp(eta_m) about its largest term.
    double top = 0;
    for (int32_t m = 0; m < categories; ++m) top = std::max(top, fixed[m] + r);
    if (!std::isfinite(top)) return missing();
    double sum = std::exp(-top);
    for (int32_t m = 0; m < categories; ++m) sum += std::exp(fixed[m] + r - top);
    const double log_sum = top + std::log(sum);
    const double value = (observed >= 0 ? fixed[observed] + r : 0.0) - log_sum;
    if (!std::isfinite(value)) return missing();
    // The probability of the reference category and of all the others.
    const double p_ref = std::exp(-log_sum);
    double others = 0;
    for (int32_t m = 0; m < categories; ++m) others += std::exp(fixed[m] + r - log_sum);
    const double fw = o.freq * o.weight;
    // d/dr p_m = p_m p_ref and d/dr p_ref = -p_ref P (P the others' sum).
    const double spread = p_ref - others;
    d[0] = fw * ((observed >= 0 ? 1.0 : 0.0) - others);
    d[1] = -fw * others * p_ref;
    d[2] = -fw * others * p_ref * spread;
    for (int32_t m = 0; m < categories; ++m) {
        const double p = std::exp(fixed[m] + r - log_sum);
        double* e = by_category + 3 * int64_t(m);
        e[0] = fw * ((m == observed ? 1.0 : 0.0) - p);
        e[1] = -fw * p * p_ref;
        e[2] = -fw * p * p_ref * spread;
    }
    return fw * value;
}

double glogit_category_terms(const IaObservation& o, const double* fixed, const double* r, int32_t categories,
                             int32_t reference, double* score, double* curvature, double* prob) {
    if (!(o.y >= 0 && o.y <= categories) || o.y != std::trunc(o.y)) return missing();
    const int32_t kappa = int32_t(o.y);
    const int32_t observed = kappa == reference ? -1 : (kappa < reference ? kappa : kappa - 1);
    // log of the denominator 1 + sum exp(eta_m) about its largest term.
    double top = 0;
    for (int32_t m = 0; m < categories; ++m) top = std::max(top, fixed[m] + r[m]);
    if (!std::isfinite(top)) return missing();
    double sum = std::exp(-top);
    for (int32_t m = 0; m < categories; ++m) sum += std::exp(fixed[m] + r[m] - top);
    const double log_sum = top + std::log(sum);
    const double value = (observed >= 0 ? fixed[observed] + r[observed] : 0.0) - log_sum;
    if (!std::isfinite(value)) return missing();
    const double fw = o.freq * o.weight;
    for (int32_t m = 0; m < categories; ++m) {
        const double p = std::exp(fixed[m] + r[m] - log_sum);
        if (prob != nullptr) prob[m] = p;
        score[m] = fw * ((m == observed ? 1.0 : 0.0) - p);
        for (int32_t n = 0; n <= m; ++n) {
            const double pn = std::exp(fixed[n] + r[n] - log_sum);
            const double c = fw * ((m == n ? p : 0.0) - p * pn);
            curvature[int64_t(m) * categories + n] = c;
            curvature[int64_t(n) * categories + m] = c;
        }
    }
    return fw * value;
}

double obs_mean(int32_t link, double eta, double link_exponent) {
    double mu, m[3];
    if (link_mean(link, eta, link_exponent, &mu, m)) return mu;
    return link == kLinkIdentity || link == kLinkLog || link == kLinkReciprocal || link == kLinkPowerMinus2 ||
                   link == kLinkPower
               ? missing()
               : eta;
}

int32_t obs_pearson_term(int32_t dist, const IaObservation& o, double mu, double phi, double tol, double* sum,
                         double df) {
    const double r = o.y - mu;
    if (!(std::fabs(r) <= kResidualLimit)) return 1;
    if (r * r < tol) return 0;
    double v = 1.0;
    switch (dist) {
        case kDistPoisson: v = mu; break;
        // The variance of a proportion of events among its trials.
        case kDistBinomial: v = mu * (1.0 - mu) / (o.trials > 0 ? o.trials : 1.0); break;
        case kDistBinary: v = mu * (1.0 - mu); break;
        case kDistGamma:
        case kDistExponential: v = mu * mu; break;
        case kDistGeometric: v = mu + mu * mu; break;
        case kDistInvGauss: v = mu * mu * mu; break;
        case kDistT: v = df > 2 ? df / (df - 2.0) : 1.0; break;
        // The weight divides the quadratic term of the variance only.
        case kDistNegBin: v = (mu + phi * mu * mu / o.weight) * o.weight; break;
        case kDistBeta: v = mu * (1.0 - mu) / (1.0 + phi / o.weight) * o.weight; break;
        default: break;
    }
    *sum += r * r * o.freq * o.weight / v;
    return 0;
}

}  // namespace ovr::peltrax

// The conditional log likelihood of one observation with its normalising
// constant: values against R's density functions (dnorm, dgamma, dnbinom at
// the same mean and scale), derivatives in the linear predictor and in the
// scale against central differences, and the Pearson terms by their
// variance functions.
#include <gtest/gtest.h>

#include <cmath>

#include "peltrax/intapprox/intapprox.h"

namespace ovr::peltrax {
namespace {

struct Case {
    const char* what;
    int32_t dist;
    int32_t link;
    double y;
    double eta;
    double phi;
    double r_log_density;  // R, see each case
};

// normal: dnorm(1.3, 0.4, sqrt(2.2), log = TRUE); gamma (1/shape phi, mean
// e^eta): dgamma(y, shape = 1/phi, rate = 1/(phi mu), log = TRUE); inverse
// Gaussian (variance phi mu^3): log(statmod::dinvgauss(y, mean = mu,
// dispersion = phi)); t (scale phi, df degrees of freedom):
// log(dt((y - eta) / sqrt(phi), df)) - log(phi) / 2; negative
// binomial (variance mu + phi mu^2): dnbinom(y, size = 1/phi, mu, log = TRUE);
// beta (precision phi): dbeta(y, mu phi, (1 - mu) phi, log = TRUE) with mu
// plogis(eta) or pnorm(eta); a binary response by the probit link
// pnorm(eta, log.p = TRUE), by the complementary log-log link -e^eta for a 0
// and log(1 - exp(-e^eta)) for a 1, by the log-log link -e^-eta for a 1;
// geometric (mean e^eta): dnbinom(y, size = 1, mu, log = TRUE); exponential:
// dexp(y, rate = 1/mu, log = TRUE); lognormal, its response held as the log:
// dlnorm(exp(y), eta, sqrt(phi), log = TRUE) + y.
const Case kCases[] = {
    {"normal", kDistNormal, kLinkIdentity, 1.3, 0.4, 2.2, -1.4972581224777168},
    {"gamma", kDistGamma, kLinkLog, 2.5, 0.3, 0.4, -1.999633822237036},
    {"gamma below its mean", kDistGamma, kLinkLog, 0.7, -0.2, 1.5, -0.8912233197148014},
    {"t with 3 degrees of freedom", kDistT, kLinkIdentity, 1.3, 0.4, 2.2, -1.626639110356876},
    {"inverse Gaussian", kDistInvGauss, kLinkLog, 2.5, 0.3, 0.4, -2.1982200761683659},
    {"inverse Gaussian below its mean", kDistInvGauss, kLinkLog, 0.7, -0.2, 1.5, -0.59667307155064897},
    {"negative binomial", kDistNegBin, kLinkLog, 3, 0.8, 0.6, -2.0913359106416838},
    {"negative binomial zero", kDistNegBin, kLinkLog, 0, -0.5, 2.0, -0.39718838470882156},
    {"negative binomial near Poisson", kDistNegBin, kLinkLog, 12, 2.1, 0.05, -2.940121156043733},
    {"beta logit", kDistBeta, kLinkLogit, 0.3, 0.4, 12.0, -1.1355999787004971},
    {"beta probit", kDistBeta, kLinkProbit, 0.85, -0.3, 5.0, -1.6761783920814728},
    {"binary probit", kDistBinary, kLinkProbit, 1, 0.7, 1.0, -0.27702394227713117},
    {"binary cloglog 0", kDistBinary, kLinkCloglog, 0, -0.6, 1.0, -0.54881163609402639},
    {"binary cloglog 1", kDistBinary, kLinkCloglog, 1, 0.2, 1.0, -0.34929697213116667},
    {"binary loglog", kDistBinary, kLinkLoglog, 1, 1.1, 1.0, -0.33287108369807955},
    {"geometric", kDistGeometric, kLinkLog, 3, 0.8, 1.0, -2.28440266379111101},
    {"geometric zero", kDistGeometric, kLinkLog, 0, -0.5, 1.0, -0.47407698418010669},
    {"exponential", kDistExponential, kLinkLog, 2.5, 0.3, 1.0, -2.15204555170429490},
    {"exponential below its mean", kDistExponential, kLinkLog, 0.7, 0.2, 1.0, -0.7731115271545872},
    {"lognormal", kDistLognormal, kLinkIdentity, 1.3, 0.4, 2.2, -1.49725812247771706},
};

// A weight w makes the exponential the gamma of shape w (R: dgamma(2.5,
// shape = 2, rate = 2/mu, log = TRUE)) and the geometric the negative
// binomial of shape w (dnbinom(4, size = 3, mu, log = TRUE)); neither has a
// scale.
TEST(ObservationTerms, AWeightIsTheShapeOfTheExponentialAndTheGeometric) {
    const struct {
        int32_t dist;
        double y, w, eta, want;
    } cases[] = {{kDistExponential, 2.5, 2.0, 0.3, -2.00150601041454346},
                 {kDistGeometric, 4.0, 3.0, 1.1, -2.14328789217622528}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dist);
        IaObservation o{};
        o.y = c.y;
        o.trials = o.freq = 1.0;
        o.weight = c.w;
        double d[3], ds[3], dp[3], dm[3];
        EXPECT_NEAR(obs_loglik_terms(c.dist, kLinkLog, o, c.eta, 7.0, d, ds), c.want, 1e-12);
        for (double v : ds) EXPECT_EQ(v, 0.0);
        const double h = 1e-5;
        const double lp = obs_loglik_terms(c.dist, kLinkLog, o, c.eta + h, 7.0, dp, ds);
        const double lm = obs_loglik_terms(c.dist, kLinkLog, o, c.eta - h, 7.0, dm, ds);
        EXPECT_NEAR(d[0], (lp - lm) / (2 * h), 1e-7 * (1 + std::fabs(d[0])));
        EXPECT_NEAR(d[1], (dp[0] - dm[0]) / (2 * h), 1e-7 * (1 + std::fabs(d[1])));
        EXPECT_NEAR(d[2], (dp[1] - dm[1]) / (2 * h), 1e-7 * (1 + std::fabs(d[2])));
    }
}

IaObservation observation(double y) {
    IaObservation o{};
    o.y = y;
    o.trials = o.weight = o.freq = 1.0;
    return o;
}

TEST(ObservationTerms, ValuesAreTheLogDensitiesWithTheirConstants) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        double d[3], ds[3];
        EXPECT_NEAR(obs_loglik_terms(c.dist, c.link, observation(c.y), c.eta, c.phi, d, ds), c.r_log_density,
                    1e-12);
    }
    double d[3], ds[3];
    EXPECT_NEAR(obs_loglik_terms(kDistT, kLinkIdentity, observation(-0.7), 0.5, 0.6, d, ds, 5.5),
                -1.8856115814794192, 1e-12);
}

TEST(ObservationTerms, DerivativesAgreeWithCentralDifferences) {
    const double h = 1e-5;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const IaObservation o = observation(c.y);
        double d[3], ds[3], dp[3], dm[3], sp[3], sm[3];
        obs_loglik_terms(c.dist, c.link, o, c.eta, c.phi, d, ds);
        // In the linear predictor: each order is the difference of the one below.
        const double lp = obs_loglik_terms(c.dist, c.link, o, c.eta + h, c.phi, dp, sp);
        const double lm = obs_loglik_terms(c.dist, c.link, o, c.eta - h, c.phi, dm, sm);
        EXPECT_NEAR(d[0], (lp - lm) / (2 * h), 1e-7 * (1 + std::fabs(d[0])));
        EXPECT_NEAR(d[1], (dp[0] - dm[0]) / (2 * h), 1e-7 * (1 + std::fabs(d[1])));
        EXPECT_NEAR(d[2], (dp[1] - dm[1]) / (2 * h), 1e-7 * (1 + std::fabs(d[2])));
        // In the scale: the value and the first two derivatives in eta.
        const double k = h * c.phi;
        const double fp = obs_loglik_terms(c.dist, c.link, o, c.eta, c.phi + k, dp, sp);
        const double fm = obs_loglik_terms(c.dist, c.link, o, c.eta, c.phi - k, dm, sm);
        EXPECT_NEAR(ds[0], (fp - fm) / (2 * k), 1e-7 * (1 + std::fabs(ds[0])));
        EXPECT_NEAR(ds[1], (dp[0] - dm[0]) / (2 * k), 1e-7 * (1 + std::fabs(ds[1])));
        EXPECT_NEAR(ds[2], (dp[1] - dm[1]) / (2 * k), 1e-7 * (1 + std::fabs(ds[2])));
    }
}

TEST(ObservationTerms, ScalesOutsideTheirRangeAndOtherLinksGiveNoValue) {
    double d[3], ds[3];
    EXPECT_TRUE(std::isnan(obs_loglik_terms(kDistGamma, kLinkLog, observation(1.0), 0.0, 0.0, d, ds)));
    EXPECT_TRUE(std::isnan(obs_loglik_terms(kDistGamma, kLinkLog, observation(0.0), 0.0, 1.0, d, ds)));
    EXPECT_TRUE(std::isnan(obs_loglik_terms(kDistNegBin, kLinkLog, observation(2.0), 0.0, -0.5, d, ds)));
    EXPECT_TRUE(std::isnan(obs_loglik_terms(kDistPoisson, kLinkGlogit, observation(1.0), 0.5, 1.0, d, ds)));
    // Links whose mean leaves the distribution's range, or that have none
    // there: the floor, flat.
    const struct {
        int32_t dist, link;
        double eta;
    } outside[] = {{kDistGamma, kLinkReciprocal, -0.5}, {kDistNegBin, kLinkIdentity, -0.5},
                   {kDistBinary, kLinkLog, 0.2},        {kDistGamma, kLinkReciprocal, 0.0},
                   {kDistGamma, kLinkPowerMinus2, -1.0}, {kDistPoisson, kLinkIdentity, 0.0}};
    for (const auto& c : outside) {
        SCOPED_TRACE(c.link);
        EXPECT_EQ(obs_loglik_terms(c.dist, c.link, observation(1.0), c.eta, 1.0, d, ds), -1e20);
        EXPECT_EQ(d[0], 0.0);
        EXPECT_EQ(d[1], 0.0);
    }
}

// Every built-in link with every distribution: a link other than the one
// the distribution's terms are written for gives the log density at its
// mean, with derivatives in eta and the scale by central differences. R:
// dpois(3, 2.5); dgamma(2.5, shape = 1/0.4, scale = 1.25 * 0.4) (mean
// 1/0.8); dnorm(1.3, exp(0.2), sqrt(2.2)); the inverse Gaussian of the
// cases above at the mean 1.4 and at 1/sqrt(0.5); dnbinom(3, size = 1/0.6,
// mu = 2.2); a binary 1 at exp(-0.4) and a 0 at 0.3; dbeta(0.3, mu 12, (1 -
// mu) 12) at mu = exp(-0.9); the t at the mean exp(0.1); dexp(2.5, 1/1.7);
// dnbinom(3, size = 1, mu = 1/0.4); the lognormal at exp(-0.3); dpois(3,
// 1.5^2) under POWER(0.5) and dgamma(2.5, shape = 1/0.4, scale = 1.5^-2 *
// 0.4) under POWER(-0.5); all with log = TRUE.
TEST(ObservationTerms, EveryBuiltInLinkGoesThroughTheMean) {
    const struct {
        const char* what;
        int32_t dist, link;
        double y, eta, phi, exponent, want;
    } cases[] = {
        {"poisson identity", kDistPoisson, kLinkIdentity, 3, 2.5, 1.0, 1, -1.54288727360558986},
        {"gamma reciprocal", kDistGamma, kLinkReciprocal, 2.5, 0.8, 0.4, 1, -2.17737882126182303},
        {"normal log", kDistNormal, kLinkLog, 1.3, 0.2, 2.2, 1, -1.31457119666517808},
        {"inverse Gaussian identity", kDistInvGauss, kLinkIdentity, 2.5, 1.4, 0.3, 1, -2.10295285470327764},
        {"inverse Gaussian power -2", kDistInvGauss, kLinkPowerMinus2, 2.5, 0.5, 0.3, 1, -2.08436562489777932},
        {"negative binomial identity", kDistNegBin, kLinkIdentity, 3, 2.2, 0.6, 1, -2.09523993169025902},
        {"binary log", kDistBinary, kLinkLog, 1, -0.4, 1.0, 1, -0.39999999999999997},
        {"binomial identity", kDistBinomial, kLinkIdentity, 0, 0.3, 1.0, 1, -0.35667494393873245},
        {"beta log", kDistBeta, kLinkLog, 0.3, -0.9, 12.0, 1, 0.84453774270207171},
        {"t log", kDistT, kLinkLog, 1.3, 0.1, 2.2, 1, -1.40658711571305584},
        {"exponential identity", kDistExponential, kLinkIdentity, 2.5, 1.7, 1.0, 1, -2.00121648635628802},
        {"geometric reciprocal", kDistGeometric, kLinkReciprocal, 3, 0.4, 1.0, 1, -2.26217967835900691},
        {"lognormal log", kDistLognormal, kLinkLog, 0.5, -0.3, 0.8, 1, -0.84361264218026077},
        {"poisson power 0.5", kDistPoisson, kLinkPower, 3, 1.5, 1.0, 0.5, -1.60896882057906887},
        {"gamma power -0.5", kDistGamma, kLinkPower, 2.5, 1.5, 0.4, -0.5, -8.65469440243547794},
    };
    const double h = 1e-5;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const IaObservation o = observation(c.y);
        const auto at = [&](double eta, double phi, double* d, double* ds) {
            return obs_loglik_terms(c.dist, c.link, o, eta, phi, d, ds, 3.0, c.exponent);
        };
        double d[3], ds[3], dp[3], dm[3], sp[3], sm[3];
        EXPECT_NEAR(at(c.eta, c.phi, d, ds), c.want, 1e-11);
        const double lp = at(c.eta + h, c.phi, dp, sp), lm = at(c.eta - h, c.phi, dm, sm);
        EXPECT_NEAR(d[0], (lp - lm) / (2 * h), 1e-6 * (1 + std::fabs(d[0])));
        EXPECT_NEAR(d[1], (dp[0] - dm[0]) / (2 * h), 1e-6 * (1 + std::fabs(d[1])));
        EXPECT_NEAR(d[2], (dp[1] - dm[1]) / (2 * h), 1e-6 * (1 + std::fabs(d[2])));
        const double k = h * c.phi;
        const double fp = at(c.eta, c.phi + k, dp, sp), fm = at(c.eta, c.phi - k, dm, sm);
        EXPECT_NEAR(ds[0], (fp - fm) / (2 * k), 1e-6 * (1 + std::fabs(ds[0])));
        EXPECT_NEAR(ds[1], (dp[0] - dm[0]) / (2 * k), 1e-6 * (1 + std::fabs(ds[1])));
        EXPECT_NEAR(ds[2], (dp[1] - dm[1]) / (2 * k), 1e-6 * (1 + std::fabs(ds[2])));
        // The mean the Pearson term and the starting scale read.
        double mu_eta = c.eta;
        if (c.link == kLinkLog) mu_eta = std::exp(c.eta);
        else if (c.link == kLinkReciprocal) mu_eta = 1.0 / c.eta;
        else if (c.link == kLinkPowerMinus2) mu_eta = 1.0 / std::sqrt(c.eta);
        else if (c.link == kLinkPower) mu_eta = std::pow(c.eta, 1.0 / c.exponent);
        EXPECT_NEAR(obs_mean(c.link, c.eta, c.exponent), mu_eta, 1e-14 * (1 + std::fabs(mu_eta)));
    }
}

// Counts no more dispersed than Poisson counts take the negative binomial
// scale k towards 0, where l tends to the Poisson log density plus
// k ((y - mu)^2 - y) / 2 and dl/dk to ((y - mu)^2 - y) / 2 (the expansion
// of log Gamma(y + 1/k) - log Gamma(1/k) and of (y + 1/k) log(1 + k mu) in
// k). Both keep their digits however small k is: the difference of two
// digamma values near log(1/k), multiplied by 1/k^2, once gave dl/dk wrong
// by units at k = 1e-7.
TEST(ObservationTerms, NegativeBinomialNearZeroScaleIsThePoissonLimit) {
    for (double k : {1e-7, 1e-9, 1e-11})
        for (double y : {0.0, 3.0, 12.0})
            for (double eta : {0.8, 2.1}) {
                SCOPED_TRACE(testing::Message() << "k " << k << " y " << y << " eta " << eta);
                double d[3], ds[3];
                const double mu = std::exp(eta);
                const double l = obs_loglik_terms(kDistNegBin, kLinkLog, observation(y), eta, k, d, ds);
                const double slope = 0.5 * ((y - mu) * (y - mu) - y);
                const double poisson = y * eta - mu - std::lgamma(y + 1.0);
                EXPECT_NEAR(l, poisson + k * slope, 1e-10);
                EXPECT_NEAR(ds[0], slope, 1e-3);
                EXPECT_NEAR(d[0], y - mu, 1e-5);
            }
}

// Pearson terms: (y - mu)^2 f w / V(mu) with V = mu^2 (gamma), mu^3 (inverse
// Gaussian) and, for the
// negative binomial, f (y - mu)^2 / (mu + phi mu^2 / w).
TEST(ObservationTerms, PearsonTermsUseTheVarianceFunction) {
    IaObservation o = observation(3.0);
    o.freq = 2.0;
    o.weight = 4.0;
    double sum = 0;
    ASSERT_EQ(obs_pearson_term(kDistGamma, o, 2.0, 0.7, 1e-12, &sum), 0);
    EXPECT_DOUBLE_EQ(sum, 1.0 * 2.0 * 4.0 / 4.0);
    sum = 0;
    ASSERT_EQ(obs_pearson_term(kDistNegBin, o, 2.0, 0.7, 1e-12, &sum), 0);
    EXPECT_DOUBLE_EQ(sum, 2.0 / (2.0 + 0.7 * 4.0 / 4.0));
    sum = 0;
    ASSERT_EQ(obs_pearson_term(kDistInvGauss, o, 2.0, 0.7, 1e-12, &sum), 0);
    EXPECT_DOUBLE_EQ(sum, 1.0 * 2.0 * 4.0 / 8.0);
    // Exponential mu^2, geometric mu + mu^2 (the weight multiplies the
    // whole term), lognormal 1.
    sum = 0;
    ASSERT_EQ(obs_pearson_term(kDistExponential, o, 2.0, 0.7, 1e-12, &sum), 0);
    EXPECT_DOUBLE_EQ(sum, 1.0 * 2.0 * 4.0 / 4.0);
    sum = 0;
    ASSERT_EQ(obs_pearson_term(kDistGeometric, o, 2.0, 0.7, 1e-12, &sum), 0);
    EXPECT_DOUBLE_EQ(sum, 1.0 * 2.0 * 4.0 / 6.0);
    sum = 0;
    ASSERT_EQ(obs_pearson_term(kDistLognormal, o, 2.0, 0.7, 1e-12, &sum), 0);
    EXPECT_DOUBLE_EQ(sum, 1.0 * 2.0 * 4.0);
}

// An ordinal response (cut-points -1.2, 0.3, 1.5; P(Y <= j) = F(cut_j +
// eta)): the log probability of every category against R (log(plogis(a) -
// plogis(b)), pnorm, 1 - exp(-exp())), times frequency and weight; its
// derivatives by eta and by the two cut-points about the category against
// central differences; cut-points out of order and a category that is not
// the response's give the missing value.
TEST(ObservationTerms, OrdinalCategoriesAndTheirDerivatives) {
    const double cuts[3] = {-1.2, 0.3, 1.5};
    struct Ordinal {
        int32_t link;
        double category;
        double r_log_probability;
    };
    // R: eta = 0.4; logit log(plogis(-0.8)), log(plogis(0.7) - plogis(-0.8)),
    // log(plogis(1.9) - plogis(0.7)), log(1 - plogis(1.9)); probit
    // log(pnorm(0.7) - pnorm(-0.8)); complementary log-log
    // log(exp(-exp(0.7)) - exp(-exp(1.9))).
    const Ordinal cases[] = {
        {kLinkCumLogit, 0, -1.1711006659477778},   {kLinkCumLogit, 1, -1.0267691737586895},
        {kLinkCumLogit, 2, -1.6009552250288528},   {kLinkCumLogit, 3, -2.0393867582829603},
        {kLinkCumProbit, 1, -0.60480494936163187},  {kLinkCumCll, 2, -2.023148932140963},
    };
    const double eta = 0.4, h = 1e-5;
    for (const Ordinal& c : cases) {
        SCOPED_TRACE(std::to_string(c.link) + " " + std::to_string(c.category));
        IaObservation o = observation(c.category);
        o.freq = 2.0;
        o.weight = 1.5;
        double d[3], cd[6];
        const double l = ordinal_loglik_terms(c.link, o, cuts, 3, eta, d, cd);
        EXPECT_NEAR(l, 3.0 * c.r_log_probability, 1e-12);
        // By eta.
        double dp[3], dm[3], cp[6], cm[6];
        const double lp = ordinal_loglik_terms(c.link, o, cuts, 3, eta + h, dp, cp);
        const double lm = ordinal_loglik_terms(c.link, o, cuts, 3, eta - h, dm, cm);
        EXPECT_NEAR(d[0], (lp - lm) / (2 * h), 1e-7);
        EXPECT_NEAR(d[1], (dp[0] - dm[0]) / (2 * h), 1e-7);
        EXPECT_NEAR(d[2], (dp[1] - dm[1]) / (2 * h), 1e-7);
        // By the cut-points: the value, then each order's derivative by eta.
        const int32_t kappa = int32_t(c.category);
        for (int32_t side = 0; side < 2; ++side) {
            const int32_t j = side == 0 ? kappa : kappa - 1;
            if (j < 0 || j > 2) {
                for (int32_t m = 0; m < 3; ++m) EXPECT_EQ(cd[3 * side + m], 0.0);
                continue;
            }
            double moved[3] = {cuts[0], cuts[1], cuts[2]};
            moved[j] += h;
            double a[3], ca[6], b[3], cb[6];
            const double la = ordinal_loglik_terms(c.link, o, moved, 3, eta, a, ca);
            moved[j] -= 2 * h;
            const double lb = ordinal_loglik_terms(c.link, o, moved, 3, eta, b, cb);
            EXPECT_NEAR(cd[3 * side], (la - lb) / (2 * h), 1e-7);
            EXPECT_NEAR(cd[3 * side + 1], (a[0] - b[0]) / (2 * h), 1e-7);
            EXPECT_NEAR(cd[3 * side + 2], (a[1] - b[1]) / (2 * h), 1e-7);
        }
    }
    double d[3], cd[6];
    const double unordered[3] = {0.5, 0.3, 1.5};
    EXPECT_TRUE(std::isnan(ordinal_loglik_terms(kLinkCumLogit, observation(1.0), unordered, 3, eta, d, cd)));
    EXPECT_TRUE(std::isnan(ordinal_loglik_terms(kLinkCumLogit, observation(4.0), cuts, 3, eta, d, cd)));
    EXPECT_TRUE(std::isnan(ordinal_loglik_terms(kLinkLogit, observation(1.0), cuts, 3, eta, d, cd)));
}

// Generalized logits, four categories against the second: the log
// probability of each category from the category predictors written out,
// and the derivatives by the shared random part r and by each category's
// predictor against central differences.
TEST(ObservationTerms, NominalCategoriesAndTheirDerivatives) {
    const double fixed[3] = {0.3, -0.5, 1.1};  // categories 0, 2 and 3; 1 is the reference
    const double r = 0.4, h = 1e-5;
    for (int32_t kappa = 0; kappa < 4; ++kappa) {
        SCOPED_TRACE(kappa);
        IaObservation o = observation(kappa);
        o.freq = 2.0;
        o.weight = 1.5;
        const double eta[4] = {fixed[0] + r, 0.0, fixed[1] + r, fixed[2] + r};
        const double total = std::exp(eta[0]) + std::exp(eta[1]) + std::exp(eta[2]) + std::exp(eta[3]);
        double d[3], e[9];
        const double l = glogit_loglik_terms(o, fixed, 3, 1, r, d, e);
        EXPECT_NEAR(l, 3.0 * (eta[kappa] - std::log(total)), 1e-13);
        double dp[3], dm[3], ep[9], em[9];
        const double lp = glogit_loglik_terms(o, fixed, 3, 1, r + h, dp, ep);
        const double lm = glogit_loglik_terms(o, fixed, 3, 1, r - h, dm, em);
        EXPECT_NEAR(d[0], (lp - lm) / (2 * h), 1e-8);
        EXPECT_NEAR(d[1], (dp[0] - dm[0]) / (2 * h), 1e-8);
        EXPECT_NEAR(d[2], (dp[1] - dm[1]) / (2 * h), 1e-8);
        for (int32_t m = 0; m < 3; ++m) {
            EXPECT_NEAR(e[3 * m + 1], (ep[3 * m] - em[3 * m]) / (2 * h), 1e-8);
            EXPECT_NEAR(e[3 * m + 2], (ep[3 * m + 1] - em[3 * m + 1]) / (2 * h), 1e-8);
            double moved[3] = {fixed[0], fixed[1], fixed[2]};
            moved[m] += h;
            double a[3], ea[9];
            const double la = glogit_loglik_terms(o, moved, 3, 1, r, a, ea);
            moved[m] -= 2 * h;
            const double lb = glogit_loglik_terms(o, moved, 3, 1, r, a, ea);
            EXPECT_NEAR(e[3 * m], (la - lb) / (2 * h), 1e-8);
        }
    }
    // Far out the probabilities keep their logarithm; a category that is not
    // one of the response's has none.
    double d[3], e[9];
    EXPECT_NEAR(glogit_loglik_terms(observation(3.0), fixed, 3, 1, 800.0, d, e), -std::log1p(std::exp(0.3 - 1.1) +
                                                                                               std::exp(-0.5 - 1.1)),
                1e-12);
    EXPECT_TRUE(std::isfinite(glogit_loglik_terms(observation(1.0), fixed, 3, 1, 800.0, d, e)));
    EXPECT_TRUE(std::isnan(glogit_loglik_terms(observation(4.0), fixed, 3, 1, r, d, e)));
    EXPECT_TRUE(std::isnan(glogit_loglik_terms(observation(1.5), fixed, 3, 1, r, d, e)));
}

}  // namespace
}  // namespace ovr::peltrax

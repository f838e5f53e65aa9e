// The empirical covariance by observations against sandwich estimates of R
// (reference/sandwich_glm.R: HC0 to HC3 for Poisson, logistic and gamma
// regressions), the observations it must leave out, the leverage at one that
// drops the sandwich, and the bounded kind-4 factor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "peltrax/inference/empirical.h"
#include "peltrax/inference/tests/reference_csv.h"

namespace {

using namespace ovr::peltrax;

const std::vector<double> kX{0.1, 0.4, 0.7, 1.0, 1.3, 1.6, 1.9, 2.2, 2.5, 2.8, 3.1, 3.4};
const std::map<std::string, std::vector<double>> kY{
    {"poisson", {1, 0, 2, 1, 3, 2, 4, 6, 5, 9, 8, 12}},
    {"binary", {0, 0, 1, 0, 1, 0, 1, 1, 0, 1, 1, 1}},
    {"gamma", {1.2, 0.8, 2.3, 1.1, 3.9, 2.2, 2.9, 6.1, 3.3, 8.2, 5.1, 11.0}}};

// Values by model and item ("poisson/HC0").
std::map<std::string, std::vector<double>> read_sandwich() {
    return inftest::read_reference("tests/reference/sandwich_glm.csv", 2);
}

// mu, d mu / d eta and the variance function of the three models.
void glm_terms(const std::string& model, double eta, double* mu, double* dmu, double* v) {
    if (model == "binary") {
        *mu = 1.0 / (1.0 + std::exp(-eta));
        *dmu = *v = *mu * (1.0 - *mu);
    } else {
        *mu = *dmu = std::exp(eta);
        *v = model == "gamma" ? *mu * *mu : *mu;
    }
}

TEST(EmpiricalByObservations, MatchesHeteroskedasticityConsistentEstimates) {
    const auto ref = read_sandwich();
    ASSERT_EQ(ref.size(), 18u);
    const char* kinds[] = {"HC0", "HC1", "HC2", "HC3"};
    for (const auto& [model, y] : kY) {
        const std::vector<double>& coef = ref.at(model + "/coef");
        const std::vector<double>& sigma = ref.at(model + "/model");
        const double phi = coef[2];  // 1 for Poisson and binary
        for (int32_t kind = 0; kind < 4; ++kind) {
            SCOPED_TRACE(model + " " + kinds[kind]);
            EmpiricalMeat e;
            empirical_begin(&e, kind, 2, sigma.data(), 1e-12, 0);
            for (size_t i = 0; i < kX.size(); ++i) {
                const double x[2] = {1.0, kX[i]};
                double mu, dmu, v;
                glm_terms(model, coef[0] + coef[1] * kX[i], &mu, &dmu, &v);
                ASSERT_EQ(empirical_add_observation(&e, x, 1.0 / (phi * v), dmu, y[i] - mu, 1.0), kEmpiricalOk);
            }
            std::vector<double> got(3);
            empirical_finish(&e, double(kX.size()), 2.0, got.data());
            const std::vector<double>& want = ref.at(model + "/" + kinds[kind]);
            for (int j = 0; j < 3; ++j) EXPECT_NEAR(got[j], want[j], 1e-7 * std::fabs(want[j]) + 1e-12) << j;
        }
    }
}

TEST(EmpiricalByObservations, FrequencyCountsAsRepeatedObservations) {
    // An observation of frequency 3 adds what three copies add.
    const std::vector<double> sigma{0.5, -0.1, 0.3};
    EmpiricalMeat once, thrice;
    empirical_begin(&once, 0, 2, sigma.data(), 1e-12, 0);
    empirical_begin(&thrice, 0, 2, sigma.data(), 1e-12, 0);
    const double x[2] = {1.0, 0.7};
    for (int i = 0; i < 3; ++i) empirical_add_observation(&once, x, 0.8, 1.2, -0.4, 1.0);
    empirical_add_observation(&thrice, x, 0.8, 1.2, -0.4, 3.0);
    empirical_flush(&once);
    empirical_flush(&thrice);
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(once.meat[size_t(j)], thrice.meat[size_t(j)], 1e-15);
}

TEST(EmpiricalByObservations, UnusableObservationsAddNothing) {
    // A zero variance (a = w/0), a missing residual or frequency: nothing is
    // added, and no infinity reaches the meat.
    const std::vector<double> sigma{1.0, 0.0, 1.0};
    EmpiricalMeat e;
    empirical_begin(&e, 0, 2, sigma.data(), 1e-12, 0);
    const double x[2] = {1.0, 2.0};
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::nan("");
    EXPECT_EQ(empirical_add_observation(&e, x, inf, 1.0, 0.5, 1.0), kEmpiricalOk);
    EXPECT_EQ(empirical_add_observation(&e, x, 1.0, 1.0, nan, 1.0), kEmpiricalOk);
    EXPECT_EQ(empirical_add_observation(&e, x, 1.0, 1.0, 0.5, nan), kEmpiricalOk);
    empirical_flush(&e);
    for (double m : e.meat) EXPECT_EQ(m, 0.0);
    EXPECT_EQ(e.count, 0.0);
}

TEST(EmpiricalByObservations, LeverageAtOneDropsTheSandwich) {
    // The third observation alone determines the second coefficient: its
    // leverage is 1 (X = [1 0; 1 0; 1 1], Sigma = (X'X)^-1).
    const std::vector<double> sigma{0.5, -0.5, 1.5};
    const double rows[3][2] = {{1, 0}, {1, 0}, {1, 1}};
    for (int32_t kind : {0, 1, 2, 3, 4}) {
        EmpiricalMeat e;
        empirical_begin(&e, kind, 2, sigma.data(), 1e-12, 0);
        int32_t status = kEmpiricalOk;
        for (const auto& r : rows) status = std::max(status, empirical_add_observation(&e, r, 1.0, 1.0, 0.3, 1.0));
        EXPECT_EQ(status, (kind == 2 || kind == 3) ? kEmpiricalLeverageAtOne : kEmpiricalOk) << kind;
    }
}

TEST(EmpiricalByObservations, KindFourBoundsTheLeverageFactor) {
    // One parameter: K = a dmu^2 x^2 sigma; the score is scaled by
    // sqrt(1 / (1 - min(b, K))).
    struct Case {
        double sigma, bound, factor;
    } cases[] = {{0.5, 0, 1.0 / 0.5}, {0.9, 0, 1.0 / 0.25}, {0.9, 0.95, 1.0 / 0.1}, {0.99, 2.0, 1.0 / 0.01}};
    for (const Case& c : cases) {
        const std::vector<double> sigma{c.sigma};
        EmpiricalMeat e;
        empirical_begin(&e, 4, 1, sigma.data(), 1e-12, c.bound);
        const double x[1] = {1.0};
        empirical_add_observation(&e, x, 1.0, 1.0, 2.0, 1.0);
        empirical_flush(&e);
        EXPECT_NEAR(e.meat[0], 4.0 * c.factor, 1e-9) << c.sigma << " " << c.bound;
    }
}

TEST(EmpiricalFinish, SmallSampleFactorOnlyWhenThereAreMoreUnitsThanParameters) {
    const std::vector<double> sigma{2.0};
    for (double units : {10.0, 2.0, 1.0}) {
        EmpiricalMeat e;
        empirical_begin(&e, 1, 1, sigma.data(), 1e-12, 0);
        const double g[1] = {1.5};
        empirical_add_score(&e, g);
        double got = 0;
        empirical_finish(&e, units, 2.0, &got);
        const double factor = units > 2.0 ? units / (units - 2.0) : 1.0;
        EXPECT_NEAR(got, 2.0 * 2.25 * 2.0 * factor, 1e-14) << units;
    }
}

}  // namespace

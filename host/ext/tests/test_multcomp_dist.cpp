// Distributions of multiple comparisons against closed forms and against
// reference values computed in R (tests/data/multcomp_*.csv, made by
// tests/data/multcomp_reference.R).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "host/ext/multcomp_dist.h"

namespace mc = host::ext::multcomp;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<std::vector<double>> readCsv(const std::string& name) {
    std::ifstream in("tests/data/" + name);
    std::vector<std::vector<double>> rows;
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::stringstream ss(line);
        std::string cell;
        std::vector<double> row;
        while (std::getline(ss, cell, ','))
            row.push_back(cell == "Inf"   ? kInf
                          : cell == "NaN" ? std::numeric_limits<double>::quiet_NaN()
                                          : std::stod(cell));
        rows.push_back(row);
    }
    return rows;
}

#ifndef OVR_MULTCOMP_REFERENCE
TEST(StudentizedRange, NormalReferenceOfTwoMeansIsTheNormalDifference) {
    // range of two standard normals = |Z1 - Z2| ~ √2 |Z|.
    for (double q : {0.5, 1.0, 2.77, 3.5, 6.0})
        EXPECT_NEAR(mc::ptukey(q, 2, kInf), std::erf(q / 2), 1e-12) << q;
    // with a chi divisor: P(|T| <= q/√2) for t with df degrees of freedom.
    for (double df : {1.0, 3.0, 12.5, 200.0})
        EXPECT_NEAR(mc::ptukey(3.1, 2, df), 1 - 2 * mc::tUpper(3.1 / std::sqrt(2.0), df), 1e-9)
            << df;
}

TEST(StudentizedRange, MatchesReferenceGrid) {
    const auto rows = readCsv("multcomp_ptukey.csv");  // q, nmeans, df, stats::ptukey, integral
    ASSERT_GT(rows.size(), 20u);
    for (const auto& r : rows)
        EXPECT_NEAR(mc::ptukey(r[0], static_cast<int>(r[1]), r[2]), r[4], 1e-8)
            << "q " << r[0] << " k " << r[1] << " df " << r[2];
}

TEST(StudentizedRange, QuantileInvertsAndMatchesReference) {
    const auto rows = readCsv("multcomp_qtukey.csv");  // p, nmeans, df, q
    ASSERT_GT(rows.size(), 10u);
    for (const auto& r : rows) {
        const double q = mc::qtukey(r[0], static_cast<int>(r[1]), r[2]);
        // stats::qtukey stops at about 1e-4 relative and inverts a ptukey that is off by
        // up to 1e-4 at few df or many means (see the grid above); the inverse below is
        // the tight check.
        if (r[2] >= 5 && r[1] <= 10) {
            EXPECT_NEAR(q, r[3], 2e-4 * r[3]) << "p " << r[0] << " k " << r[1] << " df " << r[2];
        }
        EXPECT_NEAR(mc::ptukey(q, static_cast<int>(r[1]), r[2]), r[0], 1e-9);
    }
}

TEST(MultivariateNormal, OrthantsHaveClosedForms) {
    const double r = 0.5;
    const double c2[] = {1, r, r, 1};
    const double lo2[] = {-kInf, -kInf}, hi2[] = {0, 0};
    auto m = mc::pmvt(2, c2, lo2, hi2, kInf, 1e-6, 0);
    EXPECT_NEAR(m.value, 0.25 + std::asin(r) / (2 * M_PI), 2e-6);
    const double c3[] = {1, .3, .5, .3, 1, .4, .5, .4, 1};
    const double lo3[] = {-kInf, -kInf, -kInf}, hi3[] = {0, 0, 0};
    const double exact = 0.125 + (std::asin(.3) + std::asin(.5) + std::asin(.4)) / (4 * M_PI);
    m = mc::pmvt(3, c3, lo3, hi3, kInf, 1e-6, 0);
    EXPECT_NEAR(m.value, exact, 2e-6);
    EXPECT_LE(m.error, 1e-6);
    // The orthant of a t vector is that of its normal numerator.
    m = mc::pmvt(3, c3, lo3, hi3, 5, 1e-6, 0);
    EXPECT_NEAR(m.value, exact, 2e-6);
}

TEST(MultivariateNormal, EquicorrelatedAgreesWithTheOneFactorIntegral) {
    // corr .5 = λ λ' with λ = √.5: the product form is an exact one-dimensional integral.
    const int n = 6;
    std::vector<double> c(n * n), lam(n, std::sqrt(0.5)), lo(n, -2.3), hi(n, 2.3);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) c[i * n + j] = i == j ? 1 : 0.5;
    for (double df : {kInf, 15.0}) {
        const double exact = mc::pproduct(2.3, n, lam.data(), df, true);
        const auto m = mc::pmvt(n, c.data(), lo.data(), hi.data(), df, 1e-5, 0);
        EXPECT_NEAR(m.value, exact, 2e-5) << df;
        std::vector<double> up(n, -kInf);
        EXPECT_NEAR(mc::pmvt(n, c.data(), up.data(), hi.data(), df, 1e-5, 0).value,
                    mc::pproduct(2.3, n, lam.data(), df, false), 2e-5);
    }
}

TEST(MultivariateNormal, SingularCovarianceOfDeviationsFromTheMean) {
    // Deviations of four balanced means from their mean: rank 3. With the limits
    // wide open on one variable the probability equals that of the other three.
    const int n = 4;
    std::vector<double> c(n * n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) c[i * n + j] = i == j ? 1 : -1.0 / 3;
    std::vector<double> lo(n, -2.5), hi(n, 2.5);
    lo[3] = -kInf;
    hi[3] = kInf;
    const double three[] = {1, -1.0 / 3, -1.0 / 3, -1.0 / 3, 1, -1.0 / 3, -1.0 / 3, -1.0 / 3, 1};
    const double lo3[] = {-2.5, -2.5, -2.5}, hi3[] = {2.5, 2.5, 2.5};
    EXPECT_NEAR(mc::pmvt(n, c.data(), lo.data(), hi.data(), kInf, 1e-6, 0).value,
                mc::pmvt(3, three, lo3, hi3, kInf, 1e-6, 0).value, 3e-6);
    // Two identical variables: the constraint of the copy is the tighter one.
    const double twin[] = {1, 1, 1, 1};
    const double lt[] = {-1, -2}, ht[] = {2, 0.5};
    EXPECT_NEAR(mc::pmvt(2, twin, lt, ht, kInf, 1e-8, 0).value,
                0.5 * (std::erf(0.5 / std::sqrt(2.0)) + std::erf(1 / std::sqrt(2.0))), 1e-9);
}

TEST(MaximumModulus, IndependentNormalsAndQuantile) {
    EXPECT_NEAR(mc::psmm(2.2, 3, kInf, true), std::pow(std::erf(2.2 / std::sqrt(2.0)), 3), 1e-12);
    EXPECT_NEAR(mc::psmm(2.2, 3, kInf, false), std::pow(0.5 * std::erfc(-2.2 / std::sqrt(2.0)), 3),
                1e-12);
    const double q = mc::qsmm(0.95, 4, 12, true);
    EXPECT_NEAR(mc::psmm(q, 4, 12, true), 0.95, 1e-10);
}

TEST(OneFactor, RecoversAProductCorrelation) {
    const double lam[] = {0.3, 0.5, 0.7, 0.6};
    std::vector<double> c(16), fit(4);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) c[i * 4 + j] = i == j ? 1 : lam[i] * lam[j];
    mc::oneFactorFit(4, c.data(), fit.data());
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(fit[i], lam[i], 1e-8);
}

TEST(Quantiles, BadArgumentsGiveNaN) {
    EXPECT_TRUE(std::isnan(mc::qtukey(1.5, 3, 10)));
    EXPECT_TRUE(std::isnan(mc::qtukey(0.9, 1, 10)));
    EXPECT_TRUE(std::isnan(mc::ptukey(2, 1, 10)));
    const double c[] = {1};
    const double lo[] = {1}, hi[] = {0};
    EXPECT_EQ(mc::pmvt(1, c, lo, hi, kInf, 1e-6, 0).status, 2);
}

#endif  // quick tests

#ifdef OVR_MULTCOMP_REFERENCE
// Random, structured and singular correlations against mvtnorm (slow: dimensions
// up to 8 integrated to 1e-5, and quantiles found by root finding on them).
TEST(MultivariateT, MatchesReferenceProbabilitiesAndQuantiles) {
    // dim, df (0: normal), limit, two-sided, p, q, then dim*dim correlations
    const auto rows = readCsv("multcomp_pmvt.csv");
    ASSERT_GT(rows.size(), 4u);
    for (const auto& r : rows) {
        const int n = static_cast<int>(r[0]);
        const double df = r[1] == 0 ? kInf : r[1];
        const bool two = r[3] != 0;
        std::vector<double> c(r.begin() + 6, r.begin() + 6 + n * n);
        std::vector<double> lo(n, two ? -r[2] : -kInf), hi(n, r[2]);
        const auto m = mc::pmvt(n, c.data(), lo.data(), hi.data(), df, 1e-5, 0);
        EXPECT_NEAR(m.value, r[4], 2e-5) << "dim " << n << " df " << df;
        if (!std::isnan(r[5])) {  // quantiles are given for the small dimensions
            EXPECT_NEAR(mc::qmvtMax(0.95, n, c.data(), df, two, 1e-5), r[5], 5e-4)
                << "dim " << n << " df " << df;
        }
    }
}

#endif

}  // namespace

// Gamma and normal variates: the first draws of a fixed seed against the
// generator and methods recomputed independently, and their distributions
// against the gamma and normal CDFs.
#include <gtest/gtest.h>

#include <cmath>

#include "common/numeric/distributions.h"
#include "common/numeric/normal.h"
#include "korvel/prior/kor_prior_variates.h"
#include "korvel/prior/tests/prior_test_support.h"
#include "peltrax/rng/ranuni_step.h"

namespace {

// Passes a caller-owned seed by pointer through the variate functions, so each draw moves the
// state that the next one starts from. Gamma draws also carry a KorGammaCache, which may be reused
// across shapes. The tests check exact values, then distributions, then how far the seed moves,
// and last that shapes without a distribution leave it alone.
TEST(PriorVariates, FixedSeedGivesTheReferenceSequence) {
    const auto rows = prior_test::read_csv("variates.csv");
    // One seed runs through all rows, so the row order matters: a draw that takes one uniform too
    // many shifts every later value.
    uint32_t seed = 12345;
    KorGammaCache cache;  // one cache across changing shapes
    for (const auto& r : rows) {
        const std::string kind = r[1];
        const double want = std::stod(r[2]);
        double got;
        if (kind == "uniform")
            got = ovr::rng::ranuni_step(&seed);
        else if (kind == "normal")
            got = kor_normal_variate(&seed);
        else if (kind == "state")
            got = double(seed);
        else
            got = kor_gamma_variate(&seed, std::stod(kind.substr(6)), &cache);
        // The tolerance is absolute up to magnitude 1 and relative above it.
        EXPECT_NEAR(got, want, 1e-12 * std::max(1.0, std::fabs(want))) << "step " << r[0] << " " << kind;
    }
}

TEST(PriorVariates, GammaDrawsFollowTheGammaDistribution) {
    for (double shape : {0.3, 0.5, 1.0, 2.5, 40.0}) {
        uint32_t seed = 987654321u % 2147483647u;
        KorGammaCache cache;
        std::vector<double> x(20000);
        double sum = 0;
        for (double& v : x) sum += v = kor_gamma_variate(&seed, shape, &cache);
        const double d = prior_test::ks_distance(x, [&](double q) {
            double lower = 0, upper = 0, dens = 0;
            ovr::numeric::incomplete_gamma(q, shape, &lower, &upper, &dens);
            return lower;
        });
        EXPECT_LT(d, prior_test::ks_critical(x.size())) << "shape " << shape;
        // At unit scale the mean and variance both equal the shape, so this allows four standard
        // errors: for shape 40, 4 * sqrt(40 / 20000), about 0.18.
        EXPECT_NEAR(sum / double(x.size()), shape, 4 * std::sqrt(shape / double(x.size()))) << shape;
    }
}

TEST(PriorVariates, NormalDrawsFollowTheNormalDistribution) {
    uint32_t seed = 4242;
    std::vector<double> x(20000);
    for (double& v : x) v = kor_normal_variate(&seed);
    EXPECT_LT(prior_test::ks_distance(x, ovr::numeric::normal_cdf), prior_test::ks_critical(x.size()));
}

TEST(PriorVariates, UniformsConsumedPerShape) {
    // Shape 1 is -log U (one uniform); shape 0.5 runs the fractional method
    // alone (three uniforms per trial).
    uint32_t seed = 777, ref = 777;
    KorGammaCache cache;
    const double g = kor_gamma_variate(&seed, 1.0, &cache);
    const double u = ovr::rng::ranuni_step(&ref);
    EXPECT_DOUBLE_EQ(g, -std::log(u));
    // Equal states show that exactly one uniform was taken.
    EXPECT_EQ(seed, ref);
    seed = ref = 777;
    kor_gamma_variate(&seed, 0.5, &cache);
    int32_t steps = 0;
    while (ref != seed && steps < 300) {
        ovr::rng::ranuni_advance(ref);
        ref = ovr::rng::ranuni_advance(ref);
        ++steps;
    }
    EXPECT_EQ(steps % 3, 0);
}

TEST(PriorVariates, AlternatingShapesMatchSeparateCaches) {
    uint32_t s1 = 99, s2 = 99;
    KorGammaCache shared, a, b;
    for (int i = 0; i < 200; ++i) {
        const double shape = i % 2 ? 0.7 : 3.2;
        const double x = kor_gamma_variate(&s1, shape, &shared);
        // Even i uses shape 3.2 with b, odd i 0.7 with a, so neither separate cache ever sees a
        // change of shape.
        const double y = kor_gamma_variate(&s2, shape, i % 2 ? &a : &b);
        // Exact equality is required, and the test stops at the first mismatch.
        ASSERT_EQ(x, y) << i;
    }
}

TEST(PriorVariates, UnusableShapesAreRefused) {
    // NaN compares false with everything, so a plain shape <= 0 check would let it through.
    for (double shape : {0.0, -1.5, double(NAN), double(INFINITY)}) {
        uint32_t seed = 5;
        KorGammaCache cache;
        EXPECT_TRUE(std::isnan(kor_gamma_variate(&seed, shape, &cache))) << shape;
        EXPECT_EQ(seed, 5u);
    }
}

}  // namespace

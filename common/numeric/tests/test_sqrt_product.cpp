/*
 * Compares the first and second partials of sqrt(|θ_i θ_j|) with central differences, and checks
 * their values when one factor is zero. First partials, in both forms, are measured against
 * differences of f; second partials are measured against differences of the first partial.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "common/numeric/sqrt_product.h"

namespace ovr::numeric {
namespace {

// Central differences of sqrt(|θ_0 θ_2|) in each of three parameters.
double f(const double* t) { return std::sqrt(std::fabs(t[0] * t[2])); }

TEST(SqrtProduct, PartialsAgreeWithFiniteDifferences) {
    const double theta[3] = {1.7, -0.4, 0.35};
    const double h = 1e-5;
    for (int k = 0; k < 3; ++k) {
        double up[3] = {theta[0], theta[1], theta[2]};
        double dn[3] = {theta[0], theta[1], theta[2]};
        up[k] += h;
        dn[k] -= h;
        const double fd = (f(up) - f(dn)) / (2 * h);
        // Parameter 1 is not in the product, so for k = 1 the difference is 0 and both forms must
        // give 0.
        EXPECT_NEAR(sqrt_product_partial_alt(theta, 0, 2, 1e-12, k), fd, 1e-8) << k;
        EXPECT_NEAR(sqrt_product_partial(theta, 0, 2, 1e-12, k), fd, 1e-8) << k;
        for (int l = 0; l < 3; ++l) {
            double u2[3] = {theta[0], theta[1], theta[2]};
            double d2[3] = {theta[0], theta[1], theta[2]};
            u2[l] += h;
            d2[l] -= h;
            const double fd2 = (sqrt_product_partial(u2, 0, 2, 1e-12, k) -
                                sqrt_product_partial(d2, 0, 2, 1e-12, k)) /
                               (2 * h);
            EXPECT_NEAR(sqrt_product_second_partial(theta, 0, 2, 1e-12, k, l), fd2, 1e-6)
                << k << " " << l;
        }
    }
}

TEST(SqrtProduct, MagnitudesAreFloored) {
    const double theta[2] = {0.0, 4.0};
    // The zero factor is raised to 1e-4, so the partial is 0.5·sqrt(4/1e-4) = 100 instead of a
    // division by zero.
    EXPECT_DOUBLE_EQ(sqrt_product_partial_alt(theta, 0, 1, 1e-4, 0), 0.5 * std::sqrt(4.0 / 1e-4));
    // The mixed partial uses the same floor: 0.25/sqrt(4·1e-4) = 0.25/0.02 = 12.5.
    EXPECT_DOUBLE_EQ(sqrt_product_second_partial(theta, 0, 1, 1e-4, 1, 0), 0.25 / std::sqrt(4e-4));
}

}  // namespace
}  // namespace ovr::numeric

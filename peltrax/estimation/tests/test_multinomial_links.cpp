// The cumulative links of an ordinal response: F at closed-form points, its
// first and second derivatives against central differences of F and F', the
// inverse as a round trip; and the parameter counts of the two response
// models.
#include <gtest/gtest.h>

#include <cmath>

#include "peltrax/estimation/multinomial.h"

namespace {

using namespace ovr::peltrax;

TEST(CumulativeLinks, ValuesDerivativesAndInverse) {
    struct Case {
        const char* name;
        int32_t link;
        double eta, F;  // closed form of F(eta)
    } cases[] = {
        {"logit at 0", kLinkCumLogit, 0.0, 0.5},
        {"logit at log 3", kLinkCumLogit, std::log(3.0), 0.75},
        {"logit far left", kLinkCumLogit, -30.0, 1.0 / (1.0 + std::exp(30.0))},
        {"probit at 0", kLinkCumProbit, 0.0, 0.5},
        {"probit at 1.959963984540054", kLinkCumProbit, 1.959963984540054, 0.975},
        {"probit at -1", kLinkCumProbit, -1.0, 0.15865525393145707},
        {"cll at 0", kLinkCumCll, 0.0, 1.0 - std::exp(-1.0)},
        {"cll at log log 2", kLinkCumCll, std::log(std::log(2.0)), 0.5},
        {"loglog at 0", kLinkCumLoglog, 0.0, std::exp(-1.0)},
        {"loglog at -log log 2", kLinkCumLoglog, -std::log(std::log(2.0)), 0.5},
    };
    const double h = 1e-5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        double F, F1, F2, up[3], down[3];
        ASSERT_TRUE(cumulative_link_terms(c.link, c.eta, &F, &F1, &F2));
        EXPECT_NEAR(F, c.F, 1e-15 + 1e-14 * c.F);
        ASSERT_TRUE(cumulative_link_terms(c.link, c.eta + h, &up[0], &up[1], &up[2]));
        ASSERT_TRUE(cumulative_link_terms(c.link, c.eta - h, &down[0], &down[1], &down[2]));
        EXPECT_NEAR(F1, (up[0] - down[0]) / (2 * h), 1e-9 * std::max(1.0, std::fabs(F1)) + 1e-20);
        EXPECT_NEAR(F2, (up[1] - down[1]) / (2 * h), 1e-9 * std::max(1.0, std::fabs(F2)) + 1e-20);
        double back;
        if (F > 1e-12 && F < 1 - 1e-12) {
            ASSERT_TRUE(cumulative_link_inverse(c.link, F, &back));
            EXPECT_NEAR(back, c.eta, 1e-9);
        }
    }
}

TEST(CumulativeLinks, RefusedValues) {
    double F, F1, F2, eta;
    // A link that is not cumulative, a value that is not finite, a
    // probability outside (0, 1).
    EXPECT_FALSE(cumulative_link_terms(kLinkLogit, 0.0, &F, &F1, &F2));
    EXPECT_FALSE(cumulative_link_terms(kLinkCumLogit, std::nan(""), &F, &F1, &F2));
    EXPECT_FALSE(cumulative_link_terms(kLinkCumProbit, INFINITY, &F, &F1, &F2));
    for (double p : {0.0, 1.0, -0.5, 1.5, std::nan("")})
        EXPECT_FALSE(cumulative_link_inverse(kLinkCumLogit, p, &eta));
    EXPECT_FALSE(cumulative_link_inverse(kLinkGlogit, 0.5, &eta));
}

TEST(MultinomialParameters, CountsByResponseModel) {
    // Cumulative: k - 1 cut-points replace the intercept; generalized
    // logits: every kept column once per category but the reference one.
    EXPECT_EQ(multinomial_parameter_count(3, 5, true), 6);
    EXPECT_EQ(multinomial_parameter_count(2, 1, true), 1);
    EXPECT_EQ(multinomial_parameter_count(3, 5, false), 10);
    EXPECT_EQ(multinomial_parameter_count(4, 1, false), 3);
}

}  // namespace

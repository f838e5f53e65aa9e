// Default starting values and bounds of the structures whose fits start
// from them: every default is a valid matrix (the identity, or a UN factor
// of ones on its diagonal), and correlations are bounded inside (-1, 1)
// while covariances are free; UN@UN holds its second factor's first element
// at 1. And the repair of a MIVQUE0 solution into valid UN@UN factors.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <vector>

#include "korvel/estimation/tests/estimation_fixture.h"

namespace {

using namespace kor_test;

struct Case {
    const char* what;
    uint32_t type;
    int32_t order, product_order, parm_count;
    uint8_t leading_variance;
    std::vector<double> start;
    std::vector<double> lower;  // -DBL_MAX: free; -1: a correlation (upper bound just below 1);
                                // -2: held at its start
};

constexpr double F = -DBL_MAX;
constexpr double C = -1.0;
constexpr double H = -2.0;

const std::vector<Case> kCases = {
    {"HF", kCovHf, 4, 0, 5, 0, {1, 1, 1, 1, 1}, {0, 0, 0, 0, 0}},
    {"ANTE(1)", kCovAnte1, 4, 0, 7, 0, {1, 1, 1, 1, 0, 0, 0}, {0, 0, 0, 0, C, C, C}},
    {"TOEPH", kCovToeph, 4, 0, 7, 0, {1, 1, 1, 1, 0, 0, 0}, {0, 0, 0, 0, C, C, C}},
    {"ARMAH(1,1)", kCovArmah11, 4, 0, 6, 0, {1, 1, 1, 1, 0, 0}, {0, 0, 0, 0, C, F}},
    {"ARMA(1,1)", kCovArma11, 4, 0, 3, 1, {1, 0, 0}, {0, C, C}},
    {"UN@AR(1)", kCovUnAr, 4, 2, 4, 0, {1, 0, 1, 0}, {0, F, 0, C}},
    {"UN@CS", kCovUnCs, 4, 2, 4, 0, {1, 0, 1, 0}, {0, F, 0, C}},
    {"UN@UN", kCovUnUn, 4, 2, 6, 0, {1, 0, 1, 1, 0, 1}, {0, F, 0, H, F, 0}},
};

TEST(DefaultStarts, ValidMatricesInsideTheirBounds) {
    for (const Case& c : kCases) {
        Model m;
        orthodont_ar1(m);
        KorEstStructure& st = m.structures[0];
        st.type = c.type;
        st.order = c.order;
        st.product_order = c.product_order;
        st.parm_count = c.parm_count;
        st.leading_variance = c.leading_variance;
        m.cov_parms = c.parm_count + 1;
        m.residual_index = c.parm_count;
        KorEstimationState& s = m.build(0);
        s.bounded_fit = 1;
        s.mivque0_start = 1;
        kor_init_covparms(&s, nullptr);
        for (int32_t j = 0; j < c.parm_count; ++j) {
            EXPECT_EQ(s.cov_parms[j], c.start[size_t(j)]) << c.what << " parameter " << j;
            const double lower = c.lower[size_t(j)];
            if (lower == H) {
                EXPECT_EQ(s.lower_bounds[j], c.start[size_t(j)]) << c.what << " " << j;
                EXPECT_EQ(s.upper_bounds[j], c.start[size_t(j)]) << c.what << " " << j;
            } else if (lower == C) {
                EXPECT_GT(s.lower_bounds[j], -1.0) << c.what << " " << j;
                EXPECT_LT(s.lower_bounds[j], -0.999) << c.what << " " << j;
                EXPECT_LT(s.upper_bounds[j], 1.0) << c.what << " " << j;
                EXPECT_GT(s.upper_bounds[j], 0.999) << c.what << " " << j;
            } else {
                EXPECT_EQ(s.lower_bounds[j], lower) << c.what << " " << j;
                EXPECT_EQ(s.upper_bounds[j], DBL_MAX) << c.what << " " << j;
            }
        }
    }
}

// Whether the packed symmetric matrix of order n is positive definite.
bool positive_definite(std::vector<double> a, int32_t n) {
    for (int32_t j = 0; j < n; ++j) {
        for (int32_t k = 0; k < j; ++k)
            a[size_t(j * (j + 1) / 2 + j)] -=
                a[size_t(j * (j + 1) / 2 + k)] * a[size_t(j * (j + 1) / 2 + k)];
        const double d = a[size_t(j * (j + 1) / 2 + j)];
        if (!(d > 1e-10)) return false;
        a[size_t(j * (j + 1) / 2 + j)] = std::sqrt(d);
        for (int32_t i = j + 1; i < n; ++i) {
            double& e = a[size_t(i * (i + 1) / 2 + j)];
            for (int32_t k = 0; k < j; ++k)
                e -= a[size_t(i * (i + 1) / 2 + k)] * a[size_t(j * (j + 1) / 2 + k)];
            e /= a[size_t(j * (j + 1) / 2 + j)];
        }
    }
    return true;
}

// The MIVQUE0 solution of UN (2 x 2) @ UN (4 x 4) on two measures of each
// orthodont visit (examples/data/orthodont_two_measures.csv, as the fit
// computes it): once each pair of the second factor is valid, that factor is
// still not positive definite, and the fit would start where R has no
// likelihood. The repair leaves both factors valid, the second's first
// element 1 and its diagonal as the pairwise step set it.
TEST(MivqueRepair, UnUnFactorsBecomePositiveDefinite) {
    Model m;
    orthodont_ar1(m);
    KorEstStructure& st = m.structures[0];
    st.type = kCovUnUn;
    st.order = 8;
    st.product_order = 2;
    st.parm_count = 13;
    m.cov_parms = 13;
    m.residual_index = -1;
    KorEstimationState& s = m.build(0);
    s.bounded_fit = 1;
    const std::vector<double> solution = {7.295784366096866,
                                          2.677795584045584,
                                          5.9625845797720816,
                                          -0.98317307692307709,
                                          2.6127581908831905,
                                          -2.1507300569800578,
                                          2.4833511396011394,
                                          2.2900641025641031,
                                          0.12384259259259085,
                                          1.285078347578348,
                                          1.7591702279202279,
                                          3.8318198005698001,
                                          0};
    for (int32_t j = 0; j < 13; ++j) s.cov_parms[j] = solution[size_t(j)];
    s.residual_variance = 5.8766693376068178;
    repair_mivque0_estimates(&s);
    const std::vector<double> first(s.cov_parms, s.cov_parms + 3),
        second(s.cov_parms + 3, s.cov_parms + 13);
    EXPECT_TRUE(positive_definite(first, 2));
    EXPECT_TRUE(positive_definite(second, 4));
    EXPECT_EQ(second[0], 1.0);
    // The pairwise step: (2,2) and (3,3) reset to 1 with their pairs, (4,4)
    // from 0 to the residual variance and then to 1 with its pair (4,3).
    EXPECT_EQ(second[2], 1.0);
    EXPECT_EQ(second[5], 1.0);
    EXPECT_EQ(second[9], 1.0);
    EXPECT_EQ(second[8], 0.0);
    // (4,1) and (4,2) survive the pairwise step, shrunk by one factor.
    EXPECT_GT(second[6], 0.0);
    EXPECT_NEAR(second[7] / second[6], 1.7591702279202279 / 1.285078347578348, 1e-12);
    EXPECT_LT(second[6] * second[6] + second[7] * second[7], 1.0);
}

}  // namespace

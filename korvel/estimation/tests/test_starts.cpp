// Default starting values and bounds of the structures whose fits start
// from them: every default is a valid matrix (the identity, or a UN factor
// of ones on its diagonal), and correlations are bounded inside (-1, 1)
// while covariances are free.
#include <gtest/gtest.h>

#include <cfloat>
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
    std::vector<double> lower;  // -DBL_MAX: free; -1: a correlation (upper bound just below 1)
};

constexpr double F = -DBL_MAX;
constexpr double C = -1.0;

const std::vector<Case> kCases = {
    {"HF", kCovHf, 4, 0, 5, 0, {1, 1, 1, 1, 1}, {0, 0, 0, 0, 0}},
    {"ANTE(1)", kCovAnte1, 4, 0, 7, 0, {1, 1, 1, 1, 0, 0, 0}, {0, 0, 0, 0, C, C, C}},
    {"TOEPH", kCovToeph, 4, 0, 7, 0, {1, 1, 1, 1, 0, 0, 0}, {0, 0, 0, 0, C, C, C}},
    {"ARMAH(1,1)", kCovArmah11, 4, 0, 6, 0, {1, 1, 1, 1, 0, 0}, {0, 0, 0, 0, C, F}},
    {"ARMA(1,1)", kCovArma11, 4, 0, 3, 1, {1, 0, 0}, {0, C, C}},
    {"UN@AR(1)", kCovUnAr, 4, 2, 4, 0, {1, 0, 1, 0}, {0, F, 0, C}},
    {"UN@CS", kCovUnCs, 4, 2, 4, 0, {1, 0, 1, 0}, {0, F, 0, C}},
    {"UN@UN", kCovUnUn, 4, 2, 6, 0, {1, 0, 1, 1, 0, 1}, {0, F, 0, 0, F, 0}},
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
            if (lower == C) {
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

}  // namespace

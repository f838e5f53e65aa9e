// Prior and base densities: log densities against independent formulas,
// the rows of density data sets, divisors and the floor of the inverse gamma.
#include <gtest/gtest.h>

#include <cmath>

#include "korvel/prior/kor_prior_density.h"
#include "korvel/prior/tests/prior_test_support.h"

namespace {

double one(KorPriorItem item, const std::vector<double>& x) {
    KorPriorSpec s;
    s.items.push_back(std::move(item));
    kor_density_layout(&s);
    kor_density_constants(&s, 1e-12);
    return kor_log_density(&s, x.data(), 0, 1e-12);
}

TEST(PriorDensity, LogDensitiesMatchReferenceFormulas) {
    std::map<int, double> want;
    for (const auto& r : prior_test::read_csv("log_densities.csv")) want[std::stoi(r[1])] = std::stod(r[2]);
    const double S2[3] = {2, 0.5, 1}, m2[2] = {0.3, -0.2}, psi[3] = {3, 1, 2};
    struct Case {
        int id;
        KorPriorItem item;
        std::vector<double> x;
    } cases[] = {
        {1, kor_inverse_gamma_item(3, 2), {0.7}},
        {2, kor_inverse_gamma_item(0.5, 4), {2.2}},
        {3, kor_inverse_gamma_item(12, 30), {2.5}},
        {4, kor_normal_item(2, m2, S2), {1.1, 0.4}},
        {5, kor_t_item(2, m2, S2, 4), {1.1, 0.4}},
        {6, kor_wishart_item(2, 5.5, psi), {1.5, 0.2, 0.9}},
    };
    for (auto& c : cases) EXPECT_NEAR(one(c.item, c.x), want[c.id], 1e-11) << "case " << c.id;
}

TEST(PriorDensity, ListSumsComponentsFloorsAndSkipsHeld) {
    const double S2[3] = {2, 0.5, 1}, m2[2] = {0.3, -0.2};
    KorPriorSpec s;
    s.items = {kor_inverse_gamma_item(3, 2), kor_normal_item(2, m2, S2), kor_inverse_gamma_item(0, 5)};
    EXPECT_EQ(kor_density_layout(&s), 4);
    kor_density_constants(&s, 1e-12);
    const std::vector<double> x = {0.7, 1.1, 0.4, 3.0};
    const double sum = kor_log_density(&s, x.data(), 0, 1e-12);
    // ig with a zero shape is flat: the sum is the first two components.
    EXPECT_NEAR(sum, one(kor_inverse_gamma_item(3, 2), {0.7}) + one(kor_normal_item(2, m2, S2), {1.1, 0.4}), 1e-12);
    // A value below the variance bound floors the whole density.
    std::vector<double> low = x;
    low[3] = 1e-9;
    EXPECT_EQ(kor_log_density(&s, low.data(), 1e-6, 1e-12), kKorLogFloor);
    // A held first parameter drops its component.
    s.items[1].held = {1, 0};
    EXPECT_NEAR(kor_log_density(&s, x.data(), 0, 1e-12), one(kor_inverse_gamma_item(3, 2), {0.7}), 1e-12);
}

TEST(PriorDensity, DivisorsScaleOnlyUsableEntries) {
    const double S2[3] = {2, 0.5, 1}, m2[2] = {0, 0};
    KorPriorSpec s;
    s.items = {kor_inverse_gamma_item(3, 2), kor_normal_item(2, m2, S2), kor_inverse_gamma_item(4, 8)};
    const double div[2] = {2, -1};  // fewer than components; a negative one is ignored
    kor_density_divide(&s, div, 2);
    EXPECT_EQ(s.items[0].parameters, (std::vector<double>{1.5, 1}));
    EXPECT_EQ(s.items[1].parameters, (std::vector<double>{0, 0, 2, 0.5, 1}));
    EXPECT_EQ(s.items[2].parameters, (std::vector<double>{4, 8}));
}

TEST(PriorDensity, DataSetRowsByType) {
    struct Case {
        const char* type;
        std::vector<double> v;
        int32_t kind, order, count;  // kind 0: refused
    } cases[] = {
        {"ig", {2, 3}, kKorInverseGamma, 1, 1},
        {"IGAMMA", {2, 3}, kKorInverseGamma, 1, 1},
        {"iw", {5, 3, 1, 2}, kKorInvertedWishart, 2, 3},
        {"tdist", {0, 0, 2, 0.5, 1, 4}, kKorStudentT, 2, 2},
        {"n", {1, 2}, kKorNormal, 1, 1},
        {"n", {0, 0, 2, 0.5, 1}, kKorNormal, 2, 2},
        {"ig", {2}, 0, 0, 0},                     // one value short
        {"ig", {2, -1}, 0, 0, 0},                 // scale not positive
        {"iw", {5, 3, 1}, 0, 0, 0},               // not a packed triangle
        {"iw", {0.5, 3, 1, 2}, 0, 0, 0},          // nu not above p - 1
        {"t", {0, 0, 2, 0.5, 1, 0}, 0, 0, 0},     // nu not positive
        {"t", {0, 2, 0.5, 1, 4}, 0, 0, 0},        // count fits no t
        {"n", {0, NAN, 2}, 0, 0, 0},              // missing value
        {"gamma", {1, 2}, 0, 0, 0},               // unknown type
    };
    for (const auto& c : cases) {
        KorPriorItem it;
        std::string why;
        const int32_t rc = kor_density_item_from_row(c.type, c.v.data(), int32_t(c.v.size()), &it, &why);
        if (c.kind == 0) {
            EXPECT_NE(rc, 0) << c.type << " " << c.v.size();
            EXPECT_FALSE(why.empty());
            continue;
        }
        ASSERT_EQ(rc, 0) << c.type << ": " << why;
        EXPECT_EQ(it.kind, c.kind) << c.type;
        EXPECT_EQ(it.order, c.order) << c.type;
        EXPECT_EQ(it.count, c.count) << c.type;
        EXPECT_EQ(it.parameters, c.v) << c.type;
    }
}

}  // namespace

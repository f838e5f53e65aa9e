// The Matern cache: sizing, key matching, cyclic slots, emptying on a higher
// order or the stale flag, hits equal to fresh evaluations, the chain rule to
// range and smoothness, and a failed evaluation stopping the step.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "korvel/covariance/tests/cov_test_support.h"

namespace kor_cov_test {
namespace {

struct Cache {
    MaternCache c{};
    std::vector<double> keys, values;
    Cache(double fraction, std::int64_t m) {
        c.fraction = fraction;
        kor_matern_cache_size(&c, m);
        keys.assign(c.slot_count, 0.0);
        values.assign(6 * c.slot_count, 0.0);
        c.keys = c.slot_count ? keys.data() : nullptr;
        c.values = c.slot_count ? values.data() : nullptr;
    }
};

// m observations give m(m-1)/2 pairs.
TEST(MaternCache, Sizing) {
    Cache off(0.2, 15);  // 105 pairs: 21 slots
    EXPECT_EQ(off.c.enabled, 1);
    EXPECT_EQ(off.c.slot_count, 21);
    MaternCache c100{};
    c100.fraction = 0.2;
    kor_matern_cache_size(&c100, 14);  // 91 pairs
    EXPECT_EQ(c100.enabled, 0);
    EXPECT_EQ(c100.fraction, 0.0);
    Cache big(0.2, 200);  // 19900 pairs
    EXPECT_EQ(big.c.slot_count, 500);
    Cache tiny(0.001, 20);  // 190 pairs x 0.001 < 1: enabled, no slots, not used
    EXPECT_EQ(tiny.c.enabled, 1);
    EXPECT_EQ(tiny.c.slot_count, 0);
    std::int32_t stale = 1;
    kor_matern_value(1.0, 2.0, 1.5, &tiny.c, 0, &stale, 10);
    EXPECT_EQ(stale, 1);  // the cache was not touched
}

TEST(MaternCache, KeysSlotsAndOrders) {
    Cache k(0.2, 15);  // 21 slots
    MaternCache& c = k.c;
    std::int32_t stale = 1;
    kor_matern_value(1.0, 1.0, 1.5, &c, 0, &stale, 10);
    EXPECT_EQ(stale, 0);
    EXPECT_EQ(c.keys[0], 1.0);
    // 1e-9 away shares the slot, 2e-8 away does not.
    kor_matern_value(1.0 + 1e-9, 1.0, 1.5, &c, 0, &stale, 10);
    EXPECT_EQ(c.keys[1], 0.0);
    kor_matern_value(1.0 + 2e-8, 1.0, 1.5, &c, 0, &stale, 10);
    EXPECT_EQ(c.next_slot, 1);
    EXPECT_EQ(c.keys[1], 1.0 + 2e-8);
    for (int i = 2; i < 21; ++i) kor_matern_value(1.0 + i, 1.0, 1.5, &c, 0, &stale, 10);
    EXPECT_EQ(c.next_slot, 20);
    kor_matern_value(50.0, 1.0, 1.5, &c, 0, &stale, 10);  // wraps to slot 0
    EXPECT_EQ(c.next_slot, 0);
    EXPECT_EQ(c.keys[0], 50.0);
    kor_matern_value(51.0, 1.0, 1.5, &c, 0, &stale, 10);
    EXPECT_EQ(c.keys[1], 51.0);
    // A request of order 2 empties the cache; later misses of order 0 are
    // evaluated at order 2, so their hits carry true derivatives.
    kor_matern_value(0.7, 1.0, 1.5, &c, 2, &stale, 10);
    EXPECT_EQ(c.held_order, 2);
    EXPECT_EQ(c.keys[1], 0.0);
    kor_matern_value(2.5, 1.0, 1.5, &c, 0, &stale, 10);
    kor_matern_value(2.5, 1.0, 1.5, &c, 2, &stale, 10);
    const std::vector<double> hit(c.result, c.result + 6);
    MaternCache fresh{};
    kor_matern_value(2.5, 1.0, 1.5, &fresh, 2, &stale, 10);
    for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(hit[i], fresh.result[i]) << i;
}

// Range and smoothness derivatives against central differences for both
// parameterisations; MATHSW with smoothness 1/2 is MATERN with the distance
// scaled by 2 sqrt(1/2).
TEST(MaternCache, ChainRule) {
    for (int subtype : {10, 11}) {
        for (double D : {0.3, 1.2, 4.0}) {
            const double rho = 1.7, nu = 1.3, h = 1e-5;
            auto val = [&](double r, double n) {
                MaternCache c{};
                std::int32_t s = 0;
                kor_matern_value(D, r, n, &c, 2, &s, subtype);
                return std::vector<double>(c.result, c.result + 6);
            };
            const auto m = val(rho, nu);
            const auto rp = val(rho + h, nu), rm = val(rho - h, nu);
            const auto np = val(rho, nu + h), nm = val(rho, nu - h);
            EXPECT_NEAR(m[kMaternDRange], (rp[0] - rm[0]) / (2 * h), 1e-8);
            EXPECT_NEAR(m[kMaternDNu], (np[0] - nm[0]) / (2 * h), 1e-8);
            EXPECT_NEAR(m[kMaternDRangeRange], (rp[kMaternDRange] - rm[kMaternDRange]) / (2 * h), 1e-6);
            EXPECT_NEAR(m[kMaternDRangeNu], (np[kMaternDRange] - nm[kMaternDRange]) / (2 * h), 1e-6);
            EXPECT_NEAR(m[kMaternDNuNu], (np[kMaternDNu] - nm[kMaternDNu]) / (2 * h), 1e-6);
        }
    }
    MaternCache a{}, b{};
    std::int32_t s = 0;
    kor_matern_value(1.0, 2.0, 0.5, &a, 0, &s, 11);
    kor_matern_value(1.0 * 2.0 * std::sqrt(0.5), 2.0, 0.5, &b, 0, &s, 10);
    EXPECT_DOUBLE_EQ(a.result[0], b.result[0]);
}

TEST(MaternCache, FailedEvaluationStops) {
    FakeServices fake;
    MaternCache c{};
    std::int32_t s = 0;
    try {
        kor_matern_value(1.0, 1.0, 2e8, &c, 0, &s, 10);
        FAIL() << "no stop";
    } catch (const Stopped& e) {
        EXPECT_EQ(e.number, 913);
        EXPECT_EQ(e.status, 1012);
    }
}

}  // namespace
}  // namespace kor_cov_test

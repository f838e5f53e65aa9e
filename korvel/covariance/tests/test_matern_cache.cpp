// The Matern cache: sizing, key matching, cyclic slots, emptying on a higher
// order or the stale flag, hits equal to fresh evaluations, the evaluations
// the cache saves on repeated distances and never adds on distinct ones, the
// chain rule to range and smoothness, and a failed evaluation stopping the
// step.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "korvel/covariance/tests/cov_test_support.h"

namespace kor_cov_test {
namespace {

struct Cache {
    MaternCache c{};
    std::vector<double> keys, values;
    std::vector<std::int8_t> orders;
    Cache(double fraction, std::int64_t m) {
        c.fraction = fraction;
        kor_matern_cache_size(&c, m);
        keys.assign(c.slot_count, 0.0);
        values.assign(kMaternSlotWidth * c.slot_count, 0.0);
        orders.assign(c.slot_count, 0);
        c.keys = c.slot_count ? keys.data() : nullptr;
        c.values = c.slot_count ? values.data() : nullptr;
        c.slot_orders = c.slot_count ? orders.data() : nullptr;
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
    // A request of order 2 empties the cache; a later miss of order 0 is
    // evaluated at order 0, and a request of order 2 for its key evaluates
    // again and raises the same slot, so a hit carries true derivatives.
    kor_matern_value(0.7, 1.0, 1.5, &c, 2, &stale, 10);
    EXPECT_EQ(c.held_order, 2);
    EXPECT_EQ(c.keys[1], 0.0);
    const std::int64_t before[3] = {c.evaluations[0], c.evaluations[1], c.evaluations[2]};
    kor_matern_value(2.5, 1.0, 1.5, &c, 0, &stale, 10);
    EXPECT_EQ(c.evaluations[0], before[0] + 1);
    EXPECT_EQ(c.next_slot, 1);
    EXPECT_EQ(c.slot_orders[1], 0);
    kor_matern_value(2.5, 1.0, 1.5, &c, 2, &stale, 10);
    EXPECT_EQ(c.evaluations[2], before[2] + 1);
    EXPECT_EQ(c.next_slot, 1);
    EXPECT_EQ(c.slot_orders[1], 2);
    EXPECT_EQ(c.keys[2], 0.0);
    kor_matern_value(2.5, 1.0, 1.5, &c, 2, &stale, 10);  // a hit: nothing evaluated
    kor_matern_value(2.5, 1.0, 1.5, &c, 1, &stale, 10);
    EXPECT_EQ(c.evaluations[1], before[1]);
    EXPECT_EQ(c.evaluations[2], before[2] + 1);
    kor_matern_value(2.5, 1.0, 1.5, &c, 2, &stale, 10);
    const std::vector<double> hit(c.result, c.result + 6);
    MaternCache fresh{};
    kor_matern_value(2.5, 1.0, 1.5, &fresh, 2, &stale, 10);
    for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(hit[i], fresh.result[i]) << i;
}

// The requests of the element kernels for one pass over the subjects at one
// set of parameters: R (order 0), dR in range and in smoothness (order 1),
// then the three second derivatives (order 2), each over all pairs of a
// subject before the next; the stale flag is raised once per pass. Returns
// the quantity each request asked for, in request order.
std::vector<double> kernel_requests(MaternCache* c,
                                    const std::vector<std::vector<double>>& subjects) {
    struct Request {
        int order, slot;
    };
    const Request pattern[] = {{0, kMaternValue},       {1, kMaternDRange},   {1, kMaternDNu},
                               {2, kMaternDRangeRange}, {2, kMaternDRangeNu}, {2, kMaternDNuNu}};
    std::vector<double> out;
    for (double rho : {1.3, 1.6}) {
        std::int32_t stale = 1;
        for (const std::vector<double>& distances : subjects)
            for (const Request& r : pattern)
                for (double D : distances) {
                    kor_matern_value(D, rho, 0.8, c, r.order, &stale, 10);
                    out.push_back(c->result[r.slot]);
                }
    }
    return out;
}

// The distances of every pair of m sites of each of 3 subjects: sites on an
// integer grid (distances repeat within and across subjects), or scattered
// (no two distances alike).
std::vector<std::vector<double>> site_distances(bool grid, int m) {
    std::vector<std::vector<double>> subjects;
    std::uint64_t state = 12345;
    const auto uniform = [&state]() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 11) / 9007199254740992.0;
    };
    for (int s = 0; s < 3; ++s) {
        std::vector<double> east(m), north(m), d;
        for (int i = 0; i < m; ++i) {
            east[i] = grid ? i % 4 : 4.0 * uniform();
            north[i] = grid ? i / 4 : 4.0 * uniform();
        }
        for (int i = 1; i < m; ++i)
            for (int j = 0; j < i; ++j)
                d.push_back(std::hypot(east[i] - east[j], north[i] - north[j]));
        subjects.push_back(d);
    }
    return subjects;
}

// Kernel evaluations by order with the cache and without (SEARCHFAC=0): on
// scattered sites the cache evaluates exactly what no cache does, order by
// order, and returns the same numbers; on a grid it evaluates a fraction of
// them and returns the same numbers to rounding.
TEST(MaternCache, EvaluationsAgainstNoCache) {
    struct Case {
        bool grid;
        int m;
        double fraction;
    };
    const Case cases[] = {{false, 16, 0.2}, {false, 16, 0.5}, {true, 16, 0.2}, {true, 16, 0.5}};
    for (const Case& k : cases) {
        const auto subjects = site_distances(k.grid, k.m);
        Cache on(k.fraction, k.m), off(0.0, k.m);
        ASSERT_GT(on.c.slot_count, 0);
        ASSERT_EQ(off.c.enabled, 0);
        const std::vector<double> a = kernel_requests(&on.c, subjects);
        const std::vector<double> b = kernel_requests(&off.c, subjects);
        ASSERT_EQ(a.size(), b.size());
        const std::int64_t requests = static_cast<std::int64_t>(b.size());
        EXPECT_EQ(off.c.evaluations[0] + off.c.evaluations[1] + off.c.evaluations[2], requests);
        const std::string what = std::string(k.grid ? "grid" : "scattered") +
                                 " m=" + std::to_string(k.m) +
                                 " fraction=" + std::to_string(k.fraction);
        if (!k.grid) {
            for (int o = 0; o < 3; ++o)
                EXPECT_EQ(on.c.evaluations[o], off.c.evaluations[o]) << what << " order " << o;
            for (std::size_t i = 0; i < a.size(); ++i)
                ASSERT_EQ(a[i], b[i]) << what << " request " << i;
        } else {
            for (int o = 0; o < 3; ++o)
                EXPECT_LE(on.c.evaluations[o], off.c.evaluations[o]) << what << " order " << o;
            EXPECT_LT(on.c.evaluations[0] + on.c.evaluations[1] + on.c.evaluations[2],
                      requests / 10)
                << what;
            for (std::size_t i = 0; i < a.size(); ++i)
                ASSERT_TRUE(near(a[i], b[i], 1e-12, 1e-15))
                    << what << " request " << i << ": " << a[i] << " " << b[i];
        }
    }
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
            EXPECT_NEAR(m[kMaternDRangeRange], (rp[kMaternDRange] - rm[kMaternDRange]) / (2 * h),
                        1e-6);
            EXPECT_NEAR(m[kMaternDRangeNu], (np[kMaternDRange] - nm[kMaternDRange]) / (2 * h),
                        1e-6);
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

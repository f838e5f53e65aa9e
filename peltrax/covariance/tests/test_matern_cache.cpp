// The Matern correlation through the record's cache: reference values, the
// cache's sharing and replacement rules, and cached = uncached bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/numeric/matern.h"
#include "peltrax/covariance/cov_element.h"
#include "peltrax/covariance/tests/cov_fixture.h"

namespace {

using namespace ovr::peltrax;
using pcov_test::CovEnv;

struct MaternFixture : ::testing::Test {
    CovEnv env;
    MaternCache cache{};
    double params[2] = {0, 0};
    MaternFixture() {
        cache.enabled = 1;
        cache.capacity = 1 << 20;
        cache.last_params = params;
    }
    ~MaternFixture() override { matern_cache_clear(&cache, &env.pool.base); }
    MaternResult get(double d, double a, double nu, int order, MaternCache* c = nullptr) {
        MaternCache* use = c != nullptr ? c : &cache;
        EXPECT_EQ(matern_value(&env.ctx, d, a, nu, use, order), 0);
        return use->result;
    }
};

bool same_bits(const MaternResult& a, const MaternResult& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// common/numeric/tests/data/matern_plain.csv holds the correlation at the
// Bessel argument d / a; the scaled distance 2 d' sqrt(nu) / a' reaches it
// with a' = 1 and d' = (d / a) / (2 sqrt(nu)).
TEST_F(MaternFixture, ElementMatchesReferenceTable) {
    std::ifstream in("../../common/numeric/tests/data/matern_plain.csv");
    ASSERT_TRUE(in.good());
    std::string line;
    std::getline(in, line);
    std::vector<double> coords(4, 0.0);
    RandomEffectRecord r = pcov_test::make_record(kCovSP, 2, kSpMAT, false);
    r.coord_count = 2;
    r.coords = coords.data();
    r.matern = &cache;
    int rows = 0;
    while (std::getline(in, line)) {
        double d, a, nu, value;
        char c;
        std::stringstream s(line);
        s >> d >> c >> a >> c >> nu >> c >> value;
        const double x = d / a;
        if (x < 1e-7) continue;  // below the evaluation floor
        coords[2] = x / (2 * std::sqrt(nu));
        std::vector<double> th = {1.0, nu};
        const double got = cov_element(&env.ctx, &r, th.data(), 1, 0, 1, 0, 0);
        EXPECT_NEAR(got, value, 1e-11 * std::max(1e-4, value)) << x << " " << nu;
        ++rows;
    }
    EXPECT_GT(rows, 90);
}

TEST_F(MaternFixture, CachedEqualsUncachedBitForBit) {
    MaternCache plain{};
    const double ds[] = {0.0, 0.3, 1.0, 2.0, 0.3, 1.0};
    for (int order : {0, 2, 1, 0, 2}) {
        for (double d : ds) {
            for (double a : {1.5, 3.0}) {
                const MaternResult c = get(d, a, 0.8, order);
                const MaternResult u = get(d, a, 0.8, order, &plain);
                EXPECT_TRUE(same_bits(c, u)) << order << " " << d << " " << a;
            }
        }
    }
    EXPECT_EQ(plain.nodes, 0);
    EXPECT_EQ(plain.bytes_used, 0);
}

TEST_F(MaternFixture, NodesAreSharedReplacedAndReused) {
    get(1.0, 2.0, 0.5, 0);
    EXPECT_EQ(cache.nodes, 1);
    const int64_t small = cache.bytes_used;
    // A higher order replaces the node; a lower one reuses it.
    get(1.0, 2.0, 0.5, 2);
    EXPECT_EQ(cache.nodes, 1);
    const int64_t big = cache.bytes_used;
    EXPECT_EQ(big - small, 5 * 8);
    get(1.0, 2.0, 0.5, 0);
    EXPECT_EQ(cache.bytes_used, big);
    // (1, 2) and (2, 4) share one entry; their range derivatives differ by the
    // chain rule's factor a: d/da at (2, 4) is half that at (1, 2).
    const MaternResult r1 = get(1.0, 2.0, 0.5, 1);
    const MaternResult r2 = get(2.0, 4.0, 0.5, 1);
    EXPECT_EQ(cache.nodes, 1);
    EXPECT_EQ(r1.value, r2.value);
    EXPECT_DOUBLE_EQ(r2.d_a, 0.5 * r1.d_a);
    // Distance 0 is evaluated at the scaled distance 1e-7.
    const MaternResult z = get(0.0, 2.0, 0.5, 0);
    ovr::numeric::MaternEval ev{};
    ev.nu = 0.5;
    ev.distance = 1e-7;
    ASSERT_EQ(ovr::numeric::matern_correlation(&ev), 0);
    EXPECT_EQ(z.value, ev.value);
    EXPECT_EQ(cache.nodes, 2);
}

TEST_F(MaternFixture, CapacityResetAndDisabledCache) {
    cache.capacity = 1;  // one node fits, then caching stops
    get(0.5, 1.0, 1.5, 0);
    get(0.7, 1.0, 1.5, 0);
    EXPECT_EQ(cache.nodes, 1);
    // The first check stores the pair (and asks for a reset: the pair kept
    // differs); an unchanged pair with a tree asks for nothing; a change does.
    const double p0[2] = {1.0, 1.5};
    const double* levels[1] = {p0};
    matern_cache_check(&cache, levels, 1);
    EXPECT_EQ(cache.reset_needed, 1);
    EXPECT_EQ(params[0], 1.0);
    get(0.9, 1.0, 1.5, 0);
    EXPECT_EQ(cache.reset_needed, 0);
    EXPECT_EQ(cache.nodes, 1);
    matern_cache_check(&cache, levels, 1);
    EXPECT_EQ(cache.reset_needed, 0);
    const double p1[2] = {1.0, 1.6};
    levels[0] = p1;
    matern_cache_check(&cache, levels, 1);
    EXPECT_EQ(cache.reset_needed, 1);
    cache.enabled = 0;
    get(1.1, 1.0, 1.5, 2);
    EXPECT_EQ(cache.nodes, 1);
    cache.enabled = 1;
    matern_cache_clear(&cache, &env.pool.base);
    EXPECT_EQ(env.pool.live, 0);
}

TEST_F(MaternFixture, FailedCorrelationAndFailedAllocation) {
    // A smoothness beyond the library's range fails: status 1, nothing kept.
    EXPECT_EQ(matern_value(&env.ctx, 1.0, 1.0, 1e9, &cache, 0), 1);
    EXPECT_EQ(cache.nodes, 0);
    // The element is 0 then.
    std::vector<double> coords = {0, 0, 1, 0};
    RandomEffectRecord r = pcov_test::make_record(kCovSP, 2, kSpMAT, true);
    r.coord_count = 2;
    r.coords = coords.data();
    r.matern = &cache;
    std::vector<double> th = {2.0, 1.0, 1e9};
    EXPECT_EQ(cov_element(&env.ctx, &r, th.data(), 1, 0, 1, 0, 0), 0.0);
    // No memory for a node ends the step with 1016.
    env.pool.fail_after = 0;
    try {
        matern_value(&env.ctx, 1.0, 1.0, 0.5, &cache, 0);
        ADD_FAILURE() << "no stop";
    } catch (const pcov_test::Stopped& s) {
        EXPECT_EQ(s.status, 1016);
    }
}

// The cache holds a quarter of the memory the host reports, less one node
// of order 2 (104 bytes); without a report it keeps 16 MB.
TEST(MaternCacheCapacity, QuarterOfTheReportedMemory) {
    const struct {
        int32_t kilobytes;
        int64_t bytes;
    } cases[] = {{0, 16777216}, {-1, 16777216}, {1, 152}, {4, 920}, {4194304, 1073741720},
                 {2147483647, 549755813632 - 104}};
    for (const auto& c : cases) EXPECT_EQ(matern_cache_capacity(c.kilobytes), c.bytes) << c.kilobytes;
}

}  // namespace

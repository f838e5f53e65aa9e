// Distribution and link codes from data values: the words in table order,
// numbers tested in range before they are converted, and the default link
// of a link variable the statements create.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "peltrax/data/dist_link.h"
#include "peltrax/records/fit_context.h"

namespace ovr::peltrax {
namespace {

TEST(DistLink, TextsGiveCodesInTableOrder) {
    struct Case {
        const char* text;
        int32_t dist;
    };
    const Case dists[] = {
        {"normal", 1},   {" Gaussian", 1}, {"NORMAL", 1},    {"bin     ", 3}, {"binary", 4},  {"binomial", 3},
        {"bin", 3},      {"bi", 17},     {"tweedie", 10},  {"t", 10},        {"poisson", 2},  {"ig", 6},      {"NB", 7},
        {"lognormal", 11}, {"beta", 12},   {"multinomial", 14}, {"weibull", 13}, {"", 17},     {"xyz", 17},
    };
    for (const Case& c : dists) EXPECT_EQ(dist_from_text(c.text, int64_t(std::strlen(c.text))), c.dist) << c.text;
    const Case links[] = {{"log     ", 4}, {"logit", 2}, {"loglog", 6}, {"identity", 1}, {"cloglog", 5},
                          {"probit", 3},   {"log", 4},  {"cumlogit", 11}, {"spec", 15}, {"", 99}};
    for (const Case& c : links) EXPECT_EQ(link_from_text(c.text, int64_t(std::strlen(c.text))), c.dist) << c.text;
}

// A number is tested in range as a double: NaN, infinities and values far
// beyond int32 give the unknown code instead of an undefined conversion.
TEST(DistLink, NumbersOutsideTheCodesAreUnknown) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double v;
        int32_t dist;
        int32_t link;
    };
    const Case cases[] = {{14.7, 14, 14}, {1.0, 1, 1},   {0.0, 17, 17},  {-3.0, 17, 17}, {15.0, 17, 15},
                          {16.0, 17, 17}, {nan, 17, 17}, {inf, 17, 17}, {-inf, 17, 17}, {1e300, 17, 17},
                          {4294967298.0, 17, 17}};
    for (const Case& c : cases) {
        EXPECT_EQ(dist_from_number(c.v), c.dist) << c.v;
        EXPECT_EQ(link_from_number(c.v), c.link) << c.v;
    }
}

// A link variable the statements create gets its distribution's default in
// its cell, and the caller reads the same code.
TEST(DistLink, ComputedLinkVariableGetsTheDefaultCode) {
    PelFitContext ctx{};
    ctx.dist = kDistByObs;
    ctx.link = kLinkByObs;
    struct Case {
        const char* dist;
        int32_t dist_code;
        int32_t link_code;
    };
    const Case cases[] = {{"gamma", 5, 4}, {"binomial", 3, 2}, {"normal", 1, 1}, {"invgauss", 6, 8}, {"t", 10, 1}};
    for (const Case& c : cases) {
        ByObsValue dist{0, 0, 0, c.dist, int64_t(std::strlen(c.dist)), 8, nullptr};
        double cell = -1;
        ByObsValue link{1, 1, 0, nullptr, 0, 0, &cell};
        int32_t d = -1, l = -1;
        EXPECT_EQ(obs_dist_link_codes(&ctx, &dist, &link, &d, &l), 0);
        EXPECT_EQ(d, c.dist_code);
        EXPECT_EQ(l, c.link_code) << c.dist;
        EXPECT_EQ(cell, double(c.link_code));
    }
    // Without variables the fit's own codes come back.
    ctx.dist = kDistPoisson;
    ctx.link = kLinkLog;
    int32_t d = 0, l = 0;
    EXPECT_EQ(obs_dist_link_codes(&ctx, nullptr, nullptr, &d, &l), 0);
    EXPECT_EQ(d, kDistPoisson);
    EXPECT_EQ(l, kLinkLog);
}

}  // namespace
}  // namespace ovr::peltrax

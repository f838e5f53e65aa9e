#include <gtest/gtest.h>

#include <cmath>

#include "common/numeric/matern.h"
#include "common/numeric/numeric_status.h"
#include "common/numeric/tests/numeric_test_support.h"
#include "common/numeric/trapezoid.h"

namespace ovr::numeric {
namespace {

using testing::near_rel;

struct Scalar {
    double (*g)(double);
    int fail_after = -1;  // fail at this evaluation (0-based), -1 never
    int calls = 0;
};

std::int32_t scalar_integrand(void*, double s, double* out, TrapezoidRun* run) {
    auto* sc = static_cast<Scalar*>(run->settings->user_data);
    if (sc->calls++ == sc->fail_after) return 42;
    out[0] = sc->g(s);
    return 0;
}

struct Fixture {
    TrapezoidSettings settings{};
    double workspace[6];
    TrapezoidRun run{};
    Fixture(std::int32_t mode, Scalar* sc, double lower = 0.0, double upper = 0.0) {
        settings.tolerance = 1e-13;
        settings.lower = lower;
        settings.upper = upper;
        settings.start = mode == kRangeWholeLine ? 0.0 : 1.0;
        settings.default_start = mode == kRangeWholeLine ? 0.5 : 1.0;
        settings.max_halvings = 12;
        settings.range_mode = mode;
        settings.relative = 1;
        settings.previous_offset = settings.current_offset = kTrapezoidOffsetStart;
        settings.user_data = sc;
        run = TrapezoidRun{&settings, 1, workspace, scalar_integrand, 0, 0};
    }
};

TEST(Trapezoid, ThreeRangeModes) {
    Scalar gauss{[](double x) { return std::exp(-x * x); }};
    Fixture whole(kRangeWholeLine, &gauss);
    ASSERT_EQ(trapezoid_integrate(&whole.run), 0);
    EXPECT_TRUE(near_rel(whole.workspace[0], std::sqrt(3.141592653589793), 1e-12));

    Scalar expo{[](double s) { return std::exp(-s); }};
    Fixture half(kRangeHalfLine, &expo);
    ASSERT_EQ(trapezoid_integrate(&half.run), 0);
    EXPECT_TRUE(near_rel(half.workspace[0], 1.0, 1e-12));

    // Finite range [1, 3]: the integrand receives the offset from 1.
    Scalar square{[](double s) { return (1 + s) * (1 + s); }};
    Fixture finite(kRangeFinite, &square, 1.0, 3.0);
    ASSERT_EQ(trapezoid_integrate(&finite.run), 0);
    EXPECT_TRUE(near_rel(finite.workspace[0], 26.0 / 3.0, 1e-12));
}

TEST(Trapezoid, FailuresArePropagated) {
    Scalar expo{[](double s) { return std::exp(-s); }};
    Fixture none(kRangeHalfLine, &expo);
    none.run.integrand = nullptr;
    EXPECT_EQ(trapezoid_integrate(&none.run), kTrapezoidNoIntegrand);
    // A failing integrand stops the integration: in the first pass with status 1, in a
    // halving pass with 2 (downward side first).
    Scalar early{[](double s) { return std::exp(-s); }, 3};
    Fixture first(kRangeHalfLine, &early);
    EXPECT_EQ(trapezoid_integrate(&first.run), kTrapezoidFirstPassFailed);
    EXPECT_EQ(early.calls, 4);
    Scalar counting{[](double s) { return std::exp(-s); }};
    Fixture probe(kRangeHalfLine, &counting);
    probe.settings.max_halvings = 0;
    ASSERT_EQ(trapezoid_integrate(&probe.run), kTrapezoidTooManyHalvings);
    const int first_pass_points = counting.calls;  // the central point and both sweeps
    Scalar late{[](double s) { return std::exp(-s); }, first_pass_points + 1};
    Fixture halving(kRangeHalfLine, &late);
    EXPECT_EQ(trapezoid_integrate(&halving.run), kTrapezoidDownFailed);
    // Too few halvings allowed.
    Scalar slow{[](double s) { return 1.0 / (1.0 + s * s); }};
    Fixture capped(kRangeHalfLine, &slow);
    capped.settings.max_halvings = 0;
    EXPECT_EQ(trapezoid_integrate(&capped.run), kTrapezoidTooManyHalvings);
}

// ν = 1e8 with d = 5: the exponent of the integrand is about -3.3e9, beyond what the
// running offset can hold. The integrand reports it and the failure reaches the caller
// with missing results (the integrator does not reuse a stale value).
TEST(Trapezoid, MaternIntegrandFailureReachesTheCaller) {
    MaternEval e{};
    e.nu = 1e8;
    e.distance = 5.0;
    e.order = 1;
    e.requested_only = 1;
    EXPECT_EQ(matern_correlation(&e), kTrapezoidFirstPassFailed);
    EXPECT_TRUE(is_ordinary_missing(e.value));
    EXPECT_TRUE(is_ordinary_missing(e.d_nu));
    EXPECT_EQ(e.first, nullptr);
    EXPECT_EQ(e.nu, 1e8);
    EXPECT_EQ(e.distance, 5.0);
}

}  // namespace
}  // namespace ovr::numeric

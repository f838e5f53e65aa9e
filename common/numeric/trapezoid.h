// Vector trapezoidal integration with step halving over the whole line, a half-line
// (in the logarithm of the distance from its end) or a finite interval (through a
// logistic map), with an optional running exponent offset that the integrand raises
// so that every term stays within the range of doubles.
#pragma once

#include <cstdint>

namespace ovr::numeric {

inline constexpr std::int32_t kRangeWholeLine = 1;
inline constexpr std::int32_t kRangeHalfLine = 2;
inline constexpr std::int32_t kRangeFinite = 3;

// Statuses of trapezoid_integrate.
inline constexpr std::int32_t kTrapezoidFirstPassFailed = 1;
inline constexpr std::int32_t kTrapezoidDownFailed = 2;
inline constexpr std::int32_t kTrapezoidUpFailed = 3;
inline constexpr std::int32_t kTrapezoidTooManyHalvings = 4;
inline constexpr std::int32_t kTrapezoidDiverged = 5;
inline constexpr std::int32_t kTrapezoidTooManyPoints = 6;
inline constexpr std::int32_t kTrapezoidAtLowerLimit = 7;  // tolerated: the point adds 0
inline constexpr std::int32_t kTrapezoidNoIntegrand = 100000;

inline constexpr std::int32_t kTrapezoidOffsetStart = -2147483647;
inline constexpr std::int32_t kTrapezoidPrecisionSelector = 1234567;
inline constexpr std::int32_t kTrapezoidMinimumCap = 32767;

struct TrapezoidSettings {
    double tolerance;
    double third_tolerance;    // work: 0.33333333333333 tolerance
    double lower;              // a
    double upper;              // b (finite range)
    double width;              // work: b - a
    std::int32_t points_down;  // set to 10000 at entry, then the counts reached
    std::int32_t points_up;
    std::int32_t status;  // 0, or 7 when a point fell on the lower limit
    double start;
    double default_start;  // also the initial step
    double step;           // work
    double next_step;      // work
    std::int32_t max_halvings;
    std::int32_t range_mode;
    std::int32_t relative;  // non-zero: the convergence test is relative
    double exponent_base;
    std::int32_t previous_offset;  // both start at kTrapezoidOffsetStart
    std::int32_t current_offset;   // raised by the integrand
    std::int32_t exponent_scaling;
    void* user_data;
    double step_factor;       // work
    double half_step_factor;  // work
    double point;             // work
    std::int32_t direction;   // work: 1 down, 2 up
    std::int32_t precision_selector;
};

struct TrapezoidRun;
// Writes the run's dimension of values at s (the offset from the lower limit in the
// half-line and finite modes); a non-zero return other than kTrapezoidAtLowerLimit is
// a failure and ends the integration.
using TrapezoidIntegrand = std::int32_t (*)(void* unused, double s, double* out, TrapezoidRun* run);

struct TrapezoidRun {
    TrapezoidSettings* settings;
    std::int32_t dimension;  // m
    double* workspace;       // 6 m doubles; the integrals end in the first m
    TrapezoidIntegrand integrand;
    std::int32_t first_pass;
    std::int32_t evaluation_cap;
};

std::int32_t trapezoid_integrate(TrapezoidRun* run);
// One direction of the current pass; count is the number of points (in: the count of
// the halving pass, out: the count reached by a first pass).
std::int32_t trapezoid_sweep(TrapezoidRun* run, std::int32_t* count);

}  // namespace ovr::numeric

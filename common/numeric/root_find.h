// One-dimensional level search on a callback: from the point x0 of its maximum f0,
// find on either side where f falls to f0 + offset (offset <= 0), within optional
// bounds; or locate the maximum itself.
#pragma once

#include <cstdint>

namespace ovr::numeric {

inline constexpr std::int32_t kRootTaskMaximum = 1;
inline constexpr std::int32_t kRootTaskUp = 2;
inline constexpr std::int32_t kRootTaskDown = 4;

inline constexpr std::int32_t kRootUnbounded = 1;
inline constexpr std::int32_t kRootLowerBound = 2;
inline constexpr std::int32_t kRootBothBounds = 3;

inline constexpr std::int32_t kRootSkipLower = 1;
inline constexpr std::int32_t kRootSkipUpper = 2;
inline constexpr std::int32_t kRootReachedLower = 1;
inline constexpr std::int32_t kRootReachedUpper = 2;

// Statuses besides 0 and the callback's own.
inline constexpr std::int32_t kRootIndistinguishable = -1;  // accepted by callers
inline constexpr std::int32_t kRootBadRequest = 1;
inline constexpr std::int32_t kRootEvaluationLimit = 3;
inline constexpr std::int32_t kRootTooManyHalvings = 10000;

// status 0 means the value is valid.
using RootCallback = void (*)(double x, double* value, std::int32_t* status, void* data);

struct RootSearch {
    std::int32_t task;
    double step;
    double working_step;
    double tolerance;
    std::int32_t mode;
    std::int32_t integer_flag;
    std::int32_t skip_bound_values;
    std::int32_t halve_on_failure;
    std::int32_t evaluation_limit;  // <= 0: 10000
    void* callback_data;
    std::int32_t f0_known;
    std::int32_t bound_reached;  // out: kRootReachedLower / kRootReachedUpper bits
    double start;
    double x0, f0;
    double offset;
    double lower_x, upper_x;  // out: the crossings
    double lower_f, upper_f;
    double lower_bound, upper_bound;
    double f_near_lower, f_near_upper;  // out: missing unless evaluated
    RootCallback callback;
    std::int32_t evaluations;                           // not reset by the routine
    std::int32_t halvings;                              // not reset by the routine
    std::int32_t side;                                  // work
    double triple_ratio;                                // work
    double step_factor;                                 // work
    double target;                                      // work
    double last_x, last_f;                              // work
    double down_u, up_u;                                // work: search coordinates
    double factor, inverse_factor;                      // work
    double middle, lower_half_width, upper_half_width;  // work (both bounds)
    double bracket[4];                                  // work: xa, fa, xb, fb
    double safeguard[4];                                // work: L.x, L.f, R.x, R.f
    double triple[6];  // work: x1, f1, x2, f2, x3, f3 of the maximum task
};

// The second argument is accepted for the callers' convention and not used.
std::int32_t root_find_1d(RootSearch* search, std::int32_t unused = 1);
std::int32_t root_bracket_step(RootSearch* search);
std::int32_t root_maximum_bracket(RootSearch* search);
std::int32_t root_maximum_refine(RootSearch* search);
std::int32_t root_maximum_refine_integer(RootSearch* search);

}  // namespace ovr::numeric

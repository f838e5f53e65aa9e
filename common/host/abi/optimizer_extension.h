// The host's optimiser extension qxznlo as the modules reach it: loaded by
// name through the kernel's extension loader, its interface creates optimiser
// objects that minimise a function given by callbacks (value; value and
// gradient) over box bounds from a start point, and keep a clock for timing.
//
// Run codes 1 to 10 are successes (1 converged on the gradient, 2 on the
// relative decrease of the value, 3 the start already optimal); a failure is
// negative: -1 no options applied, -2 bad dimension or bounds (lower > upper,
// NaN), -3 a callback failed or returned a value that is not finite, -4 the
// iteration limit, -5 the minimiser's own failure, -6 no memory.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr char16_t kOptimizerExtensionName[] = u"qxznlo";
inline constexpr int64_t kOptimizerExtensionNameLength = 6;

// ---- the interface (a slot object) --------------------------------------------------------
inline constexpr int kOptimizerInterfaceRelease = 2;
inline constexpr int kOptimizerInterfaceCreate = 14;
struct BoxMinObject;
using BoxMinInterfaceReleaseFn = int32_t (*)(void* interface_object);
// (interface, 0) -> a new optimiser object, null without memory.
using BoxMinCreateFn = BoxMinObject* (*)(void* interface_object, int64_t zero);

// ---- object operations (slots of the object's operation table) ----------------------------
inline constexpr int kOptimizerOpPrepare = 5;  // (object) -> 0: a new minimisation
inline constexpr int kOptimizerOpRelease = 6;  // (&object) -> 0, the pointer cleared
inline constexpr int kOptimizerOpApply = 8;    // (object) -> 0, or a negative code
inline constexpr int kOptimizerOpRun = 9;      // (object) -> run code
inline constexpr int kOptimizerOpCount = 10;
using BoxMinOpFn = int32_t (*)(BoxMinObject* object);
using BoxMinReleaseFn = int32_t (*)(BoxMinObject** object);

inline constexpr int32_t kOptimizerRunFirstSuccess = 1;
inline constexpr int32_t kOptimizerRunLastSuccess = 10;
inline constexpr int32_t kOptimizerConvergedGradient = 1;
inline constexpr int32_t kOptimizerConvergedValue = 2;
inline constexpr int32_t kOptimizerStartOptimal = 3;
inline constexpr int32_t kOptimizerNotApplied = -1;
inline constexpr int32_t kOptimizerBadProblem = -2;
inline constexpr int32_t kOptimizerCallbackFailed = -3;
inline constexpr int32_t kOptimizerIterationLimit = -4;
inline constexpr int32_t kOptimizerMinimiserFailed = -5;
inline constexpr int32_t kOptimizerNoMemory = -6;

// ---- callbacks: entry 1 value, entry 2 value and gradient -----------------------------------
// Both take the optimiser object and return 0 (anything else stops the run with
// -3). The point is the object's options' x; the value goes to the result
// record's minimum, the gradient to its gradient vector.
inline constexpr int kOptimizerCallbackValue = 1;
inline constexpr int kOptimizerCallbackGradient = 2;
using BoxMinCallbackFn = int32_t (*)(BoxMinObject* object);

// ---- the option record (zero-filled at creation; applied by operation 8) -----------------
struct BoxMinOptions {
    uint32_t flags;             //   0: bit 0 prints iterations (ignored)
    uint8_t reserved4[15];      //   4
    uint8_t bounded;            //  19: 1 when lower and upper are given
    uint8_t reserved20[68];     //  20
    int32_t memory;             //  88: corrections kept (10 when 0)
    uint8_t reserved92[28];     //  92
    int32_t n;                  // 120: number of parameters
    uint8_t reserved124[40];    // 124
    int32_t gradient_given;     // 164: 1: callback 2 gives the gradient
    int32_t value_given;        // 168: 1: callback 1 gives the value
    int32_t max_iterations;     // 172: 0: 1000
    double value_tolerance;     // 176: relative decrease; 0: 1e-15
    double gradient_tolerance;  // 184: projected-gradient norm; 0: 1e-12
    uint8_t reserved192[288];   // 192
    double* x;                  // 480: start in, minimiser out
    uint8_t reserved488[48];    // 488
    const double* lower;        // 536
    const double* upper;        // 544
    uint8_t reserved552[8];     // 552
    void* user;                 // 560: the caller's record for its callbacks
};
static_assert(offsetof(BoxMinOptions, bounded) == 19);
static_assert(offsetof(BoxMinOptions, memory) == 88);
static_assert(offsetof(BoxMinOptions, n) == 120);
static_assert(offsetof(BoxMinOptions, gradient_given) == 164);
static_assert(offsetof(BoxMinOptions, value_given) == 168);
static_assert(offsetof(BoxMinOptions, x) == 480);
static_assert(offsetof(BoxMinOptions, lower) == 536);
static_assert(offsetof(BoxMinOptions, upper) == 544);
static_assert(offsetof(BoxMinOptions, user) == 560);
static_assert(sizeof(BoxMinOptions) == 568);

// ---- the result record ------------------------------------------------------------------
struct BoxMinResult {
    int32_t code;         //  0: last run code
    int32_t iterations;   //  4
    uint8_t reserved8[48];
    double minimum;       // 56: the value at x (written by the callbacks)
    double* gradient;     // 64: n doubles (written by callback 2)
};
static_assert(offsetof(BoxMinResult, minimum) == 56);
static_assert(offsetof(BoxMinResult, gradient) == 64);

// ---- the statistics record --------------------------------------------------------------
struct BoxMinClockReading {
    int64_t nanoseconds;  // 0: a steady clock
    uint8_t reserved[112];
};
static_assert(sizeof(BoxMinClockReading) == 120);

struct BoxMinStatistics {
    uint8_t reserved0[24];
    int32_t value_count;     //  24: value evaluations (counted by the callbacks)
    int32_t gradient_count;  //  28: gradient evaluations
    uint8_t reserved32[392];
    double* value_sink;      // 424: receives each value, when set
    uint8_t reserved432[136];
    double take_reference;   // 568: 1: the next elapsed-time request sets the reference
    BoxMinClockReading reference;  // 576
};
static_assert(offsetof(BoxMinStatistics, value_count) == 24);
static_assert(offsetof(BoxMinStatistics, value_sink) == 424);
static_assert(offsetof(BoxMinStatistics, take_reference) == 568);
static_assert(offsetof(BoxMinStatistics, reference) == 576);

// ---- the clock (a slot object) ------------------------------------------------------------
inline constexpr int kOptimizerClockRead = 14;
inline constexpr int kOptimizerClockElapsed = 15;
inline constexpr int kOptimizerClockSlots = 16;
// (clock, reading out) -> 0.
using BoxMinClockReadFn = int32_t (*)(void* clock, BoxMinClockReading* reading);
// (clock, statistics, reading, whole seconds out, microseconds out) -> 0: the time
// from the statistics' reference to the reading.
using BoxMinClockElapsedFn = int32_t (*)(void* clock, BoxMinStatistics* statistics,
                                            const BoxMinClockReading* reading,
                                            int64_t* seconds, int64_t* microseconds);

// ---- the optimiser object ------------------------------------------------------------------
struct BoxMinObject {
    void* const* ops;             //   0: kOptimizerOpCount operations
    BoxMinObject* self;        //   8: set by the caller
    void* callbacks[3];           //  16: entries 1 and 2
    BoxMinOptions* options;    //  40
    uint8_t reserved48[56];       //  48
    BoxMinResult* result;      // 104
    uint8_t reserved112[32];      // 112
    BoxMinStatistics* statistics;  // 144
    uint8_t reserved152[104];     // 152
    void* clock;                  // 256
};
static_assert(offsetof(BoxMinObject, callbacks) == 16);
static_assert(offsetof(BoxMinObject, options) == 40);
static_assert(offsetof(BoxMinObject, result) == 104);
static_assert(offsetof(BoxMinObject, statistics) == 144);
static_assert(offsetof(BoxMinObject, clock) == 256);

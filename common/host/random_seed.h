// The random-number seed of an invocation and the macro variables SYSRANDOM (the
// seed in effect) and SYSRANEND (the seed at the end of the run).
#pragma once

#include <cstdint>

inline constexpr int32_t kSeedKeep = 0;
inline constexpr int32_t kSeedPublishStart = 1;
inline constexpr int32_t kSeedPublishEnd = 2;

// Mode 0 keeps a usable seed (1..2147483646) or takes a clock seed; mode 1 also
// publishes SYSRANDOM; mode 2 publishes SYSRANEND as the seed stands. Returns the
// seed, or the answer of hostSetMacroVar when a variable was published.
int32_t resolve_random_seed(int32_t* seed, int32_t mode);

// The seed derived from a clock reading in milliseconds: the fraction of the
// current second scaled to 1..1000000000.
int32_t clock_seed(double millis);

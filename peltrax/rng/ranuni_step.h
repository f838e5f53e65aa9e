// One step of the multiplicative congruential generator with multiplier
// 397204094 and modulus 2^31 - 1. Also compiled into KORVEL.
#pragma once

#include <cstdint>

namespace ovr::rng {

inline constexpr uint32_t kRanuniMultiplier = 397204094u;
inline constexpr uint32_t kRanuniModulus = 2147483647u;  // 2^31 - 1

// Replaces *x by 397204094 * x mod (2^31 - 1) and returns the new x / (2^31 - 1).
double ranuni_step(uint32_t* x);

// The same step without the scaling.
inline uint32_t ranuni_advance(uint32_t x) {
    const uint64_t product = static_cast<uint64_t>(kRanuniMultiplier) * x;
    uint64_t sum = (product & kRanuniModulus) + (product >> 31);
    if (sum >= kRanuniModulus) sum -= kRanuniModulus;
    return static_cast<uint32_t>(sum);
}

}  // namespace ovr::rng

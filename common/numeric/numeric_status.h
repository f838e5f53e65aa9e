// Shared values of the numeric library: the host's missing values, the
// largest finite double returned on overflow, and the underflow/overflow
// limits that several routines test against.
#pragma once

#include <bit>
#include <cstdint>

namespace ovr::numeric {

// Bit pattern of the ordinary missing value ".".
inline constexpr std::uint64_t kOrdinaryMissingBits = 0xFFFFD10000000000ULL;
// A double whose top 16 bits are all ones is one of the special missing values.
inline constexpr std::uint64_t kSpecialMissingMask = 0xFFFF000000000000ULL;

inline double ordinary_missing() { return std::bit_cast<double>(kOrdinaryMissingBits); }

inline bool is_special_missing(double x) {
    return (std::bit_cast<std::uint64_t>(x) & kSpecialMissingMask) == kSpecialMissingMask;
}

inline bool is_ordinary_missing(double x) {
    return std::bit_cast<std::uint64_t>(x) == kOrdinaryMissingBits;
}

inline constexpr double kLargestDouble = 1.7976931348623157e308;
// Smallest positive normal double.
inline constexpr double kSmallestNormal = 2.225073858507202e-308;
// Below this argument the exponential is taken as exactly 0 (no denormals).
inline constexpr double kExpUnderflowLimit = -708.3964185;
// ln of the largest double, rounded to a double.
inline constexpr double kLogLargestDouble = 709.782712893384;

}  // namespace ovr::numeric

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

// The two letters that stand for the open ends of an interval: ".I" (plus
// infinity) and ".M" (minus infinity). The kind byte (bits 40 to 47) of a
// lettered missing value is the complement of its letter.
inline constexpr std::uint64_t kMissingIBits = 0xFFFFB60000000000ULL;
inline constexpr std::uint64_t kMissingMBits = 0xFFFFB20000000000ULL;
inline constexpr std::uint64_t kMissingUnderscoreBits = 0xFFFFD20000000000ULL;

inline double missing_i() { return std::bit_cast<double>(kMissingIBits); }
inline double missing_m() { return std::bit_cast<double>(kMissingMBits); }

// Kind of a value: 0 when it is not missing, '.' the ordinary missing value,
// '_' the underscore missing value, 'A' to 'Z' a lettered one, '?' any other
// value whose top 16 bits are all ones.
inline char missing_value_kind(double x) {
    if (!is_special_missing(x)) return 0;
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
    const unsigned kind = static_cast<unsigned>((bits >> 40) & 0xFF);
    if (kind == 0xD1) return '.';
    if (kind == 0xD2) return '_';
    const unsigned letter = (~kind) & 0xFF;
    if (letter >= 'A' && letter <= 'Z') return static_cast<char>(letter);
    return '?';
}

inline constexpr double kLargestDouble = 1.7976931348623157e308;
// Smallest positive normal double.
inline constexpr double kSmallestNormal = 2.225073858507202e-308;
// Below this argument the exponential is taken as exactly 0 (no denormals).
inline constexpr double kExpUnderflowLimit = -708.3964185;
// ln of the largest double, rounded to a double.
inline constexpr double kLogLargestDouble = 709.782712893384;

}  // namespace ovr::numeric

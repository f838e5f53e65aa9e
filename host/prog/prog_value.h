// Values of the programming-statement language: doubles that may carry a
// missing-value kind, and blank-padded character values.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/host/abi/records_core.h"

namespace host::prog {

// Missing values are the contract's: NaNs whose byte 5 holds the complement of
// their kind (0xD2 "._", 0xD1 ".", 0xBE ".A" ... 0xA5 ".Z").
// The longest character value a variable or an expression can hold.
inline constexpr int kMaxTextLength = 32767;

inline double missing_value() { return std::bit_cast<double>(kMissingBits); }

// .A to .Z: letter in 'A'..'Z'.
inline double special_missing(char letter) { return std::bit_cast<double>(missing_letter_bits(letter)); }

inline bool is_missing(double v) { return std::isnan(v); }

// Sort key of a value: every missing value sorts before every number, in the
// order ._ . .A ... .Z, then other NaNs. Numbers keep their own order.
inline int missing_rank(double v) {
    const uint64_t bits = std::bit_cast<uint64_t>(v);
    if ((bits >> 48) != 0xFFFF) return 40;  // a NaN that is not a coded missing value
    const unsigned byte = static_cast<unsigned>((bits >> 40) & 0xFF);
    if (byte == 0xD2) return 0;
    if (byte == 0xD1) return 1;
    if (byte >= 0xA5 && byte <= 0xBE) return 2 + static_cast<int>(0xBE - byte);
    return 40;
}

// Three-way comparison honouring the missing-value order.
inline int compare_numbers(double a, double b) {
    const bool ma = std::isnan(a), mb = std::isnan(b);
    if (!ma && !mb) return a < b ? -1 : (a > b ? 1 : 0);
    if (ma && mb) {
        const int ra = missing_rank(a), rb = missing_rank(b);
        return ra < rb ? -1 : (ra > rb ? 1 : 0);
    }
    return ma ? -1 : 1;
}

// Character comparison: the shorter text is extended with blanks; bytes compare unsigned.
inline int compare_text(std::string_view a, std::string_view b) {
    const size_t n = a.size() > b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        const unsigned char ca = i < a.size() ? static_cast<unsigned char>(a[i]) : ' ';
        const unsigned char cb = i < b.size() ? static_cast<unsigned char>(b[i]) : ' ';
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return 0;
}

// True for a number that is neither missing nor zero.
inline bool truth(double v) { return !std::isnan(v) && v != 0.0; }

}  // namespace host::prog

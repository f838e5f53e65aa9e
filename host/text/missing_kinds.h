// Numeric missing values: NaNs whose byte 5 carries the kind.
#pragma once

#include <bit>
#include <cstdint>
#include <string_view>

#include "common/host/abi/records_data.h"

namespace host::text {

// Kind characters: '.' ordinary, '_' underscore, 'A'..'Z' special letters.
inline double missing_value(char kind = '.') {
    uint64_t bits = kMissingBits;
    if (kind == '_') {
        bits = kMissingUnderscoreBits;
    } else if (kind >= 'A' && kind <= 'Z') {
        bits = missing_letter_bits(kind);
    }
    return std::bit_cast<double>(bits);
}

inline bool is_missing(double v) { return v != v; }

// The kind character of a missing value ('.' for any NaN of unknown kind), 0 when v is a number.
inline char missing_kind(double v) {
    if (!is_missing(v)) return 0;
    const uint64_t bits = std::bit_cast<uint64_t>(v);
    const uint8_t kind = uint8_t(bits >> kMissingKindShift);
    if (kind == uint8_t(kMissingUnderscoreBits >> kMissingKindShift)) return '_';
    const int letter = uint8_t(~kind);
    if (letter >= 'A' && letter <= 'Z') return char(letter);
    return '.';
}

// The text of a missing value: ".", "._", ".A" ... ".Z". Returns its length (1 or 2).
inline int missing_text(double v, char* out) {
    const char k = missing_kind(v);
    out[0] = '.';
    if (k == '.' || k == 0) return 1;
    out[1] = k;
    return 2;
}

// Parses "", ".", "._", ".A".."Z" (letters in either case). Returns true and the value.
inline bool parse_missing(std::string_view t, double* out) {
    if (t.empty() || t == ".") {
        *out = missing_value('.');
        return true;
    }
    if (t.size() == 2 && t[0] == '.') {
        char c = t[1];
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        if (c == '_' || (c >= 'A' && c <= 'Z')) {
            *out = missing_value(c);
            return true;
        }
    }
    return false;
}

// Sort rank of a missing kind: "._" < "." < ".A" < ... < ".Z" < every number.
inline int missing_rank(char kind) {
    if (kind == '_') return 0;
    if (kind == '.') return 1;
    return 2 + (kind - 'A');
}

// Three-way comparison in sort order (missing values first, by kind).
inline int compare_numeric(double a, double b) {
    const char ka = missing_kind(a), kb = missing_kind(b);
    if (ka || kb) {
        if (ka && kb) return missing_rank(ka) - missing_rank(kb);
        return ka ? -1 : 1;
    }
    return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace host::text

// Small UTF-16 helpers for keys and keywords.
#pragma once

#include <cstdint>

namespace ovr::rng {

inline int64_t wide_length(const char16_t* text) {
    int64_t n = 0;
    if (text)
        while (text[n]) ++n;
    return n;
}

inline char16_t wide_upper(char16_t c) {
    return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

inline void wide_upcase(char16_t* text, int64_t length) {
    for (int64_t i = 0; i < length; ++i) text[i] = wide_upper(text[i]);
}

// 1 when two UTF-16 strings of equal length match without regard to case.
inline int wide_equal_nocase(const char16_t* a, int64_t la, const char16_t* b, int64_t lb) {
    if (la != lb) return 0;
    for (int64_t i = 0; i < la; ++i)
        if (wide_upper(a[i]) != wide_upper(b[i])) return 0;
    return 1;
}

// A key length below 1 means the key ends with a NUL.
inline int64_t key_length(const char16_t* key, int64_t length) {
    return length < 1 ? wide_length(key) : length;
}

}  // namespace ovr::rng

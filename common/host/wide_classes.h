// Character classes of UTF-16 code units. Below 128 a class word per character
// decides; above, the kernel's national-language object answers when the host has
// one and its Unicode table loads, else the module's Unicode 9.0 range tables do.
#pragma once

#include <cstdint>

// Bits of the class words and class masks.
inline constexpr uint32_t kClassUpper = 1u << 0;
inline constexpr uint32_t kClassLower = 1u << 1;
inline constexpr uint32_t kClassTitle = 1u << 2;
inline constexpr uint32_t kClassDigit = 1u << 6;
inline constexpr uint32_t kClassSpace = 1u << 9;
inline constexpr uint32_t kClassLineSeparator = 1u << 10;
inline constexpr uint32_t kClassParagraphSeparator = 1u << 11;
inline constexpr uint32_t kClassControl = 1u << 12;
inline constexpr uint32_t kClassModifierLetter = 1u << 17;
inline constexpr uint32_t kClassOtherLetter = 1u << 18;
inline constexpr uint32_t kClassConnector = 1u << 19;
inline constexpr uint32_t kClassDash = 1u << 20;
inline constexpr uint32_t kClassOpen = 1u << 21;
inline constexpr uint32_t kClassClose = 1u << 22;
inline constexpr uint32_t kClassOtherPunct = 1u << 25;
inline constexpr uint32_t kClassMathSymbol = 1u << 26;
inline constexpr uint32_t kClassCurrency = 1u << 27;
inline constexpr uint32_t kClassModifierSymbol = 1u << 28;
inline constexpr uint32_t kClassHexLetter = 1u << 30;

inline constexpr uint32_t kMaskNameChar = 0x60047;
inline constexpr uint32_t kMaskDigit = 0x40;
inline constexpr uint32_t kMaskLower = 0x2;
inline constexpr uint32_t kMaskUpper = 0x1;
inline constexpr uint32_t kMaskAlpha = 0x60007;
inline constexpr uint32_t kMaskPrint = 0x3ffe03ff;
inline constexpr uint32_t kMaskPunct = 0x3f80000;
inline constexpr uint32_t kMaskGraph = 0xfffe81ff;
inline constexpr uint32_t kMaskControl = 0x3c00;

// The class word of a code point below 128.
uint32_t ascii_class_word(char16_t c);

// Each returns 0 when the character is not in the class, else non-zero (1 from the
// module's tables, the host's own value from its class test).
int64_t wide_is_name_char(char16_t c);  // a letter or a decimal digit
int64_t wide_is_digit(char16_t c);
int64_t wide_is_lower(char16_t c);
int64_t wide_is_upper(char16_t c);
int64_t wide_is_alpha(char16_t c);
int64_t wide_is_space(char16_t c);
int64_t wide_is_print(char16_t c);
int64_t wide_is_xdigit(char16_t c);
int64_t wide_is_punct(char16_t c);
int64_t wide_is_graph(char16_t c);
int64_t wide_is_control(char16_t c);

// Forgets the Unicode table loaded from the host (for a new host binding).
void reset_wide_class_table();

/*
 * Builds three 256-entry Latin-1 tables on first use and hands out references to them. One
 * constructor derives the case mappings and class bits from the same two letter tests, so they
 * agree. The accessors share a single static object, whose addresses stay fixed while the program
 * runs.
 */
#include "host/core/char_tables.h"

namespace host {
namespace {

constexpr uint8_t kLatin1Divide = 0xF7;    // the division sign sits among the small letters
constexpr uint8_t kLatin1Multiply = 0xD7;  // and the multiplication sign among the capitals

constexpr bool isLatin1Lower(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 0xE0 && c <= 0xFE && c != kLatin1Divide);
}
constexpr bool isLatin1Upper(int c) {
    return (c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != kLatin1Multiply);
}

struct Tables {
    std::array<uint8_t, 256> upper{}, lower{}, cls{};
    Tables() {
        for (int c = 0; c < 256; ++c) {
            // Paired letters lie 0x20 apart: 0xE9 maps to 0xC9, and other bytes map to themselves.
            upper[c] = static_cast<uint8_t>(isLatin1Lower(c) ? c - 0x20 : c);
            lower[c] = static_cast<uint8_t>(isLatin1Upper(c) ? c + 0x20 : c);
            uint8_t bits = 0;
            if (isLatin1Upper(c)) bits |= kClassUpper | kClassNameChar;
            // 0xDF and 0xFF are small letters without a Latin-1 capital, so they get the class
            // bits but no case mapping.
            if (isLatin1Lower(c) || c == 0xDF || c == 0xFF) bits |= kClassLower | kClassNameChar;
            if (c >= '0' && c <= '9') bits |= kClassDigit | kClassNameChar;
            if (c == '_') bits |= kClassNameChar;
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' ||
                c == 0xA0)
                bits |= kClassBlank;
            // The underscore, 0x5F, falls in the third range and is therefore both punctuation and
            // a name character.
            if ((c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
                (c >= 0x7B && c <= 0x7E))
                bits |= kClassPunct;
            cls[c] = bits;
        }
    }
};

const Tables& tables() {
    static const Tables t;
    return t;
}

}  // namespace

const std::array<uint8_t, 256>& upperCaseTable() { return tables().upper; }
const std::array<uint8_t, 256>& lowerCaseTable() { return tables().lower; }
const std::array<uint8_t, 256>& charClassTable() { return tables().cls; }

}  // namespace host

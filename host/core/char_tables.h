// The host's Latin-1 character tables: the upper-case form of each byte and
// its class bits. Bit 0x10 marks the decimal digits.
#pragma once

#include <array>
#include <cstdint>

namespace host {

inline constexpr uint8_t kClassUpper = 0x01;
inline constexpr uint8_t kClassLower = 0x02;
inline constexpr uint8_t kClassBlank = 0x04;
inline constexpr uint8_t kClassPunct = 0x08;
inline constexpr uint8_t kClassDigit = 0x10;
inline constexpr uint8_t kClassNameChar = 0x20;  // letters, digits and '_'

const std::array<uint8_t, 256>& upperCaseTable();
const std::array<uint8_t, 256>& lowerCaseTable();
const std::array<uint8_t, 256>& charClassTable();

inline uint8_t upperLatin1(uint8_t c) { return upperCaseTable()[c]; }
inline uint8_t lowerLatin1(uint8_t c) { return lowerCaseTable()[c]; }

}  // namespace host

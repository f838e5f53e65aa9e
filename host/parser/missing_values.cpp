/*
 * Turns a missing-value token into the double that carries its bit pattern. Only the second
 * character of a two-character text is looked at; other texts give plain missing.
 */
#include "host/parser/missing_values.h"

#include <bit>
#include <cctype>
#include <cstdint>

#include "common/host/abi/records_core.h"

namespace host::parser {

double missing_value(std::string_view text) {
    uint64_t bits = kMissingBits;
    if (text.size() == 2 && text[1] == '_')
        bits = kMissingUnderscoreBits;
    else if (text.size() == 2 && std::isalpha(static_cast<unsigned char>(text[1])))
        bits = missing_letter_bits(
            static_cast<char>(std::toupper(static_cast<unsigned char>(text[1]))));
    return std::bit_cast<double>(bits);
}

}  // namespace host::parser

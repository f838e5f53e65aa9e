#include "host/text/missing_value.h"

#include <bit>
#include <cmath>

#include "host/text/missing_kinds.h"

namespace host::text {

// One definition of the kinds and their texts serves texts and data sets.
uint64_t missingBits(char kind) { return std::bit_cast<uint64_t>(missing_value(kind)); }

double missingValue(char kind) { return missing_value(kind); }

std::optional<std::string> missingText(double v) {
    if (!std::isnan(v)) return std::nullopt;
    // A NaN that is not one of the host's patterns reads as the ordinary missing value.
    if ((std::bit_cast<uint64_t>(v) & kMissingTopMask) != kMissingTopMask) return std::string(".");
    char text[2];
    return std::string(text, std::size_t(missing_text(v, text)));
}

std::string missingCellText(double v, int width) {
    std::string code = missingText(v).value_or(".");
    const char kind = code.size() == 2 ? code[1] : '.';
    if (kind == '_') return std::string();
    if (kind != 'I' && kind != 'M') return code;
    std::string word = kind == 'I' ? "Infty" : "-Infty";
    return width > 0 && int(word.size()) > width ? code : word;
}

}  // namespace host::text

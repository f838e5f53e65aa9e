#include "host/text/missing_value.h"

#include <bit>
#include <cmath>

namespace host::text {
namespace {
constexpr char kUnderscoreKind = '-';  // complement of byte 0xD2
}

uint64_t missingBits(char kind) {
    const char stored = kind == '_' ? kUnderscoreKind : kind;
    const uint64_t byte5 = static_cast<uint8_t>(~static_cast<uint8_t>(stored));
    return kMissingTopMask | (byte5 << kMissingKindShift);
}

double missingValue(char kind) { return std::bit_cast<double>(missingBits(kind)); }

std::optional<std::string> missingText(double v) {
    if (!std::isnan(v)) return std::nullopt;
    const uint64_t bits = std::bit_cast<uint64_t>(v);
    if ((bits & kMissingTopMask) != kMissingTopMask) return std::string(".");
    const char kind = static_cast<char>(~static_cast<uint8_t>(bits >> kMissingKindShift));
    if (kind == kUnderscoreKind) return std::string("._");
    if (kind >= 'A' && kind <= 'Z') return std::string{'.', kind};
    return std::string(".");
}

}  // namespace host::text

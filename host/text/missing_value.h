// The host's special missing values: NaNs whose top 16 bits are all ones,
// with their kind in the complement of byte 5.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/host/abi/records_core.h"

namespace host::text {

// The bit patterns are the contract's (kMissingTopMask, kMissingBits, kMissingKindShift).

// The bit pattern of the missing value of kind '.', '_' or 'A'..'Z'.
uint64_t missingBits(char kind);
double missingValue(char kind = '.');

// ".", "._" or ".A".."Z" for a special missing value; "." for any other NaN;
// nothing for a number (infinities included).
std::optional<std::string> missingText(double v);

// How a table cell in a listing or an HTML report shows a missing value: the
// underscore kind (a value that does not apply to the row) as nothing, .I and
// .M (plus and minus infinity) as "Infty" and "-Infty", every other kind as
// its missing text. A cell narrower than the word shows the missing text.
// Data sets keep the value itself.
std::string missingCellText(double v, int width = 0);

}  // namespace host::text

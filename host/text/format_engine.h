// The host format language. Hand-written: numbers go through std::to_chars
// and no text is ever handed to the C library's printf family, so a "%n" is
// a new line and never a write through an argument.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/text/arg_source.h"

namespace host::text {

inline constexpr std::string_view kErrorPrefix = "ERROR: ";
inline constexpr std::string_view kWarningPrefix = "WARNING: ";
inline constexpr std::string_view kNotePrefix = "NOTE: ";

// Carried across calls that build one text: whether the next byte starts a
// line (for the "%1z".."%3z" prefixes) and how many prefixes were written.
struct FormatState {
    bool atLineStart = true;
    int errors = 0;
    int warnings = 0;
    int notes = 0;
};

// Appends the formatted text to out.
void formatAppend(std::string& out, std::string_view fmt, ArgSource& args, FormatState& state);

std::string formatText(std::string_view fmt, ArgSource& args);

// Writes at most size bytes of the formatted text into buffer and returns the
// number written. No terminating NUL and no padding are added.
int64_t formatToBuffer(char* buffer, int64_t size, std::string_view fmt, ArgSource& args);

// Copies at most size bytes of text into buffer; returns the count.
int64_t copyToBuffer(char* buffer, int64_t size, std::string_view text);

// The shortest text that reads back as exactly v (macro variables keep their
// numbers this way; "%g" writes six significant digits, as in C).
std::string shortestDouble(double v);

}  // namespace host::text

// Display formats for numbers in tables and graphs: BESTw., w.d, Ew., PROBw.d
// and $w. for text. Numbers are written with std::to_chars, never printf.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace host::out {

enum class FormatKind : std::uint8_t {
    kBest,   // BESTw.: the most precise form that fits w
    kFixed,  // w.d (also Fw.d)
    kSci,    // Ew.
    kProb,   // PROBw.d: "<.0001" below 10^-d
    kText,   // $w.
};

struct NumberFormat {
    FormatKind kind = FormatKind::kBest;
    int width = 8;     // 1..64
    int decimals = 0;  // for kFixed and kProb
};

constexpr int kMaxFormatWidth = 64;

// Parses "BEST8.", "10.4", "F8.2", "E10.", "PROB6.4", "PVALUE6.4", "$12."
// (case-insensitive, the trailing period optional). nullopt when malformed.
std::optional<NumberFormat> parse_format(std::string_view text);

// Builds a format from a name ("BEST", "E", "PROB", "" for w.d), width and
// decimals as the output requests pass them. Unknown names give nullopt.
std::optional<NumberFormat> make_format(std::string_view name, int width, int decimals);

// A missing value: any double whose exponent bits are all ones.
bool is_missing(double v);
// What a table cell shows for a missing value (host::text::missingCellText):
// nothing for ._, "Infty" and "-Infty" for .I and .M within `width` (0: any),
// else ".", ".A".."Z".
std::string missing_text(double v, int width = 0);

// Formats v right-justified in exactly f.width characters (asterisks when
// nothing fits). Missing values print as missing_text gives them.
std::string format_number(double v, const NumberFormat& f);
// Same without the padding: the shortest text the format gives.
std::string format_number_trimmed(double v, const NumberFormat& f);

// The default look of a double: up to 8 significant digits, trailing zeros
// dropped, exponent form only for very large or very small magnitudes.
std::string format_default_double(double v);

// A number for axis labels and SVG coordinates: shortest round-trip text of
// v rounded to `sig` significant digits.
std::string format_short(double v, int sig = 6);

}  // namespace host::out

// Numeric and character formats: BESTw., w.d, Ew., $w. and PROBw.d.
// Numbers are written with std::to_chars; a formatted number is exactly w
// bytes, right-aligned; a value that does not fit shows as w asterisks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace host::data {

enum class FormatKind : uint8_t { kBest, kFixed, kExp, kChar, kProb };

inline constexpr int kDefaultNumericWidth = 12;
inline constexpr int kDefaultIntegerWidth = 8;
inline constexpr int kMaxNumericWidth = 32;
inline constexpr int kMaxCharWidth = 32767;
inline constexpr int kBestDecimals = 99;  // decimals 99: BESTw.
inline constexpr int kDefaultExpWidth = 12;
inline constexpr int kDefaultProbWidth = 6;
inline constexpr int kDefaultProbDecimals = 4;

struct FormatSpec {
    FormatKind kind = FormatKind::kBest;
    int width = 0;  // 0: the default width
    int decimals = 0;
    // The name ("BEST", "F" for w.d, "E", "$", "PROB").
    std::string_view name() const;
    // The text form, such as "BEST12.", "8.2", "$20.".
    std::string text() const;
};

// Parses a format such as "BEST12.", "best.", "8.2", "E10.", "$20.", "PROB6.4".
std::optional<FormatSpec> parse_format(std::string_view text);

// Writes exactly `width` bytes (no terminator). decimals == 99 means BESTw.
// Missing values show as ".", "._", ".A" ... right-aligned.
void format_number(double value, int width, int decimals, char* out);
void format_best(double value, int width, char* out);
void format_fixed(double value, int width, int decimals, char* out);
void format_exp(double value, int width, char* out);
void format_prob(double value, int width, int decimals, char* out);
// $w.: the text cut or blank-padded to w bytes.
void format_text(std::string_view text, int width, char* out);

// Applies a numeric format (BEST, fixed, E, PROB); width 0 takes
// `default_width`.
std::string format_with(const FormatSpec& spec, double value, int default_width);

// The shortest text that reads back to exactly the same double ("." etc. for missing).
std::string shortest_number(double value);
// Appends it to `out`; returns the length appended.
size_t append_shortest(double value, std::string& out);

}  // namespace host::data

/*
 * Turns the text of one cell into a double, trying the cheapest reading first. The trimmed text is
 * tested as a missing value, then as a plain decimal, and only what is left goes to
 * std::from_chars. The output is written only on success.
 */
#include "host/data/csv_cell.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "host/text/missing_kinds.h"

namespace host::data {

std::string_view trim_blanks(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

namespace {

constexpr uint64_t kExactMantissa = uint64_t(1) << 53;
constexpr int kMaxDigits = 19;
constexpr int kMaxExactPower = 22;
constexpr double kPow10[kMaxExactPower + 1] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                               1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                               1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Plain decimals ("-12.375"): a mantissa below 2^53 divided by an exact power
// of ten is one correctly rounded operation, so the result equals what the
// general parser gives. False when the text needs the general parser.
bool parse_plain_decimal(std::string_view t, double* out) {
    const char* p = t.data();
    const char* e = p + t.size();
    const bool neg = p < e && *p == '-';
    if (neg) ++p;
    uint64_t m = 0;
    int digits = 0, frac = 0;
    // Beyond 19 digits m may wrap, but digits keeps counting and the test below refuses the
    // result.
    for (; p < e && *p >= '0' && *p <= '9'; ++p) {
        m = m * 10 + uint64_t(*p - '0');
        ++digits;
    }
    if (p < e && *p == '.') {
        for (++p; p < e && *p >= '0' && *p <= '9'; ++p) {
            m = m * 10 + uint64_t(*p - '0');
            ++digits;
            ++frac;
        }
    }
    if (p != e || digits == 0 || digits > kMaxDigits || m > kExactMantissa ||
        frac > kMaxExactPower) {
        return false;
    }
    // For "-12.375", m is 12375 and frac is 3, so 12375 / 1000 gives 12.375 before the sign.
    const double v = double(m) / kPow10[frac];
    *out = neg ? -v : v;
    return true;
}

}  // namespace

bool parse_number_cell(std::string_view cell, double* out) {
    std::string_view t = trim_blanks(cell);
    if (t.empty() || t[0] == '.') {
        // A text such as ".5" is no missing value and goes on to the number parsers.
        if (text::parse_missing(t, out)) return true;
    }
    // from_chars accepts no plus sign, so it is dropped here; a second sign is refused, or "+-5"
    // would read as -5.
    if (!t.empty() && t[0] == '+') {
        t.remove_prefix(1);
        if (t.empty() || t[0] == '-' || t[0] == '+') return false;
    }
    if (t.empty()) return false;
    if (parse_plain_decimal(t, out)) return true;
    double v;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
    // The end pointer test refuses "12abc", and isfinite refuses the "inf" and "nan" that
    // from_chars accepts.
    if (r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

}  // namespace host::data

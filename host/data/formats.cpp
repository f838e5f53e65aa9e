/*
 * Writes numbers and text into fields of fixed width, and converts format specifications to and
 * from text. Each numeric writer settles its width, handles missing and then non-finite values,
 * and tries ever shorter forms until one fits. format_fixed falls back to format_best, which fills
 * the field with asterisks when nothing fits. format_with picks the writer by kind and supplies
 * the buffer. The writers fill the whole field and add no terminator.
 */
#include "host/data/formats.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>

#include "host/text/missing_kinds.h"

namespace host::data {

namespace {

constexpr int kMaxDecimals = 31;
constexpr int kMaxSignificant = 15;  // BEST shows at most this many digits
constexpr double kSmallPreferSci = 1e-5;

void put_right(std::string_view s, int w, char* out) {
    // A number that is too wide turns into asterisks, because cut digits would read as a different
    // value.
    if (int(s.size()) > w) {
        std::memset(out, '*', size_t(w));
        return;
    }
    const size_t pad = size_t(w) - s.size();
    std::memset(out, ' ', pad);
    std::memcpy(out + pad, s.data(), s.size());
}

// True means the field is already written and the caller must stop. Callers run this before their
// finite test, which would turn a non-finite missing value into asterisks.
bool put_missing(double v, int w, char* out) {
    if (!text::is_missing(v)) return false;
    char t[2];
    const int n = text::missing_text(v, t);
    put_right(std::string_view(t, size_t(n)), w, out);
    return true;
}

// Exact decimal ties round away from zero, as printed tables do.
double away(double v) { return v == 0 ? v : std::nextafter(v, v > 0 ? HUGE_VAL : -HUGE_VAL); }

std::string to_fixed(double v, int decimals) {
    // One step away from zero breaks exact ties: 0.125 with two decimals would otherwise round to
    // the even digit, 0.12, and now gives 0.13.
    v = away(v);
    // Large enough for the biggest double: 309 integer digits, a sign, a point and the 31 decimals
    // that callers may ask for.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    std::string s(buf, r.ptr);
    // "-0.00" shows as "0.00".
    if (!s.empty() && s[0] == '-' && s.find_first_of("123456789") == std::string::npos)
        s.erase(0, 1);
    return s;
}

void strip_fraction_zeros(std::string& s) {
    const size_t dot = s.find('.');
    if (dot == std::string::npos) return;
    size_t e = s.size();
    while (e > dot + 1 && s[e - 1] == '0') --e;
    // Only the point is left after the zeros, so it goes too: "2.000" becomes "2", while "1.500"
    // stops at "1.5".
    if (e == dot + 1) --e;
    s.resize(e);
}

// Drops the leading zero of "0.x" / "-0.x".
void drop_leading_zero(std::string& s) {
    const size_t z = (s[0] == '-') ? 1 : 0;
    if (s.size() > z + 1 && s[z] == '0' && s[z + 1] == '.') s.erase(z, 1);
}

// Zeros count only after the first nonzero digit, and exponent digits never do: "0.00120" has 3
// and "1.5E-7" has 2. A result of 0 means the text shows nothing but zeros, or is empty.
int significant_digits(const std::string& s) {
    int n = 0;
    bool started = false;
    for (char c : s) {
        if (c == 'E' || c == 'e') break;
        if (c < '0' || c > '9') continue;
        if (c != '0') started = true;
        if (started) ++n;
    }
    return n;
}

// The most precise plain decimal form of v in at most w bytes, or "".
std::string best_fixed(double v, int w) {
    const bool below_one = std::fabs(v) < 1.0;
    const int neg = v < 0 ? 1 : 0;
    // Counts the digits after rounding, so 999.6 reserves four places, not three.
    const int int_digits = below_one ? 1 : int(to_fixed(std::fabs(v), 0).size());
    // Decimals that keep at most kMaxSignificant digits.
    const int lead_zeros = below_one && v != 0 ? -int(std::floor(std::log10(std::fabs(v)))) - 1 : 0;
    // Zeros after the point do not use up precision: 0.00123 has two of them, so up to 17 decimals
    // are allowed.
    const int max_dec =
        below_one ? lead_zeros + kMaxSignificant : std::max(0, kMaxSignificant - int_digits);
    std::string with_zero;
    // Starts at the most decimals the width can hold and goes down, so the first fit is the most
    // precise. For 3.14159 in 5 bytes, sign, integer digit and point leave 3 decimals, giving
    // "3.142".
    for (int d = std::min({kMaxDecimals, max_dec, std::max(0, w - neg - int_digits - 1)}); d >= 0;
         --d) {
        std::string s = to_fixed(v, d);
        strip_fraction_zeros(s);
        if (int(s.size()) <= w) {
            with_zero = s;
            break;
        }
    }
    if (!below_one) return significant_digits(with_zero) > 0 ? with_zero : std::string();
    // Below one the leading zero may give way to one more digit: ".125" in 4 bytes.
    std::string without;
    for (int d = std::min({kMaxDecimals, max_dec, w - neg - 1}); d >= 1; --d) {
        std::string s = to_fixed(v, d);
        strip_fraction_zeros(s);
        drop_leading_zero(s);
        if (int(s.size()) <= w) {
            without = s;
            break;
        }
    }
    // The leading zero stays unless dropping it shows the value exactly where
    // the form with it cannot, or shows anything at all.
    auto exact = [v](const std::string& t) {
        double b = 0;
        return !t.empty() && std::from_chars(t.data(), t.data() + t.size(), b).ec == std::errc() &&
               b == v;
    };
    // For 0.125 in 4 bytes the candidates are "0.13" and ".125"; only the second reads back
    // exactly, so it wins. For one third neither is exact, and "0.33" is kept over ".333".
    const bool use_without =
        significant_digits(with_zero) == 0 || (exact(without) && !exact(with_zero));
    const std::string& pick = use_without ? without : with_zero;
    // A form showing only zeros would hide a nonzero value, so an empty result sends format_best
    // to the scientific form.
    return significant_digits(pick) > 0 ? pick : std::string();
}

// Scientific form "1.2345E-7" / "1E20" in at most w bytes, or "".
std::string best_sci(double v, int w) {
    // p is the number of digits after the point. It only goes down, so the first text that fits is
    // the most precise.
    for (int p = std::min(kMaxSignificant - 1, w); p >= 0; --p) {
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, away(v), std::chars_format::scientific, p);
        std::string_view t(buf, size_t(r.ptr - buf));
        const size_t e = t.find('e');
        std::string s(t.substr(0, e));
        strip_fraction_zeros(s);
        int exp = 0;
        // from_chars does not accept a leading plus sign, so it is stepped over. Writing the
        // number back also drops padding zeros: "e-07" becomes "E-7".
        std::from_chars(t.data() + e + 1 + (t[e + 1] == '+'), t.data() + t.size(), exp);
        s += 'E';
        char eb[8];
        auto er = std::to_chars(eb, eb + sizeof eb, exp);
        s.append(eb, er.ptr);
        if (int(s.size()) <= w) return s;
    }
    return {};
}

// The writers fill this clamped width, not the one passed in, so with a width of 0 the caller's
// buffer needs room for the default.
int clamp_numeric_width(int w, int def) {
    if (w <= 0) w = def;
    return std::clamp(w, 1, kMaxNumericWidth);
}

}  // namespace

void format_best(double v, int w, char* out) {
    w = clamp_numeric_width(w, kDefaultNumericWidth);
    if (put_missing(v, w, out)) return;
    if (!std::isfinite(v)) {
        // One asterisk too many on purpose: put_right finds the text too wide and fills the field.
        put_right(std::string(size_t(w) + 1, '*'), w, out);
        return;
    }
    // Whole numbers are printed exactly, and the bound keeps the cast within int64_t. One that is
    // too wide goes on to the forms below: 1234567 in 5 bytes ends as "1.2E6".
    if (v == std::trunc(v) && std::fabs(v) < 1e15) {
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, int64_t(v));
        if (r.ptr - buf <= w) {
            put_right(std::string_view(buf, size_t(r.ptr - buf)), w, out);
            return;
        }
    }
    const std::string f = best_fixed(v, w);
    const std::string s = best_sci(v, w);
    const std::string* pick = &f;
    if (f.empty()) {
        pick = &s;
    } else if (!s.empty()) {
        const int sf = significant_digits(f), ss = significant_digits(s);
        const bool tiny = std::fabs(v) < kSmallPreferSci;
        // More significant digits win: 0.000123456 in 8 bytes is "0.000123" or "1.235E-4", and the
        // second shows four digits against three. A tie goes to the plain form unless the value is
        // tiny, so 0.000001 shows as "1E-6".
        if (ss > sf || (ss == sf && tiny)) pick = &s;
    }
    if (pick->empty()) {
        std::memset(out, '*', size_t(w));
        return;
    }
    put_right(*pick, w, out);
}

void format_fixed(double v, int w, int d, char* out) {
    if (d == kBestDecimals) {
        format_best(v, w, out);
        return;
    }
    w = clamp_numeric_width(w, kDefaultNumericWidth);
    if (put_missing(v, w, out)) return;
    if (!std::isfinite(v)) {
        std::memset(out, '*', size_t(w));
        return;
    }
    d = std::clamp(d, 0, kMaxDecimals);
    // Gives up decimals one at a time before giving up the fixed form: 123.456 in 5 bytes with 3
    // decimals ends as "123.5".
    for (int dd = d; dd >= 0; --dd) {
        std::string s = to_fixed(v, dd);
        // The leading zero goes only when the text would not fit with it: 0.25 in 3 bytes becomes
        // ".25".
        if (int(s.size()) > w && std::fabs(v) < 1.0) drop_leading_zero(s);
        if (int(s.size()) <= w) {
            put_right(s, w, out);
            return;
        }
    }
    // Not even the integer part fits, so a scientific form may still save the value: 12345678 in 5
    // bytes gives "1.2E7".
    format_best(v, w, out);
}

void format_exp(double v, int w, char* out) {
    w = clamp_numeric_width(w, kDefaultExpWidth);
    if (put_missing(v, w, out)) return;
    if (!std::isfinite(v)) {
        std::memset(out, '*', size_t(w));
        return;
    }
    // Room: sign, leading digit, point, "E+dd".
    for (int p = std::max(0, w - 7); p >= 0; --p) {
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, away(v), std::chars_format::scientific, p);
        std::string s(buf, r.ptr);
        for (char& c : s) {
            if (c == 'e') c = 'E';
        }
        // A value that is not negative leaves one byte free for a sign, so both signs show the
        // same decimals. At p == 0 that byte may be used, which lets 5 appear as "5E+00" in 5
        // bytes.
        if (int(s.size()) + (v < 0 ? 0 : 1) <= w || (int(s.size()) <= w && p == 0)) {
            put_right(s, w, out);
            return;
        }
    }
    std::memset(out, '*', size_t(w));
}

void format_prob(double v, int w, int d, char* out) {
    if (w <= 0) w = kDefaultProbWidth;
    w = std::clamp(w, 1, kMaxNumericWidth);
    // Zero decimals cannot be asked for here; 0 selects the default just as kBestDecimals does.
    if (d <= 0 || d == kBestDecimals) d = kDefaultProbDecimals;
    d = std::clamp(d, 1, kMaxDecimals);
    if (put_missing(v, w, out)) return;
    if (std::isfinite(v) && v < std::pow(10.0, -d)) {
        // A negative value gets the "<" form only if it rounds to zero: with 4 decimals, -0.00001
        // shows as "<.0001" but -0.5 is printed as a number.
        if (v >= 0 || to_fixed(v, d).find_first_of("123456789") == std::string::npos) {
            std::string s = "<." + std::string(size_t(d - 1), '0') + "1";
            // When the field is too narrow for the "<" form, the value goes on to format_fixed
            // below.
            if (int(s.size()) <= w) {
                put_right(s, w, out);
                return;
            }
        }
    }
    format_fixed(v, w, d, out);
}

// Text that is too long is cut without any mark, unlike numbers. A width of zero or less writes
// nothing.
void format_text(std::string_view text, int w, char* out) {
    if (w <= 0) return;
    const size_t n = std::min(text.size(), size_t(w));
    std::memcpy(out, text.data(), n);
    std::memset(out + n, ' ', size_t(w) - n);
}

void format_number(double v, int w, int d, char* out) {
    if (d == kBestDecimals) {
        format_best(v, w, out);
    } else {
        format_fixed(v, w, d, out);
    }
}

std::string format_with(const FormatSpec& spec, double v, int default_width) {
    int w = spec.width > 0 ? spec.width : default_width;
    // PROB without a width of its own ignores the caller's default_width.
    if (spec.kind == FormatKind::kProb && spec.width <= 0) w = kDefaultProbWidth;
    w = std::clamp(w, 1, kMaxNumericWidth);
    // The writers fill w bytes through data(), so the string must have that size first. w is
    // already within their limits, and their own clamping leaves it unchanged.
    std::string s(size_t(w), ' ');
    switch (spec.kind) {
        case FormatKind::kBest:
        // A character format on a number falls back to BEST.
        case FormatKind::kChar:
            format_best(v, w, s.data());
            break;
        case FormatKind::kFixed:
            format_fixed(v, w, spec.decimals, s.data());
            break;
        case FormatKind::kExp:
            format_exp(v, w, s.data());
            break;
        case FormatKind::kProb:
            format_prob(v, w, spec.decimals, s.data());
            break;
    }
    return s;
}

size_t append_shortest(double v, std::string& out) {
    char buf[40];
    size_t n;
    if (text::is_missing(v)) {
        n = size_t(text::missing_text(v, buf));
    } else {
        // Without a precision, to_chars gives the shortest text that reads back as the same
        // double, so 0.1 appends "0.1". The return value counts only the bytes added to out.
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        n = size_t(r.ptr - buf);
    }
    out.append(buf, n);
    return n;
}

std::string shortest_number(double v) {
    std::string s;
    append_shortest(v, s);
    return s;
}

std::string_view FormatSpec::name() const {
    switch (kind) {
        case FormatKind::kBest:
            return "BEST";
        case FormatKind::kFixed:
            return "F";
        case FormatKind::kExp:
            return "E";
        case FormatKind::kChar:
            return "$";
        case FormatKind::kProb:
            return "PROB";
    }
    return "";
}

std::string FormatSpec::text() const {
    // The fixed format is written without its letter, as "8.2", which parse_format reads back as
    // kFixed.
    std::string s(kind == FormatKind::kFixed ? std::string_view() : name());
    if (width > 0) s += std::to_string(width);
    s += '.';
    if ((kind == FormatKind::kFixed || kind == FormatKind::kProb) && decimals > 0) {
        s += std::to_string(decimals);
    }
    return s;
}

// Accepts an optional "$", a name in either case, a width, a required period and decimals, such as
// "best12." or "8.2". Anything else gives nullopt.
std::optional<FormatSpec> parse_format(std::string_view t) {
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    FormatSpec f;
    bool dollar = false;
    if (!t.empty() && t[0] == '$') {
        dollar = true;
        t.remove_prefix(1);
    }
    std::string name;
    while (!t.empty() && std::isalpha(static_cast<unsigned char>(t[0]))) {
        name += char(std::toupper(static_cast<unsigned char>(t[0])));
        t.remove_prefix(1);
    }
    // Takes digits off the front of t and sets the target to 0 when there are none. Six digits at
    // most keep v from overflowing; a seventh stays in t and fails the test that follows.
    auto number = [&](int* out) {
        int v = 0;
        size_t n = 0;
        while (n < t.size() && t[n] >= '0' && t[n] <= '9' && n < 6) v = v * 10 + (t[n++] - '0');
        t.remove_prefix(n);
        *out = v;
        return n > 0;
    };
    const bool has_width = number(&f.width);
    if (t.empty() || t[0] != '.') return std::nullopt;
    t.remove_prefix(1);
    const bool has_dec = number(&f.decimals);
    if (!t.empty()) return std::nullopt;
    if (dollar) {
        if (!name.empty() && name != "CHAR") return std::nullopt;
        // Written zero decimals are accepted, so "$8.0" means the same as "$8.", while "$8.2" is
        // refused.
        if (has_dec && f.decimals != 0) return std::nullopt;
        f.kind = FormatKind::kChar;
        if (f.width > kMaxCharWidth) return std::nullopt;
        return f;
    }
    if (name.empty() || name == "F") {
        // Without this a lone "." or "F." would pass as a fixed format with no width.
        if (!has_width) return std::nullopt;
        f.kind = FormatKind::kFixed;
    } else if (name == "BEST") {
        f.kind = FormatKind::kBest;
    } else if (name == "E") {
        // PVALUE is a second spelling of the same kind, so name() gives it back as PROB.
        f.kind = FormatKind::kExp;
    } else if (name == "PROB" || name == "PVALUE") {
        f.kind = FormatKind::kProb;
    } else {
        return std::nullopt;
    }
    if (f.width > kMaxNumericWidth) return std::nullopt;
    if (f.kind != FormatKind::kFixed && f.kind != FormatKind::kProb && has_dec && f.decimals != 0) {
        return std::nullopt;
    }
    // Decimals must stay below the width to leave room for the point: "8.7" passes and "8.8" does
    // not. Without a width, as in "PROB.4", only the upper limit on decimals applies.
    if (f.decimals > kMaxDecimals || (f.width > 0 && f.decimals >= f.width)) return std::nullopt;
    return f;
}

}  // namespace host::data

// Display formats for numbers; see number_format.h.
#include "host/out/number_format.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>

#include "host/text/missing_value.h"

namespace host::out {
namespace {

// Selects the eleven exponent bits of an IEEE double. They are all ones only for infinities and
// NaNs.
constexpr std::uint64_t kExponentMask = 0x7FF0000000000000ull;

// Fixed notation rounded half away from zero on the shortest decimal form of
// v, so 1.25 shows as 1.3 and 2.675 as 2.68, as a reader of the digits expects.
std::string fixed_text(double v, int decimals) {
    std::array<char, 400> buf{};
    // Doubles this large have no fraction, so there is nothing to round by hand. The negated test
    // also sends a NaN this way.
    if (!(std::fabs(v) < 1e17)) {
        auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed,
                               decimals);
        return std::string(buf.data(), r.ptr);
    }
    // The sign is left off until the end so that padding and carrying deal with digits only.
    auto r =
        std::to_chars(buf.data(), buf.data() + buf.size(), std::fabs(v), std::chars_format::fixed);
    std::string s(buf.data(), r.ptr);
    std::size_t point = s.find('.');
    if (point == std::string::npos) {
        point = s.size();
        s += '.';
    }
    std::size_t have = s.size() - point - 1;
    if (have < static_cast<std::size_t>(decimals))
        s.append(static_cast<std::size_t>(decimals) - have, '0');
    // The first dropped digit alone decides. For 2.675 with 2 decimals it is the final 5, so 2.67
    // goes up to 2.68.
    bool up = have > static_cast<std::size_t>(decimals) &&
              s[point + 1 + static_cast<std::size_t>(decimals)] >= '5';
    s.resize(point + 1 + static_cast<std::size_t>(decimals));
    // Carries from the right and steps over the point. For 9.96 with 1 decimal, "9.9" turns to
    // "0.0" with the carry left over.
    if (up) {
        std::size_t i = s.size();
        while (i-- > 0) {
            if (s[i] == '.') continue;
            if (s[i] == '9') {
                s[i] = '0';
                continue;
            }
            ++s[i];
            break;
        }
        // The index wraps to this value only when every digit was a 9, so a new leading digit is
        // needed: "0.0" becomes "10.0".
        if (i == static_cast<std::size_t>(-1)) s.insert(0, "1");
    }
    if (s.back() == '.') s.pop_back();
    // A value that rounds to zero loses its sign: -0.004 with 2 decimals gives "0.00".
    bool nonzero = s.find_first_of("123456789") != std::string::npos;
    if (v < 0 && nonzero) s.insert(0, "-");
    return s;
}

// Mantissa with `decimals` digits and an exponent; `compact` drops the '+'
// and leading zeros of the exponent ("1.5E8", "1.5E-5").
std::string sci_text(double v, int decimals, bool compact) {
    std::array<char, 64> buf{};
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific,
                           decimals);
    std::string s(buf.data(), r.ptr);
    auto e = s.find('e');
    if (e == std::string::npos) return s;
    std::string mant = s.substr(0, e);
    char sign = s[e + 1];
    std::string digits = s.substr(e + 2);
    if (compact) {
        while (digits.size() > 1 && digits[0] == '0') digits.erase(0, 1);
        return mant + "E" + (sign == '-' ? "-" : "") + digits;
    }
    if (digits.size() < 2) digits.insert(0, "0");
    return mant + "E" + sign + digits;
}

// Text without a point is left alone, otherwise "100" would shrink to "1". "12.500" becomes "12.5"
// and "3.000" becomes "3".
void trim_fraction_zeros(std::string& s) {
    if (s.find('.') == std::string::npos) return;
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
}

// Zeros count only after the first nonzero digit, and the exponent is ignored: "0.0012" has 2,
// "1200" has 4 and "1.5E3" has 2. A text of zeros gives 0, which best_text uses to reject it.
int significant_digits(std::string_view s) {
    int n = 0;
    bool started = false;
    for (char c : s) {
        if (c == 'E') break;
        if (c < '0' || c > '9') continue;
        if (c != '0') started = true;
        if (started) ++n;
    }
    return n;
}

std::string stars(int w) { return std::string(static_cast<std::size_t>(w), '*'); }

// Text that is already too long is returned whole, never cut.
std::string pad_left(std::string s, int w) {
    if (static_cast<int>(s.size()) >= w) return s;
    return std::string(static_cast<std::size_t>(w) - s.size(), ' ') + s;
}

// Drops the leading zero of "0.xx" / "-0.xx" to save one character.
bool drop_leading_zero(std::string& s) {
    std::size_t p = (!s.empty() && s[0] == '-') ? 1 : 0;
    if (s.size() > p + 1 && s[p] == '0' && s[p + 1] == '.') {
        s.erase(p, 1);
        return true;
    }
    return false;
}

// Finds the most telling text of at most w characters. Whole numbers that fit are shown as they
// are; otherwise the longest fitting fixed and scientific forms are built and compared by
// significant digits. Callers must sort out missing values first.
std::string best_text(double v, int w) {
    if (v == 0.0) return "0";
    double a = std::fabs(v);
    if (a < 1e15 && std::nearbyint(v) == v) {
        std::string s = fixed_text(v, 0);
        if (static_cast<int>(s.size()) <= w) return s;
    }
    // Fixed candidate: as many decimals as fit.
    std::string fixed;
    {
        // Measured on the rounded value, since rounding can add a digit: 99.7 needs three places
        // for "100".
        int whole = static_cast<int>(fixed_text(std::fabs(v), 0).size()) + (v < 0 ? 1 : 0);
        int room = w - whole - 1;
        for (int d = std::min(room, 17); d >= 0; --d) {
            std::string s = fixed_text(v, d);
            trim_fraction_zeros(s);
            if (static_cast<int>(s.size()) > w) drop_leading_zero(s);
            if (static_cast<int>(s.size()) <= w) {
                fixed = s;
                break;
            }
        }
        // With width 4, 1234.5 leaves no place for a point, so the loop above never runs and
        // "1235" is tried here.
        if (fixed.empty() && room < 0) {
            // No room for a point: the rounded integer may still fit.
            std::string s = fixed_text(v, 0);
            if (static_cast<int>(s.size()) <= w) fixed = s;
        }
    }
    std::string sci;
    for (int d = std::min(w, 17); d >= 0; --d) {
        std::string s = sci_text(v, d, true);
        if (d > 0) {
            // "1.50E3" reads better as "1.5E3".
            auto e = s.find('E');
            std::string m = s.substr(0, e);
            trim_fraction_zeros(m);
            s = m + s.substr(e);
        }
        if (static_cast<int>(s.size()) <= w) {
            sci = s;
            break;
        }
    }
    int fs = fixed.empty() ? 0 : significant_digits(fixed);
    int ss = sci.empty() ? 0 : significant_digits(sci);
    // Fixed notation wins with three significant digits or with at least as many as the scientific
    // form. For 0.000012346 in width 8 the candidates are "0.000012" with 2 digits and "1.235E-5"
    // with 4, so the latter is chosen.
    if (fs > 0 && (fs >= 3 || fs >= ss)) return fixed;
    if (!sci.empty()) return sci;
    if (!fixed.empty()) return fixed;
    return stars(w);
}

std::string upper(std::string_view s) {
    std::string u(s);
    for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
}

}  // namespace

// Infinities count as missing along with NaNs. The formatting functions below test this first, so
// the digit code gets finite values only.
bool is_missing(double v) {
    return (std::bit_cast<std::uint64_t>(v) & kExponentMask) == kExponentMask;
}

std::string missing_text(double v, int width) { return host::text::missingCellText(v, width); }

// Turns loose settings into a consistent format, or returns nothing for an unknown name or a size
// out of range. Case and trailing blanks in the name do not matter, and an empty name means fixed.
std::optional<NumberFormat> make_format(std::string_view name, int width, int decimals) {
    std::string n = upper(name);
    while (!n.empty() && n.back() == ' ') n.pop_back();
    NumberFormat f;
    if (n == "BEST") {
        f.kind = FormatKind::kBest;
    } else if (n.empty() || n == "F") {
        f.kind = FormatKind::kFixed;
    } else if (n == "E") {
        f.kind = FormatKind::kSci;
    } else if (n == "PROB" || n == "PVALUE") {
        f.kind = FormatKind::kProb;
    } else if (n == "$") {
        f.kind = FormatKind::kText;
    } else {
        return std::nullopt;
    }
    if (width <= 0) width = (f.kind == FormatKind::kSci) ? 12 : 8;
    if (width > kMaxFormatWidth) return std::nullopt;
    // A negative count or 99 means that no decimals were given.
    if (decimals < 0 || decimals == 99) decimals = (f.kind == FormatKind::kProb) ? 4 : 0;
    // Leaves room for a zero and the point: width 5 with 7 decimals is cut to 3, as in "0.123".
    // Probability formats are exempt from this.
    if (decimals >= width && f.kind != FormatKind::kProb) decimals = std::max(0, width - 2);
    if (f.kind == FormatKind::kProb && decimals > 16) return std::nullopt;
    f.width = width;
    f.decimals = decimals;
    return f;
}

// Accepts an optional "$", letters, a width, and optionally a point with decimals, and nothing
// after that. "F8.2", "8.2" and "BEST12." pass, while "F" alone, a width of 0 or trailing
// characters fail.
std::optional<NumberFormat> parse_format(std::string_view text) {
    std::size_t i = 0;
    std::string name;
    if (i < text.size() && text[i] == '$') {
        name = "$";
        ++i;
    }
    while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) name += text[i++];
    auto read_int = [&](int& out) {
        std::size_t start = i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
        // At most three digits are accepted, which also keeps the number well inside an int.
        if (i == start || i - start > 3) return false;
        out = 0;
        std::from_chars(text.data() + start, text.data() + i, out);
        return true;
    };
    int width = 0;
    int decimals = -1;
    if (!read_int(width)) return std::nullopt;
    if (i < text.size() && text[i] == '.') {
        ++i;
        if (i < text.size() && !read_int(decimals)) return std::nullopt;
    }
    if (i != text.size() || width == 0) return std::nullopt;
    if (upper(name) == "BEST" || upper(name) == "E" || name == "$") decimals = 0;
    return make_format(name, width, decimals < 0 ? 0 : decimals);
}

// Gives the text without padding; format_number adds the blanks. A value that does not fit is
// reshaped by best_text or shown as stars, so digits are never silently cut off.
std::string format_number_trimmed(double v, const NumberFormat& f) {
    if (is_missing(v)) return missing_text(v, f.width);
    const int w = f.width;
    switch (f.kind) {
        case FormatKind::kBest:
        case FormatKind::kText:
            return best_text(v, w);
        case FormatKind::kFixed: {
            std::string s = fixed_text(v, f.decimals);
            if (s == "-0" ||
                (s.rfind("-0.", 0) == 0 && s.find_first_of("123456789") == std::string::npos))
                s.erase(0, 1);
            // Tries the cheapest saving first, then gives up decimals. 12.345 with width 4 and 2
            // decimals gives "12.35", which is too long, so best_text returns "12.3".
            if (static_cast<int>(s.size()) > w) drop_leading_zero(s);
            if (static_cast<int>(s.size()) > w) return best_text(v, w);
            return s;
        }
        case FormatKind::kSci: {
            // Sign, first digit, point and a four-character exponent take 7 places. Width 12
            // leaves 5 decimals, and the format's own decimals are not used. A negative number
            // with a three-digit exponent then no longer fits and becomes stars.
            int d = std::max(0, w - 7);
            std::string s = sci_text(v, d, false);
            if (static_cast<int>(s.size()) > w) return stars(w);
            return s;
        }
        case FormatKind::kProb: {
            double limit = std::pow(10.0, -f.decimals);
            // Values too small for the decimals are shown as a bound: 0.00003 with 4 decimals
            // gives "<.0001", and so does 0. Negative values take the fixed path below.
            if (v >= 0.0 && v < limit) {
                std::string s =
                    "<." + std::string(static_cast<std::size_t>(std::max(0, f.decimals - 1)), '0') +
                    "1";
                if (static_cast<int>(s.size()) > w) return stars(w);
                return s;
            }
            std::string s = fixed_text(v, f.decimals);
            if (static_cast<int>(s.size()) > w) drop_leading_zero(s);
            if (static_cast<int>(s.size()) > w) return best_text(v, w);
            return s;
        }
    }
    return stars(w);
}

std::string format_number(double v, const NumberFormat& f) {
    return pad_left(format_number_trimmed(v, f), f.width);
}

// Used where no format applies. Shows up to 8 significant digits and rewrites the exponent without
// plus sign and leading zeros: 123456789 gives "1.2345679E8".
std::string format_default_double(double v) {
    if (is_missing(v)) return missing_text(v);
    // Also catches negative zero, which would otherwise print as "-0".
    if (v == 0.0) return "0";
    std::array<char, 64> buf{};
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::general, 8);
    std::string s(buf.data(), r.ptr);
    auto e = s.find('e');
    if (e == std::string::npos) return s;
    std::string mant = s.substr(0, e);
    char sign = s[e + 1];
    std::string digits = s.substr(e + 2);
    while (digits.size() > 1 && digits[0] == '0') digits.erase(0, 1);
    return mant + "E" + (sign == '-' ? "-" : "") + digits;
}

// Like format_default_double but with a chosen number of digits and the exponent left as the
// library writes it: 1234.5 with 3 digits gives "1.23e+03".
std::string format_short(double v, int sig) {
    if (is_missing(v)) return missing_text(v);
    if (v == 0.0) return "0";
    std::array<char, 64> buf{};
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::general, sig);
    return std::string(buf.data(), r.ptr);
}

}  // namespace host::out

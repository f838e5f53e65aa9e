/*
 * Reads one directive into a Directive and derives from it the arguments it takes. parseDirective
 * goes through flags, width, precision, size and conversion in that fixed order, and both forms of
 * consumedArgs build on its result. The listed order has to match the order in which the engine
 * reads its ArgSource, because a va_list cannot notice a mismatch.
 */
#include "host/text/format_directive.h"

#include <cctype>
#include <string_view>

namespace host::text {
namespace {

// A letter added here also needs a case in consumedArgs and in formatAppend. Without them it would
// be listed as taking no argument, yet be formatted as an integer, which reads one.
constexpr std::string_view kConversions = "diuxXcgGfeEsvkpnz%";
constexpr int kMaxFieldNumber = 4096;  // widths and precisions beyond this are refused

bool readNumber(std::string_view fmt, std::size_t& i, int& out) {
    // On failure i and out stay untouched, so an absent width keeps its -1.
    if (i >= fmt.size() || !std::isdigit(static_cast<unsigned char>(fmt[i]))) return false;
    long v = 0;
    while (i < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[i]))) {
        v = v * 10 + (fmt[i] - '0');
        // Clamping after every digit keeps v from overflowing however long the digit run is: 99999
        // goes 9, 99, 999, 4096, 4096.
        if (v > kMaxFieldNumber) v = kMaxFieldNumber;
        ++i;
    }
    out = static_cast<int>(v);
    return true;
}

}  // namespace

std::optional<Directive> parseDirective(std::string_view fmt, std::size_t pos) {
    if (pos >= fmt.size() || fmt[pos] != '%') return std::nullopt;
    Directive d;
    std::size_t i = pos + 1;
    // Flags may repeat and come in any order. A leading 0 is taken here, so "%08d" means zero
    // padding with width 8.
    for (; i < fmt.size(); ++i) {
        const char c = fmt[i];
        if (c == '-')
            d.leftAlign = true;
        else if (c == '0')
            d.zeroPad = true;
        else if (c == '+')
            d.plusSign = true;
        else if (c == ' ')
            d.spaceSign = true;
        else if (c == '#')
            d.alternate = true;
        else
            break;
    }
    if (i < fmt.size() && fmt[i] == '*') {
        d.widthFromArg = true;
        ++i;
    } else {
        readNumber(fmt, i, d.width);
    }
    if (i < fmt.size() && fmt[i] == '.') {
        ++i;
        if (i < fmt.size() && fmt[i] == '*') {
            d.precisionFromArg = true;
            ++i;
        } else if (!readNumber(fmt, i, d.precision)) {
            // A dot without digits means precision 0, as in C, which differs from no precision at
            // all.
            d.precision = 0;
        }
    }
    if (i < fmt.size() && fmt[i] == 'h') {
        // One h is accepted. In "%hhd" the second h is then looked up as the conversion and the
        // directive is rejected.
        d.size = SizeModifier::Short;
        ++i;
    } else if (i < fmt.size() && fmt[i] == 'l') {
        d.size = SizeModifier::Long;
        ++i;
        if (i < fmt.size() && fmt[i] == 'l') {
            d.size = SizeModifier::LongLong;
            ++i;
        }
    }
    if (i >= fmt.size() || kConversions.find(fmt[i]) == std::string_view::npos) return std::nullopt;
    d.conversion = fmt[i];
    d.length = i + 1 - pos;
    // The star's meaning is known only once the conversion has been read. For s and v it is the
    // text's length, so width stays -1 and the text is not padded.
    if (d.widthFromArg && (d.conversion == 's' || d.conversion == 'v')) {
        d.widthFromArg = false;
        d.countedText = true;
    }
    if (d.conversion == 'v' && !d.countedText) d.conversion = 's';
    return d;
}

std::vector<ArgKind> consumedArgs(const Directive& d) {
    std::vector<ArgKind> out;
    // Star values come before the value itself: "%*.*f" gives Int32, Int32, Double.
    if (d.widthFromArg) out.push_back(ArgKind::Int32);
    if (d.precisionFromArg) out.push_back(ArgKind::Int32);
    const bool wide = d.size == SizeModifier::Long || d.size == SizeModifier::LongLong;
    switch (d.conversion) {
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
            out.push_back(wide ? ArgKind::Int64 : ArgKind::Int32);
            break;
        case 'c':
            out.push_back(ArgKind::Int32);
            break;
        case 'g':
        case 'G':
        case 'f':
        case 'e':
        case 'E':
            out.push_back(ArgKind::Double);
            break;
        case 's':
        case 'v':
            out.push_back(d.countedText ? ArgKind::CountedText : ArgKind::Text);
            break;
        case 'k':
            out.push_back(ArgKind::StringObject);
            break;
        case 'p':
            out.push_back(ArgKind::Pointer);
            break;
        default:  // n, z, %
            break;
    }
    return out;
}

std::vector<ArgKind> consumedArgs(std::string_view fmt, bool* bad) {
    std::vector<ArgKind> out;
    if (bad) *bad = false;
    for (std::size_t i = 0; i < fmt.size();) {
        if (fmt[i] != '%') {
            ++i;
            continue;
        }
        auto d = parseDirective(fmt, i);
        if (!d) {
            // The kinds gathered so far are dropped, so a caller that passes no bad flag sees an
            // empty list, the same as for a format without arguments.
            if (bad) *bad = true;
            return {};
        }
        auto kinds = consumedArgs(*d);
        out.insert(out.end(), kinds.begin(), kinds.end());
        // Skipping the whole directive keeps the second character of "%%" from being taken as the
        // start of another one.
        i += d->length;
    }
    return out;
}

}  // namespace host::text

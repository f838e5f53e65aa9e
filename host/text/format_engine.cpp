/*
 * Expands a format string into text. formatAppend copies literal runs, has parseDirective read
 * each directive, takes star values from the ArgSource and passes the rest to a helper for the
 * conversion. The helpers build the body of the field and leave its width to pad. FormatState
 * carries the line-start flag and message counts between calls of formatAppend, while formatText
 * and formatToBuffer start with a new one each time.
 */
#include "host/text/format_engine.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "host/text/format_directive.h"
#include "host/text/missing_value.h"
#include "host/text/string_object.h"

namespace host::text {
namespace {

// The largest double has 309 digits before the point; with the point and 4096 decimals that makes
// 4406 characters, and the sign is added elsewhere.
constexpr std::size_t kNumberBuffer = 4096 + 400;  // room for "%.4096f" of the largest double

// Widths count bytes, and a body longer than its field is written whole. Left alignment wins over
// zero padding, since zeros on the right would change the number.
void pad(std::string& out, std::string_view body, const Directive& d, bool numeric) {
    const int width = d.width;
    const std::size_t n = body.size();
    // The test for width <= 0 must come before the cast, because an absent width of -1 would turn
    // into a huge size_t.
    if (width <= 0 || static_cast<std::size_t>(width) <= n) {
        out.append(body);
        return;
    }
    const std::size_t fill = static_cast<std::size_t>(width) - n;
    if (d.leftAlign) {
        out.append(body);
        out.append(fill, ' ');
    } else if (numeric && d.zeroPad) {
        // zeros go after the sign
        std::size_t signLen =
            (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
        // Zeros go after a hex prefix as well: "0x1f" in a zero-padded field of 8 becomes
        // "0x00001f".
        if (body.size() > signLen + 1 && body[signLen] == '0' &&
            (body[signLen + 1] == 'x' || body[signLen + 1] == 'X'))
            signLen += 2;
        out.append(body.substr(0, signLen));
        out.append(fill, '0');
        out.append(body.substr(signLen));
    } else {
        out.append(fill, ' ');
        out.append(body);
    }
}

std::string signedPrefix(bool negative, const Directive& d) {
    if (negative) return "-";
    if (d.plusSign) return "+";
    if (d.spaceSign) return " ";
    return "";
}

void formatInteger(std::string& out, const Directive& d, ArgSource& args) {
    const bool wide = d.size == SizeModifier::Long || d.size == SizeModifier::LongLong;
    char buf[72];
    std::string body;
    if (d.conversion == 'c') {
        const char c = static_cast<char>(args.nextInt32());
        pad(out, std::string_view(&c, 1), d, false);
        return;
    }
    if (d.conversion == 'd' || d.conversion == 'i') {
        int64_t v = wide ? args.nextInt64() : args.nextInt32();
        // A short arrives as an int and is cut back to 16 bits here, so "%hd" of 70000 prints
        // 4464.
        if (d.size == SizeModifier::Short) v = static_cast<int16_t>(v);
        // Negating in unsigned arithmetic keeps the lowest int64_t well defined, as its magnitude
        // does not fit in int64_t.
        const uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        auto r = std::to_chars(buf, buf + sizeof buf, mag);
        body = signedPrefix(v < 0, d) + std::string(buf, r.ptr);
    } else {
        // The step through uint32_t stops sign extension: "%x" of -1 prints ffffffff, not sixteen
        // f's.
        uint64_t v = wide ? static_cast<uint64_t>(args.nextInt64())
                          : static_cast<uint32_t>(args.nextInt32());
        if (d.size == SizeModifier::Short) v = static_cast<uint16_t>(v);
        const int base = d.conversion == 'u' ? 10 : 16;
        auto r = std::to_chars(buf, buf + sizeof buf, v, base);
        body.assign(buf, r.ptr);
        // Zero gets no prefix, as in C. The prefix goes in before the upper-case step, so "%#X" of
        // 31 gives 0X1F.
        if (d.alternate && base == 16 && v != 0) body.insert(0, "0x");
        if (d.conversion == 'X') std::transform(body.begin(), body.end(), body.begin(), ::toupper);
    }
    if (d.precision >= 0) {
        // minimum digit count, as in C
        const std::size_t signLen =
            (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
        const std::size_t digits = body.size() - signLen;
        // The sign is not counted as a digit: "%.5d" of -42 has two digits, gets three zeros after
        // the sign and prints -00042.
        if (digits < static_cast<std::size_t>(d.precision))
            body.insert(signLen, static_cast<std::size_t>(d.precision) - digits, '0');
        // An explicit precision switches zero padding off, as in C, so "%08.3d" of 5 is five
        // spaces and then 005.
        Directive noZero = d;
        noZero.zeroPad = false;
        pad(out, body, noZero, true);
        return;
    }
    pad(out, body, d, true);
}

void formatDouble(std::string& out, const Directive& d, ArgSource& args) {
    const double v = args.nextDouble();
    // Asked before any numeric work, so a value that missingText has a text for is never printed
    // as a number. Its field is filled with spaces even under a 0 flag.
    if (auto miss = missingText(v)) {
        Directive plain = d;
        plain.zeroPad = false;
        pad(out, *miss, plain, false);
        return;
    }
    // Infinity is also padded with spaces, and it stays in lower case for E and G because it
    // returns before the upper-case step.
    if (std::isinf(v)) {
        Directive plain = d;
        plain.zeroPad = false;
        pad(out, signedPrefix(v < 0, d) + "inf", plain, false);
        return;
    }
    // Too large to put on the stack for every number. Each thread has its own buffer, and the
    // digits are copied into body before the function returns.
    static thread_local char buf[kNumberBuffer];
    const double mag = std::fabs(v);
    std::to_chars_result r;
    switch (d.conversion) {
        case 'f':
            r = std::to_chars(buf, buf + sizeof buf, mag, std::chars_format::fixed,
                              d.precision < 0 ? 6 : d.precision);
            break;
        case 'e':
        case 'E':
            r = std::to_chars(buf, buf + sizeof buf, mag, std::chars_format::scientific,
                              d.precision < 0 ? 6 : d.precision);
            break;
        default:  // g, G: six significant digits unless a precision is given, as in C
            // Precision 0 counts as 1, since this form needs a significant digit: "%.0g" of 37
            // gives 4e+01.
            r = std::to_chars(buf, buf + sizeof buf, mag, std::chars_format::general,
                              d.precision < 0 ? 6 : d.precision == 0 ? 1 : d.precision);
            break;
    }
    // A precision taken from a star is not capped by the parser, so to_chars can run out of room.
    // The body is then empty and just the sign and padding are written.
    std::string body(buf, r.ec == std::errc{} ? r.ptr : buf);
    if (d.conversion == 'E' || d.conversion == 'G')
        std::transform(body.begin(), body.end(), body.begin(), ::toupper);
    // signbit is used instead of v < 0 so that negative zero keeps its minus sign.
    pad(out, signedPrefix(std::signbit(v), d) + body, d, true);
}

// Precision cuts the text before the width is applied: "%-8.3s" of "MODEL" gives MOD and five
// spaces.
void formatText(std::string& out, const Directive& d, std::string_view text) {
    if (d.precision >= 0 && text.size() > static_cast<std::size_t>(d.precision))
        text = text.substr(0, static_cast<std::size_t>(d.precision));
    Directive plain = d;
    plain.zeroPad = false;
    pad(out, text, plain, false);
}

// A null pointer prints as 0x0. Precision has no effect here.
void formatPointer(std::string& out, const Directive& d, ArgSource& args) {
    const auto v = reinterpret_cast<uintptr_t>(args.nextPointer());
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<uint64_t>(v), 16);
    pad(out, "0x" + std::string(buf, r.ptr), d, true);
}

}  // namespace

// Without a format or precision, to_chars writes the fewest digits that read back as the same
// double, so 0.1 stays 0.1. At most 24 characters are needed.
std::string shortestDouble(double v) {
    if (auto miss = missingText(v)) return *miss;
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

void formatAppend(std::string& out, std::string_view fmt, ArgSource& args, FormatState& state) {
    std::size_t i = 0;
    while (i < fmt.size()) {
        // Remembered so the end of the pass can tell whether anything was written.
        const std::size_t start = out.size();
        std::size_t next = fmt.find('%', i);
        if (next == std::string_view::npos) next = fmt.size();
        if (next > i) {
            out.append(fmt.substr(i, next - i));
            i = next;
        } else {
            auto d = parseDirective(fmt, i);
            // Just the '%' is copied and no argument is taken; the following characters go out as
            // literal text on the next pass. "%q" therefore appears unchanged.
            if (!d) {
                out.push_back('%');
                ++i;
            } else {
                i += d->length;
                if (d->widthFromArg) {
                    // Stars must be read before the value, width first, to match consumedArgs. A
                    // negative width means left alignment, as in C: -8 acts like "%-8".
                    const int32_t w = args.nextInt32();
                    d->width = w < 0 ? -w : w;
                    if (w < 0) d->leftAlign = true;
                }
                // Any negative precision becomes -1, the mark for an absent one.
                if (d->precisionFromArg) d->precision = std::max<int32_t>(-1, args.nextInt32());
                switch (d->conversion) {
                    case '%':
                        out.push_back('%');
                        break;
                    case 'n':
                        out.push_back('\n');
                        break;
                    case 'z':
                        // The width picks the prefix and the counter: 1 error, 2 warning, 3 note.
                        // In the middle of a line, or with another width, nothing is written or
                        // counted.
                        if (state.atLineStart) {
                            if (d->width == 1) {
                                out.append(kErrorPrefix);
                                ++state.errors;
                            } else if (d->width == 2) {
                                out.append(kWarningPrefix);
                                ++state.warnings;
                            } else if (d->width == 3) {
                                out.append(kNotePrefix);
                                ++state.notes;
                            }
                        }
                        break;
                    case 'g':
                    case 'G':
                    case 'f':
                    case 'e':
                    case 'E':
                        formatDouble(out, *d, args);
                        break;
                    case 's':
                    case 'v':
                        if (d->countedText) {
                            // Length and pointer are both taken even when the pointer is null, or
                            // later directives would read the wrong arguments. A negative length
                            // means the text runs to its NUL.
                            const int32_t len = args.nextInt32();
                            const char* p = static_cast<const char*>(args.nextPointer());
                            std::string_view t;
                            if (p)
                                t = len < 0 ? std::string_view(p)
                                            : std::string_view(p, static_cast<std::size_t>(len));
                            formatText(out, *d, t);
                        } else {
                            const char* p = static_cast<const char*>(args.nextPointer());
                            // A null pointer acts as empty text and still fills its field, so
                            // "%5s" gives five spaces.
                            formatText(out, *d, p ? std::string_view(p) : std::string_view());
                        }
                        break;
                    case 'k':
                        formatText(out, *d, stringText(args.nextPointer()));
                        break;
                    case 'p':
                        formatPointer(out, *d, args);
                        break;
                    // Left for this branch are d, i, u, x, X and c.
                    default:
                        formatInteger(out, *d, args);
                        break;
                }
            }
        }
        // A directive that wrote nothing leaves the flag alone, so an empty "%s" at the start of a
        // line does not suppress a "%1z" after it.
        if (out.size() > start) state.atLineStart = out.back() == '\n';
    }
}

std::string formatText(std::string_view fmt, ArgSource& args) {
    std::string out;
    FormatState state;
    formatAppend(out, fmt, args, state);
    return out;
}

// Writes no terminating NUL and returns the bytes copied, not the length the text needed:
// "treatment" with size 5 gives "treat" and 5. A null buffer or a size of zero or less gives 0.
int64_t copyToBuffer(char* buffer, int64_t size, std::string_view text) {
    if (!buffer || size <= 0) return 0;
    const int64_t n = std::min<int64_t>(size, static_cast<int64_t>(text.size()));
    std::memcpy(buffer, text.data(), static_cast<std::size_t>(n));
    return n;
}

// The text is built in full before it is cut to size, so a short buffer does not change which
// arguments are read.
int64_t formatToBuffer(char* buffer, int64_t size, std::string_view fmt, ArgSource& args) {
    return copyToBuffer(buffer, size, formatText(fmt, args));
}

}  // namespace host::text

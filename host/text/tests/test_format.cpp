// The host format language, driven through a real va_list as module stubs do.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "host/text/format_directive.h"
#include "host/text/format_engine.h"
#include "host/text/missing_value.h"
#include "host/text/string_object.h"

using namespace host::text;

namespace {

// The compiler does not check arguments against fmt here, so each one must have the promoted type
// its directive reads; hence the int64_t casts below. The text is complete before va_end, since
// args reads through ap.
std::string F(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    VaListArgs args(ap);
    std::string s = formatText(fmt, args);
    va_end(ap);
    return s;
}

int64_t B(char* buf, int64_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    VaListArgs args(ap);
    int64_t n = formatToBuffer(buf, size, fmt, args);
    va_end(ap);
    return n;
}

}  // namespace

TEST(FormatLanguage, IntegersWithFlagsWidthsAndSizes) {
    // Expected texts are those of C's conversions for the same directives.
    EXPECT_EQ(F("%d|%i|%u", -42, 7, -1), "-42|7|4294967295");
    // The sign takes one of the five columns and the zeros go after it, so -42 becomes -0042.
    EXPECT_EQ(F("[%5d][%-5d][%05d][%+d][% d]", 42, 42, -42, 42, 42),
              "[   42][42   ][-0042][+42][ 42]");
    EXPECT_EQ(F("%x|%8x|%X", 255, 0xabcdu, 255), "ff|    abcd|FF");
    // The first value is -(2^53 + 1), which a double cannot hold, so a detour through floating
    // point would show. Both %ld and %lld take 64 bits.
    EXPECT_EQ(F("%lld|%ld|%16llx", int64_t{-9007199254740993}, int64_t{1} << 40, int64_t{0x1234}),
              "-9007199254740993|1099511627776|            1234");
    // The magnitude 2147483648 does not fit in int32_t, so negating the value in its own type
    // would overflow.
    EXPECT_EQ(F("%d", std::numeric_limits<int32_t>::min()), "-2147483648");
    EXPECT_EQ(F("%lli", std::numeric_limits<int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(F("%c%c", 'o', 'k'), "ok");
    EXPECT_EQ(F("%-d|%3i", 5, 9), "5|  9");
    // The h size keeps 16 bits: 70000 - 65536 = 4464, and -1 reads as 65535. Zero gets no 0x
    // prefix even with the # flag.
    EXPECT_EQ(F("%hd|%hu|%#x|%#X|%#x", 70000, -1, 255, 255, 0), "4464|65535|0xff|0XFF|0");
}

TEST(FormatLanguage, DoublesFixedScientificAndGeneral) {
    EXPECT_EQ(F("%f|%.2f|%10.3f|%-8.1f|", 1.5, 2.345, -3.14159, 0.25),
              "1.500000|2.35|    -3.142|0.2     |");
    EXPECT_EQ(F("%e|%.2e", 12345.678, -0.000123), "1.234568e+04|-1.23e-04");
    EXPECT_EQ(F("%.3g|%.10g|%g", 1234567.0, 1.0 / 3.0, 1e-5), "1.23e+06|0.3333333333|1e-05");
    EXPECT_EQ(F("%+.1f|%08.2f", 2.0, -1.5), "+2.0|-0001.50");
    // A precision far past C's usual range still works.
    EXPECT_EQ(F("%.75f", 0.5).size(), 77u);
    EXPECT_EQ(F("%.75f", 0.5).substr(0, 6), "0.5000");
}

TEST(FormatLanguage, GeneralWithoutPrecisionHasSixSignificantDigitsAsInC) {
    // The convergence tolerances and t degrees of freedom that tables and
    // messages show: C's "%g" gives six significant digits, never the 16 or
    // 17 that read a double back.
    EXPECT_EQ(F("%g", 1.110223024625157e-08), "1.11022e-08");
    EXPECT_EQ(F("%g", 2.2204460492503155e-16), "2.22045e-16");
    EXPECT_EQ(F("%g|%g|%g", 1e-08, 1e-12, 0.95), "1e-08|1e-12|0.95");
    // With six digits, %g stays fixed for exponents from -4 to 5: 123456 has exponent 5, 1234567
    // has 6 and turns scientific, and 0.0001 sits on the lower edge.
    EXPECT_EQ(F("%g|%g|%g|%g", 1.0 / 3.0, 123456.0, 1234567.0, 0.0001), "0.333333|123456|1.23457e+06|0.0001");
    EXPECT_EQ(F("%g|%g|%g", 0.00001234567, 100.0, -0.0), "1.23457e-05|100|-0");
    EXPECT_EQ(F("%G|%e|%E", 1.5e-10, 1.0 / 3.0, 2.5e300), "1.5E-10|3.333333e-01|2.500000E+300");
    EXPECT_EQ(F("%g|%g|%-8g|%8g|", 0.1, 100.0, 2.5, 3.3333333333333335), "0.1|100|2.5     | 3.33333|");
    // A width is only a minimum: 1.04123 has seven characters and is not cut to six.
    EXPECT_EQ(F("%-6g|%6g|%-7g|", 1.0412345, 0.7912345, 20.003165), "1.04123|0.791234|20.0032|");
    // Every text matches the C library's for the same directive.
    for (double v : {0.1, 1.0 / 3.0, 2.0 / 3.0 * 1e-300, 123456789.123456789, -6.02214076e23, 5e-324,
                     1.7976931348623157e308, 999999.5, 9.999995e-5, 0.0}) {
        // None of these is %f, so even the largest double fits easily in c. The value 999999.5
        // rounds up to 1e+06 under %g, so the style must be chosen after rounding.
        for (const char* f : {"%g", "%-8g", "%.3g", "%.10g", "%e", "%12.4e"}) {
            char c[128];
            std::snprintf(c, sizeof c, f, v);
            EXPECT_EQ(F(f, v), c) << f << " of " << v;
        }
    }
    // A precision of 17 reads every double back exactly.
    for (double v : {0.1, 1.0 / 3.0, 2.0 / 3.0 * 1e-300, 5e-324, 1.7976931348623157e308}) {
        const std::string s = F("%.17g", v);
        EXPECT_EQ(std::strtod(s.c_str(), nullptr), v) << s;
    }
}

TEST(FormatLanguage, MissingValuesPrintTheirKind) {
    EXPECT_EQ(F("%g", missingValue('.')), ".");
    EXPECT_EQ(F("%g|%g", missingValue('A'), missingValue('Z')), ".A|.Z");
    EXPECT_EQ(F("%f", missingValue('_')), "._");
    // The width still pads a missing value, while the precision has no effect on it.
    EXPECT_EQ(F("[%5.2f]", missingValue('.')), "[    .]");
    // A plain quiet NaN lacks the all-ones top bits of the host's patterns and reads as the
    // ordinary kind, the same rule missingText keeps.
    EXPECT_EQ(F("%g", std::numeric_limits<double>::quiet_NaN()), ".");
    EXPECT_EQ(missingBits('.'), kMissingBits);
}

TEST(FormatLanguage, TextsCountedTextsAndStringObjects) {
    EXPECT_EQ(F("%s|%8s|%-4s|%.2s", "abc", "right", "l", "cut"), "abc|   right|l   |cu");
    // The star here is a byte count that comes before the text: 3 keeps XYZ of XYZW, and a count
    // of 0 in the next check writes nothing.
    EXPECT_EQ(F("The name %*s is bad", 3, "XYZW"), "The name XYZ is bad");
    EXPECT_EQ(F("%*v=%*s", 2, "ab", 0, "zz"), "ab=");
    EXPECT_EQ(F("%s", static_cast<const char*>(nullptr)), "");
    // The count starts at 1 and printing leaves it alone, so the single release below succeeds and
    // also frees the object.
    StringObject* so = makeString("Estimate");
    EXPECT_EQ(F("%k %k", so, so), "Estimate Estimate");
    EXPECT_EQ(F("[%10k]", so), "[  Estimate]");
    EXPECT_TRUE(releaseString(so));
    EXPECT_EQ(F("%k", so), "");  // a released object reads as empty, never as freed memory
}

TEST(FormatLanguage, NewLinesNotePrefixesAndPercent) {
    // A width or flag on %n changes nothing: one new line is written and no argument is read.
    EXPECT_EQ(F("a%nb%-2nc"), "a\nb\nc");
    EXPECT_EQ(F("100%%"), "100%");
    EXPECT_EQ(F("%3zdone%n%2zcareful%n%1zbad"), "NOTE: done\nWARNING: careful\nERROR: bad");
    EXPECT_EQ(F("mid %3zline"), "mid line");  // a prefix only at the start of a line
    std::string out;
    FormatState state;
    ValueArgs none{};
    // The fresh state starts at a line start, so the first prefix is written; each %n sets the
    // flag again, which allows the second one and leaves it true at the end.
    formatAppend(out, "%3za%n%3zb%n", none, state);
    EXPECT_EQ(state.notes, 2);
    EXPECT_TRUE(state.atLineStart);
}

TEST(FormatLanguage, PointersAndStrayPercent) {
    EXPECT_EQ(F("%p", reinterpret_cast<void*>(0x1f)), "0x1f");
    EXPECT_EQ(F("[%12p]", reinterpret_cast<void*>(0xabc)), "[       0xabc]");
    // C would read "% o" as an octal conversion with the space flag. Here it must consume nothing,
    // as no argument is passed.
    EXPECT_EQ(F("50% off %q"), "50% off %q");  // not directives: copied as they stand
}

TEST(FormatLanguage, BufferGetsAtMostSizeBytesAndNoTerminator) {
    char buf[16];
    std::memset(buf, '#', sizeof buf);
    // The full text Col12345 has eight bytes; the result is the four written, not the eight needed
    // as snprintf would return.
    EXPECT_EQ(B(buf, 4, "Col%d", 12345), 4);
    EXPECT_EQ(std::string(buf, 5), "Col1#");
    EXPECT_EQ(B(buf, 16, "%d", 7), 1);
    EXPECT_EQ(buf[1], 'o');  // untouched: no NUL, no padding
    EXPECT_EQ(B(buf, 0, "x"), 0);
    EXPECT_EQ(B(nullptr, 5, "x"), 0);
}

TEST(FormatLanguage, ConsumedArgumentsOfAFormat) {
    bool bad = false;
    // Kinds come in reading order. A counted text is one entry although it takes a count and a
    // pointer, and %3z, %n and %% add none.
    auto kinds = consumedArgs("%*s in %s at %d of %lld: %g %k %3z%n%%", &bad);
    EXPECT_FALSE(bad);
    std::vector<ArgKind> want{ArgKind::CountedText, ArgKind::Text,   ArgKind::Int32,
                              ArgKind::Int64,       ArgKind::Double, ArgKind::StringObject};
    EXPECT_EQ(kinds, want);
    // Before d the star is a width, an Int32 argument of its own ahead of the value.
    EXPECT_EQ(consumedArgs("%*d", &bad), (std::vector<ArgKind>{ArgKind::Int32, ArgKind::Int32}));
    consumedArgs("trailing %", &bad);
    EXPECT_TRUE(bad);
}

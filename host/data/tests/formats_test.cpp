// Formats: every kind with widths, decimals and missing values. Expected
// texts are written out by hand from the rules: exactly w bytes,
// right-aligned, the most digits that fit.
#include "host/data/formats.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <string>

#include "host/text/missing_kinds.h"

namespace host::data {
namespace {

// The string starts as w '#' marks, so a byte that format_number leaves unwritten shows up in the
// comparison.
std::string num(double v, int w, int d) {
    std::string s(size_t(w), '#');
    format_number(v, w, d, s.data());
    return s;
}
// Goes through parse_format and format_with, so each case tests the parser together with the
// formatter. A format without a width still yields a full field: "BEST." gives 12 bytes and
// "PROB." gives 6.
std::string with(const char* fmt, double v) {
    auto f = parse_format(fmt);
    EXPECT_TRUE(f.has_value()) << fmt;
    return format_with(*f, v, kDefaultNumericWidth);
}

// The expected text includes its leading blanks, so comparing it checks the width and the
// alignment as well as the digits.
struct Case {
    const char* format;
    double value;
    const char* expected;
};

TEST(Formats, KindsWidthsAndDecimals) {
    // Several rows sit on a boundary. A minus sign costs a digit: 1/3 in BEST12. shows ten 3s and
    // -1/3 shows nine. With 4.3 there is no room for "0.250", so the leading zero goes. With 6.2,
    // 12345.68 needs eight bytes and 12345.7 seven, so both decimals are given up for " 12346".
    // PROB6.4 prints "<.0001" strictly below 0.0001, and 0.0001 itself is shown as a number.
    const Case cases[] = {
        {"BEST12.", 0.0, "           0"},
        {"BEST12.", 42.0, "          42"},
        {"BEST12.", -7.0, "          -7"},
        {"BEST12.", 1.0 / 3.0, "0.3333333333"},
        {"BEST12.", -1.0 / 3.0, "-0.333333333"},
        {"BEST12.", 123.456, "     123.456"},
        {"BEST12.", 0.1, "         0.1"},
        {"BEST12.", 1e15, "        1E15"},
        {"BEST12.", 123456789012.0, "123456789012"},
        {"BEST12.", 1234567890123.0, "1.2345679E12"},
        {"BEST12.", 1.23456789e-7, "1.2345679E-7"},
        {"BEST12.", 1e-10, "       1E-10"},
        {"BEST12.", 0.000012345, " 0.000012345"},
        {"BEST8.", 3.14159265, "3.141593"},
        {"BEST4.", 0.125, ".125"},
        {"BEST3.", 99.96, "100"},
        {"BEST1.", 12.0, "*"},
        {"BEST.", 2.5, "         2.5"},
        {"8.2", 3.14159, "    3.14"},
        {"8.2", -0.001, "    0.00"},
        {"8.0", 2.5, "       3"},  // ties round away from zero
        {"5.2", 0.125, " 0.13"},
        {"5.3", 0.25, "0.250"},
        {"4.3", 0.25, ".250"},
        {"6.2", 12345.678, " 12346"},
        {"3.1", 12345.0, "1E4"},  // too wide for w.d: BESTw.
        {"2.0", 12345.0, "**"},
        {"E10.", 123.45, " 1.235E+02"},
        {"E10.", -123.45, "-1.235E+02"},
        {"E8.", 0.001, " 1.0E-03"},
        {"E12.", 1e100, " 1.0000E+100"},
        {"PROB6.4", 0.00001, "<.0001"},
        {"PROB6.4", 0.0001, "0.0001"},
        {"PROB6.4", 0.04567, "0.0457"},
        {"PROB6.4", 1.0, "1.0000"},
        {"PROB5.3", 0.2, "0.200"},
        {"PROB5.3", 0.0004, "<.001"},
        {"PROB.", 0.5, "0.5000"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(with(c.format, c.value), c.expected) << c.format << " " << c.value;
    }
}

TEST(Formats, EveryNumericFormatRightAlignsMissingValues) {
    for (const char* f : {"BEST8.", "8.2", "E10.", "PROB6.4"}) {
        const std::string out = with(f, text::missing_value('.'));
        // The last byte is the dot and the first nonblank byte is that same position, so
        // everything before it must be blank.
        EXPECT_EQ(out.back(), '.') << f;
        EXPECT_EQ(out.find_first_not_of(' '), out.size() - 1) << f;
        const std::string a = with(f, text::missing_value('A'));
        // Lettered and underscore missing values take two bytes, the dot and then the letter or
        // underscore, so the last two bytes are compared.
        EXPECT_EQ(a.substr(a.size() - 2), ".A") << f;
        const std::string u = with(f, text::missing_value('_'));
        EXPECT_EQ(u.substr(u.size() - 2), "._") << f;
    }
}

TEST(Formats, FormatNumberWritesExactlyWidthBytes) {
    for (int w = 1; w <= 32; ++w) {
        for (double v :
             {0.0, 1.0, -1.0, 123456.789, -1e-300, 1e300, 2.0 / 3.0, text::missing_value('Z')}) {
            // No width tried here has room for 99 decimals, so that value exercises the path where
            // the requested decimals cannot be met.
            for (int d : {0, 2, 99}) {
                // Four spare bytes follow the field as guards. They must still read "####" after
                // the call, while no '#' may remain in the first w bytes, which catches both an
                // overrun and a short write.
                std::string buf(size_t(w) + 4, '#');
                format_number(v, w, d, buf.data());
                EXPECT_EQ(buf.substr(size_t(w)), "####") << w << " " << v;
                EXPECT_EQ(buf.substr(0, size_t(w)).find('#'), std::string::npos) << w << " " << v;
            }
        }
    }
    // With 99 decimals 2.0 is shown without any zeros, whereas one decimal, which fits, is kept as
    // "2.0".
    EXPECT_EQ(num(2.0, 5, 99), "    2");
    EXPECT_EQ(num(2.0, 5, 1), "  2.0");
}

// Significant digits shown and the power of ten of the last one.
int last_digit_exponent(const std::string& s, double v) {
    // Zeros before the first nonzero digit are not counted, later ones are, and counting stops at
    // 'E' so that exponent digits stay out. For "3.141593" and v = 3.14159265 there are 7 digits
    // and the leading power is 0, giving 0 - 7 + 1 = -6. The value v must not be zero, because its
    // logarithm is taken.
    int sig = 0;
    bool started = false;
    for (char c : s) {
        if (c == 'E') break;
        if (c >= '1' && c <= '9') started = true;
        if (started && c >= '0' && c <= '9') ++sig;
    }
    return int(std::floor(std::log10(std::fabs(v)))) - sig + 1;
}

TEST(Formats, BestKeepsTheMostDigitsThatFitAndReadsBackClosely) {
    // Each text lies within half a unit of its last digit of the value, and
    // wider fields never show fewer digits.
    for (double v : {M_PI, -M_E * 1e5, 6.02214076e23, 1.602e-19, 0.1 + 0.2, -7.25e-8}) {
        // 1000 lies above any decimal exponent a double can have, so the first width passes the
        // comparison with prev_exp.
        int prev_exp = 1000;
        for (int w = 7; w <= 20; ++w) {
            std::string s(size_t(w), ' ');
            format_best(v, w, s.data());
            // A field of stars has no digits to read back, so the test stops here before strtod
            // and the digit count would give meaningless numbers.
            ASSERT_EQ(s.find('*'), std::string::npos) << s;
            const double back = std::strtod(s.c_str(), nullptr);
            const int e = last_digit_exponent(s, v);
            // Half a unit of the last digit, plus the rounding of reading the text back.
            const double tol = 0.5 * std::pow(10.0, e) + 4 * DBL_EPSILON * std::fabs(v);
            EXPECT_LE(std::fabs(back - v), tol) << s;
            // Equality is allowed because extra width need not bring more digits: 1.602E-19
            // already fits in 9 bytes, and its last digit stays at exponent -22 in 10.
            EXPECT_LE(e, prev_exp) << s;
            prev_exp = e;
        }
    }
}

TEST(Formats, CharacterFormatCutsOrPads) {
    std::string out(6, '#');
    format_text("abcdefgh", 6, out.data());
    EXPECT_EQ(out, "abcdef");
    // The same buffer still holds "abcdef", so the result also shows that the old tail is
    // overwritten with blanks.
    format_text("ab", 6, out.data());
    EXPECT_EQ(out, "ab    ");
}

TEST(Formats, ParseRejectsWhatItDoesNotKnow) {
    // "BEST" and "12" lack the period, "8.9" asks for more decimals than its width, and "$8.2" and
    // "E10.3" give decimals to kinds that take none.
    for (const char* bad :
         {"", "BEST", "12", "FOO8.", "$8.2", "BEST40.", "8.9", "E10.3", "$BOB8."}) {
        EXPECT_FALSE(parse_format(bad).has_value()) << bad;
    }
    // Surrounding blanks are dropped and the name is put in upper case, so text() returns the
    // normalized form and not the input.
    auto f = parse_format(" best12. ");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->text(), "BEST12.");
    EXPECT_EQ(parse_format("$20.")->text(), "$20.");
    EXPECT_EQ(parse_format("8.2")->text(), "8.2");
    EXPECT_EQ(parse_format("pvalue6.4")->kind, FormatKind::kProb);
}

TEST(Formats, ShortestNumbersReadBackExactly) {
    // The list includes a subnormal (1e-310) and the largest finite double. Since -0.0 equals 0.0
    // in this comparison, the sign of zero is not checked.
    for (double v : {0.1, 1.0 / 3.0, 1e-310, 1.7976931348623157e308, -0.0, 123456789.125}) {
        const std::string s = shortest_number(v);
        EXPECT_EQ(std::strtod(s.c_str(), nullptr), v) << s;
    }
    // Reading back exactly is not enough here: 0.10000000000000001 would also do so, but the
    // shortest such text is required.
    EXPECT_EQ(shortest_number(0.1), "0.1");
    EXPECT_EQ(shortest_number(text::missing_value('.')), ".");
    EXPECT_EQ(shortest_number(text::missing_value('Q')), ".Q");
}

}  // namespace
}  // namespace host::data

// Number formats as a table shows them.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

#include "host/out/number_format.h"

namespace host::out {
namespace {

double missing(char kind) {
    // The host's missing values: top 16 bits set, kind = complement of byte 5.
    std::uint64_t b = 0xFFFF000000000000ull |
                      (static_cast<std::uint64_t>(static_cast<unsigned char>(~kind)) << 40);
    return std::bit_cast<double>(b);
}

struct Case {
    const char* format;
    double value;
    const char* expected;
};

TEST(NumberFormat, FormatsAsDeclared) {
    const Case cases[] = {
        {"BEST8.", 12345, "   12345"},
        {"BEST8.", 0.123456789, "0.123457"},
        {"BEST8.", -0.123456789, "-0.12346"},
        {"BEST8.", 123456789, "1.2346E8"},
        {"BEST8.", 1.5e-7, "  1.5E-7"},  // too small for fixed digits
        {"BEST8.", 0.001234, "0.001234"},
        {"BEST8.", 99999.999999, "  100000"},
        {"BEST8.", 0, "       0"},
        {"10.4", 3.14159265, "    3.1416"},
        {"10.4", -0.00001, "    0.0000"},
        {"F6.2", 1234.567, "1234.6"},  // falls back to the best fit
        {"E10.", 1234.5678, " 1.235E+03"},
        {"E10.", -0.00012356, "-1.236E-04"},
        {"PROB6.4", 0.00001, "<.0001"},
        {"PROB6.4", 0.0123456, "0.0123"},
        {"PVALUE6.4", 1.0, "1.0000"},
        {"PROB6.4", 0.99996, "1.0000"},
        {"5.2", 123456, "1.2E5"},
        {"3.", 123456, "1E5"},
        {"2.", 123456, "**"},
        {"6.1", 1.25, "   1.3"},  // half away from zero on the digits shown
        {"6.1", -1.25, "  -1.3"},
        {"6.2", 2.675, "  2.68"},
        {"5.0", 2.5, "    3"},
        {"6.2", 9.995, " 10.00"},
    };
    for (const Case& c : cases) {
        auto f = parse_format(c.format);
        ASSERT_TRUE(f) << c.format;
        EXPECT_EQ(format_number(c.value, *f), c.expected) << c.format << " " << c.value;
    }
}

// A cell shows what its missing value means: nothing where the value does
// not apply (._), plus and minus infinity as words where they fit, else the
// missing text.
TEST(NumberFormat, MissingValuesShowWhatTheyMean) {
    NumberFormat f{FormatKind::kBest, 8, 0};
    EXPECT_EQ(format_number(missing('.'), f), "       .");
    EXPECT_EQ(format_number(missing('-'), f), "        ");
    EXPECT_EQ(format_number_trimmed(missing('-'), f), "");
    EXPECT_EQ(format_number_trimmed(missing('I'), f), "Infty");
    EXPECT_EQ(format_number(missing('M'), f), "  -Infty");
    EXPECT_EQ(format_number_trimmed(missing('A'), f), ".A");
    // A NaN of no kind of the host's reads as the ordinary missing value.
    EXPECT_EQ(format_number_trimmed(std::bit_cast<double>(0x7FF8000000000000ull), f), ".");
    // Too narrow for the word: the code.
    const NumberFormat narrow{FormatKind::kBest, 4, 0}, prob{FormatKind::kProb, 6, 4};
    EXPECT_EQ(format_number(missing('I'), narrow), "  .I");
    EXPECT_EQ(format_number(missing('M'), NumberFormat{FormatKind::kFixed, 5, 2}), "   .M");
    EXPECT_EQ(format_number(missing('I'), prob), " Infty");
    EXPECT_EQ(format_default_double(missing('.')), ".");
    EXPECT_EQ(format_default_double(missing('-')), "");
    EXPECT_EQ(format_default_double(missing('I')), "Infty");
    EXPECT_TRUE(is_missing(std::bit_cast<double>(0x7FF0000000000000ull)));
    EXPECT_FALSE(is_missing(1e308));
}

TEST(NumberFormat, DefaultDoubleShowsEightSignificantDigits) {
    EXPECT_EQ(format_default_double(123.456789123), "123.45679");
    EXPECT_EQ(format_default_double(0.5), "0.5");
    EXPECT_EQ(format_default_double(-2.0), "-2");
    EXPECT_EQ(format_default_double(1.23456789e-7), "1.2345679E-7");
    EXPECT_EQ(format_default_double(6.0221408e23), "6.0221408E23");
}

TEST(NumberFormat, RejectsMalformedFormats) {
    for (const char* bad : {"", "BEST", "X8.", "8.x", "BEST999.", "PROB6.4.", "12345."})
        EXPECT_FALSE(parse_format(bad)) << bad;
    EXPECT_FALSE(make_format("NOSUCH", 8, 0));
}

}  // namespace
}  // namespace host::out

// Name collation, key-value order with the special missing values, UTF-16 case
// mapping and character classes, with the host's national-language object and
// without one.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/host/collation.h"
#include "common/host/tests/live_host.h"
#include "common/host/unicode_tables.h"
#include "common/host/wide_classes.h"
#include "common/host/wide_text.h"

namespace {

// Copying the bits keeps the exact NaN pattern, which is what tells one missing value from
// another; a numeric conversion would lose it.
double special(uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// Runs the body with and without the kernel's national-language object.
template <class F>
void both_ways(F body) {
    // The slot belongs to the live kernel that other tests use as well, so it is put back at the
    // end. A fatal assertion inside the body leaves only the body, so the restoring lines still
    // run.
    live::bind();
    HostKernel* k = g_host.kernel;
    void* nls = k->slot[kKernelNlsObject];
    reset_wide_class_table();
    body(true);
    k->slot[kKernelNlsObject] = nullptr;
    body(false);
    k->slot[kKernelNlsObject] = nls;
    reset_wide_class_table();
}

TEST(Collation, NamesCompareIgnoringCaseAndTrailingBlanks) {
    live::bind();
    // The shorter name is compared as if padded with blanks, so lengths 4 and 6 can still be
    // equal.
    EXPECT_EQ(collate_compare("SexM", 4, "sexm  ", 6, nullptr), 0);
    // The size of the result is the 1-based position of the first difference and its sign gives
    // the order: 'c' against 'd' at position 3 gives -3.
    EXPECT_EQ(collate_compare("abc", 3, "abd", 3, nullptr), -3);
    EXPECT_EQ(collate_compare("abd", 3, "ABC", 3, nullptr), 3);
    // Position 3 compares a padding blank with a real one and is equal; the difference comes at
    // position 4.
    EXPECT_EQ(collate_compare("ab", 2, "ab x", 4, nullptr), -4);    // 'X' > blank
    EXPECT_EQ(collate_compare("ab\x01", 3, "AB", 2, nullptr), -3);  // a byte below the blank
}

TEST(Collation, MissingValuesPrecedeNumbersInKindOrder) {
    // The array is written in the expected ascending order, so the indexes i and j alone predict
    // each comparison. A new value must go in at its sorted place.
    const double order[] = {special(kMissingUnderscoreBits),
                            special(kMissingBits),
                            special(missing_letter_bits('A')),
                            special(missing_letter_bits('Z')),
                            std::numeric_limits<double>::quiet_NaN(),
                            -1e300,
                            0.0,
                            1.0};
    constexpr int n = sizeof order / sizeof order[0];
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            const int expected = i < j ? -1 : (i > j ? 1 : 0);
            // The third argument selects how the keys are read: -1 for doubles here, 0 for the
            // 32-bit integers and 1 for the single bytes below.
            EXPECT_EQ(compare_key_values(&order[i], &order[j], -1, 0), expected) << i << " " << j;
            // This comparison answers 2 rather than 1 for greater, so callers must not treat the
            // two functions as interchangeable.
            EXPECT_EQ(compare_missing_aware(order[i], order[j]), i < j ? -1 : (i > j ? 2 : 0));
        }
    }
    EXPECT_EQ(missing_rank(special(kMissingUnderscoreBits)), 1);
    EXPECT_EQ(missing_rank(special(kMissingBits)), 2);
    // The letters follow the plain missing value: with A at 3, Z comes 25 later at 28.
    EXPECT_EQ(missing_rank(special(missing_letter_bits('Z'))), 28);
    EXPECT_EQ(missing_rank(std::numeric_limits<double>::infinity()), 193);
    const int32_t ints[2] = {-5, 3};
    EXPECT_EQ(compare_key_values(&ints[0], &ints[1], 0, 0), -1);
    // 0xF0 must count as 240. Read as a signed char it would be -16 and the order would turn
    // round.
    const unsigned char bytes[2] = {0x05, 0xF0};
    EXPECT_EQ(compare_key_values(&bytes[0], &bytes[1], 1, 0), -1);
}

TEST(WideText, CaseMappingAndComparisons) {
    EXPECT_EQ(wide_equal_nocase(u"MT64", 4, u"mt64", 4), 1);
    // Texts of different length are unequal even when one begins with the other.
    EXPECT_EQ(wide_equal_nocase(u"MT", 2, u"MT64", 4), 0);
    EXPECT_EQ(wide_lowcase_char(u'\u0391'), u'\u03B1');  // Greek alpha
    EXPECT_EQ(wide_upcase_char(u'\u017F'), u'S');        // long s, through the exception list
    EXPECT_EQ(wide_lowcase_char(u'\u0181'), u'\u0253');
    // The expected partner is 48 code points on, in the same block. Unicode's own lowercase
    // mapping for U+10A0 is U+2D00, so a switch to standard tables would change this result.
    EXPECT_EQ(wide_lowcase_char(u'\u10A0'), u'\u10D0');  // Georgian within its block
    // Unicode's simple mappings turn U+0130 into a plain i and U+0131 into a plain I. Here both
    // stay as they are.
    EXPECT_EQ(wide_lowcase_char(u'\u0130'), u'\u0130');  // left without a mapping
    EXPECT_EQ(wide_upcase_char(u'\u0131'), u'\u0131');
    EXPECT_EQ(wide_lowcase_char(u'\u2160'), u'\u2170');  // Roman numerals
    EXPECT_EQ(wide_lowcase_char(u'\uFF21'), u'\uFF41');  // fullwidth
    EXPECT_EQ(wide_lowcase_char(u'\u4E00'), u'\u4E00');
    both_ways([](bool) {
        std::u16string s = u"Ab\u00E9\u0436";
        wide_upcase(s.data(), static_cast<int64_t>(s.size()));
        EXPECT_EQ(s[0], u'A');
        EXPECT_EQ(s[1], u'B');
        // U+00E9 lies outside ASCII, so shifting only a to z would not pass; the result must hold
        // with and without the host object.
        EXPECT_EQ(s[2], u'\u00C9');
    });
    // This comparison gives -1, 0 or 2 here, not a position as collate_compare does. Trailing
    // blanks are again ignored.
    EXPECT_EQ(compare_wide_nocase(u"abc", 3, u"abc  ", 5), 0);
    // Texts that differ only in case are not reported as equal. The -1 agrees with 'B' (0x42)
    // standing below 'b' (0x62).
    EXPECT_EQ(compare_wide_nocase(u"aBc", 3, u"abc", 3), -1);
    EXPECT_EQ(compare_wide_nocase(u"abd", 3, u"ABC", 3), 2);
    EXPECT_EQ(compare_wide_nocase(u"abcx", 4, u"abc", 3), 2);
    EXPECT_EQ(wide_length(u"abc"), 3);
    EXPECT_EQ(wide_length(nullptr), 0);
    EXPECT_EQ(index_of_other_wide(u"   x", 4, u' '), 3);
    // A null text gives -1 even though the length says 4; 0 would mean a hit on the first
    // character.
    EXPECT_EQ(index_of_other_wide(nullptr, 4, u' '), -1);
    std::u16string p = u"\u0436Q";
    wide_upcase_plain(p.data(), 2);
    EXPECT_EQ(p, u"\u0416Q");
}

TEST(WideClasses, UnicodeClassesWithAndWithoutTheHostObject) {
    both_ways([](bool with_host) {
        SCOPED_TRACE(with_host ? "host object" : "module tables");
        // Despite the name, the underscore is not accepted, while letters and digits of other
        // scripts are. A caller that allows underscores must test for them separately.
        EXPECT_EQ(wide_is_name_char(u'_'), 0);
        // The classes are checked as zero or nonzero, so callers should not compare an answer with
        // 1.
        EXPECT_NE(wide_is_name_char(u'\u00E9'), 0);
        EXPECT_NE(wide_is_name_char(u'\u0660'), 0);  // Arabic-Indic digit zero
        EXPECT_NE(wide_is_name_char(u'a'), 0);
        EXPECT_EQ(wide_is_name_char(u' '), 0);
        EXPECT_NE(wide_is_upper(u'\u0410'), 0);
        EXPECT_EQ(wide_is_upper(u'\u0430'), 0);
        EXPECT_NE(wide_is_lower(u'\u0430'), 0);
        EXPECT_NE(wide_is_punct(u'\u00BF'), 0);
        // U+2028 is the line separator: it counts as control and not as printable.
        EXPECT_EQ(wide_is_print(u'\u2028'), 0);
        EXPECT_NE(wide_is_control(u'\u2028'), 0);
        // Graphic is therefore not a subset of printable, and neither test can replace the other.
        EXPECT_NE(wide_is_graph(u'\uE000'), 0);  // private use counts as graphic
        EXPECT_EQ(wide_is_print(u'\uE000'), 0);
        EXPECT_EQ(wide_is_graph(u'\u0378'), 0);  // unassigned
    });
    // The wide ideographic space counts as space, but the zero-width space does not.
    EXPECT_NE(wide_is_space(u'\u3000'), 0);
    EXPECT_EQ(wide_is_space(u'\u200B'), 0);
    // Hex digits reach beyond ASCII: a fullwidth F and the Arabic-Indic nine both pass. Code that
    // turns accepted characters into numbers cannot simply subtract '0'.
    EXPECT_NE(wide_is_xdigit(u'\uFF26'), 0);
    EXPECT_NE(wide_is_xdigit(u'\u0669'), 0);
    EXPECT_EQ(wide_is_xdigit(u'g'), 0);
    // The whole word is compared, so giving either character one more class bit makes the test
    // fail.
    EXPECT_EQ(ascii_class_word(u'\t'), kClassControl | kClassParagraphSeparator);
    EXPECT_EQ(ascii_class_word(u'a'), kClassLower | kClassHexLetter);
}

// The generated Unicode 9.0 ranges against the pair counts they are known to have.
TEST(UnicodeTables, RangeCountsOfUnicode9) {
    using namespace unicode_tables;
    // The counts depend on neighbouring ranges being merged, which the loop below checks for
    // letters: after a range ending at 0x5A the next may not start at 0x5B. Tables generated from
    // other Unicode data need new counts here.
    EXPECT_EQ(kLetterRangeCount, 571);
    EXPECT_EQ(kDigitRangeCount, 54);
    EXPECT_EQ(kUpperRangeCount, 627);
    EXPECT_EQ(kPrintRangeCount, 641);
    EXPECT_EQ(kPunctRangeCount, 168);
    EXPECT_EQ(kControlRangeCount, 20);
    // Sorted and disjoint.
    for (int32_t i = 1; i < kLetterRangeCount; ++i)
        EXPECT_GT(kLetterRanges[i].first, kLetterRanges[i - 1].last + 1);
}

}  // namespace

// Blank-padded fields and the byte routines beside them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/host/blank_text.h"

namespace {

// Checks the routines for blank-padded fields with literal cases: trimming, justifying, writing
// numbers, copying, searching and comparing, then the plain byte helpers. The larger tests walk a
// table of inputs and wanted results, with SCOPED_TRACE marking the case that failed. Together
// they fix the conventions callers depend on: lengths are in bytes, search positions count from 0
// with -1 for no hit, and only the blank is padding, so a tab counts as text.
TEST(BlankText, TrimmedLength) {
    EXPECT_EQ(trimmed_length("AB  ", 4), 2u);
    EXPECT_EQ(trimmed_length("        ", 8), 0u);
    EXPECT_EQ(trimmed_length("AB\t", 3), 3u);
    EXPECT_EQ(trimmed_length(nullptr, 5), 0u);
    const std::string s = "x" + std::string(20, ' ');  // the word-at-a-time path
    EXPECT_EQ(trimmed_length(s.data(), s.size()), 1u);
    const std::string t = "abcdefghij" + std::string(3, ' ');
    EXPECT_EQ(trimmed_length(t.data(), t.size()), 10u);
    EXPECT_EQ(c_string_length(nullptr), 0);
    EXPECT_EQ(text_length("abc"), 3);
}

TEST(BlankText, TextJustify) {
    // Length and offset describe the text after the move. Centring 2 characters in 10 leaves 8
    // blanks, so the offset is 4; in 9 it leaves 7, so the offset is 3 and the odd blank goes to
    // the right. An unknown mode such as 'x' moves nothing but still reports both values, and an
    // all-blank field gives 0 and 0. Blanks inside the text count, so " A B " has length 3.
    struct Case {
        std::string field;
        char mode;
        std::string want;
        int32_t length;
        int32_t offset;
    } cases[] = {
        {"  AB      ", 'L', "AB        ", 2, 0}, {"  AB      ", 'l', "AB        ", 2, 0},
        {"  AB      ", 'R', "        AB", 2, 8}, {"  AB      ", 'C', "    AB    ", 2, 4},
        {"  AB     ", 'c', "   AB    ", 2, 3},   {"  AB      ", 'x', "  AB      ", 2, 2},
        {"          ", 'R', "          ", 0, 0}, {" A B ", 'r', "  A B", 3, 2},
    };
    // Taken by value, because text_justify rewrites the field in place.
    for (Case c : cases) {
        SCOPED_TRACE(c.field + c.mode);
        // Preset to -1, so an expected 0 passes only if the call really wrote it.
        int32_t length = -1;
        int32_t offset = -1;
        text_justify(c.field.data(), static_cast<int32_t>(c.field.size()), c.mode, &length,
                     &offset);
        EXPECT_EQ(c.field, c.want);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(offset, c.offset);
    }
    std::string f = " X ";
    // Both results are optional; null pointers leave just the justified field.
    text_justify(f.data(), 3, 'L', nullptr, nullptr);
    EXPECT_EQ(f, "X  ");
}

TEST(BlankText, IntToField) {
    // A number that does not fit fills the whole field with asterisks and is not cut: 12345 in
    // width 4 gives four of them. The sign needs a place too, so -5 fails in width 1. The smallest
    // value is written as -2147483647 - 1 because 2147483648 does not fit an int before the minus
    // is applied.
    struct Case {
        int32_t value;
        int32_t width;
        std::string want;
        int32_t status;
    } cases[] = {
        {7, 3, "  7", 0},
        {-5, 2, "-5", 0},
        {-5, 1, "*", kIntToFieldOverflow},
        {12345, 4, "****", kIntToFieldOverflow},
        {-2147483647 - 1, 11, "-2147483648", 0},
        {-2147483647 - 1, 10, "**********", kIntToFieldOverflow},
        {0, 1, "0", 0},
        {2147483647, 12, "  2147483647", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // Exactly as wide as the case says and filled with '#', so a byte left unwritten shows in
        // the comparison.
        std::string field(static_cast<std::size_t>(c.width), '#');
        EXPECT_EQ(int_to_field(c.value, field.data(), c.width), c.status);
        EXPECT_EQ(field, c.want);
    }
}

TEST(BlankText, CopyToField) {
    char f[8];
    std::memset(f, '#', sizeof f);
    // A positive width means a blank-padded field without terminator: 3 bytes copied, 2 blanks
    // added, and the '#' behind the field untouched.
    EXPECT_EQ(copy_to_field("abc", 3, f, 5), 3);
    EXPECT_EQ(std::string(f, 6), "abc  #");
    // A negative width means an area of that many bytes including the terminator. Width -4 holds 3
    // characters, and -3 cuts the text to 2, which is also the result.
    EXPECT_EQ(copy_to_field("abc", 3, f, -4), 3);
    EXPECT_STREQ(f, "abc");
    EXPECT_EQ(copy_to_field("abc", 3, f, -3), 2);
    EXPECT_STREQ(f, "ab");
    // A null source acts as empty text: all blanks for a positive width, just the terminator for a
    // negative one.
    EXPECT_EQ(copy_to_field(nullptr, 3, f, 4), 0);
    EXPECT_EQ(std::string(f, 4), "    ");
    EXPECT_EQ(copy_to_field(nullptr, 3, f, -4), 0);
    EXPECT_EQ(f[0], '\0');
    std::memcpy(f, "abcdef", 6);  // overlapping areas
    // Source bytes 0 to 3 overlap target bytes 2 to 5. A plain forward byte loop would read its
    // own output and give "ababab".
    EXPECT_EQ(copy_to_field(f, 4, f + 2, 4), 4);
    EXPECT_EQ(std::string(f, 6), "ababcd");
}

TEST(BlankText, Searching) {
    EXPECT_EQ(find_byte("abc", 3, 'c'), 2);
    EXPECT_EQ(find_byte("abc", 3, 'z'), -1);
    EXPECT_EQ(find_byte("abc", 0, 'a'), -1);
    EXPECT_EQ(find_byte(nullptr, 3, 'a'), -1);
    EXPECT_EQ(all_bytes_equal(' ', "        ", 8), 1);
    EXPECT_EQ(all_bytes_equal(' ', "   x", 4), 0);
    // With length 0 no byte can differ, so the answer is 1 even though the text is not blank.
    EXPECT_EQ(all_bytes_equal(' ', "x", 0), 1);
    EXPECT_EQ(find_substring("XSYNTAX", 7, "SYN", 3), 1);
    // The length -1 finds the same place as the explicit 3. An empty or null pattern instead
    // matches at 0.
    EXPECT_EQ(find_substring("XSYNTAX", 7, "SYN", -1), 1);
    EXPECT_EQ(find_substring("XSYNTAX", 7, "", 0), 0);
    EXPECT_EQ(find_substring("XSYNTAX", 7, nullptr, 3), 0);
    EXPECT_EQ(find_substring("", 0, "S", 1), -1);
    EXPECT_EQ(find_substring("SY", 2, "SYN", 3), -1);
    // The match started at 0 fails on its third byte, and the search has to resume early enough to
    // find the one at 2.
    EXPECT_EQ(find_substring("SYSYN", 5, "SYN", 3), 2);
    const char numbers[] = "1234567890.-+E";
    const char names[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz0123456789";
    // The set sizes 14 and 63 leave out the literals' terminators, so a zero byte is not a member.
    EXPECT_EQ(find_first_not_in_set("12.5E", 5, numbers, 14), -1);
    EXPECT_EQ(find_first_not_in_set("12a", 3, numbers, 14), 2);
    EXPECT_EQ(find_first_not_in_set("ab c", 4, names, 63), 2);
    EXPECT_EQ(find_first_not_in_set("", 0, names, 63), -1);
    // No byte belongs to an empty set, so the first one is already the answer.
    EXPECT_EQ(find_first_not_in_set("a", 1, names, 0), 0);
}

TEST(BlankText, CompareBytesPos) {
    // The result is the position of the first difference, counted from 1, and its sign tells which
    // side is larger. The shorter text is extended with blanks, so "AB" equals "AB  ", while
    // against "AB\t" the blank (32) beats the tab (9) at position 3, giving 3. Null text counts as
    // blanks whatever its length.
    struct Case {
        const char* a;
        uint64_t la;
        const char* b;
        uint64_t lb;
        int64_t want;
    } cases[] = {
        {"AB", 2, "AB  ", 4, 0},
        {"AB", 2, "AC", 2, -2},
        {"ABC", 3, "AB", 2, 3},
        {"AB", 2, "AB\t", 3, 3},
        {"AB\t", 3, "AB", 2, -3},
        {"AB", 2, "ABx", 3, -3},
        {nullptr, 5, "  ", 2, 0},
        {"\xe9", 1, "e", 1, 1},  // bytes compare unsigned
        {"abcdefghijkl", 12, "abcdefghijkX", 12, 12},
        {"abcdefghXjkl", 12, "abcdefghijkl", 12, -9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(compare_bytes_pos(c.a, c.la, c.b, c.lb), c.want);
    }
}

TEST(BlankText, IntegerUtilities) {
    EXPECT_EQ(max_int(-3, 2), 2);
    EXPECT_EQ(min_int(-3, 2), -3);
    // The smallest k with 2 to the power k not below n: 5 lies above 4 and within 8, so 3. 0 also
    // gives 0, and values above 0x80000000 give 63, not 32, which callers that shift by the result
    // must know.
    const std::pair<uint32_t, int32_t> cases[] = {{0, 0},
                                                  {1, 0},
                                                  {2, 1},
                                                  {5, 3},
                                                  {8, 3},
                                                  {9, 4},
                                                  {0x80000000u, 31},
                                                  {0x80000001u, 63},
                                                  {0xFFFFFFFFu, 63}};
    for (auto [n, k] : cases) EXPECT_EQ(ceil_log2(n), k) << n;
}

TEST(BlankText, PlainByteRoutines) {
    char buf[8] = "aBz{";
    // The '{' directly follows 'z' in ASCII, so it shows that the letter range ends in the right
    // place.
    upcase_ascii(buf, 4);
    EXPECT_STREQ(buf, "ABZ{");
    lowcase_ascii(buf, 4);
    EXPECT_STREQ(buf, "abz{");
    fill_bytes(buf, 'x', 3);
    EXPECT_STREQ(buf, "xxx{");
    // Only -1, 0 or 1 comes back here, unlike compare_bytes_pos, which gives a position.
    EXPECT_EQ(compare_bytes("abc", "abd", 3), -1);
    EXPECT_EQ(compare_bytes("\xff", "a", 1), 1);
    EXPECT_EQ(compare_bytes("abc", "abc", 3), 0);
    copy_c_text("hi", buf);
    EXPECT_STREQ(buf, "hi");
    copy_c_text(nullptr, buf);
    EXPECT_STREQ(buf, "");
    // A null target must simply return; there is no result to check.
    copy_c_text("x", nullptr);
    std::memcpy(buf, "abcdef", 7);
    // The areas overlap by three bytes. "abcd" moves up by one intact, the 'e' is overwritten and
    // the 'f' at index 5 stays.
    move_bytes(buf, buf + 1, 4);
    EXPECT_STREQ(buf, "aabcdf");
    copy_bytes("zz", buf, 2);
    EXPECT_EQ(buf[1], 'z');
    EXPECT_EQ(all_bytes_equal_n('a', "aaa", 3), 1);
    EXPECT_EQ(index_of_byte("abc", 3, 'b'), 1);
    EXPECT_EQ(index_of_byte(nullptr, 3, 'b'), -1);
    // Looks for the first byte that differs from the given one; -1 means that all are equal or
    // that the length is 0.
    EXPECT_EQ(index_of_other_byte("aab", 3, 'a'), 2);
    EXPECT_EQ(index_of_other_byte("aaa", 3, 'a'), -1);
    EXPECT_EQ(index_of_other_byte("aaa", 0, 'b'), -1);
}

}  // namespace

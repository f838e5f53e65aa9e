// Chained name lists and fields gathered from pieces.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "common/host/text_gather.h"

namespace {

// Builds one block of a chained name list in a byte buffer.
std::vector<uint8_t> block(int32_t last_index, const std::vector<std::string>& names) {
    // The buffer starts with just the zeroed bytes in front of names, which leaves next null until
    // a test links a second block.
    std::vector<uint8_t> b(offsetof(NameListBlock, names), 0);
    for (const std::string& n : names) {
        // Each name is one length byte followed by its characters without a NUL, so a name can
        // hold at most 255 characters.
        b.push_back(static_cast<uint8_t>(n.size()));
        b.insert(b.end(), n.begin(), n.end());
    }
    reinterpret_cast<NameListBlock*>(b.data())->last_index = last_index;
    return b;
}

TEST(NameList, NamesAreNumberedAcrossBlocks) {
    auto first = block(2, {"alpha", "be", "c"});
    auto second = block(4, {"delta", "eps"});
    // The link points into the storage of second, so both vectors must stay alive and keep their
    // size while the list is in use.
    reinterpret_cast<NameListBlock*>(first.data())->next =
        reinterpret_cast<NameListBlock*>(second.data());
    const auto* list = reinterpret_cast<const NameListBlock*>(first.data());
    const char* text = nullptr;
    int32_t length = -1;
    const std::vector<std::string> want = {"alpha", "be", "c", "delta", "eps"};
    // Index 3 lies past the first block's last_index of 2, so it is the first name of the second
    // block, "delta".
    for (int32_t n = 0; n < 5; ++n) {
        ASSERT_EQ(get_list_name(list, n, &text, &length), 0) << n;
        EXPECT_EQ(std::string(text, static_cast<std::size_t>(length)), want[n]);
    }
    text = "untouched";
    length = 9;
    EXPECT_EQ(get_list_name(list, 5, &text, &length), 1);
    EXPECT_EQ(get_list_name(nullptr, 0, &text, &length), 1);
    EXPECT_EQ(get_list_name(list, -1, &text, &length), 1);
    EXPECT_STREQ(text, "untouched");
    EXPECT_EQ(length, 9);
}

TEST(GatherBuffers, PiecesSeparatorsAndPadding) {
    char out[16];
    std::memset(out, '#', sizeof out);
    // Width -1 is C text with room for no characters, so only the NUL is written.
    EXPECT_EQ(gather_buffers(out, -1, '.', 2, "ab", 2, "cd", 2), 0);
    EXPECT_EQ(out[0], '\0');

    struct Case {
        int32_t width;
        int32_t result;
        const char* field;  // the width's bytes (blank-padded fields) or the C text
    } cases[] = {
        {5, 5, "ab.cd"}, {4, 4, "ab.c"}, {8, 5, "ab.cd   "}, {-6, 5, "ab.cd"},
        {-4, 3, "ab."},  {2, 2, "ab"},   {3, 3, "ab."},
    };
    // At widths 3 and -4 the separator takes the last free byte, which leaves "ab." and nothing of
    // "cd".
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        std::memset(out, '#', sizeof out);
        EXPECT_EQ(gather_buffers(out, c.width, '.', 2, "ab", 2, "cd", 2), c.result);
        if (c.width >= 0) {
            EXPECT_EQ(std::string(out, static_cast<std::size_t>(c.width)), c.field);
            EXPECT_EQ(out[c.width], '#');
        } else {
            EXPECT_STREQ(out, c.field);
        }
    }
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(gather_buffers(out, 6, -1, 3, "ab", 2, "cd", 2, "ef", 2), 6);
    EXPECT_EQ(std::string(out, 6), "abcdef");
}

TEST(GatherBuffers, NegativeLengthOrNullPieceCountsAsEmpty) {
    char out[8];
    // Empty pieces still get their separators: nothing, '-', nothing, '-' and "cd" make 4 bytes,
    // then two blanks fill the width of 6.
    EXPECT_EQ(gather_buffers(out, 6, '-', 3, "ab", -5, nullptr, 4, "cd", 2), 4);
    EXPECT_EQ(std::string(out, 6), "--cd  ");
    EXPECT_EQ(constant_one(), 1);
}

}  // namespace

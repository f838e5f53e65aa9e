#include <gtest/gtest.h>

#include <string_view>

#include "korvel_tables.h"

namespace {

using ovr::abi::GrammarDescriptor;

std::string_view word(const GrammarDescriptor& d, int t) {
    const uint8_t* p = d.words + d.word_offset[t - 1];
    return {reinterpret_cast<const char*>(p + 1), *p};
}

TEST(KorvelGrammar, DescriptorTemplate) {
    const GrammarDescriptor& d = korvel_grammar::kGrammarTemplate;
    EXPECT_EQ(d.version, 1);
    EXPECT_EQ(d.columns, 617);
    EXPECT_EQ(d.terminals, 616);
    // The 16-bit form: the entry count at 6, 16-bit rows at 40, nothing at 316/320.
    EXPECT_EQ(d.entries16, korvel_grammar::kPredictionEntries);
    EXPECT_LE(d.entries16, 32767);
    EXPECT_NE(d.rows16, nullptr);
    EXPECT_EQ(d.entries32, 0u);
    EXPECT_EQ(d.rows32, nullptr);
    EXPECT_EQ(d.const127, 127);
    EXPECT_EQ(d.const63, 63);
    EXPECT_EQ(d.special_terminals, 19u);
    EXPECT_EQ(word(d, 1), "ENDJB");
    EXPECT_EQ(word(d, 616), "$$$");
    // "NONE" is stored twice: as itself and, for TECHNIQUE=NONE, with two blanks.
    int none = 0, none2 = 0;
    for (int t = 1; t <= 616; ++t) {
        none += word(d, t) == "NONE";
        none2 += word(d, t) == "NONE  ";
    }
    EXPECT_EQ(none, 1);
    EXPECT_EQ(none2, 1);
    // Argument index 65535 (-1) marks an action without arguments.
    bool saw_none = false;
    for (int a = 0; a < korvel_grammar::kActionCount; ++a) saw_none |= d.action_arg_index[a] == -1;
    EXPECT_TRUE(saw_none);
}

}  // namespace

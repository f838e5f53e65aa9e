// The message coverage check finds literal and named pairs and reads catalogues.
#include <gtest/gtest.h>

#include "tools/msgcheck/msgcheck_scan.h"

namespace {

TEST(MsgCheck, FindsLiteralAndNamedPairs) {
    const std::string source = R"(
inline constexpr int32_t kCat = 839;
constexpr int32_t kMsgTooMany = 0x10;
void f() {
    hostIssueMessage(839, 16, len, "a, b", x);
    hostIssueMessage(kCat, kMsgTooMany);
    hostFormatMessage(buf, 100, 337, 12, g(1, 2));
    hostIssueMessage(kCat, code + 65);  // not a literal: skipped
    myhostIssueMessage(1, 2);           // another routine
    hostMessageString(0,
                      5);
}
)";
    msgcheck::Constants constants;
    msgcheck::collect_constants(source, constants);
    EXPECT_EQ(constants.at("kCat"), 839);
    EXPECT_EQ(constants.at("kMsgTooMany"), 16);
    const auto uses = msgcheck::find_uses("f.cpp", source, constants);
    ASSERT_EQ(uses.size(), 4u);
    std::set<std::tuple<int64_t, int64_t, int>> got;
    for (const auto& u : uses) got.insert({u.catalogue, u.number, u.line});
    const std::set<std::tuple<int64_t, int64_t, int>> want = {
        {839, 16, 5}, {839, 16, 6}, {337, 12, 7}, {0, 5, 10}};
    EXPECT_EQ(got, want);
}

TEST(MsgCheck, ReadsCatalogueNumbers) {
    const std::string text =
        "@catalogue 839 PELTRAX\n# comment\n3   T  -     \"PELTRAX Procedure\"\n"
        "16  E  ls,s  \"The name %*s ...\"\n\n1900 E - \"x\"\n";
    int64_t catalogue = 0;
    std::set<int64_t> numbers;
    ASSERT_TRUE(msgcheck::read_catalogue(text, catalogue, numbers));
    EXPECT_EQ(catalogue, 839);
    EXPECT_EQ(numbers, (std::set<int64_t>{3, 16, 1900}));
    EXPECT_FALSE(msgcheck::read_catalogue("16 E - \"x\"\n", catalogue, numbers));
}

}  // namespace

// The message coverage check finds literal and named pairs and reads catalogues.
#include <gtest/gtest.h>

#include <set>
#include <tuple>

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
    // The vector is counted because the set below would hide a repeat: hostIssueMessage(kCat,
    // kMsgTooMany) matches as a service and through its kCat argument, yet must come back once.
    ASSERT_EQ(uses.size(), 4u);
    std::set<std::tuple<int64_t, int64_t, int>> got;
    for (const auto& u : uses) got.insert({u.catalogue, u.number, u.line});
    const std::set<std::tuple<int64_t, int64_t, int>> want = {
        {839, 16, 5}, {839, 16, 6}, {337, 12, 7}, {0, 5, 10}};
    EXPECT_EQ(got, want);
}

// Numbers that reach the services through the module's own wrappers.
TEST(MsgCheck, FindsNumbersThroughWrappers) {
    // fail passes its second parameter on under kCatEffects, so its callers supply numbers of 174;
    // its default int16_t(kSyntax) puts parentheses inside the parameter list. kCatEffects + 0 is
    // an expression and does not resolve, so column is not taken for a wrapper.
    const std::string source = R"(
constexpr int32_t kCatEffects = 174;
constexpr int32_t kMsgPlacement = 93;
constexpr int32_t kMsgNoData = 94;
void fail(Env& env, int32_t number, std::vector<Arg> args = {}, int16_t status = int16_t(kSyntax)) {
    env.messages(kCatEffects, number, std::move(args));
}
void column(int kind, int32_t label, const char* name) {
    if (label > 0) hostMessageString(kCatEffects + 0, label);
}
void g(Env& env) {
    fail(env, kMsgPlacement);
    issue_message(kCatEffects, kMsgNoData);
    if (x) fail(env, 21, {}, 3);
    column(1, 0, "none");
    other(env, kMsgNoData);
}
)";
    msgcheck::Constants constants;
    msgcheck::collect_constants(source, constants);
    std::set<std::tuple<int64_t, int64_t, int>> got;
    for (const auto& u : msgcheck::find_uses("g.cpp", source, constants)) got.insert({u.catalogue, u.number, u.line});
    const std::set<std::tuple<int64_t, int64_t, int>> want = {{174, 93, 12}, {174, 94, 13}, {174, 21, 14}};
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
    // Without a catalogue line the result is false, although 16 is still read as a number.
    EXPECT_FALSE(msgcheck::read_catalogue("16 E - \"x\"\n", catalogue, numbers));
}

}  // namespace

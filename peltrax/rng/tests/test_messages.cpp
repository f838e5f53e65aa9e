// Messages and name/value settings: threshold, severity, count-down limits,
// word lookup, stored integers, host failures and debug traces.
#include <gtest/gtest.h>

#include <algorithm>

#include "peltrax/rng/rng.h"
#include "peltrax/rng/tests/fake_host.h"

namespace ovr::rng {
namespace {

using testing::FakeHost;

// Checks which messages rng_message lets out, at what level, and how it changes the stored
// settings. A test writes settings into a FakeHost's store, sends messages through say, and reads
// back the issued list and the store. The store is both input and output, since limits are counted
// down and a rejected word is blanked, so the order of calls matters. host.clear() empties the
// recorded lists but leaves the settings in force.
constexpr uint32_t kAny = 0x8c7fe8f0u;
const char16_t* const kErrorLimit = u"OSENV.OVR_RNG_ERROR_LIMIT";
const char16_t* const kNoteLimit = u"OSENV.OVR_RNG_NOTE_LIMIT";

int32_t say(int level) { return rng_message(level, kAny, nullptr, 0); }

TEST(Messages, ByDefaultOnlyErrorsAppear) {
    FakeHost host;
    say(kLevelWarning);
    say(kLevelNote);
    say(kLevelInfo);
    EXPECT_EQ(host.count(kAny), 0);
    say(kLevelError);
    // An ASSERT, because the next line indexes the first issued entry.
    ASSERT_EQ(host.count(kAny), 1);
    EXPECT_EQ(host.issued[0].level, kLevelError);
}

TEST(Messages, NoMessageObjectIssuesNothing) {
    FakeHost host;
    host.table.issue = nullptr;
    EXPECT_EQ(say(kLevelError), 0);
    EXPECT_TRUE(host.issued.empty());
}

TEST(Messages, ThresholdAndSeverity) {
    FakeHost host;
    host.store[u"OSENV.OVR_RNG_MESSAGES"] = u"note  ";  // any case, trailing blanks allowed
    say(kLevelWarning);
    say(kLevelNote);
    say(kLevelInfo);  // below the threshold
    EXPECT_EQ(host.count(kAny), 2);
    host.clear();
    host.store[u"OSENV.OVR_RNG_SEVERITY"] = u"WARN";  // raises informational messages
    // The same message was dropped a few lines above; raised to a warning, it now passes the note
    // threshold.
    say(kLevelInfo);
    ASSERT_EQ(host.count(kAny), 1);
    EXPECT_EQ(host.issued[0].level, kLevelWarning);
    host.clear();
    host.store.erase(u"OSENV.OVR_RNG_SEVERITY");
    host.store[u"OSENV.OVR_RNG_MESSAGES"] = u"INFO";
    say(kLevelInfo);
    ASSERT_EQ(host.count(kAny), 1);
    EXPECT_EQ(host.issued[0].level, kLevelNote);  // informational messages go out as notes
    host.clear();
    host.store[u"OSENV.OVR_RNG_MESSAGES"] = u"none";
    say(kLevelError);
    EXPECT_EQ(host.count(kAny), 0);
}

TEST(Messages, UnknownSettingWordIsReportedOnce) {
    FakeHost host;
    host.store[u"OSENV.OVR_RNG_MESSAGES"] = u"LOUD";
    say(kLevelWarning);
    say(kLevelWarning);
    EXPECT_EQ(host.count(kMsgNotWord), 1);
    EXPECT_EQ(host.count(kAny), 0);  // the default threshold 4 applies
    // The rejected word is replaced by an empty one, which is why the second call has nothing to
    // report.
    EXPECT_EQ(std::get<std::u16string>(host.store[u"OSENV.OVR_RNG_MESSAGES"]), u"");
    const auto& m = host.issued[0];
    EXPECT_EQ(m.level, kLevelError);
    // The report carries the default that is used instead, followed by the rejected text.
    EXPECT_EQ(m.args[0].i, 4);
    EXPECT_EQ(m.args[1].text, u"LOUD");
}

TEST(Messages, ErrorLimitCountsDown) {
    FakeHost host;
    host.store[kErrorLimit] = int64_t{3};
    // With a limit of 3, calls one to three go out and calls four to six issue nothing, not even
    // another limit note.
    for (int i = 0; i < 6; ++i) say(kLevelError);
    EXPECT_EQ(host.count(kAny), 3);
    EXPECT_EQ(host.count(kMsgLimitReached), 1);
    // The limit note comes just before the third message.
    const auto numbers = host.numbers();
    EXPECT_EQ(numbers, (std::vector<uint32_t>{kAny, kAny, kMsgLimitReached, kAny}));
    EXPECT_EQ(std::get<int64_t>(host.store[kErrorLimit]), -1);
}

TEST(Messages, DefaultLimitLetsAHundredAndOneThrough) {
    FakeHost host;
    for (int i = 0; i < 150; ++i) say(kLevelError);
    // The first call finds no limit, goes out and stores 100; that count then lets 100 more
    // through.
    EXPECT_EQ(host.count(kAny), 101);
    EXPECT_EQ(host.count(kMsgLimitReached), 1);
    // Notes count down separately.
    host.store[u"OSENV.OVR_RNG_MESSAGES"] = u"ALL";
    say(kLevelNote);
    // The used-up error limit does not affect notes: the first note starts its own count at 100.
    EXPECT_EQ(std::get<int64_t>(host.store[kNoteLimit]), 100);
}

TEST(Messages, LimitStoredAsText) {
    FakeHost host;
    host.store[kErrorLimit] = std::u16string(u" 5.000 ");
    say(kLevelError);
    // The value is read as 5, counted down and written back in the form it had, as text; std::get
    // would throw if it had become an integer.
    EXPECT_EQ(std::get<std::u16string>(host.store[kErrorLimit]), u"4");
    host.store[kErrorLimit] = std::u16string(u"5.5");
    host.clear();
    say(kLevelError);
    EXPECT_EQ(host.count(kMsgNotNumber), 1);
    // 5.5 is not a whole number, so the default 100 takes its place and this message counts it
    // down to 99.
    EXPECT_EQ(std::get<std::u16string>(host.store[kErrorLimit]), u"99");
    const auto& refusal = host.issued[0];
    EXPECT_EQ(refusal.args[1].text, u"5.5");
    // Arguments 4 and 5 give the accepted range, -2^53 to 2^53, within which a double holds each
    // whole number exactly.
    EXPECT_EQ(refusal.args[4].d, -9007199254740992.0);
    EXPECT_EQ(refusal.args[5].d, 9007199254740992.0);
    host.store[kErrorLimit] = std::u16string(u"99999999999999999999");
    say(kLevelError);  // clamped to 2^53, then counted down
    EXPECT_EQ(std::get<std::u16string>(host.store[kErrorLimit]), u"9007199254740991");
}

// The command line stores 5 as an integer, 5.000 and 5.5 as doubles and a
// word as text; each reaches the reading of a limit as the text it was.
TEST(Messages, LimitReadsEveryStoredForm) {
    struct Case {
        const char* name;
        testing::StoredValue stored;
        int allowed;    // messages issued out of 8
        bool refused;   // error 0x8c7fe8c8 with the text
        std::u16string text;
    };
    // A refused value leaves the default limit in force, so 8 of 8 messages go out; an accepted 5
    // stops after the fifth, whichever form it was stored in.
    const Case cases[] = {
        {"integer 5", int64_t{5}, 5, false, u""},
        {"double 5.000", 5.0, 5, false, u""},
        {"double 5.5", 5.5, 8, true, u"5.5"},
        {"text 5.000", std::u16string(u"5.000"), 5, false, u""},
        {"text five", std::u16string(u"five"), 8, true, u"five"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh host for each case keeps the counted-down limit and the issued list of one case
        // out of the next.
        FakeHost host;
        host.store[kErrorLimit] = c.stored;
        for (int i = 0; i < 8; ++i) say(kLevelError);
        EXPECT_EQ(host.count(kAny), c.allowed);
        // One refusal in eight calls: the first call replaces the bad value with a usable one.
        ASSERT_EQ(host.count(kMsgNotNumber), c.refused ? 1 : 0);
        if (c.refused) {
            // The refusal comes before the message that caused the limit to be read.
            EXPECT_EQ(host.issued[0].number, kMsgNotNumber);
            EXPECT_EQ(host.issued[0].args[1].text, c.text);
        }
    }
}

TEST(Messages, HostFailureIsReportedAndReturned) {
    FakeHost host;
    host.issue_result = -5;
    EXPECT_EQ(say(kLevelError), -5);
    // The host's result is returned as it is and also reported, there as an unsigned number: -5
    // becomes 4294967291.
    EXPECT_EQ(host.reported, std::vector<uint32_t>{static_cast<uint32_t>(-5)});
}

TEST(Messages, DebugTracesWhenTheKeyExists) {
    FakeHost host;
    host.store[u"OSENV.OVR_QXNR_DEBUG"] = u"";
    // Looking up WARN has to trace at least one word that differs and one that matches, which the
    // first two searches below need.
    host.store[u"OSENV.OVR_RNG_MESSAGES"] = u"WARN";
    say(kLevelError);
    std::vector<std::u16string> formats;
    for (const auto& p : host.printed) formats.push_back(p.format);
    EXPECT_NE(std::find(formats.begin(), formats.end(), u"%hs(%.*S) '%.*S' == '%.*S' %i"),
              formats.end());
    EXPECT_NE(std::find(formats.begin(), formats.end(), u"%hs(%.*S) '%.*S' != '%.*S' %i"),
              formats.end());
    EXPECT_NE(std::find(formats.begin(), formats.end(), u"%hs(%.*S)=%i '%.*S'"), formats.end());
    EXPECT_NE(std::find(formats.begin(), formats.end(), u"%hs(%.*S)=%lli"), formats.end());
    for (const auto& p : host.printed) EXPECT_EQ(p.level, kLevelInfo);
}

TEST(Messages, ReadersFallBackToDefaults) {
    FakeHost host;
    EXPECT_EQ(qxnrdget(u"qxbug.RNGSEED", 0, 7.5), 7.5);
    host.store[u"qxbug.RNGSEED"] = int64_t{42};
    EXPECT_EQ(qxnrdget(u"qxbug.RNGSEED", 0, 0.0), 42.0);
    char16_t buffer[4];
    host.store[u"K"] = std::u16string(u"ABCDEFG");
    // Four units hold three characters and the terminator; the result counts the characters
    // copied, not the seven stored.
    EXPECT_EQ(qxnrtget(u"K", 1, buffer, 4), 3);
    EXPECT_EQ(std::u16string(buffer), u"ABC");
    EXPECT_EQ(qxnrtget(u"ABSENT", 0, buffer, 4), 0);
    // A missing key still terminates the buffer, so the ABC of the previous call does not remain.
    EXPECT_EQ(buffer[0], 0);
}

}  // namespace
}  // namespace ovr::rng

// The log, formatting and string services as modules call them: through the
// service tables, with their variable arguments in a va_list.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>

#include "host/core/handles.h"
#include "host/core/host_runtime.h"
#include "host/core/issue_message.h"
#include "host/core/log.h"
#include "host/core/services.h"
#include "host/core/tests/module_calls.h"
#include "host/messages/catalogue.h"

using namespace host;

namespace {

using test::logPrintf;
using test::service;

// Each helper is what a module stub does with "...".
int32_t logDebug(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // The service reads its arguments through ap while it runs, so the result is kept in r and
    // va_end comes after the call, not before it.
    const int32_t r = service<hostLogDebugPrintf_t>(hostLogDebugPrintf_ext, hostLogDebugPrintf_slot)(0, fmt, ap);
    va_end(ap);
    return r;
}
int32_t logPut(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int32_t r = service<hostLogPut_t>(hostLogPut_ext, hostLogPut_slot)(fmt, ap);
    va_end(ap);
    return r;
}
int32_t formatMessage(char* buf, int32_t size, int32_t cat, int32_t num, ...) {
    va_list ap;
    va_start(ap, num);
    // num is the last named parameter, so va_start has to name it; the message's own arguments
    // begin right after it.
    const int32_t r = service<hostFormatMessage_t>(hostFormatMessage_ext, hostFormatMessage_slot)(buf, size, cat, num, ap);
    va_end(ap);
    return r;
}
HostString* stringFormat(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // The -1 stands where a length would: fmt ends at its terminating zero, as with
    // hostString("Estimate", -1) below.
    HostString* s = service<hostStringFormat_t>(hostStringFormat_ext, hostStringFormat_slot)(fmt, -1, ap);
    va_end(ap);
    return s;
}

class LogServices : public ::testing::Test {
protected:
    // The tests compare the whole of lines() and the note and error counts, so the log is reopened
    // and debug output switched off before each one. The catalogues must be loaded first because
    // message 839-3 takes its text from them.
    void SetUp() override {
        msg::loadHostCatalogues();
        hostLog().open("");
        hostLog().setDebug(false);
    }
    std::vector<std::string> lines() { return hostLog().lines(); }
};

}  // namespace

TEST_F(LogServices, PrintfWritesLinesAndCountsPrefixes) {
    // %3z puts "NOTE: " before the first line and %1z below puts "ERROR: ". %n ends a line and
    // takes no argument, so the 2 goes to %d, and the line after %n has no prefix.
    logPrintf("%3zfirst%nsecond %d", 2);
    logPrintf("%1zbad thing");
    // An empty format still writes one empty line. The next format opens with %n, which ends
    // another empty line before its text; hence two "" entries in a row.
    logPrintf("");
    logPrintf("%nG matrix for stmt %d", 1);
    EXPECT_EQ(lines(), (std::vector<std::string>{"NOTE: first", "second 2", "ERROR: bad thing", "", "",
                                                 "G matrix for stmt 1"}));
    // The counters follow the prefix, not the number of lines: six lines were written, one of them
    // a note and one an error.
    EXPECT_EQ(hostLog().notes(), 1);
    EXPECT_EQ(hostLog().errors(), 1);
}

TEST_F(LogServices, DebugLinesOnlyWhenDebugIsSet) {
    logDebug("hidden %d", 1);
    EXPECT_TRUE(lines().empty());
    hostLog().setDebug(true);
    // The width covers the 0x as well: "0x10" has 4 characters, so 8 blanks fill the field of 12.
    logDebug("shown %12p", reinterpret_cast<void*>(0x10));
    EXPECT_EQ(lines(), (std::vector<std::string>{"shown         0x10"}));
}

TEST_F(LogServices, TheRawLineIsBuiltCallByCall) {
    host_svc::hostLogBlockMode(0, -2);
    host_svc::hostLogPutHeading(0, "Iter");
    // Length -1 takes the text up to its terminating zero, and width 10 sets it to the right: 5
    // blanks, then "value".
    host_svc::hostLogPutText(0, "value", -1, 10);
    host_svc::hostLogRepeat(0, "-", 1, 3, 0);
    // A positive width sets the number to the right and a negative one to the left: 42 in 5 gives
    // "   42", 7 in -5 gives "7    ", which join as "   427    " in the line.
    host_svc::hostLogPutInt(0, 42, 5, 0);
    host_svc::hostLogPutInt(0, 7, -5, 0);
    logPut("|%s", "end");
    host_svc::hostLogEndLine(0);
    // Length 3 cuts the text to "abc". No hostLogEndLine follows, so the line reaches the log only
    // through the block mode call below.
    host_svc::hostLogPutText(0, "abcdef", 3, 0);
    host_svc::hostLogBlockMode(0, 0);  // the end of a block ends its line
    EXPECT_EQ(lines(), (std::vector<std::string>{"Iter     value---   427    |end", "abc"}));
}

TEST_F(LogServices, InternalErrorsAndMarkedTexts) {
    host_svc::hostLogInternalError("zpudlwt failed");
    // The eight 0x05 bytes at the end must not reach the log; the line expected is the text before
    // them.
    const std::string marked = std::string("raw text") + std::string(8, '\x05');
    host_svc::hostExt39Slot105(nullptr, marked.c_str());
    EXPECT_EQ(lines(), (std::vector<std::string>{"ERROR: internal: zpudlwt failed", "raw text"}));
}

TEST_F(LogServices, FormatMessageFillsAtMostTheBuffer) {
    char buf[16];
    // The '#' filling shows where writing stopped. With a size of 7 the text is cut to "PELTRAX"
    // and byte 7 is still '#', so no terminating zero is added and callers must use the returned
    // length.
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(formatMessage(buf, 7, 839, 3), 7);
    EXPECT_EQ(std::string(buf, 8), "PELTRAX#");
    // A number without a text is formatted as "839-99999", 9 characters, whereas hostMessageText
    // below reports it by a length of -1.
    EXPECT_EQ(formatMessage(buf, 16, 839, 99999), 9);
    EXPECT_EQ(std::string(buf, 9), "839-99999");
    const char* text = nullptr;
    int32_t length = 0;
    EXPECT_EQ(host_svc::hostMessageText(839, 3, &text, &length), 0);
    EXPECT_EQ(std::string(text, static_cast<std::size_t>(length)), "PELTRAX Procedure");
    host_svc::hostMessageText(839, 99999, &text, &length);
    EXPECT_EQ(length, -1);
}

TEST_F(LogServices, StringObjectsFromFormatsAndMessages) {
    HostString* a = host_svc::hostString("Estimate", -1);
    // %k inserts a string object. The 2 taken by * limits the characters of "SEx" to "SE", unlike
    // the minimum width it would be in printf: 8 + 1 + 4 + 1 + 1 gives the 15 below.
    HostString* b = stringFormat("%k (%*s) %d", a, 2, "SEx", 5);
    EXPECT_EQ(host_svc::hostStringLength(b), 15);  // "Estimate (SE) 5"
    HostString* m = host_svc::hostMessageString(839, 3);
    // The result is 0 for a match, as with strcmp. Case is ignored but the whole name counts, so
    // the prefix "peltrax" does not match.
    EXPECT_EQ(host_svc::hostNameEquals(m, "peltrax procedure", 17), 0);
    EXPECT_NE(host_svc::hostNameEquals(m, "peltrax", 7), 0);
    HostString* u = host_svc::hostString("\xC3\xA9t\xC3\xA9", 5);  // UTF-8 "ete" with accents
    // The length is in characters, not bytes: the 5 bytes hold two letters of 2 bytes each and one
    // of 1.
    EXPECT_EQ(host_svc::hostStringLength(u), 3);
    EXPECT_EQ(host_svc::hostRelease(a), 0);
}

namespace {
// Its own address serves as the handle, so no other object can have the same one; the value stays
// null until releaseMine accepts that handle.
void* g_released = nullptr;
// True claims the handle and false leaves it alone. Nothing here takes the handler off again, so
// it must turn down every handle but its own.
bool releaseMine(void* h) {
    if (h != &g_released) return false;
    g_released = h;
    return true;
}
}  // namespace

TEST_F(LogServices, HostCodeIssuesMessagesAndOtherPartsReleaseTheirHandles) {
    const char name[] = "AGE";
    // The 3 is the length of the name that follows and is not printed as a number. The texts are
    // passed as const void*, in the order the message uses them.
    host::issueMessage(839, 16, {int32_t{3}, static_cast<const void*>(name), static_cast<const void*>("CLASS")});
    host::issueMessage(172, 4242, {});
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "ERROR: The name AGE in the CLASS statement is neither a variable nor assigned by the "
                           "program statements.",
                           "NOTE: [172-4242] (no text yet)"}));
    host::addReleaseHandler(&releaseMine);
    EXPECT_EQ(host_svc::hostRelease(&g_released), 0);
    EXPECT_EQ(g_released, &g_released);
    int other = 0;
    EXPECT_EQ(host_svc::hostRelease(&other), 0);  // unknown handles are ignored
}

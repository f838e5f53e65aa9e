// The kernel's message object: a message by its full number takes its text
// from the catalogue that the number's high half names, with the prefix of
// the level it is issued at; a line of the C library's format kinds (wide
// texts, counted texts, long integers) prints with the arguments' own kinds.
#include <gtest/gtest.h>

#include <string>

#include "common/host/abi/host_kernel.h"
#include "host/core/kernel.h"
#include "host/core/log.h"
#include "host/core/message_object.h"

namespace host {
namespace {

KernelMessageArg arg_int(int64_t v) {
    KernelMessageArg a{KernelMessageArg::kInt, 0, {}};
    a.i = v;
    return a;
}
KernelMessageArg arg_double(double v) {
    KernelMessageArg a{KernelMessageArg::kDouble, 0, {}};
    a.d = v;
    return a;
}
KernelMessageArg arg_text(const char* v) {
    KernelMessageArg a{KernelMessageArg::kText, -1, {}};
    a.s = v;
    return a;
}
KernelMessageArg arg_wide(const char16_t* v, int64_t n) {
    KernelMessageArg a{KernelMessageArg::kWideText, n, {}};
    a.w = v;
    return a;
}

void* kernel_message_object() {
    HostKernel* k = kernelObject();
    return k->slot[kKernelMessageObject];
}

TEST(MessageObject, IssuesCatalogueTextsAtTheirLevel) {
    void* object = kernel_message_object();
    ASSERT_NE(object, nullptr);
    hostLog().open("");
    auto issue = slot_entry<MessageObjectIssueFn>(object, kMessageObjectIssue);
    const KernelMessageArg seed[] = {arg_double(7), arg_text("RDRAND")};
    EXPECT_EQ(issue(object, 3, 0x8c7fe817u, seed, 2), 0);
    EXPECT_EQ(hostLog().lines().back(),
              "WARNING: A seed (7) was given for the RDRAND generator, which takes no seed; the seed is "
              "not used.");
    // A counted wide text: its length, then the text; informational and note
    // levels are notes, 4 an error.
    const char16_t word[] = u"LOUDX";
    const char16_t key[] = u"OSENV.OVR_RNG_MESSAGES";
    const KernelMessageArg words[] = {arg_int(4), arg_wide(word, 4), arg_int(22), arg_wide(key, 22)};
    EXPECT_EQ(issue(object, 4, 0x8c7fe8c9u, words, 4), 0);
    EXPECT_EQ(hostLog().lines().back(),
              "ERROR: The value \"LOUD\" of the setting OSENV.OVR_RNG_MESSAGES is not one of its allowed "
              "words; the default is used and the setting is cleared.");
    const KernelMessageArg installed[] = {arg_text("Mersenne twister")};
    EXPECT_EQ(issue(object, 1, 0x8c7fe851u, installed, 1), 0);
    EXPECT_EQ(hostLog().lines().back(), "NOTE: Generator installed: Mersenne twister.");
    // A number no catalogue holds still reaches the log, by its number.
    EXPECT_EQ(issue(object, 2, 0x8c7f0001u, nullptr, 0), 0);
    EXPECT_EQ(hostLog().lines().back(), "NOTE: [0x8c7f0001] (no text yet)");
}

TEST(MessageObject, PrintsLinesOfTheLibrarysFormats) {
    void* object = kernel_message_object();
    hostLog().open("");
    auto print = slot_entry<MessageObjectPrintFn>(object, kMessageObjectPrint);
    const char16_t key[] = u"OSENV.OVR_RNG_NOTE_LIMIT";
    const KernelMessageArg args[] = {arg_text("qxnrlget"), arg_int(24), arg_wide(key, 24), arg_int(99)};
    EXPECT_EQ(print(object, 1, u"%hs(%.*S)=%lli", 0, args, 4), 0);
    EXPECT_EQ(hostLog().lines().back(), "NOTE: qxnrlget(OSENV.OVR_RNG_NOTE_LIMIT)=99");
    const KernelMessageArg failed[] = {arg_text("qxNameValueSet"), arg_int(3), arg_wide(key, 3),
                                       arg_text("qxnrlset")};
    EXPECT_EQ(print(object, 4, u"%s failed for %.*S in %hs", 0, failed, 4), 0);
    EXPECT_EQ(hostLog().lines().back(), "ERROR: qxNameValueSet failed for OSE in qxnrlset");
}

}  // namespace
}  // namespace host

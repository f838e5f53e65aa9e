// The test kit: a step run in process, and the spy seeing calls made through
// the tables exactly as a module stub makes them.
#include <gtest/gtest.h>

#include <cstdarg>

#include "host/testkit/test_host.h"

using host::testkit::TestHost;

namespace {

// Each test sets this from its own TestHost before using stubEntry or issue, since both reach the
// tables through it.
HostObject* g_object = nullptr;

// What a module stub does: mark the extension, call the table entry.
template <class Fn>
Fn* stubEntry(int ext, int slot) {
    // The mark is set before the lookup, and the first test checks it for extension 39.
    g_object->extension_used[ext] = 1;
    return reinterpret_cast<Fn*>(g_object->service_tables[ext]->slot[slot]);
}

// The table entry takes a va_list, so the variable arguments are packed here and released after
// the call.
void issue(int32_t cat, int32_t num, ...) {
    va_list ap;
    va_start(ap, num);
    stubEntry<hostIssueMessage_t>(hostIssueMessage_ext, hostIssueMessage_slot)(cat, num, ap);
    va_end(ap);
}

}  // namespace

TEST(TestKit, RunsAStepAndSpiesOnEveryCall) {
    TestHost host;
    g_object = host.object();
    host.spy().install();
    auto r = host.runStep([] {
        HostPool* pool = g_object->procedure_pool;
        void* block = pool->allocate(pool, 24, kPoolOrdinary);
        EXPECT_NE(block, nullptr);
        const char name[] = "AGEX";
        // The 3 is the length of the counted text that follows, so "AGEX" must appear in the log
        // as AGE. An X there would mean the length was ignored.
        issue(kCataloguePeltrax, 16, 3, name, "MODEL");
        stubEntry<hostExitStep_t>(hostExitStep_ext, hostExitStep_slot)(kStepError, 0);
    });
    EXPECT_EQ(r.status, kStepError);
    EXPECT_TRUE(host.logContains("ERROR: The name AGE in the MODEL statement"));

    // The spy's record outlives the step, so it can be read after runStep returns. The numbers are
    // the extension and slot, in that order.
    auto exits = host.spy().callsTo(39, 4);
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0].args, (std::vector<uint64_t>{kStepError, 0}));
    EXPECT_FALSE(exits[0].returned);  // it never returns
    auto messages = host.spy().callsTo(39, 70);
    ASSERT_EQ(messages.size(), 1u);
    // Just the catalogue and message number are fixed arguments; the 3, the name and "MODEL"
    // travel in the va_list.
    EXPECT_EQ(messages[0].args, (std::vector<uint64_t>{839, 16}));
    EXPECT_EQ(g_object->extension_used[39], 1);
}

TEST(TestKit, SpyRecordsResultsAndUninstallsCleanly) {
    TestHost host;
    g_object = host.object();
    host.spy().install();
    // The entry is looked up after install, so this pointer is the wrapper. One fetched earlier
    // would bypass the spy.
    auto* make = stubEntry<hostString_t>(hostString_ext, hostString_slot);
    HostString* s = make("abc", 3);
    auto* length = stubEntry<hostStringLength_t>(hostStringLength_ext, hostStringLength_slot);
    EXPECT_EQ(length(s), 3);
    auto calls = host.spy().calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].name, "hostString");
    EXPECT_EQ(calls[0].result, reinterpret_cast<uintptr_t>(s));
    EXPECT_EQ(calls[1].args, (std::vector<uint64_t>{reinterpret_cast<uintptr_t>(s)}));
    EXPECT_EQ(calls[1].result, 3u);
    host.spy().uninstall();
    host.spy().clear();
    // The lookup is repeated because length still points at the wrapper, which would record the
    // call even after uninstall.
    stubEntry<hostStringLength_t>(hostStringLength_ext, hostStringLength_slot)(s);
    EXPECT_TRUE(host.spy().calls().empty());
}

TEST(TestKit, ExitOutsideAStepThrowsForTheTestToSee) {
    TestHost host;
    g_object = host.object();
    // No runStep is active to turn the exit into a StepResult, so StepExit travels up to the test.
    EXPECT_THROW(stubEntry<hostExitStep_t>(hostExitStep_ext, hostExitStep_slot)(1016, 0),
                 host::StepExit);
    EXPECT_NE(g_object->procedure_pool, nullptr);  // still usable between steps
}

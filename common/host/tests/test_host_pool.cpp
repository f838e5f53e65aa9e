// Pool routines, the list-node release and the check of host status words.
#include <gtest/gtest.h>

#include <vector>

#include "common/host/abi/service_stubs.h"
#include "common/host/host_pool.h"
#include "common/host/tests/fake_host.h"

namespace {

// The tests run the pool wrappers, the list-node release and the status check against a fake host.
// The fake pool records the size, flags and release mode of the last call and keeps a list of live
// blocks, which the tests read back. Status words reach this vector through a replaced host entry,
// and a step exit surfaces as a FakeStepExit exception. SetUp empties the vector because it
// outlives each fixture.
std::vector<int32_t> reported;

int32_t report_return_code(int64_t zero, int32_t status) {
    EXPECT_EQ(zero, 0);
    reported.push_back(status);
    return 0;
}

class PoolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reported.clear();
        FAKE_SET(host, hostReportReturnCode, &report_return_code);
        FAKE_SET(host, hostExitStep, &fake_exit_step);
    }
    FakeHost host;
};

TEST_F(PoolTest, AllocationsPassFlagsAndReleasePassesSizeUnknown) {
    FakePool& pool = host.procedure;
    void* a = pool_allocate(pool.pool(), 40, kPoolOrdinary);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(pool.last_bytes, 40);
    EXPECT_EQ(pool.last_flags, kPoolOrdinary);
    void* z = pool_alloc_zeroed(pool.pool(), 24);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(pool.last_flags, 0x3006u);
    // The fake pool answers -7 to a release; pool_release still answers 0.
    EXPECT_EQ(pool_release(pool.pool(), a), 0);
    EXPECT_EQ(pool.last_release_size, -1);
    EXPECT_EQ(pool.last_release_mode, 4);
    EXPECT_EQ(pool_release(pool.pool(), z), 0);
    EXPECT_TRUE(pool.live.empty());
    // When the pool has no memory, the wrapper hands the null back to its caller, who must check
    // it.
    pool.fail = true;
    EXPECT_EQ(pool_allocate(pool.pool(), 8, kPoolOrdinary), nullptr);
}

TEST_F(PoolTest, FreeListNodeUnlinksAndReleasesOwnedArraysWithPositiveCounts) {
    FakePool& pool = host.procedure;
    // The blocks come zeroed, so every count starts at 0 and next at null; only b is given counts
    // below.
    auto make = [&] {
        auto* n =
            static_cast<OwnedListNode*>(pool_alloc_zeroed(pool.pool(), sizeof(OwnedListNode)));
        for (int i = 0; i < kListNodeArrays; ++i) n->array[i] = pool_alloc_zeroed(pool.pool(), 8);
        return n;
    };
    OwnedListNode* a = make();
    OwnedListNode* b = make();
    OwnedListNode* c = make();
    a->next = b;
    b->next = c;
    OwnedListNode* head = a;
    // Counts 1, 3 and 2 release arrays 0, 2 and 4. The arrays with counts 0 and -1 stay allocated
    // even though their pointers are set.
    const int32_t counts[kListNodeArrays] = {1, 0, 3, -1, 2};
    std::copy(std::begin(counts), std::end(counts), b->count);
    // These pointers are saved now because b itself is released by the call and must not be read
    // afterwards.
    void* kept_zero = b->array[1];
    void* kept_negative = b->array[3];
    const int before = pool.releases;
    free_list_node(&head, b);
    EXPECT_EQ(head, a);
    EXPECT_EQ(a->next, c);
    EXPECT_EQ(pool.releases - before, 4);  // three arrays and the node
    int still_live = 0;
    for (void* p : pool.live) still_live += (p == kept_zero || p == kept_negative);
    EXPECT_EQ(still_live, 2);
    // Removing the head moves the head on.
    free_list_node(&head, a);
    EXPECT_EQ(head, c);
}

TEST_F(PoolTest, CheckHostStatusToleratesOnlyClass1f800Code35) {
    struct Case {
        uint32_t word;
        bool tolerated;
    } cases[] = {
        {0x8001F835u, true},   // class 0x1f800, code 0x35
        {0xFFC1F835u, true},   // other high bits do not matter
        {0x8001F834u, false},  // same class, other code
        {0x8001F035u, false},  // other class, same code
        {0x80008001u, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.word);
        reported.clear();
        const auto status = static_cast<HostStatus>(c.word);
        if (c.tolerated) {
            EXPECT_EQ(check_host_status(status), 0x1f800u);
        } else {
            try {
                check_host_status(status);
                // ADD_FAILURE records the failure without leaving the test, so the remaining words
                // are still checked.
                ADD_FAILURE() << "the step went on";
            } catch (const FakeStepExit& e) {
                EXPECT_EQ(e.status, 120);
            }
        }
        // A tolerated word is reported once too, just like a fatal one. The assertion also guards
        // the access to reported[0].
        ASSERT_EQ(reported.size(), 1u);
        EXPECT_EQ(reported[0], status);
    }
}

}  // namespace

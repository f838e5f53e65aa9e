// Pools: zero fill, poison, release, the failure count, parents and the step registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

#include "host/core/host_runtime.h"
#include "host/core/pool.h"
#include "host/core/services.h"

using namespace host;

namespace {

// Pool settings, the failure count and the step's pools are shared by the whole process. They are
// put back on both sides of each test, because a leftover allocation limit or poison setting would
// change what the next test gets from its pools.
class PoolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        hostObject();  // installs the pools' entry words
        setPoolSettings({});
        resetAllocationFailureCount();
    }
    void TearDown() override {
        // Most tests here leave pools behind; this call takes them down together with their
        // blocks.
        destroyStepPools();
        setPoolSettings({});
    }
};

bool allBytes(const void* p, std::size_t n, uint8_t v) {
    const auto* b = static_cast<const uint8_t*>(p);
    return std::all_of(b, b + n, [v](uint8_t x) { return x == v; });
}

}  // namespace

TEST_F(PoolTest, BlocksAskedToBeZeroedAreZeroFilled) {
    HostPool* pool = host_svc::hostPoolCreate(0, kPoolBlockGranule, 0);
    ASSERT_NE(pool, nullptr);
    // Each of these flag words has to give zeroed memory, the raw value 0x80000002 as well as the
    // named ones.
    for (uint32_t flags : {kPoolZeroed, kPoolCountedZeroed, kPoolFlagZero, 0x80000002u}) {
        // Dirty the heap first so a fresh block would not be zero by luck.
        auto* dirty = static_cast<uint8_t*>(pool->allocate(pool, 4096, flags));
        std::fill(dirty, dirty + 4096, 0xAB);
        // The block is given back just before a request of the same size, which makes it likely
        // that the allocator hands out the same memory, still full of 0xAB.
        pool->release(pool, dirty, kPoolSizeUnknown, kPoolReleaseMode);
        void* b = pool->allocate(pool, 4096, flags);
        ASSERT_NE(b, nullptr);
        EXPECT_TRUE(allBytes(b, 4096, 0)) << std::hex << flags;
    }
}

TEST_F(PoolTest, PoisonReadsAsNaNAndMinusOne) {
    // The first setting is the number of allocations that succeed before they start to fail, as
    // the limit of 3 in a later test shows; -1 sets no limit. The second turns poison on.
    setPoolSettings({-1, true});
    HostPool* pool = host_svc::hostPoolCreate(0, kPoolBlockGranule, 0);
    for (uint32_t flags : {kPoolOrdinary, kPoolLongLived, kPoolCounted, 0u}) {
        const auto* d = static_cast<const double*>(pool->allocate(pool, 64, flags));
        // With every bit set a double is a NaN, and adding 1.0 keeps it one, so a sum over unset
        // memory shows up. The same bytes read as int32_t give -1; element 3 covers bytes 12 to
        // 15.
        EXPECT_TRUE(std::isnan(d[0] + 1.0)) << std::hex << flags;
        EXPECT_EQ(reinterpret_cast<const int32_t*>(d)[3], -1);
    }
}

TEST_F(PoolTest, PoisonFillsBlocksNotAskedToBeZeroed) {
    setPoolSettings({-1, true});
    HostPool* pool = host_svc::hostPoolCreate(0, kPoolBlockGranule, 0);
    EXPECT_TRUE(allBytes(pool->allocate(pool, 64, kPoolOrdinary), 64, kPoisonByte));
    // A request for zeroed memory wins over poison, both through the pool's entry word and through
    // the named pool's slot.
    EXPECT_TRUE(allBytes(pool->allocate(pool, 64, kPoolZeroed), 64, 0));
    void* named =
        slot_entry<NamedPoolAllocateFn>(pool, kNamedPoolAllocate)(pool, 64, kNamedPoolZeroed);
    EXPECT_TRUE(allBytes(named, 64, 0));
}

TEST_F(PoolTest, ReleaseReturnsBlocksAndRefusesStrangers) {
    Pool* a = poolCreate(nullptr, "a");
    Pool* b = poolCreate(nullptr, "b");
    void* x = poolAllocate(a, 100, false);
    void* y = poolAllocate(a, 100, false);
    // Both blocks count for pool a alone. A refused poolFree leaves the count as it is, so it goes
    // 2, 1, 0 with the two releases that succeed.
    EXPECT_EQ(poolBlockCount(a), 2u);
    EXPECT_FALSE(poolFree(b, x));  // a block of another pool is refused
    EXPECT_TRUE(poolFree(a, x));
    EXPECT_FALSE(poolFree(a, x));  // and a block already freed
    EXPECT_EQ(poolBlockCount(a), 1u);
    // Pool and HostPool are two views of one object, so the pointer can be cast either way. The
    // results differ, though: poolFree returns true on success, the release entry word returns 0.
    auto* hp = reinterpret_cast<HostPool*>(a);
    EXPECT_EQ(hp->release(hp, y, kPoolSizeUnknown, kPoolReleaseMode), 0);
    EXPECT_EQ(poolBlockCount(a), 0u);
}

TEST_F(PoolTest, ReallocKeepsContentsAndZeroesTheGrowth) {
    HostPool* pool = host_svc::hostPoolCreate(0, kPoolBlockGranule, 0);
    auto* p = static_cast<int*>(pool->allocate(pool, 4 * sizeof(int), kPoolOrdinary));
    for (int i = 0; i < 4; ++i) p[i] = i + 1;
    // The old size is passed as -1, so the pool has to know by itself that the block held 16
    // bytes: it keeps those and zeroes the other 16.
    auto* q =
        static_cast<int*>(host_svc::hostPoolRealloc(pool, p, -1, 8 * sizeof(int), kPoolRealloc));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ((std::vector<int>(q, q + 8)), (std::vector<int>{1, 2, 3, 4, 0, 0, 0, 0}));
    // One block remains, so the old one has been given up and p must not be used any more.
    EXPECT_EQ(poolBlockCount(reinterpret_cast<Pool*>(pool)), 1u);
}

TEST_F(PoolTest, FailuresGiveNullAndAreCountedNeverEndingTheStep) {
    // The first 3 allocations succeed and the ones after them return null, which brings about a
    // failure without using up memory.
    setPoolSettings({3, false});
    int32_t flag = 0;
    setAllocationFailureFlag(&flag);
    HostPool* pool = host_svc::hostPoolCreate(0, kPoolBlockGranule, 0);
    for (int i = 0; i < 3; ++i) EXPECT_NE(pool->allocate(pool, 8, kPoolOrdinary), nullptr);
    EXPECT_EQ(host_svc::hostAllocFailureCount(), 0);
    EXPECT_EQ(pool->allocate(pool, 8, kPoolOrdinary), nullptr);
    EXPECT_EQ(pool->allocate(pool, 8, kPoolOrdinary), nullptr);
    EXPECT_EQ(host_svc::hostAllocFailureCount(), 2);
    // The flag is set to 1, it does not count: two failures have happened by now.
    EXPECT_EQ(flag, 1);
    // This lifts the limit, so the next two nulls are due to the sizes themselves, 2^50 bytes and
    // a negative one. The failure count is not reset by new settings: 2 + 2 gives 4.
    setPoolSettings({});
    EXPECT_EQ(pool->allocate(pool, int64_t{1} << 50, kPoolOrdinary),
              nullptr);  // beyond any machine
    EXPECT_EQ(pool->allocate(pool, -1, kPoolOrdinary), nullptr);
    EXPECT_EQ(host_svc::hostAllocFailureCount(), 4);
}

TEST_F(PoolTest, DestroyingAParentDestroysItsChildrenAndTheStepDestroysAll) {
    // The count is taken relative to the pools alive at this point, so the checks hold even if
    // others exist.
    const std::size_t before = livePoolCount();
    HostPool* parent = nullptr;
    ASSERT_EQ(host_svc::hostPoolNew(&parent, 0, kPoolBlockGranule, kPoolNewOrdinary, nullptr), 0);
    HostPool* child = nullptr;
    ASSERT_EQ(host_svc::hostPoolNew(&child, 0, kPoolBlockGranule, kPoolNewZeroing, parent), 0);
    child->allocate(child, 32, kPoolOrdinary);
    EXPECT_EQ(livePoolCount(), before + 2);
    EXPECT_EQ(host_svc::hostPoolDestroy(parent), 0);
    EXPECT_EQ(livePoolCount(), before);
    // child dangles from here on: its address may still be looked up among the live pools, but it
    // must not be read through.
    EXPECT_FALSE(isLivePool(child));
    EXPECT_NE(host_svc::hostPoolDestroy(child), 0);  // already gone: refused, not freed twice
    // Two pools made in different ways, plain and named, are left alive on purpose.
    // destroyStepPools has to reach both, and the count then is 0, not the earlier value of
    // before.
    host_svc::hostPoolCreate(0, kPoolBlockGranule, 0);
    void* named = slot_entry<KernelNamedPoolCreateFn>(hostKernel(), kKernelNamedPoolCreate)(
        hostKernel(), nullptr, 0, "WORKPOOL");
    ASSERT_NE(named, nullptr);
    destroyStepPools();
    EXPECT_EQ(livePoolCount(), 0u);
}

TEST_F(PoolTest, NamedPoolSlotsAllocateFreeAndRelease) {
    HostKernel* k = hostKernel();
    // Starts at -1 so that the 0 checked below must have been written by the call. The test above
    // passes null here, so the status is optional.
    int32_t status = -1;
    void* pool = slot_entry<KernelNamedPoolCreateFn>(k, kKernelNamedPoolCreate)(k, &status, 0,
                                                                                "Main Thread pool");
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(status, 0);
    void* b =
        slot_entry<NamedPoolAllocateFn>(pool, kNamedPoolAllocate)(pool, 656, kNamedPoolZeroed);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(slot_entry<NamedPoolFreeFn>(pool, kNamedPoolFree)(pool, b), 0);
    EXPECT_EQ(slot_entry<NamedPoolReleaseFn>(pool, kNamedPoolRelease)(pool), 0);
    EXPECT_FALSE(isLivePool(pool));
}

TEST_F(PoolTest, OnePoolServesManyThreads) {
    Pool* pool = poolCreate(nullptr, "shared");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([pool] {
            std::vector<void*> mine;
            // The sizes run from 16 to 79 bytes. Each thread frees the 1000 blocks at even indices
            // of its 2000 and keeps the rest, so 4 threads leave 4000; a lost update of the pool's
            // records would change that count.
            for (int i = 0; i < 2000; ++i) mine.push_back(poolAllocate(pool, 16 + i % 64, false));
            for (std::size_t i = 0; i < mine.size(); i += 2) poolFree(pool, mine[i]);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(poolBlockCount(pool), 4u * 1000u);
}

// Uses no fixture, so the test itself does not call hostObject() before poolCreate; the allocate
// and release words must be filled in all the same.
TEST(PoolEntries, EveryPoolCarriesItsEntryWords) {
    Pool* p = poolCreate(nullptr, "early");
    auto* hp = reinterpret_cast<HostPool*>(p);
    ASSERT_NE(hp->allocate, nullptr);
    ASSERT_NE(hp->release, nullptr);
    void* b = hp->allocate(hp, 16, kPoolOrdinary);
    EXPECT_EQ(hp->release(hp, b, kPoolSizeUnknown, kPoolReleaseMode), 0);
    EXPECT_TRUE(poolDestroy(p));
}

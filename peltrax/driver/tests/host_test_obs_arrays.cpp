// The observation records of a BY group taken from a pool that records every
// block it hands out and takes back: the per-effect degrees of freedom, and
// the mark that the engines hold every observation of a subject in memory,
// set once by processing mode.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <vector>

#include "common/host/abi/records_core.h"
#include "peltrax/driver/driver.h"

namespace ovr::peltrax {
namespace {

// A pool that keeps the size of every live block and counts what comes back.
struct SpyPool {
    HostPool pool{&SpyPool::allocate, &SpyPool::release};
    std::map<void*, int64_t> live;
    std::vector<int64_t> taken;  // bytes of each allocation, in order
    int32_t released = 0;
    int32_t unknown_release = 0;

    static SpyPool* of(HostPool* p) { return reinterpret_cast<SpyPool*>(p); }
    static void* allocate(HostPool* p, int64_t bytes, uint32_t flags) {
        SpyPool* s = of(p);
        void* b = (flags & kPoolFlagZero) != 0 ? std::calloc(size_t(bytes), 1) : std::malloc(size_t(bytes));
        s->live[b] = bytes;
        s->taken.push_back(bytes);
        return b;
    }
    static int32_t release(HostPool* p, void* block, int64_t, int32_t) {
        SpyPool* s = of(p);
        auto it = s->live.find(block);
        if (it == s->live.end()) {
            ++s->unknown_release;
            return 0;
        }
        std::free(block);
        s->live.erase(it);
        ++s->released;
        return 0;
    }
    ~SpyPool() {
        for (auto& [b, n] : live) std::free(b);
    }
    int64_t size_of(const void* b) const {
        auto it = live.find(const_cast<void*>(b));
        return it == live.end() ? -1 : it->second;
    }
};
static_assert(offsetof(SpyPool, pool) == 0);

struct Group {
    SpyPool spy;
    PelFitContext ctx{};
    Group(int32_t mode, int32_t method, double largest_subject, double block_rows, int32_t p) {
        ctx.large_pool = &spy.pool;
        ctx.method = method;
        ctx.sizes.mode = mode;
        ctx.sizes.largest_subject = largest_subject;
        ctx.sizes.block_rows = block_rows;
        ctx.sizes.largest_freq = 1;
        ctx.sizes.p = p;
        ctx.sizes.q = 2;
        ctx.sizes.subjects = 5;
    }
};

// In memory after the group's allocation by processing mode, and after the
// switch; the group holds one block, its degrees of freedom.
TEST(ObservationArrays, InMemoryByProcessingModeAndSwitchedOnce) {
    const struct {
        const char* name;
        int32_t mode, method;
        bool memory_after0;  // in memory after flag 0
    } cases[] = {
        {"work file", 1, kMethodRspl, false},
        {"per-subject blocks", 2, kMethodRspl, false},
        {"in memory, pseudo-likelihood", 0, kMethodRspl, true},
        {"in memory, Laplace", 0, kMethodLaplace, true},
        {"without random effects", -1, kMethodNone, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Group g(c.mode, c.method, 7, 4, 3);
        ASSERT_EQ(manage_obs_arrays(&g.ctx, 0), 0);
        EXPECT_EQ(g.ctx.obs.in_memory != 0, c.memory_after0);
        ASSERT_EQ(manage_obs_arrays(&g.ctx, 1), 0);
        EXPECT_TRUE(g.ctx.obs.in_memory);
        ASSERT_EQ(manage_obs_arrays(&g.ctx, 1), 0);
        EXPECT_EQ(g.spy.released, 0);
        EXPECT_EQ(g.spy.unknown_release, 0);
        EXPECT_EQ(g.spy.live.size(), 1u);
        EXPECT_EQ(g.spy.size_of(g.ctx.obs.effect_df), 8);
    }
}

}  // namespace
}  // namespace ovr::peltrax

// The observation work arrays of a BY group taken from a pool that records
// every block it hands out and takes back: their sizes by processing mode,
// and the switch to holding every observation in memory, which gives the
// small arrays back before it takes the full-size ones, once.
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

// Rows v of the observation-level arrays, after the group's allocation and
// after the switch to memory, by processing mode.
TEST(ObservationArrays, SizedByProcessingModeAndSwitchedToMemoryOnce) {
    const struct {
        const char* name;
        int32_t mode, method;
        double largest_subject, block_rows;
        double v0, v1;       // rows after flag 0 and after flag 1
        bool remade;         // flag 1 gives back and takes the arrays again
        bool memory_after0;  // in memory after flag 0
    } cases[] = {
        {"work file, one row", 1, kMethodRspl, 7, 0, 1, 7, true, false},
        {"work file, subjects of one row", 1, kMethodRspl, 1, 0, 1, 1, false, false},
        {"per-subject blocks", 2, kMethodRspl, 9, 4, 4, 9, true, false},
        {"per-subject blocks of a whole subject", 4, kMethodRspl, 4, 4, 4, 4, false, false},
        {"in memory, pseudo-likelihood", 0, kMethodRspl, 6, 0, 6, 6, false, true},
        {"in memory, Laplace", 0, kMethodLaplace, 6, 0, 1, 1, false, true},
        {"without random effects", -1, kMethodNone, 6, 0, 1, 1, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Group g(c.mode, c.method, c.largest_subject, c.block_rows, 3);
        ASSERT_EQ(manage_obs_arrays(&g.ctx, 0), 0);
        EXPECT_EQ(g.ctx.obs.rows_v, c.v0);
        EXPECT_EQ(g.ctx.obs.in_memory != 0, c.memory_after0);
        EXPECT_EQ(g.spy.size_of(g.ctx.obs.rows), int64_t(8 * 3 * c.v0));
        EXPECT_EQ(g.spy.size_of(g.ctx.obs.response), int64_t(8 * c.v0));
        EXPECT_EQ(g.spy.size_of(g.ctx.obs.weights), int64_t(8 * c.v0));
        // The group's records: p + q S solution, packed (p+1)(p+2)/2 cross-products.
        EXPECT_EQ(g.spy.size_of(g.ctx.obs.solution), 8 * (3 + 2 * 5));
        EXPECT_EQ(g.spy.size_of(g.ctx.obs.fixed_xpx), 8 * 10);
        const double* before = g.ctx.obs.rows;
        const size_t taken = g.spy.taken.size();

        ASSERT_EQ(manage_obs_arrays(&g.ctx, 1), 0);
        EXPECT_TRUE(g.ctx.obs.in_memory);
        EXPECT_EQ(g.ctx.obs.rows_v, c.v1);
        EXPECT_EQ(g.spy.size_of(g.ctx.obs.rows), int64_t(8 * 3 * c.v1));
        EXPECT_EQ(g.spy.size_of(g.ctx.obs.response), int64_t(8 * c.v1));
        EXPECT_EQ(g.spy.size_of(g.ctx.obs.weights), int64_t(8 * c.v1));
        EXPECT_EQ(g.spy.released, c.remade ? 3 : 0);
        EXPECT_EQ(g.spy.taken.size() - taken, c.remade ? 3u : 0u);
        if (!c.remade) EXPECT_EQ(g.ctx.obs.rows, before);

        // Once in memory, a second switch does nothing.
        const size_t live = g.spy.live.size();
        ASSERT_EQ(manage_obs_arrays(&g.ctx, 1), 0);
        EXPECT_EQ(g.spy.live.size(), live);
        EXPECT_EQ(g.spy.released, c.remade ? 3 : 0);
        EXPECT_EQ(g.spy.unknown_release, 0);
        // Every block still held is one the context points at: the
        // degrees of freedom, solution, cross-products and the three arrays.
        EXPECT_EQ(live, 6u);
        EXPECT_EQ(g.spy.size_of(g.ctx.obs.effect_df), 8);
    }
}

}  // namespace
}  // namespace ovr::peltrax

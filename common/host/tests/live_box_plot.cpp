// Box plots by level against the real host: the level tree of the host's
// tree extension gives the levels in ascending order with each level's rows
// in the order they came, whatever order the levels arrive in.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "common/host/abi/host_kernel.h"
#include "common/host/box_plot.h"
#include "common/host/host_context.h"
#include "common/host/tests/live_host.h"

namespace {

TEST(LevelTree, LevelsAscendingRowsInArrivalOrder) {
    live::run_step([] {
        LevelTree tree;
        ASSERT_TRUE(tree.open("DOVUZU BoxPlot Tree"));
        std::mt19937 rng(7);
        std::uniform_int_distribution<int32_t> level(-3, 40);
        std::map<int32_t, std::vector<int64_t>> want;
        for (int64_t row = 0; row < 5000; ++row) {
            const int32_t l = level(rng);
            tree.add(l, row);
            want[l].push_back(row);
        }
        EXPECT_EQ(tree.level_count(), want.size());
        std::vector<int32_t> levels;
        tree.walk([&](int32_t l, const std::vector<int64_t>& rows) {
            levels.push_back(l);
            EXPECT_EQ(rows, want[l]) << l;
        });
        std::vector<int32_t> keys;
        for (const auto& [l, rows] : want) keys.push_back(l);
        EXPECT_EQ(levels, keys);
        // Closing releases everything; the tree opens again empty.
        tree.close();
        EXPECT_FALSE(tree.is_open());
        ASSERT_TRUE(tree.open("DOVUZU BoxPlot Tree"));
        int visited = 0;
        tree.walk([&](int32_t, const std::vector<int64_t>&) { ++visited; });
        EXPECT_EQ(visited, 0);
    });
}

// A host without the tree extension: open says so and holds nothing, so the
// box plots stop cleanly.
TEST(LevelTree, WithoutTheTreeExtensionOpenFails) {
    live::run_step([] {
        HostKernel* kernel = g_host.kernel;
        ASSERT_NE(kernel, nullptr);
        void* const load = kernel->slot[kKernelExtensionLoad];
        kernel->slot[kKernelExtensionLoad] = reinterpret_cast<void*>(
            static_cast<KernelExtensionLoadFn>([](HostKernel*, const char16_t*, int64_t, int64_t) -> void* {
                return nullptr;
            }));
        LevelTree tree;
        const bool opened = tree.open("DOVUZU BoxPlot Tree");
        kernel->slot[kKernelExtensionLoad] = load;
        EXPECT_FALSE(opened);
        EXPECT_FALSE(tree.is_open());
        tree.add(3, 0);
        EXPECT_EQ(tree.level_count(), 0u);
    });
}

TEST(LevelTree, NothingHeldBeforeOpening) {
    LevelTree tree;
    tree.add(1, 0);  // ignored: no tree
    EXPECT_EQ(tree.level_count(), 0u);
    EXPECT_FALSE(tree.is_open());
}

}  // namespace

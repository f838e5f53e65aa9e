// The host's runtime extensions: tree and map extensions, keyed tables, the
// sort order, utility files and thread pools, called through their slots and
// service entries as a module calls them.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "common/host/abi/host_abi.h"
#include "common/host/abi/thread_objects.h"
#include "common/host/abi/tree_objects.h"
#include "common/host/abi/utility_file.h"
#include "host/core/host_runtime.h"
#include "host/core/kernel.h"
#include "host/core/log.h"
#include "host/core/services.h"
#include "host/core/step_runner.h"
#include "host/ext/runtime_extensions.h"
#include "host/ext/sort_keys.h"

namespace {

void* load(const char16_t* name, int64_t length) {
    host::ext::registerRuntimeExtensions();
    HostKernel* k = host::kernelObject();
    return reinterpret_cast<KernelExtensionLoadFn>(k->slot[kKernelExtensionLoad])(k, name, length,
                                                                                  0);
}

TEST(Extensions, OnlyCompiledInNamesLoad) {
    EXPECT_NE(load(u"dovuzu", 6), nullptr);
    EXPECT_NE(load(u"qxeaa", 5), nullptr);
    EXPECT_NE(load(u"qxepdl", 6), nullptr);
    EXPECT_EQ(load(u"qxnlsudb", 8), nullptr);
    EXPECT_EQ(load(u"../x", 4), nullptr);
}

// ---- host-keyed trees ----
struct LevelNode {
    void* tree[2];  // the tree's 16 bytes
    int32_t key;
    int32_t count;
};

TEST(TreeExtension, HostKeyedTreeInsertsFindsAndWalksInOrder) {
    void* ext = load(u"dovuzu", 6);
    TreeCreateSpec spec{1, offsetof(LevelNode, key), kTreeKeyInt32, 1, nullptr};
    void* tree =
        slot_entry<ExtensionCreateFn>(ext, kExtensionCreate)(ext, &spec, 0, "BoxPlot Tree");
    ASSERT_NE(tree, nullptr);
    std::vector<LevelNode> nodes(50);
    std::mt19937 rng(3);
    std::set<int32_t> keys;
    for (auto& n : nodes) {
        n.key = static_cast<int32_t>(rng() % 40) - 20;
        void* got = slot_entry<TreeInsertFn>(tree, kTreeInsert)(tree, &n);
        if (keys.insert(n.key).second)
            EXPECT_EQ(got, &n);
        else
            EXPECT_EQ(static_cast<LevelNode*>(got)->key, n.key);
    }
    std::vector<int32_t> walked;
    for (void* n = slot_entry<TreeFirstFn>(tree, kTreeFirst)(tree); n;
         n = slot_entry<TreeNextFn>(tree, kTreeNext)(tree, n))
        walked.push_back(static_cast<LevelNode*>(n)->key);
    EXPECT_EQ(walked, std::vector<int32_t>(keys.begin(), keys.end()));
    LevelNode probe{{}, *keys.begin(), 0};
    EXPECT_EQ(static_cast<LevelNode*>(slot_entry<TreeFindFn>(tree, kTreeFind)(tree, &probe))->key,
              probe.key);
    probe.key = 1000;
    EXPECT_EQ(slot_entry<TreeFindFn>(tree, kTreeFind)(tree, &probe), nullptr);
    slot_entry<TreeDestroyFn>(tree, kTreeDestroy)(tree);
    TreeCreateSpec bad{1, 8, kTreeKeyInt32, 1, nullptr};  // would overlap the tree's bytes
    EXPECT_EQ(slot_entry<ExtensionCreateFn>(ext, kExtensionCreate)(ext, &bad, 0, "x"), nullptr);
}

// ---- trees with module operations ----
int g_opCalls[8] = {};
void* op0(KeyTreeHeader* h, void* node) {
    ++g_opCalls[0];
    h->root = node;
    return node;
}
void* op1(KeyTreeHeader* h, const void* const*) {
    ++g_opCalls[1];
    return h->root;
}
void* op4(KeyTreeHeader* h, void* node) {
    ++g_opCalls[4];
    void* lock = h->lock;
    slot_entry<LockAcquireFn>(lock, kLockAcquire)(lock, 1, 1);
    h->root = node;
    slot_entry<LockReleaseFn>(lock, kLockRelease)(lock);
    return node;
}

TEST(TreeExtension, OpsTreesCallTheModuleOperationsWithTheHeader) {
    void* ext = load(u"dovuzu", 6);
    TreeKeyOps ops{};
    ops.op[0] = reinterpret_cast<void*>(&op0);
    ops.op[1] = reinterpret_cast<void*>(&op1);
    ops.op[4] = reinterpret_cast<void*>(&op4);
    for (int32_t mode : {1, kTreeModeLocked}) {
        std::fill(std::begin(g_opCalls), std::end(g_opCalls), 0);
        TreeCreateSpec spec{3, 16, 0, mode, &ops};
        void* tree =
            slot_entry<ExtensionCreateFn>(ext, kExtensionCreate)(ext, &spec, 0, "Subject Tree");
        ASSERT_NE(tree, nullptr);
        auto* header =
            reinterpret_cast<KeyTreeHeader*>(static_cast<void**>(tree) + kTreeHeaderWord);
        EXPECT_EQ(header->key_offset, 16);
        EXPECT_EQ(header->key_count, 3);
        EXPECT_NE(header->lock, nullptr);
        int node = 0;
        EXPECT_EQ(slot_entry<KeyTreeInsertFn>(tree, kTreeOpsInsert)(header, &node), &node);
        EXPECT_EQ(header->root, &node);
        EXPECT_EQ(g_opCalls[mode == 1 ? 0 : 4], 1);
        if (mode == 1)
            EXPECT_EQ(slot_entry<KeyTreeFindFn>(tree, kTreeOpsFind)(header, nullptr), &node);
        slot_entry<TreeDestroyFn>(tree, kTreeDestroy)(tree);
    }
}

TEST(MapExtension, PutAndGetWithAbsentKeys) {
    void* ext = load(u"qxeaa", 5);
    void* map = slot_entry<MapCreateFn>(ext, kExtensionCreate)(ext, 4);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(slot_entry<MapGetFn>(map, kMapGet)(map, "abcd"), kMapAbsent);
    EXPECT_EQ(slot_entry<MapPutFn>(map, kMapPut)(map, "abcd", 7), 0);
    EXPECT_EQ(slot_entry<MapPutFn>(map, kMapPut)(map, "abce", 0), 0);
    EXPECT_EQ(slot_entry<MapGetFn>(map, kMapGet)(map, "abcdXYZ"),
              7);  // only key-length bytes count
    EXPECT_EQ(slot_entry<MapGetFn>(map, kMapGet)(map, "abce"), 0);
    slot_entry<MapReleaseFn>(map, kMapRelease)(map);
    EXPECT_EQ(slot_entry<MapCreateFn>(ext, kExtensionCreate)(ext, 0), nullptr);
}

// ---- keyed tables ----
struct KeyedNode {
    void* links[3];
    char pad[32];
    unsigned char key[2];  // at offset 56
};
static_assert(offsetof(KeyedNode, key) == 56);

TEST(KeyTable, InsertFindsDuplicatesAndFinishChainsInByteOrder) {
    std::mt19937 rng(11);
    std::vector<KeyedNode> nodes(400);
    std::set<std::pair<int, int>> keys;
    void* table = nullptr;
    for (auto& n : nodes) {
        n.key[0] = static_cast<unsigned char>(rng() % 256);
        n.key[1] = static_cast<unsigned char>(rng() % 4);
        void* got = host_svc::hostKeyTableInsert(&table, &n, 2, 56);
        const bool fresh = keys.insert({n.key[0], n.key[1]}).second;
        if (fresh)
            EXPECT_EQ(got, &n);
        else
            EXPECT_NE(got, &n);
    }
    EXPECT_EQ(host_svc::hostKeyTableFinish(&table), 0);
    std::vector<std::pair<int, int>> chained;
    for (auto* n = static_cast<KeyedNode*>(table); n; n = static_cast<KeyedNode*>(n->links[0]))
        chained.push_back({n->key[0], n->key[1]});
    const std::vector<std::pair<int, int>> expected(keys.begin(), keys.end());
    EXPECT_EQ(chained, expected);
}

// ---- sort order ----
double special(uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

TEST(SortKeys, RadixOrderMatchesAStableComparisonSort) {
    std::mt19937_64 rng(5);
    const double pool[] = {special(kMissingBits),
                           special(kMissingUnderscoreBits),
                           special(missing_letter_bits('C')),
                           -0.0,
                           0.0,
                           1.5,
                           -2.5,
                           1e300,
                           -1e-300,
                           std::numeric_limits<double>::infinity()};
    std::vector<double> v(5000);
    for (auto& x : v)
        x = rng() % 3 ? pool[rng() % 10]
                      : static_cast<double>(static_cast<int64_t>(rng() % 2001) - 1000) / 8;
    auto order =
        host::ext::sortedOrder(reinterpret_cast<const char*>(v.data()), v.size(), 8, 0, false);
    std::vector<uint32_t> reference(v.size());
    for (uint32_t i = 0; i < reference.size(); ++i) reference[i] = i;
    std::stable_sort(reference.begin(), reference.end(), [&](uint32_t a, uint32_t b) {
        return host::ext::orderedKey(v[a]) < host::ext::orderedKey(v[b]);
    });
    EXPECT_EQ(order, reference);
    EXPECT_LT(host::ext::orderedKey(special(kMissingUnderscoreBits)),
              host::ext::orderedKey(special(kMissingBits)));
    EXPECT_LT(host::ext::orderedKey(std::numeric_limits<double>::infinity()),
              host::ext::orderedKey(-1e308));
    EXPECT_EQ(host::ext::orderedKey(-0.0), host::ext::orderedKey(0.0));
    auto down =
        host::ext::sortedOrder(reinterpret_cast<const char*>(v.data()), v.size(), 8, 0, true);
    for (size_t i = 1; i < down.size(); ++i)
        EXPECT_GE(host::ext::orderedKey(v[down[i - 1]]), host::ext::orderedKey(v[down[i]]));
}

// ---- utility files ----
TEST(UtilityFiles, CreateReportsTheSuccessCodeAndStepEndClosesFiles) {
    host::hostLog().open("");
    HostUtilFile* kept = nullptr;
    host::runStep("TEST", "", [&](void*, void*) {
        UtilFileSpec spec{};
        EXPECT_EQ(static_cast<uint32_t>(host_svc::hostUtilCreate(&kept, &spec, 0)), kUtilCreateOk);
        EXPECT_EQ(host::ext::openUtilityFileCount(), 1);
        const char data[5] = "abcd";
        EXPECT_EQ(host_svc::hostUtilWrite(kept, data, 4), 0);
        char back[8] = {};
        EXPECT_EQ(host_svc::hostUtilSeek(kept, 0.0), 0);
        EXPECT_LT(host_svc::hostUtilRead(kept, back, 8), 0);  // past the end
        EXPECT_EQ(host_svc::hostUtilSeek(kept, 1.0), 0);
        EXPECT_EQ(host_svc::hostUtilRead(kept, back, 3), 0);
        EXPECT_EQ(std::string(back, 3), "bcd");
    });
    EXPECT_EQ(host::ext::openUtilityFileCount(), 0);
    char byte = 0;
    EXPECT_LT(host_svc::hostUtilRead(kept, &byte, 1), 0);  // a closed file is refused
}

TEST(UtilityFiles, AWriteThatTheDiskRefusesFails) {
    // A file-size limit stands in for a full disk: the write fails with EFBIG.
    struct rlimit old {};
    getrlimit(RLIMIT_FSIZE, &old);
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &small);
    HostUtilFile* f = nullptr;
    host_svc::hostUtilCreate(&f, nullptr, 0);
    std::vector<char> block(8192, 'x');
    const int32_t r = host_svc::hostUtilWrite(f, block.data(), static_cast<int64_t>(block.size()));
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_LT(r, 0);
    host_svc::hostUtilClose(f, 1);
}

// ---- thread pools ----
int64_t exiting_worker(void*, void* item) {
    if (*static_cast<int*>(item) == 3) host_svc::hostExitStep(1012, 0);
    return 0;
}

TEST(ThreadPoolExtension, AWorkerThatEndsTheStepFailsItsItemWithoutAHang) {
    host::hostLog().open("");
    int64_t result = 0;
    const auto r = host::runStep("TEST", "", [&](void*, void*) {
        void* ext = load(u"qxepdl", 6);
        PoolCreateBlock block{};
        block.threads = block.threads_again = 2;
        block.worker = &exiting_worker;
        void* pool = slot_entry<ExtensionCreateFn>(ext, kExtensionCreate)(ext, &block, 0, nullptr);
        ASSERT_NE(pool, nullptr);
        int items[6] = {0, 1, 2, 3, 4, 5};
        for (int& i : items) EXPECT_EQ(slot_entry<PoolEnqueueFn>(pool, kPoolEnqueue)(pool, &i), 0);
        HostWaitBlock area{};
        void* frame = nullptr;
        EXPECT_EQ(host_svc::hostExt0Slot149(&area, &frame), 0);
        HostKernel* k = host::kernelObject();
        void* event =
            reinterpret_cast<KernelCreateEventFn>(k->slot[kKernelCreateEvent])(k, nullptr, 0, 0);
        EXPECT_EQ(slot_entry<PoolRegisterIdleEventFn>(pool, kPoolRegisterIdleEvent)(pool, event),
                  0);
        HostWaitBlock* pointer = &area;
        EXPECT_EQ(host_svc::hostExt0Slot171(0, 1, 1, &pointer), 0);
        slot_entry<EventReleaseFn>(event, kEventRelease)(event);
        result = slot_entry<PoolResultFn>(pool, kPoolResult)(pool);
        slot_entry<PoolTerminateFn>(pool, kPoolTerminate)(pool);
        slot_entry<PoolReleaseFn>(pool, kPoolRelease)(pool);
        // A pool whose threads are gone refuses more items.
    });
    EXPECT_EQ(result, 1012);
    EXPECT_EQ(r.status, 1012);
}

TEST(ThreadPoolExtension, BadCreationBlocksAreRefused) {
    void* ext = load(u"qxepdl", 6);
    PoolCreateBlock block{};
    block.threads = 0;
    block.worker = &exiting_worker;
    EXPECT_EQ(slot_entry<ExtensionCreateFn>(ext, kExtensionCreate)(ext, &block, 0, nullptr),
              nullptr);
    block.threads = 2;
    block.worker = nullptr;
    EXPECT_EQ(slot_entry<ExtensionCreateFn>(ext, kExtensionCreate)(ext, &block, 0, nullptr),
              nullptr);
    int32_t none = 0;
    EXPECT_LT(host_svc::hostExt0Slot171(0, 1, 1, nullptr), 0);
    (void)none;
}

}  // namespace

namespace {

// ---- the wait-for-all request of task slot 15 ----
TEST(TaskWaits, WaitAllRequestEndsOnSignalsOrOnAnInterrupt) {
    host::hostLog().open("");
    host::runStep("TEST", "", [](void*, void*) {
        HostKernel* k = host::kernelObject();
        auto create = reinterpret_cast<KernelCreateEventFn>(k->slot[kKernelCreateEvent]);
        void* events[2] = {create(k, nullptr, 0, 0), create(k, nullptr, 0, 0)};
        void* task = host::currentTaskObject();
        for (void* e : events) slot_entry<EventSignalFn>(e, kEventSignal)(e, 0);
        int32_t index = -1;
        TaskWaitRequest request{2, events, &index, 1, {}, -1, kWaitModePlain, {}};
        EXPECT_EQ(slot_entry<TaskWaitRequestFn>(task, kTaskWaitAll)(task, &request), 0);
        slot_entry<EventResetFn>(events[1], kEventReset)(events[1]);
        // Another thread interrupts the task while it waits for the second event.
        std::thread interrupter([task] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            slot_entry<TaskInterruptFn>(task, kTaskInterrupt)(task, 0, 0);
        });
        request.mode = kWaitModePlain | kWaitModeInterruptible;
        EXPECT_EQ(slot_entry<TaskWaitRequestFn>(task, kTaskWaitAll)(task, &request),
                  kStatusWaitInterrupted);
        interrupter.join();
        for (void* e : events) slot_entry<EventReleaseFn>(e, kEventRelease)(e);
    });
}

}  // namespace

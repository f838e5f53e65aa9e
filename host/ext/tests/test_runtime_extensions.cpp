// The host's runtime extensions: tree and map extensions, keyed tables, the
// sort order, utility files and thread pools, called through their slots and
// service entries as a module calls them.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <set>
#include <string>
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
#include "host/core/system_options.h"
#include "host/ext/runtime_extensions.h"
#include "host/ext/sort_keys.h"

namespace {

// Loads an extension through the kernel's slot. The length counts char16_t units, so u"dovuzu" has
// 6. Registration comes first on every call, which lets each test run alone and in any order.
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
    // With 8-byte pointers the key starts at offset 16, directly behind the tree's own bytes. The
    // refused spec at the end of the test puts it at 8 instead.
    int32_t key;
    int32_t count;
};

TEST(TreeExtension, HostKeyedTreeInsertsFindsAndWalksInOrder) {
    void* ext = load(u"dovuzu", 6);
    // One int32 key and no operations table: the host compares the keys itself.
    TreeCreateSpec spec{1, offsetof(LevelNode, key), kTreeKeyInt32, 1, nullptr};
    void* tree =
        slot_entry<ExtensionCreateFn>(ext, kExtensionCreate)(ext, &spec, 0, "BoxPlot Tree");
    ASSERT_NE(tree, nullptr);
    // The vector gets its full size before the first insert, because the tree holds pointers to
    // its elements and growth would move them. With 50 nodes and 40 possible keys, at least 10
    // inserts are duplicates.
    std::vector<LevelNode> nodes(50);
    std::mt19937 rng(3);
    std::set<int32_t> keys;
    for (auto& n : nodes) {
        // The cast to signed comes before the subtraction, giving keys from -20 to 19. Negative
        // keys would expose an unsigned comparison in the walk.
        n.key = static_cast<int32_t>(rng() % 40) - 20;
        void* got = slot_entry<TreeInsertFn>(tree, kTreeInsert)(tree, &n);
        // A new key returns the inserted node itself; a duplicate returns a node with an equal
        // key, and the walk below must still show that key once.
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
    // A lookup takes a whole node as its probe, of which just the key is filled in.
    LevelNode probe{{}, *keys.begin(), 0};
    EXPECT_EQ(static_cast<LevelNode*>(slot_entry<TreeFindFn>(tree, kTreeFind)(tree, &probe))->key,
              probe.key);
    // 1000 lies outside -20 to 19, so no inserted node can match it.
    probe.key = 1000;
    EXPECT_EQ(slot_entry<TreeFindFn>(tree, kTreeFind)(tree, &probe), nullptr);
    slot_entry<TreeDestroyFn>(tree, kTreeDestroy)(tree);
    TreeCreateSpec bad{1, 8, kTreeKeyInt32, 1, nullptr};  // would overlap the tree's bytes
    EXPECT_EQ(slot_entry<ExtensionCreateFn>(ext, kExtensionCreate)(ext, &bad, 0, "x"), nullptr);
}

// ---- trees with module operations ----
int g_opCalls[8] = {};
// Insert for the unlocked mode. It keeps the last node as the root, which is enough to see that
// the host passed the right header and node.
void* op0(KeyTreeHeader* h, void* node) {
    ++g_opCalls[0];
    h->root = node;
    return node;
}
// Find that ignores the key list and returns the root, which is why the test can pass a null list.
void* op1(KeyTreeHeader* h, const void* const*) {
    ++g_opCalls[1];
    return h->root;
}
// Insert for the locked mode. The operation takes and releases the header's lock itself, so the
// test also shows that the lock in the header is a working object.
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
    // The same operations table serves both modes; the mode alone decides whether an insert
    // reaches op[0] or op[4].
    for (int32_t mode : {1, kTreeModeLocked}) {
        std::fill(std::begin(g_opCalls), std::end(g_opCalls), 0);
        TreeCreateSpec spec{3, 16, 0, mode, &ops};
        void* tree =
            slot_entry<ExtensionCreateFn>(ext, kExtensionCreate)(ext, &spec, 0, "Subject Tree");
        ASSERT_NE(tree, nullptr);
        // The header lies inside the tree object, kTreeHeaderWord pointers from its start. Insert
        // and find of such a tree take this header, while destroy takes the tree itself.
        auto* header =
            reinterpret_cast<KeyTreeHeader*>(static_cast<void**>(tree) + kTreeHeaderWord);
        EXPECT_EQ(header->key_offset, 16);
        EXPECT_EQ(header->key_count, 3);
        EXPECT_NE(header->lock, nullptr);
        // A plain int will do as a node, since the operations above store its address and never
        // look inside.
        int node = 0;
        EXPECT_EQ(slot_entry<KeyTreeInsertFn>(tree, kTreeOpsInsert)(header, &node), &node);
        EXPECT_EQ(header->root, &node);
        // Exactly one call must have arrived, at index 0 for mode 1 and at index 4 for the locked
        // mode.
        EXPECT_EQ(g_opCalls[mode == 1 ? 0 : 4], 1);
        if (mode == 1) {
            EXPECT_EQ(slot_entry<KeyTreeFindFn>(tree, kTreeOpsFind)(header, nullptr), &node);
        }
        slot_entry<TreeDestroyFn>(tree, kTreeDestroy)(tree);
    }
}

TEST(MapExtension, PutAndGetWithAbsentKeys) {
    void* ext = load(u"qxeaa", 5);
    // The 4 is the key length, fixed for the life of the map; keys are passed without a length of
    // their own.
    void* map = slot_entry<MapCreateFn>(ext, kExtensionCreate)(ext, 4);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(slot_entry<MapGetFn>(map, kMapGet)(map, "abcd"), kMapAbsent);
    EXPECT_EQ(slot_entry<MapPutFn>(map, kMapPut)(map, "abcd", 7), 0);
    // A stored zero has to stay distinct from kMapAbsent, which the later lookup of this key
    // checks.
    EXPECT_EQ(slot_entry<MapPutFn>(map, kMapPut)(map, "abce", 0), 0);
    EXPECT_EQ(slot_entry<MapGetFn>(map, kMapGet)(map, "abcdXYZ"),
              7);  // only key-length bytes count
    EXPECT_EQ(slot_entry<MapGetFn>(map, kMapGet)(map, "abce"), 0);
    slot_entry<MapReleaseFn>(map, kMapRelease)(map);
    // A key length of zero is refused with a null map.
    EXPECT_EQ(slot_entry<MapCreateFn>(ext, kExtensionCreate)(ext, 0), nullptr);
}

// ---- keyed tables ----
struct KeyedNode {
    // Three links take 24 bytes and the padding 32, which puts the key at 56.
    void* links[3];
    char pad[32];
    unsigned char key[2];  // at offset 56
};
// Ties the layout to the literal 56 that the test passes as the key offset.
static_assert(offsetof(KeyedNode, key) == 56);

TEST(KeyTable, InsertFindsDuplicatesAndFinishChainsInByteOrder) {
    std::mt19937 rng(11);
    // The keys have 256 * 4 = 1024 possible values, so 400 random nodes give both fresh keys and
    // repeats.
    std::vector<KeyedNode> nodes(400);
    std::set<std::pair<int, int>> keys;
    // The table begins as a null pointer. Insert gets its address and can set it, and after finish
    // the same variable is the head of the chain.
    void* table = nullptr;
    for (auto& n : nodes) {
        n.key[0] = static_cast<unsigned char>(rng() % 256);
        n.key[1] = static_cast<unsigned char>(rng() % 4);
        void* got = host_svc::hostKeyTableInsert(&table, &n, 2, 56);
        // The set decides independently whether the key is new. For a repeat, insert must hand
        // back something other than the node passed in.
        const bool fresh = keys.insert({n.key[0], n.key[1]}).second;
        if (fresh)
            EXPECT_EQ(got, &n);
        else
            EXPECT_NE(got, &n);
    }
    // Finish has to come before the walk: it leaves the nodes chained through links[0], with null
    // after the last one.
    EXPECT_EQ(host_svc::hostKeyTableFinish(&table), 0);
    std::vector<std::pair<int, int>> chained;
    for (auto* n = static_cast<KeyedNode*>(table); n; n = static_cast<KeyedNode*>(n->links[0]))
        chained.push_back({n->key[0], n->key[1]});
    // Pairs compare first byte first and as non-negative numbers, so (1, 3) comes before (2, 0),
    // and 200 after 100. Signed bytes would reverse the second case.
    const std::vector<std::pair<int, int>> expected(keys.begin(), keys.end());
    EXPECT_EQ(chained, expected);
}

// ---- sort order ----
double special(uint64_t bits) {
    double d;
    // Copying the bits keeps the payload that tells the missing values apart; a conversion would
    // turn the integer into an ordinary number.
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
    // About two thirds of the values come from the ten above, which makes long ties. The rest are
    // multiples of 1/8 from -125 to 125.
    for (auto& x : v)
        x = rng() % 3 ? pool[rng() % 10]
                      : static_cast<double>(static_cast<int64_t>(rng() % 2001) - 1000) / 8;
    auto order =
        host::ext::sortedOrder(reinterpret_cast<const char*>(v.data()), v.size(), 8, 0, false);
    std::vector<uint32_t> reference(v.size());
    for (uint32_t i = 0; i < reference.size(); ++i) reference[i] = i;
    // The reference sorts by orderedKey as well, so it checks the radix passes and their stability
    // but not the key. The comparisons that follow pin down the key's own order.
    std::stable_sort(reference.begin(), reference.end(), [&](uint32_t a, uint32_t b) {
        return host::ext::orderedKey(v[a]) < host::ext::orderedKey(v[b]);
    });
    EXPECT_EQ(order, reference);
    EXPECT_LT(host::ext::orderedKey(special(kMissingUnderscoreBits)),
              host::ext::orderedKey(special(kMissingBits)));
    EXPECT_LT(host::ext::orderedKey(std::numeric_limits<double>::infinity()),
              host::ext::orderedKey(-1e308));
    // Equal keys for the two zeros leave them in input order instead of sorting one before the
    // other.
    EXPECT_EQ(host::ext::orderedKey(-0.0), host::ext::orderedKey(0.0));
    auto down =
        host::ext::sortedOrder(reinterpret_cast<const char*>(v.data()), v.size(), 8, 0, true);
    // This checks just that the keys never rise; the order of ties when descending is covered by
    // the record sort tests.
    for (size_t i = 1; i < down.size(); ++i)
        EXPECT_GE(host::ext::orderedKey(v[down[i - 1]]), host::ext::orderedKey(v[down[i]]));
}

// ---- the record sort (481/2) ----
// The order the sort promises, written out independently of sortedOrder: ._,
// ., .A to .Z, then every other NaN and the infinities together, then numbers
// (-0 equal to +0).
std::pair<int, double> sortRank(double x) {
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    // Missing values are recognised by their bits, because a NaN compares unequal even to itself.
    if (bits == kMissingUnderscoreBits) return {0, 0};
    if (bits == kMissingBits) return {1, 0};
    // The letters take ranks 2 to 27, which leaves 28 for the other NaNs and the infinities, and
    // 29 for numbers.
    for (char c = 'A'; c <= 'Z'; ++c)
        if (bits == missing_letter_bits(c)) return {2 + (c - 'A'), 0};
    if (!std::isfinite(x)) return {28, 0};
    // x is finite at this point, so comparing the second members is a valid order, and -0 ties
    // with +0.
    return {29, x};
}

// Every kind of special missing value, other NaNs (one whose kind byte lies
// below the letters), both infinities and both zeros; mostly ties.
std::vector<double> sortPool() {
    std::vector<double> pool = {special(kMissingBits),
                                special(kMissingUnderscoreBits),
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN(),
                                special(0x7FF8C20000000000ull),
                                special(0xFFF8FF0000000000ull),
                                -0.0,
                                0.0,
                                1e300,
                                -1e-300};
    for (char c = 'A'; c <= 'Z'; ++c) pool.push_back(special(missing_letter_bits(c)));
    return pool;
}

// Records of length bytes: the key at keyOffset, the record's number elsewhere.
std::vector<char> sortRecords(int64_t n, int32_t length, int32_t keyOffset, uint64_t seed) {
    std::mt19937_64 rng(seed);
    const std::vector<double> pool = sortPool();
    std::vector<char> bytes(static_cast<size_t>(n * length));
    for (int64_t i = 0; i < n; ++i) {
        // Two keys in three come from the pool; the others are multiples of 1/8 from -2.5 to 2.5,
        // just 41 values, so they tie often too.
        const double key = rng() % 3
                               ? pool[rng() % pool.size()]
                               : static_cast<double>(static_cast<int64_t>(rng() % 41) - 20) / 8;
        char* r = bytes.data() + i * length;
        // The record number fills the 8 bytes the key leaves free, so a swap of tied records is
        // visible. In 8-byte records it shows only where tied keys differ in their bits, as -0 and
        // +0 do.
        if (length > 8) {
            const double tag = static_cast<double>(i);
            std::memcpy(r + (keyOffset == 0 ? 8 : 0), &tag, sizeof tag);
        }
        std::memcpy(r + keyOffset, &key, sizeof key);
    }
    return bytes;
}

// The first count records stably sorted by the order above.
std::vector<char> referenceSort(const std::vector<char>& in, int64_t count, int32_t length,
                                int32_t keyOffset, bool descending) {
    // Sorts record numbers instead of records. Bytes beyond the first count records never reach
    // the result.
    std::vector<int64_t> idx(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) idx[i] = i;
    auto rank = [&](int64_t i) {
        double v;
        std::memcpy(&v, in.data() + i * length + keyOffset, sizeof v);
        return sortRank(v);
    };
    // Descending swaps the operands rather than reversing the result, so ties keep their input
    // order both ways: keys 1a, 2, 1b become 2, 1a, 1b.
    std::stable_sort(idx.begin(), idx.end(), [&](int64_t a, int64_t b) {
        return descending ? rank(b) < rank(a) : rank(a) < rank(b);
    });
    std::vector<char> out;
    for (int64_t i : idx)
        out.insert(out.end(), in.begin() + i * length, in.begin() + (i + 1) * length);
    return out;
}

// Sets the sort's run size and merge width for one test; empty restores the defaults.
struct SortLimits {
    // Zero stands for the default in either argument. The run size is counted in records, not
    // bytes.
    SortLimits(int64_t run, int64_t width) {
        host::systemOptions().set(host::ext::kSortRunOption, run ? std::to_string(run) : "");
        host::systemOptions().set(host::ext::kSortMergeOption, width ? std::to_string(width) : "");
    }
    // Runs however the scope is left, so a failing test can't pass its limits on to the next one.
    ~SortLimits() {
        host::systemOptions().set(host::ext::kSortRunOption, "");
        host::systemOptions().set(host::ext::kSortMergeOption, "");
    }
};

// Creates a utility file holding bytes. It isn't rewound after the write, so the sort has to find
// the start of its input by itself.
HostUtilFile* utilityFileWith(const std::vector<char>& bytes) {
    HostUtilFile* f = nullptr;
    EXPECT_EQ(static_cast<uint32_t>(host_svc::hostUtilCreate(&f, nullptr, 0)), kUtilCreateOk);
    EXPECT_EQ(host_svc::hostUtilWrite(f, bytes.data(), static_cast<int64_t>(bytes.size())), 0);
    return f;
}

// The whole contents of a file, read from its current position (a sorted output
// is rewound): exactly size bytes are there and no more.
std::vector<char> contentsFromHere(HostUtilFile* f, size_t size) {
    std::vector<char> bytes(size);
    EXPECT_EQ(host_svc::hostUtilRead(f, bytes.data(), static_cast<int64_t>(size)), 0);
    // One more byte must be refused, which proves that the file ends exactly at size.
    char extra;
    EXPECT_LT(host_svc::hostUtilRead(f, &extra, 1), 0);
    return bytes;
}

// Builds a job for double keys. A recordCount of -1 asks for all the whole records in the input.
SortJob sortJob(HostUtilFile* in, HostUtilFile* out, int32_t length, int32_t keyOffset,
                int32_t order, int64_t recordCount) {
    SortJob job{};
    job.input = in;
    job.output = out;
    job.record_length = length;
    job.key_offset = keyOffset;
    job.key_type = kSortKeyDouble;
    job.key_order = order;
    job.record_count = recordCount;
    return job;
}

TEST(RecordSort, RunsAndMergesEqualAStableSortInEveryShape) {
    host::hostLog().open("");
    // run and width of 0 keep the defaults, a recordCount of -1 takes the whole input, and
    // extraBytes are appended behind the last whole record.
    struct Case {
        const char* what;
        int32_t length, keyOffset, order;
        int64_t records, recordCount, extraBytes, run, width;
        bool inPlace;
    };
    // 5000 records in runs of 7 make 715 runs, the last with 2 records. At width 3 that takes
    // merges of already merged runs. The 3001 records in runs of 100 end with a run of a single
    // record.
    const Case cases[] = {
        {"one run in memory", 8, 0, kSortAscending, 5000, -1, 0, 0, 0, false},
        {"many runs, merged in levels", 8, 0, kSortAscending, 5000, -1, 0, 7, 3, false},
        {"many runs descending", 8, 0, kSortDescending, 5000, -1, 0, 7, 3, false},
        {"pairwise merges, key second", 16, 8, kSortAscending, 3000, -1, 0, 64, 2, false},
        {"runs of one record", 16, 0, kSortDescending, 700, -1, 0, 1, 0, false},
        {"fewer records than the file", 16, 0, kSortAscending, 5000, 3001, 0, 100, 4, false},
        {"a part record at the end", 16, 8, kSortDescending, 2000, -1, 5, 300, 0, false},
        {"exactly one run", 8, 0, kSortAscending, 1000, -1, 0, 1000, 0, false},
        {"one record over one run", 8, 0, kSortDescending, 1001, -1, 0, 1000, 0, false},
        {"input and output the same file", 16, 0, kSortAscending, 2000, 1500, 0, 33, 5, true},
        {"empty input", 8, 0, kSortAscending, 0, -1, 0, 7, 3, false},
        {"no records asked for", 16, 0, kSortDescending, 100, 0, 0, 7, 3, false},
    };
    uint64_t seed = 11;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SortLimits limits(c.run, c.width);
        std::vector<char> in = sortRecords(c.records, c.length, c.keyOffset, ++seed);
        // Fewer bytes than one record: the sort has to leave them out, and the expected result
        // doesn't contain them.
        in.insert(in.end(), static_cast<size_t>(c.extraBytes), 'z');
        const int64_t count = c.recordCount < 0 ? c.records : c.recordCount;
        const std::vector<char> expected =
            referenceSort(in, count, c.length, c.keyOffset, c.order == kSortDescending);
        HostUtilFile* input = utilityFileWith(in);
        // A stale output longer than the result: the sort replaces it.
        HostUtilFile* output = c.inPlace ? input : utilityFileWith(std::vector<char>(90000, 's'));
        // Counted after both files exist, so an equal count after the sort means that its own
        // files are closed.
        const int open = host::ext::openUtilityFileCount();
        SortJob job = sortJob(input, output, c.length, c.keyOffset, c.order, c.recordCount);
        EXPECT_EQ(host_svc::hostSortRun(&job), 0);
        EXPECT_EQ(host::ext::openUtilityFileCount(), open);  // no run file left behind
        // The old contents must be gone. The in-place case shrinks from 2000 to 1500 records, from
        // 32000 to 24000 bytes.
        EXPECT_EQ(host::ext::utilityFileSize(output), static_cast<int64_t>(expected.size()));
        EXPECT_TRUE(contentsFromHere(output, expected.size()) == expected);
        // In place, the input has become the output and has been checked already.
        if (!c.inPlace && !in.empty()) {
            EXPECT_TRUE(contentsFromHere(input, in.size()) == in);  // rewound, untouched
        }
        host_svc::hostUtilClose(input, kUtilCloseDelete);
        // In place there is one file under two names, which must be closed once.
        if (!c.inPlace) host_svc::hostUtilClose(output, kUtilCloseDelete);
    }
    EXPECT_EQ(host::ext::openUtilityFileCount(), 0);
}

TEST(RecordSort, RunFilesStayFewHoweverManyRuns) {
    // 3000 runs of one record merged two at a time: with descriptors only for a
    // couple of dozen more files the sort still succeeds, because runs are
    // merged while the input is read.
    SortLimits limits(1, 2);
    const std::vector<char> in = sortRecords(3000, 8, 0, 9);
    HostUtilFile* input = utilityFileWith(in);
    HostUtilFile* output = utilityFileWith({});
    SortJob job = sortJob(input, output, 8, 0, kSortDescending, -1);
    // RLIMIT_NOFILE bounds the descriptor number, not the count of open files, so the limit is
    // built from the highest number in use. If that is 10, the limit of 35 leaves 11 to 34, which
    // is 24 descriptors.
    int highest = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::stoi(e.path().filename().string()));
    struct rlimit old {};
    getrlimit(RLIMIT_NOFILE, &old);
    struct rlimit few = old;
    // Just the soft limit is lowered; the hard one stays, so the old value can be put back.
    few.rlim_cur = static_cast<rlim_t>(highest + 1 + 24);
    setrlimit(RLIMIT_NOFILE, &few);
    const int32_t r = host_svc::hostSortRun(&job);
    // Restored before the checks, so that nothing after the sort runs short of descriptors.
    setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(r, 0);
    const std::vector<char> expected = referenceSort(in, 3000, 8, 0, true);
    EXPECT_TRUE(contentsFromHere(output, expected.size()) == expected);
    host_svc::hostUtilClose(input, kUtilCloseDelete);
    host_svc::hostUtilClose(output, kUtilCloseDelete);
    EXPECT_EQ(host::ext::openUtilityFileCount(), 0);
}

TEST(RecordSort, OtherNaNsSortWithTheInfinitiesBeforeTheNumbers) {
    // The key can't simply follow the kind byte: this NaN would then fall among the missing values
    // rather than after .Z.
    const uint64_t lowKind = host::ext::orderedKey(special(0x7FF8C20000000000ull));
    EXPECT_EQ(lowKind, host::ext::orderedKey(std::numeric_limits<double>::infinity()));
    EXPECT_EQ(lowKind, host::ext::orderedKey(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_GT(lowKind, host::ext::orderedKey(special(missing_letter_bits('Z'))));
    EXPECT_LT(lowKind, host::ext::orderedKey(-1e308));
}

TEST(RecordSort, FailuresReturnMinusOneLogAndLeaveNoRunFile) {
    host::hostLog().open("");
    // 10000 keys of 8 bytes are 80000 bytes, far over the limit, so the output can't be completed
    // under it.
    const std::vector<char> in = sortRecords(10000, 8, 0, 3);
    // A file-size limit of 4096 bytes stands in for a full disk.
    struct Case {
        const char* what;
        int64_t run, width;
    };
    // Each case makes a different stage fail first. Runs of 256 records take 2048 bytes and fit
    // under the limit, so there the failure comes from a merge: of runs into longer runs at width
    // 2, or into the output at the default width.
    const Case cases[] = {
        {"a run file cannot be written", 1000, 0},  // 8000-byte runs
        {"runs cannot be merged", 256, 2},          // merged runs pass 4096 bytes
        {"the output cannot be written", 256, 0},   // 40 runs merged straight out
        {"the output cannot be written", 0, 0},     // one run in memory
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.run) + " " + c.what);
        SortLimits limits(c.run, c.width);
        HostUtilFile* input = utilityFileWith(in);
        HostUtilFile* output = utilityFileWith({});
        SortJob job = sortJob(input, output, 8, 0, kSortAscending, -1);
        struct rlimit old {};
        getrlimit(RLIMIT_FSIZE, &old);
        // Going over the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets
        // the write fail with an error the sort can report.
        auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = old;
        small.rlim_cur = 4096;
        // The limit comes down after the input has been written, because the input is itself
        // larger than 4096 bytes.
        setrlimit(RLIMIT_FSIZE, &small);
        // The last two cases expect the same message, so the search has to start behind the lines
        // logged earlier.
        const size_t linesBefore = host::hostLog().lines().size();
        const int32_t r = host_svc::hostSortRun(&job);
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldHandler);
        EXPECT_EQ(r, -1);
        // Just the input and the output are left open: run files must be closed on failure too.
        EXPECT_EQ(host::ext::openUtilityFileCount(), 2);
        const auto lines = host::hostLog().lines();
        EXPECT_TRUE(std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(linesBefore),
                                lines.end(), [&](const std::string& l) {
                                    return l == std::string(host::kInternalErrorPrefix) +
                                                    "sort: " + c.what;
                                }));
        EXPECT_TRUE(contentsFromHere(input, in.size()) == in);  // rewound
        host_svc::hostUtilClose(input, kUtilCloseDelete);
        host_svc::hostUtilClose(output, kUtilCloseDelete);
    }
    // More records named than the input holds: refused before the output is touched.
    HostUtilFile* input = utilityFileWith(in);
    // Eight bytes, the size checked after the refusal. The input holds 10000 records and the job
    // names 10001.
    HostUtilFile* output = utilityFileWith({'k', 'e', 'p', 't', '!', '!', '!', '!'});
    SortJob job = sortJob(input, output, 8, 0, kSortAscending, 10001);
    EXPECT_EQ(host_svc::hostSortRun(&job), -1);
    EXPECT_EQ(host::hostLog().lines().back(),
              std::string(host::kInternalErrorPrefix) +
                  "sort: the input holds fewer records than the job names");
    EXPECT_EQ(host::ext::utilityFileSize(output), 8);
    // A closed input.
    host_svc::hostUtilClose(input, kUtilCloseDelete);
    // Back to all records, so that the closed input is the reason for the refusal and not the
    // count.
    job.record_count = -1;
    EXPECT_EQ(host_svc::hostSortRun(&job), -1);
    host_svc::hostUtilClose(output, kUtilCloseDelete);
    EXPECT_EQ(host::ext::openUtilityFileCount(), 0);
}

// ---- utility files ----
TEST(UtilityFiles, CreateReportsTheSuccessCodeAndStepEndClosesFiles) {
    host::hostLog().open("");
    // Declared outside the step, so the pointer can be tried again after the step has closed the
    // file.
    HostUtilFile* kept = nullptr;
    host::runStep("TEST", "", [&](void*, void*) {
        UtilFileSpec spec{};
        EXPECT_EQ(static_cast<uint32_t>(host_svc::hostUtilCreate(&kept, &spec, 0)), kUtilCreateOk);
        EXPECT_EQ(host::ext::openUtilityFileCount(), 1);
        const char data[5] = "abcd";
        EXPECT_EQ(host_svc::hostUtilWrite(kept, data, 4), 0);
        char back[8] = {};
        EXPECT_EQ(host_svc::hostUtilSeek(kept, 0.0), 0);
        // Asking for 8 bytes of a 4-byte file fails outright instead of returning a short count.
        EXPECT_LT(host_svc::hostUtilRead(kept, back, 8), 0);  // past the end
        // Seeks again, so the next read doesn't depend on where the failed one left the position.
        EXPECT_EQ(host_svc::hostUtilSeek(kept, 1.0), 0);
        EXPECT_EQ(host_svc::hostUtilRead(kept, back, 3), 0);
        EXPECT_EQ(std::string(back, 3), "bcd");
    });
    // Nothing in the step closed the file; its end did.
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
    // Twice the limit, so the write must report failure even if the first 4096 bytes go through.
    std::vector<char> block(8192, 'x');
    const int32_t r = host_svc::hostUtilWrite(f, block.data(), static_cast<int64_t>(block.size()));
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    // Checked after the limit and the handler are restored, so a failure message isn't subject to
    // them.
    EXPECT_LT(r, 0);
    host_svc::hostUtilClose(f, 1);
}

// ---- thread pools ----
int64_t exiting_worker(void*, void* item) {
    // Item 3 ends the step with status 1012 from a pool thread; the other items succeed.
    if (*static_cast<int*>(item) == 3) host_svc::hostExitStep(1012, 0);
    return 0;
}

TEST(ThreadPoolExtension, AWorkerThatEndsTheStepFailsItsItemWithoutAHang) {
    host::hostLog().open("");
    // Lives outside the step, so the pool's result can be compared once the step has ended.
    int64_t result = 0;
    const auto r = host::runStep("TEST", "", [&](void*, void*) {
        void* ext = load(u"qxepdl", 6);
        PoolCreateBlock block{};
        block.threads = block.threads_again = 2;
        block.worker = &exiting_worker;
        void* pool = slot_entry<ExtensionCreateFn>(ext, kExtensionCreate)(ext, &block, 0, nullptr);
        ASSERT_NE(pool, nullptr);
        // The pool gets pointers into this array, so it must stay in scope until the wait is over
        // and the pool is terminated.
        int items[6] = {0, 1, 2, 3, 4, 5};
        for (int& i : items) EXPECT_EQ(slot_entry<PoolEnqueueFn>(pool, kPoolEnqueue)(pool, &i), 0);
        HostWaitBlock area{};
        void* frame = nullptr;
        EXPECT_EQ(host_svc::hostExt0Slot149(&area, &frame), 0);
        HostKernel* k = host::kernelObject();
        void* event =
            reinterpret_cast<KernelCreateEventFn>(k->slot[kKernelCreateEvent])(k, nullptr, 0, 0);
        // Registered after all six items are queued. The failed item has to count as finished, or
        // the pool would never become idle.
        EXPECT_EQ(slot_entry<PoolRegisterIdleEventFn>(pool, kPoolRegisterIdleEvent)(pool, event),
                  0);
        HostWaitBlock* pointer = &area;
        // Must return although item 3 ended the step; a pool that lost count of that item would
        // hang the test here.
        EXPECT_EQ(host_svc::hostExt0Slot171(0, 1, 1, &pointer), 0);
        slot_entry<EventReleaseFn>(event, kEventRelease)(event);
        // The result is read while the pool still exists, before terminate and release.
        result = slot_entry<PoolResultFn>(pool, kPoolResult)(pool);
        slot_entry<PoolTerminateFn>(pool, kPoolTerminate)(pool);
        slot_entry<PoolReleaseFn>(pool, kPoolRelease)(pool);
        // A pool whose threads are gone refuses more items.
    });
    // The same code arrives twice: as the pool's result and as the status of the whole step.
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
    // A null list of wait blocks is refused with a negative code.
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
        // Fetched on the step's own thread; the interrupting thread below uses this pointer
        // instead of asking for a current task of its own.
        void* task = host::currentTaskObject();
        // Both events are signalled before the first request, so the wait for all of them can
        // succeed without help from another thread.
        for (void* e : events) slot_entry<EventSignalFn>(e, kEventSignal)(e, 0);
        int32_t index = -1;
        TaskWaitRequest request{2, events, &index, 1, {}, -1, kWaitModePlain, {}};
        EXPECT_EQ(slot_entry<TaskWaitRequestFn>(task, kTaskWaitAll)(task, &request), 0);
        // With the second event reset and nobody left to signal it, the interrupt is what ends the
        // next wait.
        slot_entry<EventResetFn>(events[1], kEventReset)(events[1]);
        // Another thread interrupts the task while it waits for the second event.
        std::thread interrupter([task] {
            // The pause gives the step's thread time to enter the wait before the interrupt
            // arrives.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            slot_entry<TaskInterruptFn>(task, kTaskInterrupt)(task, 0, 0);
        });
        // The request is reused with the interruptible bit added, and now has to report the
        // interrupt instead of 0.
        request.mode = kWaitModePlain | kWaitModeInterruptible;
        EXPECT_EQ(slot_entry<TaskWaitRequestFn>(task, kTaskWaitAll)(task, &request),
                  kStatusWaitInterrupted);
        // The thread must be joined before its object goes out of scope, since destroying a
        // joinable std::thread terminates the process.
        interrupter.join();
        for (void* e : events) slot_entry<EventReleaseFn>(e, kEventRelease)(e);
    });
}

}  // namespace

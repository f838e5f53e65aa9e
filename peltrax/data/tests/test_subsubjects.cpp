// Sub-subjects: the change rule of the index vector over consecutive keys,
// the key tree that keeps the index vector of a key's first occurrence (an
// unknown key gives -1 everywhere), and the block list of a subject.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <vector>

#include "peltrax/data/subsubjects.h"

namespace ovr::peltrax {
namespace {

// A pool over malloc that frees what it gave at its end.
struct MallocPool {
    HostPool pool{&take, &give};
    std::vector<void*> blocks;
    static void* take(HostPool* p, int64_t bytes, uint32_t) {
        void* b = std::calloc(1, size_t(bytes));
        reinterpret_cast<MallocPool*>(p)->blocks.push_back(b);
        return b;
    }
    static int32_t give(HostPool*, void*, int64_t, int32_t) { return 0; }
    ~MallocPool() {
        for (void* b : blocks) std::free(b);
    }
};

// A tree of k-element keys over the key-tree operations, as the host's
// extension would hold it.
struct Tree {
    explicit Tree(int32_t k) : header{nullptr, 16, k, nullptr} {
        t.header = &header;
        t.pool = &pool.pool;
        t.key_length = k;
    }
    KeyTreeHeader header;
    MallocPool pool;
    SubsubjectTree t{};
};

std::vector<std::vector<int32_t>> indices_of(const std::vector<std::vector<int32_t>>& keys) {
    const int32_t k = int32_t(keys.front().size());
    std::vector<int32_t> previous(static_cast<size_t>(k)), index(static_cast<size_t>(k));
    std::vector<std::vector<int32_t>> out;
    for (size_t r = 0; r < keys.size(); ++r) {
        advance_subsubject_index(keys[r].data(), previous.data(), index.data(), k, r == 0);
        out.push_back(index);
    }
    return out;
}

TEST(Subsubjects, ChangeRule) {
    using V = std::vector<std::vector<int32_t>>;
    struct Case {
        V keys, want;
    } cases[] = {
        {{{1, 7}, {1, 8}, {2, 7}}, {{0, 0}, {0, 1}, {1, 0}}},
        // A change in element 1 does not reset element 2.
        {{{1, 7, 5}, {1, 8, 6}}, {{0, 0, 0}, {0, 1, 1}}},
        // An unchanged key keeps its vector; a change in element 0 resets the rest.
        {{{3, 1}, {3, 1}, {3, 2}, {3, 3}, {4, 3}, {4, 9}}, {{0, 0}, {0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}}},
    };
    for (const Case& c : cases) EXPECT_EQ(indices_of(c.keys), c.want);
}

TEST(Subsubjects, TreeKeepsTheFirstOccurrence) {
    Tree tr(2);
    const std::vector<std::vector<int32_t>> keys = {{1, 7}, {1, 8}, {2, 7}, {1, 7}, {2, 8}};
    const auto idx = indices_of(keys);
    for (size_t r = 0; r < keys.size(); ++r) ASSERT_TRUE(subsubject_insert(&tr.t, keys[r].data(), idx[r].data()));
    EXPECT_EQ(tr.t.node_count, 4);
    int32_t got[2];
    // (1, 7) again later in the file got (2, 0) by the rule; the tree keeps (0, 0).
    EXPECT_EQ(idx[3], (std::vector<int32_t>{2, 0}));
    const int32_t k17[2] = {1, 7};
    subsubject_index(&tr.t, k17, got);
    EXPECT_EQ(got[0], 0);
    EXPECT_EQ(got[1], 0);
    const int32_t k27[2] = {2, 7};
    subsubject_index(&tr.t, k27, got);
    EXPECT_EQ(got[0], 1);
    EXPECT_EQ(got[1], 0);
    const int32_t unknown[2] = {9, 9};
    subsubject_index(&tr.t, unknown, got);
    EXPECT_EQ(got[0], -1);
    EXPECT_EQ(got[1], -1);
    // A tree that could not be built answers -1 too.
    tr.t.failed = 1;
    subsubject_index(&tr.t, k17, got);
    EXPECT_EQ(got[0], -1);
}

// Random keys against a map of first occurrences.
TEST(Subsubjects, TreeAgreesWithAMapOfFirstOccurrences) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int32_t> level(0, 5);
    Tree tr(3);
    std::vector<std::vector<int32_t>> keys;
    for (int i = 0; i < 500; ++i) keys.push_back({level(rng), level(rng), level(rng)});
    const auto idx = indices_of(keys);
    std::map<std::vector<int32_t>, std::vector<int32_t>> first;
    for (size_t r = 0; r < keys.size(); ++r) {
        first.emplace(keys[r], idx[r]);
        ASSERT_TRUE(subsubject_insert(&tr.t, keys[r].data(), idx[r].data()));
    }
    EXPECT_EQ(size_t(tr.t.node_count), first.size());
    for (const auto& [key, want] : first) {
        std::vector<int32_t> got(3);
        subsubject_index(&tr.t, key.data(), got.data());
        EXPECT_EQ(got, want);
    }
}

TEST(Subsubjects, BlockListOfASubject) {
    int32_t s0[] = {9, 9, 3, 0, 2};  // two leading entries, then the blocks
    double f0[] = {4.0, 0.0, 2.5};
    int32_t* counts[] = {s0, nullptr};
    double* freqs[] = {f0, nullptr};
    const int64_t rows[] = {5, 0};
    SubjectBlockLayout layout{3, 2, counts, nullptr, 0, rows, 2, 5};
    const int32_t* c = nullptr;
    const double* f = nullptr;
    EXPECT_EQ(subject_block_list(&layout, 0, &c, &f), 3);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c[0], 3);
    EXPECT_EQ(c[2], 2);
    EXPECT_EQ(f, nullptr);
    // A block without rows has no observation.
    EXPECT_EQ(block_observation_count(c, f, 1, -1.0), 0);
    EXPECT_EQ(block_observation_count(c, f, 2, -1.0), 2);
    // With frequencies the block counts their sum, truncated.
    layout.level_freq = freqs;
    EXPECT_EQ(subject_block_list(&layout, 0, &c, &f), 3);
    EXPECT_EQ(block_observation_count(c, f, 0, -1.0), 4);
    EXPECT_EQ(block_observation_count(c, f, 2, -1.0), 2);
    // A subject without an array.
    EXPECT_EQ(subject_block_list(&layout, 1, &c, &f), 3);
    EXPECT_EQ(c, nullptr);
    // Every observation its own block: the subject's rows, both outputs null.
    layout.block_mode_kind = 2;
    EXPECT_EQ(subject_block_list(&layout, 0, &c, &f), 5);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(block_observation_count(nullptr, nullptr, 4, -1.0), 1);
    EXPECT_EQ(block_observation_count(nullptr, nullptr, 4, 3.7), 3);
    layout.subject_rows = nullptr;
    EXPECT_EQ(subject_block_list(&layout, 0, &c, &f), 5);
}

}  // namespace
}  // namespace ovr::peltrax

// Threaded AVL trees: the shapes of small cases, and the invariants (order,
// balance, threads) under a long random sequence of inserts and deletes checked
// against std::set.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include "common/host/abi/records_core.h"
#include "common/host/avl_tree.h"

namespace {

// Checks threaded AVL trees whose nodes sit at the start of records owned by the tests, and the
// sort of record pointers. A link word holds either the address of a child or, with the kAvlThread
// bit set, a thread to the in-order neighbour; kAvlNoNeighbour stands at both ends of the order.
// Small helpers decode these words, and check and check_tree use them to compare balance, order,
// threads and the walks in both directions with a std::set. Insertion and deletion take the
// address of the root pointer, since either may change the root.
struct IntRecord {
    AvlNode node;
    int32_t key;
};
// The key's distance from the start of the record. As node is the first member, it is also the
// distance from the node, and key() relies on the same fact.
constexpr int32_t kIntOffset = offsetof(IntRecord, key);

struct ByteRecord {
    AvlNode node;
    unsigned char key[3];
};
constexpr int32_t kByteOffset = offsetof(ByteRecord, key);

// Has to be asked before child(), which does not strip the tag and would turn a thread into a
// wrong address.
bool thread(uintptr_t l) { return (l & kAvlThread) != 0; }
AvlNode* child(uintptr_t l) { return reinterpret_cast<AvlNode*>(l); }
// Strips the tag to get the neighbour's address, and maps the end marker to null so it can be
// compared with the edges of the walked order.
AvlNode* target(uintptr_t l) {
    return l == kAvlNoNeighbour ? nullptr : reinterpret_cast<AvlNode*>(l & ~kAvlThread);
}
int32_t key(const AvlNode* n) { return reinterpret_cast<const IntRecord*>(n)->key; }

// Height of the subtree; checks the balance word and the keys' order on the way.
int check(AvlNode* n, const int32_t* lo, const int32_t* hi) {
    int h[2] = {0, 0};
    for (int s = 0; s < 2; ++s) {
        // A thread stands where there is no child, so that side keeps height 0. Following it would
        // climb back to an ancestor and never end.
        if (thread(n->link[s])) continue;
        AvlNode* c = child(n->link[s]);
        // The bounds narrow on the way down: the left subtree gets this key as its upper limit,
        // the right one as its lower. Under a root of 2, the 1 is checked against hi = 2 and the 3
        // against lo = 2. Null means no limit.
        h[s] = check(c, s == 0 ? lo : &reinterpret_cast<IntRecord*>(n)->key,
                     s == 0 ? &reinterpret_cast<IntRecord*>(n)->key : hi);
    }
    if (lo) EXPECT_GT(key(n), *lo);
    if (hi) EXPECT_LT(key(n), *hi);
    EXPECT_EQ(n->balance, h[1] - h[0]);
    EXPECT_LE(std::abs(h[1] - h[0]), 1);
    return 1 + std::max(h[0], h[1]);
}

// Every thread points to the true in-order neighbour, and walking both ways gives the set.
void check_tree(AvlNode* root, const std::set<int32_t>& expected) {
    // An empty tree is a null root, which check() would dereference.
    if (root == nullptr) {
        EXPECT_TRUE(expected.empty());
        return;
    }
    check(root, nullptr, nullptr);
    std::vector<AvlNode*> order;
    for (AvlNode* n = avl_first(root); n; n = avl_next(n)) order.push_back(n);
    // An ASSERT, because with unequal sizes the iterator below could run past the end of the set.
    ASSERT_EQ(order.size(), expected.size());
    auto it = expected.begin();
    for (size_t i = 0; i < order.size(); ++i, ++it) {
        EXPECT_EQ(key(order[i]), *it);
        // Only threads are compared here; a link to a child need not lead to the direct neighbour.
        if (thread(order[i]->link[0]))
            EXPECT_EQ(target(order[i]->link[0]), i ? order[i - 1] : nullptr);
        if (thread(order[i]->link[1]))
            EXPECT_EQ(target(order[i]->link[1]), i + 1 < order.size() ? order[i + 1] : nullptr);
    }
    std::vector<AvlNode*> back;
    for (AvlNode* n = avl_last(root); n; n = avl_previous(n)) back.push_back(n);
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(back, order);
}

TEST(AvlTree, ThreeKeysBalanceAroundTheMiddle) {
    IntRecord r[3] = {{{}, 1}, {{}, 2}, {{}, 3}};
    AvlNode* root = nullptr;
    for (auto& x : r) EXPECT_EQ(avl_insert_int(&root, &x.node, kIntOffset), &x.node);
    // Ascending keys lean to the right, and a single rotation lifts 2 above 1 and 3.
    EXPECT_EQ(root, &r[1].node);
    EXPECT_EQ(root->balance, 0);
    EXPECT_EQ(r[0].node.link[0], kAvlNoNeighbour);
    EXPECT_EQ(r[2].node.link[1], kAvlNoNeighbour);
    EXPECT_EQ(r[0].node.link[1], reinterpret_cast<uintptr_t>(&r[1].node) | kAvlThread);
    IntRecord dup{{}, 2};
    // The equal node already in the tree comes back and dup stays outside, as check_tree then
    // confirms with three keys.
    EXPECT_EQ(avl_insert_int(&root, &dup.node, kIntOffset), &r[1].node);
    check_tree(root, {1, 2, 3});
}

TEST(AvlTree, DeletionPicksPredecessorOrSuccessorByBalance) {
    // Balanced node with two children: its predecessor takes its place.
    IntRecord r[3] = {{{}, 1}, {{}, 2}, {{}, 3}};
    AvlNode* root = nullptr;
    for (auto& x : r) avl_insert_int(&root, &x.node, kIntOffset);
    int32_t k = 2;
    AvlNode* gone = avl_delete_int(&root, &k, kIntOffset);
    EXPECT_EQ(gone, &r[1].node);
    // The removed node comes back with both links cleared, and its record still belongs to the
    // caller.
    EXPECT_EQ(gone->link[0], 0u);
    EXPECT_EQ(gone->link[1], 0u);
    EXPECT_EQ(root, &r[0].node);
    check_tree(root, {1, 3});
    // Right-leaning node: its successor takes its place.
    IntRecord s[4] = {{{}, 2}, {{}, 1}, {{}, 3}, {{}, 4}};
    root = nullptr;
    for (auto& x : s) avl_insert_int(&root, &x.node, kIntOffset);
    // Precondition of this case: 2 has only 1 on its left but 3 and 4 on its right, so its balance
    // is 2 - 1 = 1.
    ASSERT_EQ(root->balance, 1);
    k = 2;
    avl_delete_int(&root, &k, kIntOffset);
    EXPECT_EQ(root, &s[2].node);
    check_tree(root, {1, 3, 4});
    // The only node.
    IntRecord one{{}, 5};
    root = nullptr;
    avl_insert_int(&root, &one.node, kIntOffset);
    k = 5;
    EXPECT_EQ(avl_delete_int(&root, &k, kIntOffset), &one.node);
    EXPECT_EQ(root, nullptr);
    k = 6;
    // The tree is empty by now, so this covers deletion from a null root.
    EXPECT_EQ(avl_delete_int(&root, &k, kIntOffset), nullptr);
}

TEST(AvlTree, RandomInsertsAndDeletesKeepTheInvariants) {
    // A fixed seed repeats the same sequence in each run, so a failure can be reproduced.
    std::mt19937 rng(20261214);
    constexpr int kKeys = 600;
    std::vector<IntRecord> pool(kKeys);
    // Keys go from -2000 to 2193 in steps of 7, each tied to one record, so the returned node can
    // be compared by address.
    for (int i = 0; i < kKeys; ++i) pool[i].key = i * 7 - 2000;  // negative keys too
    std::vector<bool> in(kKeys, false);
    std::set<int32_t> expected;
    AvlNode* root = nullptr;
    for (int step = 0; step < 20000; ++step) {
        const int i = static_cast<int>(rng() % kKeys);
        if (!in[i]) {
            ASSERT_EQ(avl_insert_int(&root, &pool[i].node, kIntOffset), &pool[i].node);
            in[i] = true;
            expected.insert(pool[i].key);
        } else if (rng() % 3 != 0) {
            // A key that is present is deleted about two times in three and otherwise looked up,
            // so the tree keeps growing and shrinking.
            ASSERT_EQ(avl_delete_int(&root, &pool[i].key, kIntOffset), &pool[i].node);
            in[i] = false;
            expected.erase(pool[i].key);
        } else {
            ASSERT_EQ(avl_find_int(root, &pool[i].key, kIntOffset), &pool[i].node);
        }
        // A check visits the whole tree, so it runs every 500 steps and once more at the end.
        if (step % 500 == 0) check_tree(root, expected);
    }
    check_tree(root, expected);
    // Comes after the last check_tree, since the result is used only as a sequence: avl_next must
    // still visit the keys in order from the node returned.
    AvlNode* first = avl_flatten(root);
    std::vector<int32_t> walked;
    for (AvlNode* n = first; n; n = avl_next(n)) walked.push_back(key(n));
    EXPECT_EQ(walked, std::vector<int32_t>(expected.begin(), expected.end()));
}

TEST(AvlTree, KeysCompareSignedAndUnsigned) {
    // Compared as unsigned words, -5 would be 4294967291 and come last; signed, it comes first.
    IntRecord a{{}, 3}, b{{}, -5};
    AvlNode* root = nullptr;
    avl_insert_int(&root, &a.node, kIntOffset);
    avl_insert_int(&root, &b.node, kIntOffset);
    EXPECT_EQ(avl_first(root), &b.node);
    // The first byte decides: 0xF0 is 240 and follows 5, while a signed char would make it -16.
    ByteRecord x{{}, {0xF0, 0, 0}}, y{{}, {0x05, 0, 0}};
    root = nullptr;
    avl_insert_bytes(&root, &x.node, kByteOffset, 3);
    avl_insert_bytes(&root, &y.node, kByteOffset, 3);
    EXPECT_EQ(avl_first(root), &y.node);
    const unsigned char probe[3] = {0xF0, 0, 0};
    EXPECT_EQ(avl_find_bytes(root, probe, kByteOffset, 3), &x.node);
    EXPECT_EQ(avl_delete_bytes(&root, probe, kByteOffset, 3), &x.node);
    EXPECT_EQ(avl_find_bytes(root, probe, kByteOffset, 3), nullptr);
    EXPECT_EQ(avl_find_int(nullptr, &a.key, kIntOffset), nullptr);
}

struct DoubleRecord {
    void* pad;
    double key;
};

TEST(AvlTree, RecordSortPutsMissingValuesFirstAndKeepsTies) {
    double missing;
    const uint64_t bits = kMissingBits;
    // Copies the bit pattern unchanged. The value is a NaN, for which ordinary less-than is false
    // both ways, so the sort needs a rule of its own to place it.
    std::memcpy(&missing, &bits, sizeof missing);
    DoubleRecord r[5] = {
        {nullptr, 2.0}, {nullptr, missing}, {nullptr, 1.0}, {nullptr, 1.0}, {nullptr, -0.5}};
    void* p[5] = {&r[0], &r[1], &r[2], &r[3], &r[4]};
    // Reorders the pointers, not the records. The keys come out as missing, -0.5, 1.0, 1.0, 2.0,
    // with r[2] still ahead of r[3] for the equal keys.
    sort_records_by_key(p, 5, -2, offsetof(DoubleRecord, key));
    void* expected[5] = {&r[1], &r[4], &r[2], &r[3], &r[0]};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(p[i], expected[i]) << i;
    // A single record has nothing to compare; the call only has to return.
    sort_records_by_key(p, 1, -2, offsetof(DoubleRecord, key));
}

}  // namespace

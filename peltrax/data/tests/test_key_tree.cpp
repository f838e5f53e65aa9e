// The key trees against std::map: random insertions and deletions with the
// threads, the balance bits and the order checked after every step, plus the
// edge cases of the three key types.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "peltrax/data/key_tree.h"

namespace ovr::peltrax {
namespace {

// The tests drive the threaded, height-balanced trees through a thin typed wrapper that turns the
// untyped node pointers back into TestNode. The random test applies each insertion or deletion to
// a tree and to a std::map of node pointers, and then has tree_matches compare order, threads and
// balance bits before it probes for neighbours. The other tests pin down single cases and the
// operation tables. The tests own the nodes and the tree only links them, so a node must stay at
// its address while it is in a tree.
template <class T>
struct TestNode {
    // The links stay the first member, so that a node and its links share one address when results
    // are cast or compared as untyped pointers.
    KeyTreeNode links;
    // The tests point this at the node's own storage, so a copied node would still refer to the
    // key of the original.
    const T* key;
    T storage[3];
};

template <class T>
struct Tree {
    KeyTreeHeader h{nullptr, 16, 1, nullptr};
    // The count is the number of T elements that make up one key; with 2, the second element
    // decides when the first ones are equal.
    explicit Tree(int32_t count) { h.key_count = count; }
    void* insert(TestNode<T>* n) { return keytree_insert<T>(&h, n); }
    TestNode<T>* find(const T* k) {
        // The lookup takes the address of a key pointer, not the key itself, hence the local
        // variable.
        const void* p = k;
        return static_cast<TestNode<T>*>(keytree_find<T>(&h, &p));
    }
    TestNode<T>* erase(const T* k) {
        const void* p = k;
        return static_cast<TestNode<T>*>(keytree_delete<T>(&h, &p));
    }
    TestNode<T>* around(const T* k, TestNode<T>** lo, TestNode<T>** hi) {
        const void* p = k;
        void *a = nullptr, *b = nullptr;
        auto* r = static_cast<TestNode<T>*>(keytree_find_neighbours<T>(&h, &p, &a, &b));
        *lo = static_cast<TestNode<T>*>(a);
        *hi = static_cast<TestNode<T>*>(b);
        return r;
    }
};

KeyTreeNode* child_of(uintptr_t w) {
    // A link word is an address with flags in its two low bits. A thread is no child, and for a
    // real child the mask removes the taller bit, without which the pointer would be off by the
    // flag.
    return (w & kLinkThread) ? nullptr : reinterpret_cast<KeyTreeNode*>(w & ~uintptr_t(3));
}

// Height of a subtree; checks the taller-side bits and that no thread side is
// marked taller.
int check_heights(KeyTreeNode* n, bool* ok) {
    if (n == nullptr) return 0;
    const int hl = check_heights(child_of(n->left), ok);
    const int hr = check_heights(child_of(n->right), ok);
    const bool lt = n->left & kLinkTaller, rt = n->right & kLinkTaller;
    if (lt && rt) *ok = false;
    if (std::abs(hl - hr) > 1) *ok = false;
    // A bit must be set exactly when its side is higher: heights 2 and 1 need the left bit alone,
    // equal heights neither. A thread side has height 0 and can never be the higher one. The flag
    // is only ever cleared, so the caller has to start it as true.
    if ((hl > hr) != lt || (hr > hl) != rt) *ok = false;
    return 1 + std::max(hl, hr);
}

// In-order by recursion, and each thread against the in-order neighbours.
void inorder(KeyTreeNode* n, std::vector<KeyTreeNode*>* out) {
    if (n == nullptr) return;
    inorder(child_of(n->left), out);
    out->push_back(n);
    inorder(child_of(n->right), out);
}

::testing::AssertionResult tree_matches(Tree<int64_t>& t, const std::map<int64_t, TestNode<int64_t>*>& ref) {
    std::vector<KeyTreeNode*> order;
    inorder(static_cast<KeyTreeNode*>(t.h.root), &order);
    // Equal sizes are established first, which keeps the indexing by map position below in range.
    if (order.size() != ref.size()) return ::testing::AssertionFailure() << "size " << order.size();
    size_t i = 0;
    // Node addresses are compared, not keys, so a duplicate that replaced the stored node would
    // show up here.
    for (const auto& [k, node] : ref)
        if (order[i++] != &node->links) return ::testing::AssertionFailure() << "order at key " << k;
    for (size_t j = 0; j < order.size(); ++j) {
        KeyTreeNode* n = order[j];
        uintptr_t want_l = j == 0 ? kNullThread : (reinterpret_cast<uintptr_t>(order[j - 1]) | kLinkThread);
        uintptr_t want_r =
            j + 1 == order.size() ? kNullThread : (reinterpret_cast<uintptr_t>(order[j + 1]) | kLinkThread);
        // The whole word is compared, so a stray taller bit on a thread fails as well. Words that
        // lead to children are skipped, as the recursion has already followed them.
        if ((n->left & kLinkThread) && n->left != want_l) return ::testing::AssertionFailure() << "left thread";
        if ((n->right & kLinkThread) && n->right != want_r) return ::testing::AssertionFailure() << "right thread";
    }
    bool ok = true;
    check_heights(static_cast<KeyTreeNode*>(t.h.root), &ok);
    if (!ok) return ::testing::AssertionFailure() << "balance bits";
    // The walk through the threads visits the same nodes.
    size_t k = 0;
    // The bound is tested before the access, so a walk that runs in a circle ends in a failure
    // instead of looping; the check after the loop catches one that stops early.
    for (KeyTreeNode* n = keytree_first(&t.h); n != nullptr; n = keytree_next(n))
        if (k >= order.size() || order[k++] != n) return ::testing::AssertionFailure() << "thread walk";
    if (k != order.size()) return ::testing::AssertionFailure() << "thread walk length";
    return ::testing::AssertionSuccess();
}

TEST(KeyTree, RandomInsertDeleteAgreesWithMap) {
    // The fixed seed repeats the same sequence on every run, so the step named in a failure can be
    // reached again.
    std::mt19937_64 rng(20261214);
    // A deque does not move its elements when it grows at the end. A vector would, and would break
    // the links and key pointers.
    std::deque<TestNode<int64_t>> pool;
    Tree<int64_t> t(1);
    std::map<int64_t, TestNode<int64_t>*> ref;
    for (int step = 0; step < 6000; ++step) {
        // Only 400 keys, -200 to 199, are drawn over 6000 steps, so duplicates and successful
        // deletions come up often.
        const int64_t k = int64_t(rng() % 400) - 200;
        if (rng() % 3 != 0) {
            pool.emplace_back();
            TestNode<int64_t>* n = &pool.back();
            n->storage[0] = k;
            n->key = n->storage;
            void* got = t.insert(n);
            auto it = ref.find(k);
            if (it != ref.end()) {
                // For a duplicate the node already in the tree comes back; the new one stays
                // unused in the pool and the map is left as it was.
                ASSERT_EQ(got, it->second);
            } else {
                ASSERT_EQ(got, n);
                ref[k] = n;
            }
        } else {
            TestNode<int64_t>* got = t.erase(&k);
            auto it = ref.find(k);
            if (it == ref.end()) {
                ASSERT_EQ(got, nullptr);
            } else {
                ASSERT_EQ(got, it->second);
                // A removed node comes back with both link words cleared.
                EXPECT_EQ(got->links.left, 0u);
                EXPECT_EQ(got->links.right, 0u);
                ref.erase(it);
            }
        }
        ASSERT_TRUE(tree_matches(t, ref)) << "after step " << step << " key " << k;
        // Neighbours of a random probe against the map.
        const int64_t probe = int64_t(rng() % 420) - 210;
        TestNode<int64_t>*lo, *hi;
        TestNode<int64_t>* hit = t.around(&probe, &lo, &hi);
        auto it = ref.lower_bound(probe);
        const bool found = it != ref.end() && it->first == probe;
        ASSERT_EQ(hit, found ? it->second : nullptr);
        // The neighbours exclude the match itself. With keys 3, 5 and 8, probe 5 expects 3 and 8,
        // and probe 6, which is absent, expects 5 and 8.
        auto after = found ? std::next(it) : it;
        ASSERT_EQ(hi, after == ref.end() ? nullptr : after->second);
        ASSERT_EQ(lo, it == ref.begin() ? nullptr : std::prev(it)->second);
        if (found) {
            ASSERT_EQ(t.find(&probe), it->second);
        }
    }
}

TEST(KeyTree, EdgeCases) {
    std::deque<TestNode<int64_t>> pool;
    auto make = [&](int64_t a, int64_t b = 0) {
        pool.emplace_back();
        pool.back().storage[0] = a;
        pool.back().storage[1] = b;
        pool.back().key = pool.back().storage;
        return &pool.back();
    };
    Tree<int64_t> t(2);
    TestNode<int64_t>*lo, *hi;
    const int64_t probe[2] = {5, 5};
    EXPECT_EQ(t.around(probe, &lo, &hi), nullptr);
    EXPECT_EQ(lo, nullptr);
    EXPECT_EQ(hi, nullptr);
    TestNode<int64_t>* first = make(0, 1);
    EXPECT_EQ(t.insert(first), first);
    EXPECT_EQ(first->links.left, kNullThread);
    EXPECT_EQ(first->links.right, kNullThread);
    // A duplicate leaves the tree and the new node alone.
    TestNode<int64_t>* dup = make(0, 1);
    // Arbitrary marks in the links show whether the insertion wrote to the node it rejected.
    dup->links = {77, 99};
    EXPECT_EQ(t.insert(dup), first);
    EXPECT_EQ(dup->links.left, 77u);
    // Signed order, then the second element.
    TestNode<int64_t>* neg = make(-1, 9);
    TestNode<int64_t>* second = make(0, 2);
    t.insert(neg);
    t.insert(second);
    // The key (-1, 9) comes before (0, 1): the first element decides despite the larger second
    // one, and an unsigned comparison would have put -1 last.
    EXPECT_EQ(reinterpret_cast<void*>(keytree_first(&t.h)), neg);
    const int64_t small[2] = {-5, 0}, big[2] = {3, 0};
    EXPECT_EQ(t.around(small, &lo, &hi), nullptr);
    EXPECT_EQ(lo, nullptr);
    EXPECT_EQ(hi, neg);
    EXPECT_EQ(t.around(big, &lo, &hi), nullptr);
    EXPECT_EQ(lo, second);
    EXPECT_EQ(hi, nullptr);
    // This key differs from (0, 2) in its second element only, so a deletion that looked at the
    // first alone would remove a node.
    const int64_t missing[2] = {0, 3};
    EXPECT_EQ(t.erase(missing), nullptr);
    // Two equal-height subtrees: the predecessor replaces the root.
    ASSERT_EQ(t.h.root, first);
    t.erase(first->key);
    EXPECT_EQ(t.h.root, neg);
    // The root now has only a right child; removing it and then the last node must leave an empty
    // tree.
    t.erase(neg->key);
    t.erase(second->key);
    EXPECT_EQ(t.h.root, nullptr);

    // Double keys: a NaN element matches whatever stands there.
    Tree<double> d(2);
    TestNode<double> a{};
    a.storage[0] = 1.5;
    a.storage[1] = 2.5;
    a.key = a.storage;
    d.insert(&a);
    const double nan_key[2] = {1.5, std::numeric_limits<double>::quiet_NaN()};
    EXPECT_EQ(d.find(nan_key), &a);
    // The counterpart without NaN: 2.0 against 2.5 must fail, so the hit above is due to the NaN
    // and not to an ignored second element.
    const double other[2] = {1.5, 2.0};
    EXPECT_EQ(d.find(other), nullptr);

    // 32-bit keys: -1 before 0.
    Tree<int32_t> s(1);
    TestNode<int32_t> x{}, y{};
    x.storage[0] = 0;
    y.storage[0] = -1;
    x.key = x.storage;
    y.key = y.storage;
    s.insert(&x);
    s.insert(&y);
    EXPECT_EQ(reinterpret_cast<void*>(keytree_first(&s.h)), &y);
}

TEST(KeyTree, TablesHoldTheOperationsInSlotOrder) {
    // The inner cast fixes the function type before the address becomes untyped. Slot 0 holds the
    // insertion and slot 3 the deletion, and their locked forms, used below, sit four slots later
    // at 4 and 7.
    EXPECT_EQ(tree_ops_int64.op[0],
              reinterpret_cast<void*>(static_cast<KeyTreeInsertFn>(&keytree_insert<int64_t>)));
    EXPECT_EQ(tree_ops_int32.op[3],
              reinterpret_cast<void*>(static_cast<KeyTreeDeleteFn>(&keytree_delete<int32_t>)));
    // The locked forms with no lock object behave as the plain ones.
    Tree<double> t(1);
    TestNode<double> n{};
    n.storage[0] = 4;
    n.key = n.storage;
    // A table entry has to be cast back to its exact function type before the call.
    auto ins = reinterpret_cast<KeyTreeInsertFn>(tree_ops_double.op[4]);
    auto del = reinterpret_cast<KeyTreeDeleteFn>(tree_ops_double.op[7]);
    EXPECT_EQ(ins(&t.h, &n), &n);
    const void* k = n.key;
    EXPECT_EQ(del(&t.h, &k), &n);
    EXPECT_EQ(t.h.root, nullptr);
}

}  // namespace
}  // namespace ovr::peltrax

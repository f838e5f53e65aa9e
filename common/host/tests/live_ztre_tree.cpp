// ztrebld trees and their walk, against the real host (the walk state comes from
// the procedure pool; failures are logged by the host).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "common/host/tests/live_host.h"
#include "common/host/ztre_tree.h"

namespace {

// Drives ztrebld, ztrefind, ZTREORD and ztrefree on records that begin with a ZtreNode and keep
// their key behind it, with each test body inside live::run_step. Insertion links records the test
// owns through the node they hold, into a tree whose root pointer starts null. A walk is a series
// of ZTREORD calls on one root, giving the next record each time and null at the end. While it
// runs, the root node carries the walking mark, so a walk has to reach its end or be released with
// ztrefree before the root's own links and balance are read.
struct Rec {
    ZtreNode node;
    double key;
};
// Goes with the length -1, under which the key is compared as a double. The node has to stay the
// first member, because the tests cast between Rec and ZtreNode pointers.
constexpr int32_t kOffset = offsetof(Rec, key);

// Works bottom up, so each stored balance is compared with heights counted from the links, right
// minus left. It must not run during a walk, when the root's balance holds kZtreWalking.
int height(ZtreNode* n) {
    if (!n) return 0;
    const int l = height(n->left), r = height(n->right);
    EXPECT_EQ(n->balance, r - l);
    return 1 + std::max(l, r);
}

std::vector<double> walk(void* root) {
    std::vector<double> keys;
    while (void* r = ZTREORD(root)) keys.push_back(static_cast<Rec*>(r)->key);
    // Null from ZTREORD means either the end or a failure, and only this call tells them apart.
    EXPECT_FALSE(ztre_walk_failed());
    return keys;
}

TEST(Ztre, SmallShapesAndDuplicates) {
    live::run_step([] {
        // Inserting 3, 1, 2 puts 2 to the right of 1 under 3, which takes a double rotation and
        // lifts 2 to the root.
        Rec r[3] = {{{}, 3}, {{}, 1}, {{}, 2}};
        void* root = nullptr;
        for (auto& x : r) EXPECT_EQ(ztrebld(&root, &x, -1, kOffset, nullptr), &x);
        EXPECT_EQ(root, &r[2]);
        EXPECT_EQ(r[2].node.left, &r[1].node);
        EXPECT_EQ(r[2].node.right, &r[0].node);
        for (auto& x : r) EXPECT_EQ(x.node.balance, 0);
        Rec dup{{}, 1};
        // For a duplicate key the record already in the tree comes back, so a result other than
        // the argument means that nothing was linked.
        EXPECT_EQ(ztrebld(&root, &dup, -1, kOffset, nullptr), &r[1]);
        Rec nan1{{}, std::nan("")}, nan2{{}, std::nan("")};
        void* t = nullptr;
        ztrebld(&t, &nan1, -1, kOffset, nullptr);
        EXPECT_EQ(ztrebld(&t, &nan2, -1, kOffset, nullptr),
                  &nan1);  // NaN differences count as equal
        Rec probe{{}, 2};
        EXPECT_EQ(ztrefind(&root, &probe, -1, kOffset, nullptr), &r[2]);
        probe.key = 7;
        EXPECT_EQ(ztrefind(&root, &probe, -1, kOffset, nullptr), nullptr);
    });
}

TEST(Ztre, RandomTreeWalksInOrderAndStaysBalanced) {
    live::run_step([] {
        std::mt19937 rng(7);
        std::vector<Rec> recs(3000);
        std::set<double> expected;
        void* root = nullptr;
        for (auto& r : recs) {
            // Keys run from -2500.5 to 2498.5 in steps of one. Drawing 3000 times from 5000 values
            // makes repeats very likely, so both branches below are exercised.
            r.key = static_cast<double>(rng() % 5000) - 2500.5;
            void* got = ztrebld(&root, &r, -1, kOffset, nullptr);
            if (expected.insert(r.key).second)
                EXPECT_EQ(got, &r);
            else
                EXPECT_NE(got, &r);
        }
        height(static_cast<ZtreNode*>(root));
        // Copied by value, because the walk writes into the root node itself; a pointer would show
        // only the later state.
        const ZtreNode before = *static_cast<ZtreNode*>(root);
        EXPECT_EQ(walk(root), std::vector<double>(expected.begin(), expected.end()));
        const ZtreNode after = *static_cast<ZtreNode*>(root);
        EXPECT_EQ(after.left, before.left);
        EXPECT_EQ(after.right, before.right);
        EXPECT_EQ(after.balance, before.balance);
    });
}

TEST(Ztre, AWalkEndedEarlyRestoresTheRoot) {
    live::run_step([] {
        Rec one{{}, 4};
        void* root = nullptr;
        ztrebld(&root, &one, -1, kOffset, nullptr);
        EXPECT_EQ(ZTREORD(root), &one);
        // With one record the second call already ends the walk, and that puts the root's link and
        // balance back.
        EXPECT_EQ(ZTREORD(root), nullptr);
        EXPECT_EQ(one.node.left, nullptr);
        EXPECT_EQ(one.node.balance, 0);
        std::vector<Rec> recs(10);
        root = nullptr;
        for (int i = 0; i < 10; ++i) {
            recs[i].key = i;
            ztrebld(&root, &recs[i], -1, kOffset, nullptr);
        }
        const ZtreNode before = *static_cast<ZtreNode*>(root);
        EXPECT_EQ(static_cast<Rec*>(ZTREORD(root))->key, 0);
        EXPECT_EQ(static_cast<Rec*>(ZTREORD(root))->key, 1);
        EXPECT_EQ(static_cast<ZtreNode*>(root)->balance, kZtreWalking);
        // Stops after the keys 0 and 1. The root gets its old fields back, and the next ZTREORD
        // starts again at 0 instead of going on with 2.
        ztrefree(root);
        EXPECT_EQ(static_cast<ZtreNode*>(root)->left, before.left);
        EXPECT_EQ(static_cast<ZtreNode*>(root)->balance, before.balance);
        EXPECT_EQ(static_cast<Rec*>(ZTREORD(root))->key, 0);
        ztrefree(root);
        ztrefree(nullptr);
        EXPECT_EQ(ZTREORD(nullptr), nullptr);
    });
}

// A comparison that answers "equal" for the record 5 on its second look.
int g_calls = 0;
int32_t fickle(const void* a, const void* b, int32_t, int32_t) {
    const double x = static_cast<const Rec*>(a)->key, y = static_cast<const Rec*>(b)->key;
    // The counter moves only when 5 is compared with 4, thanks to the short circuit. The first
    // such call answers 1, the later ones 0.
    if (x == 5 && y == 4 && ++g_calls > 1) return 0;
    return x < y ? -1 : (x > y ? 1 : 0);
}

TEST(Ztre, AnInconsistentCompareLeavesTheTreeUsable) {
    live::run_step([] {
        // The counter is global, so it has to start at zero for the first look at 5 to be answered
        // truthfully.
        g_calls = 0;
        Rec r[4] = {{{}, 2}, {{}, 1}, {{}, 3}, {{}, 4}};
        void* root = nullptr;
        // Length and offset are 0 because fickle ignores both and reads the key from the record.
        for (auto& x : r) ztrebld(&root, &x, 0, 0, &fickle);
        const std::vector<double> before = walk(root);
        Rec bad{{}, 5};
        EXPECT_EQ(ztrebld(&root, &bad, 0, 0, &fickle), nullptr);
        EXPECT_TRUE(live::log_has("ztrebld: invalid compare"));
        EXPECT_EQ(walk(root), before);  // the record was not linked
        height(static_cast<ZtreNode*>(root));
    });
}

TEST(Ztre, ByteKeysCompareUnsigned) {
    struct B {
        ZtreNode node;
        unsigned char k[2];
    };
    live::run_step([] {
        // As a signed char 0xF0 would be -16 and come first; as an unsigned byte it is 240 and
        // follows 5, so b leads the walk.
        B a{{}, {0xF0, 0}}, b{{}, {0x05, 1}};
        void* root = nullptr;
        ztrebld(&root, &a, 2, offsetof(B, k), nullptr);
        ztrebld(&root, &b, 2, offsetof(B, k), nullptr);
        EXPECT_EQ(ZTREORD(root), &b);
        EXPECT_EQ(ZTREORD(root), &a);
        EXPECT_EQ(ZTREORD(root), nullptr);
    });
}

}  // namespace

#include "host/core/pool.h"

namespace {

TEST(Ztre, AWalkWithoutMemoryReportsTheFailure) {
    live::run_step([] {
        Rec r[2] = {{{}, 1}, {{}, 2}};
        void* root = nullptr;
        for (auto& x : r) ztrebld(&root, &x, -1, kOffset, nullptr);
        host::PoolSettings failing;
        // Makes the next pool allocation fail, so the walk cannot get its state. The normal
        // settings must return before the walk at the end, which needs that memory.
        failing.failAfter = 0;
        host::setPoolSettings(failing);
        EXPECT_EQ(ZTREORD(root), nullptr);
        host::setPoolSettings(host::PoolSettings{});
        host::resetAllocationFailureCount();
        EXPECT_TRUE(ztre_walk_failed());  // not a walk that ended
        // A failed start must leave the root unmarked, otherwise the full walk below would not
        // begin at the first record.
        EXPECT_NE(static_cast<ZtreNode*>(root)->balance, kZtreWalking);
        EXPECT_EQ(walk(root), (std::vector<double>{1, 2}));
    });
}

}  // namespace

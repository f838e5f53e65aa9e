// The nesting order of SUBJECT= effects against a brute-force search over
// every permutation, and the case the order search once overflowed on.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "peltrax/driver/subject_order.h"

namespace ovr::peltrax {
namespace {

// Effects as sets of variables (bit masks): a contains b when b's set is a
// subset of a's.
int contains_of(const std::vector<unsigned>& sets, int32_t a, int32_t b) {
    const unsigned x = sets[size_t(a)], y = sets[size_t(b)];
    if (x == y) return 0;
    if ((x & y) == y) return 1;
    if ((x & y) == x) return -1;
    return 999;
}

// The first nested order by listing all n! permutations.
bool brute_force(const std::vector<unsigned>& sets, std::vector<int32_t>& out) {
    const int32_t n = int32_t(sets.size());
    std::vector<std::vector<int32_t>> all;
    std::vector<int32_t> p(static_cast<size_t>(n));
    std::iota(p.begin(), p.end(), 0);
    do all.push_back(p);
    while (std::next_permutation(p.begin(), p.end()));
    for (const auto& q : all) {
        bool ok = true;
        for (int32_t k = 1; k < n; ++k) {
            const int c = contains_of(sets, q[size_t(k)], q[size_t(k - 1)]);
            ok = ok && (c == 0 || c == 1);
        }
        if (ok) {
            out = q;
            return true;
        }
    }
    return false;
}

TEST(SubjectOrder, ThreeEffectsGivenOutOfOrder) {
    // A*B*C, A, A*B: the order A, A*B, A*B*C is the fourth of the six tried.
    const std::vector<unsigned> sets = {0b111, 0b001, 0b011};
    int32_t order[3] = {-1, -1, -1};
    ASSERT_TRUE(nested_subject_order(3, [&](int32_t a, int32_t b) { return contains_of(sets, a, b); }, order));
    EXPECT_EQ(std::vector<int32_t>(order, order + 3), (std::vector<int32_t>{1, 2, 0}));
}

TEST(SubjectOrder, EqualsBruteForceUpToSix) {
    std::mt19937 rng(20261214);
    for (int trial = 0; trial < 400; ++trial) {
        const int32_t n = 1 + int32_t(rng() % 6);
        std::vector<unsigned> sets(static_cast<size_t>(n));
        const bool chain = rng() % 2 == 0;  // half the cases nest
        unsigned acc = 0;
        for (auto& s : sets) {
            acc |= 1u << (rng() % 8);
            s = chain ? acc : 1u + unsigned(rng() % 255);
        }
        std::shuffle(sets.begin(), sets.end(), rng);
        std::vector<int32_t> want;
        const bool found = brute_force(sets, want);
        std::vector<int32_t> got(static_cast<size_t>(n), -1);
        const bool ok =
            nested_subject_order(n, [&](int32_t a, int32_t b) { return contains_of(sets, a, b); }, got.data());
        ASSERT_EQ(ok, found) << trial;
        if (found) {
            EXPECT_EQ(got, want) << trial;
        }
    }
}

// Thirteen effects (where a count of 13! orders no longer fits 32 bits): a
// nesting chain given in reverse is found, and effects that never nest end
// the search after the pairs, not after 13! orders.
TEST(SubjectOrder, ManyEffectsThatNeverNestEnd) {
    const int32_t n = 13;
    int32_t order[13];
    long calls = 0;
    const bool ok = nested_subject_order(
        n, [&](int32_t, int32_t) { return ++calls, 999; }, order);
    EXPECT_FALSE(ok);
    EXPECT_EQ(calls, 13 * 12);
    std::vector<unsigned> chain(13);
    for (int32_t k = 0; k < 13; ++k) chain[size_t(12 - k)] = (2u << k) - 1;  // largest first
    ASSERT_TRUE(nested_subject_order(n, [&](int32_t a, int32_t b) { return contains_of(chain, a, b); }, order));
    for (int32_t k = 0; k < 13; ++k) EXPECT_EQ(order[k], 12 - k);
}

}  // namespace
}  // namespace ovr::peltrax

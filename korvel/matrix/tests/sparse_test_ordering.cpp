// Minimum-degree ordering and symbolic factorisation: the fast ordering
// against the plain one, both against a brute-force rule on small graphs, and
// the factor pattern against the direct symbolic factorisation.
#include <gtest/gtest.h>

#include <map>
#include <numeric>

#include "korvel/matrix/tests/sparse_test_support.h"

namespace korvel::matrix::test {
namespace {

// Brute force: the filled graph as sets; the key is the number of distinct
// neighbours (eliminated ones included), ties to the lowest index.
std::vector<int32_t> brute_force_order(const SparseInput& in) {
    const int32_t n = in.n;
    std::vector<std::set<int32_t>> adj(n);
    // The pattern is one array: pattern[0..n] are offsets into that same array, and pattern[j] up
    // to pattern[j + 1] bound the rows listed for column j.
    for (int32_t j = 0; j < n; ++j)
        for (int32_t k = in.pattern[j]; k < in.pattern[j + 1]; ++k) {
            // Each listed pair goes in from both ends, so half a pattern still gives a symmetric
            // graph, and the sets absorb a pair that is listed twice.
            adj[j].insert(in.pattern[k]);
            adj[in.pattern[k]].insert(j);
        }
    std::vector<bool> done(n, false);
    std::vector<int32_t> order;
    for (int32_t l = 0; l < n; ++l) {
        int32_t best = -1;
        // The strict comparison keeps the first index found, which is what sends ties to the
        // lowest index.
        for (int32_t i = 0; i < n; ++i)
            if (!done[i] && (best < 0 || adj[i].size() < adj[best].size())) best = i;
        done[best] = true;
        order.push_back(best);
        // The neighbours not yet eliminated become a clique. Nothing is erased from the sets, so
        // eliminated neighbours go on counting in adj[i].size().
        std::vector<int32_t> live;
        for (int32_t v : adj[best])
            if (!done[v]) live.push_back(v);
        for (int32_t u : live)
            for (int32_t w : live)
                if (u != w) adj[u].insert(w);
    }
    return order;
}

// Everything one ordering run hands back, kept together so that two runs can be compared array by
// array. room goes in as the capacity and is overwritten by the call.
struct OrderRun {
    int32_t rc = 0, room = 0, used = 0;
    std::vector<int32_t> order, position, count, head, entry_row, entry_next;
};

OrderRun run_order(const SparseInput& in, int32_t room, bool fast,
                   const std::vector<int32_t>* given) {
    OrderRun r;
    const int32_t n = in.n;
    r.order.assign(n, 0);
    if (given) r.order = *given;
    // The outputs start at fixed fill values rather than zero. Both runs of a comparison start
    // alike, so a slot written by only one of them shows up as a difference unless it happens to
    // write the fill value.
    r.position.assign(n, 7);
    r.count.assign(n, 7);
    r.head.assign(n, 7);
    r.entry_row.assign(room, -5);
    r.entry_next.assign(room, -5);
    // The byte count is turned into 8-byte words with one to spare: 17 bytes give 17 / 8 + 1 = 3
    // words, or 24 bytes. The element type also gives the buffer 8-byte alignment.
    std::vector<uint64_t> work(sparse_order_mindeg_work_bytes(n) / 8 + 1);
    r.room = room;
    // The last argument picks the form: a work buffer asks for the fast ordering, a null pointer
    // for the plain one. The argument before it says whether order already holds an order to
    // follow.
    r.rc =
        sparse_order_mindeg(n, &r.room, in.pattern.data(), r.order.data(), r.position.data(),
                            r.count.data(), r.head.data(), r.entry_row.data(), r.entry_next.data(),
                            given ? 1 : 0, fast ? static_cast<void*>(work.data()) : nullptr);
    return r;
}

void expect_same_run(const OrderRun& a, const OrderRun& b, const std::string& what) {
    EXPECT_EQ(a.rc, b.rc) << what;
    EXPECT_EQ(a.room, b.room) << what;
    EXPECT_EQ(a.position, b.position) << what;
    EXPECT_EQ(a.count, b.count) << what;
    EXPECT_EQ(a.head, b.head) << what;
    // After a failure the order may differ between the two forms, so it is compared only on
    // success. The other arrays and room must agree even when the run stopped half way.
    if (a.rc == 0) {
        EXPECT_EQ(a.order, b.order) << what;
    }
    EXPECT_EQ(a.entry_row, b.entry_row) << what;
    EXPECT_EQ(a.entry_next, b.entry_next) << what;
}

TEST(SparseOrdering, FastEqualsPlainAndBruteForceOnPatternTable) {
    for (const auto& t : pattern_table()) {
        for (bool both : {false, true}) {
            const SparseInput in = make_input(t.n, t.pairs, 3u, both);
            // Generous enough that the plain run must succeed: with n = 5 and 4 listed entries
            // this is 4 * 4 + 64 + 25 = 105.
            const int32_t room = 4 * std::max(1, in.pattern[t.n] - in.pattern[0]) + 64 + t.n * t.n;
            const OrderRun fast = run_order(in, room, true, nullptr);
            const OrderRun plain = run_order(in, room, false, nullptr);
            ASSERT_EQ(plain.rc, 0) << t.name;
            expect_same_run(fast, plain, t.name);
            EXPECT_EQ(plain.order, brute_force_order(in)) << t.name;
            // Invariants: a permutation, position its inverse.
            std::vector<int32_t> sorted = plain.order;
            // Sorting a copy shows that each index from 0 to n - 1 occurs exactly once.
            std::sort(sorted.begin(), sorted.end());
            for (int32_t i = 0; i < t.n; ++i) {
                EXPECT_EQ(sorted[i], i);
                EXPECT_EQ(plain.position[plain.order[i]], i);
            }
            // Given order: a random permutation.
            std::vector<int32_t> given(t.n);
            std::iota(given.begin(), given.end(), 0);
            // The generator has a fixed seed, so both forms and every repetition of the test get
            // the same order.
            std::shuffle(given.begin(), given.end(), std::mt19937(5u));
            expect_same_run(run_order(in, room, true, &given), run_order(in, room, false, &given),
                            t.name + " given");
        }
    }
}

TEST(SparseOrdering, BruteForceTiesOnSmallRandomGraphs) {
    // Many tiny graphs: ties of equal counts are frequent.
    for (uint32_t seed = 1; seed <= 60; ++seed) {
        // n runs from 3 to 9 and the pair count asked for from n to n + 4; seed 13 gives n = 3 + 6
        // = 9 and 9 + 3 = 12 pairs.
        const int32_t n = 3 + static_cast<int32_t>(seed % 7);
        const SparseInput in =
            make_input(n, random_pairs(n, n + static_cast<int32_t>(seed % 5), seed), seed);
        // A full graph has n(n - 1) entries counted from both ends, so 4n^2 + 8 leaves ample room
        // for any fill.
        const OrderRun fast = run_order(in, 4 * n * n + 8, true, nullptr);
        EXPECT_EQ(fast.order, brute_force_order(in)) << "seed " << seed;
        expect_same_run(fast, run_order(in, 4 * n * n + 8, false, nullptr), "seed");
    }
}

TEST(SparseOrdering, EstimateAndFactorPatternAgreeWithDirectSymbolic) {
    for (const auto& t : pattern_table()) {
        const SparseInput in = make_input(t.n, t.pairs, 9u);
        const Analysis a = analyse(in);
        const int32_t length = static_cast<int32_t>(a.factor_pattern.size());
        // The factor pattern holds n + 1 offsets and then nnz(L) rows, so adding n gives the sum
        // on the right. For a diagonal matrix with n = 4 that is 5 + 4 = 9.
        EXPECT_EQ(a.estimate, length + t.n) << t.name;  // nnz(L) + 2n + 1
        std::vector<int32_t> direct(a.estimate + 1, -1), pos(t.n), work(t.n + 1);
        int32_t room = static_cast<int32_t>(direct.size());
        ASSERT_EQ(sparse_symbolic_factor_direct(t.n, &room, in.pattern.data(), a.order.data(),
                                                pos.data(), work.data(), direct.data()),
                  0);
        // On success room has become the length in use. Cutting the buffer there lets the
        // comparison check the length as well as the contents.
        direct.resize(room);
        EXPECT_EQ(direct, a.factor_pattern) << t.name;
        EXPECT_EQ(pos, a.position) << t.name;
        // Too little room for the direct form: 1.
        int32_t small = length - 1;
        // A length of n + 1 means offsets only, with no row to run out of room for, so such
        // patterns are left out of the one-short check.
        if (length > t.n + 1) {
            EXPECT_EQ(sparse_symbolic_factor_direct(t.n, &small, in.pattern.data(), a.order.data(),
                                                    pos.data(), work.data(), direct.data()),
                      1);
        }
    }
}

TEST(SparseOrdering, StarDiagonalAndEmpty) {
    const SparseInput star = make_input(6, star_pairs(6), 1u);
    const Analysis a = analyse(star);
    // Each leaf has key 1 throughout, while the hub keeps key 5 because eliminated leaves still
    // count. Even against the last leaf the hub loses.
    EXPECT_EQ(a.order.back(), 0);  // the hub last, no fill
    for (int32_t s = 0; s + 1 < 6; ++s) {
        ASSERT_EQ(a.factor_pattern[s + 1] - a.factor_pattern[s], 1);
        // Rows in the factor pattern are steps, not original indices: the hub is column 0 of the
        // input but step 5 here.
        EXPECT_EQ(a.factor_pattern[a.factor_pattern[s]], 5);
    }
    const SparseInput diag = make_input(4, {}, 1u);
    const Analysis d = analyse(diag);
    // All keys are 0, so the tie rule alone decides and gives the natural order.
    EXPECT_EQ(d.order, (std::vector<int32_t>{0, 1, 2, 3}));
    EXPECT_EQ(d.estimate, 9);
    EXPECT_EQ(d.factor_pattern.size(), 5u);

    // With n = 0 one dummy can stand for every array, since nothing may be written through any of
    // them.
    int32_t room = 17, dummy = 3;
    EXPECT_EQ(
        sparse_order_mindeg(0, &room, &dummy, &dummy, &dummy, &dummy, &dummy, &dummy, &dummy, 0),
        0);
    EXPECT_EQ(room, 17);
    EXPECT_EQ(dummy, 3);
    int32_t fp[1] = {9};
    room = 5;
    EXPECT_EQ(
        sparse_symbolic_factor(0, &room, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, fp),
        0);
    // The empty factor still has its one closing offset, which is 1 because rows would begin right
    // after it; room reports that single slot.
    EXPECT_EQ(fp[0], 1);
    EXPECT_EQ(room, 1);
}

TEST(SparseOrdering, RoomTooSmallStopsWherePlainStopsAndRetrySucceeds) {
    // Star of 6: 10 initial entries, no fill. Room 11 fits, 10 does not.
    const SparseInput star = make_input(6, star_pairs(6), 1u);
    EXPECT_EQ(run_order(star, 11, true, nullptr).rc, 0);
    for (int32_t room : {10, 4, 1}) {
        const OrderRun f = run_order(star, room, true, nullptr);
        EXPECT_EQ(f.rc, 1);
        expect_same_run(f, run_order(star, room, false, nullptr), "initial overflow");
    }
    // Fill overflow: a hub first, given, on a star makes a clique.
    std::vector<int32_t> hub_first = {0, 1, 2, 3, 4, 5};
    const OrderRun full = run_order(star, 200, false, &hub_first);
    ASSERT_EQ(full.rc, 0);
    EXPECT_EQ(full.room, 15 + 2 * 6 + 1);  // the clique of 5 leaves
    // All four rooms hold the 10 initial entries, so the failure comes from fill. The clique adds
    // 10 pairs, or 20 entries, which with the one spare slot makes 31: even 30 is too small.
    for (int32_t room : {11, 14, 20, 30}) {
        const OrderRun f = run_order(star, room, true, &hub_first);
        EXPECT_EQ(f.rc, -1) << room;
        expect_same_run(f, run_order(star, room, false, &hub_first), "fill overflow");
    }
    // Fill overflow of the free ordering on a larger pattern.
    for (const auto& t : pattern_table()) {
        const SparseInput in = make_input(t.n, t.pairs, 4u);
        const int32_t initial = 2 * (in.pattern[t.n] - in.pattern[0]);
        const OrderRun ok = run_order(in, 4 * t.n * t.n + 8, false, nullptr);
        const int32_t used = ok.room - 2 * t.n - 1;  // nnz(L): fill = used - initial / 2 pairs
        // Each room tried fits the initial entries but not all the fill. For the star with its hub
        // first, initial = 10 and used = 15 give 10 fill pairs and rooms 11 to 30. A pattern
        // without fill skips the loop.
        for (int32_t room = initial + 1; room < initial + 1 + 2 * (used - initial / 2); room += 3) {
            const OrderRun f = run_order(in, room, true, nullptr);
            EXPECT_LT(f.rc, 0) << t.name << " room " << room;
            expect_same_run(f, run_order(in, room, false, nullptr), t.name);
        }
    }
    // The caller's doubling succeeds.
    const SparseInput grid = make_input(20, grid_pairs(4, 5), 2u);
    // A count above zero proves that the first room was too small here and the retry path really
    // ran.
    EXPECT_GT(analyse(grid).retries, 0);
}

}  // namespace
}  // namespace korvel::matrix::test

// The minimum-degree order of larger structures is fixed: crossed designs (the
// shape of a person-by-item model, where many eliminated elements lie inside
// later ones), grids with many ties and random graphs give the permutations
// recorded in order_reference.inc. The structures come from the raw output of
// a seeded mt19937_64, so they are the same on every platform. Small tied
// graphs check the tie-breaks against orders worked out by hand.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "peltrax/sparse/tests/smat_fixture.h"

namespace smat_test {
namespace {

using namespace ovr::peltrax;

struct Structure {
    std::string name;
    int32_t n = 0;
    std::vector<char> pattern;
    void link(int32_t i, int32_t j) { pattern[i * n + j] = pattern[j * n + i] = 1; }
};

Structure empty_structure(std::string name, int32_t n) {
    Structure s{std::move(name), n, std::vector<char>(static_cast<size_t>(n) * n, 0)};
    for (int32_t i = 0; i < n; ++i) s.pattern[i * n + i] = 1;
    return s;
}

// Persons then items; a person meets an item unless the cell is missing
// (missing of every 100 cells, drawn per cell).
Structure crossed(int32_t persons, int32_t items, uint64_t missing, uint64_t seed) {
    std::mt19937_64 rng(seed);
    Structure s = empty_structure("crossed " + std::to_string(persons) + "x" + std::to_string(items) + " missing " +
                                      std::to_string(missing) + "%",
                                  persons + items);
    for (int32_t p = 0; p < persons; ++p)
        for (int32_t i = 0; i < items; ++i)
            if (rng() % 100 >= missing) s.link(p, persons + i);
    return s;
}

// Persons, items and raters: each observation joins one of each.
Structure three_way(int32_t persons, int32_t items, int32_t raters, int32_t observations, uint64_t seed) {
    std::mt19937_64 rng(seed);
    Structure s = empty_structure("three-way", persons + items + raters);
    for (int32_t k = 0; k < observations; ++k) {
        int32_t p = static_cast<int32_t>(rng() % persons);
        int32_t i = persons + static_cast<int32_t>(rng() % items);
        int32_t r = persons + items + static_cast<int32_t>(rng() % raters);
        s.link(p, i);
        s.link(p, r);
        s.link(i, r);
    }
    return s;
}

// The five-point grid.
Structure grid(int32_t side) {
    Structure s = empty_structure("grid " + std::to_string(side), side * side);
    for (int32_t r = 0; r < side; ++r)
        for (int32_t c = 0; c < side; ++c) {
            if (c + 1 < side) s.link(r * side + c, r * side + c + 1);
            if (r + 1 < side) s.link(r * side + c, (r + 1) * side + c);
        }
    return s;
}

// Each pair linked with probability permille / 1000.
Structure random_graph(int32_t n, uint64_t permille, uint64_t seed) {
    std::mt19937_64 rng(seed);
    Structure s = empty_structure("random n " + std::to_string(n) + " permille " + std::to_string(permille) +
                                      " seed " + std::to_string(seed),
                                  n);
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = i + 1; j < n; ++j)
            if (rng() % 1000 < permille) s.link(i, j);
    return s;
}

class OrderTest : public SmatTest {
  protected:
    std::vector<int32_t> order(const Structure& s) {
        const int32_t n = s.n;
        Dense a(static_cast<size_t>(n) * n, 0.0);
        for (int32_t i = 0; i < n; ++i) {
            a[i * n + i] = n + 1.0;
            for (int32_t j = 0; j < n; ++j)
                if (j != i && s.pattern[i * n + j]) a[i * n + j] = -1.0;
        }
        SMatrix* m = symmetric_from(a, n, kSmatTreeRows, s.pattern);
        EXPECT_EQ(smat_order(m), 0) << s.name;
        if (m->order == nullptr) return {};
        return {m->order, m->order + n};
    }
};

// FNV-1a over the permutation's 32-bit values.
uint64_t fingerprint(const std::vector<int32_t>& order) {
    uint64_t h = 1469598103934665603ULL;
    for (int32_t v : order) {
        for (int b = 0; b < 4; ++b) {
            h ^= (static_cast<uint32_t>(v) >> (8 * b)) & 0xffU;
            h *= 1099511628211ULL;
        }
    }
    return h;
}

#include "peltrax/sparse/tests/order_reference.inc"

TEST_F(OrderTest, LargerStructuresKeepTheirPermutation) {
    const std::vector<std::pair<Structure, const std::vector<int32_t>*>> cases = {
        {crossed(316, 24, 0, 1), &kCrossedComplete},
        {crossed(250, 30, 15, 2), &kCrossedMissing},
        {three_way(120, 20, 12, 900, 3), &kThreeWay},
        {grid(17), &kGrid},
    };
    for (const auto& [s, expected] : cases) {
        std::vector<int32_t> got = order(s);
        int32_t step = -1;
        EXPECT_TRUE(is_minimum_degree(s.pattern, s.n, got, &step)) << s.name << " step " << step;
        EXPECT_EQ(got, *expected) << s.name;
    }
}

TEST_F(OrderTest, RandomGraphsKeepTheirPermutation) {
    size_t c = 0;
    for (int32_t n : {40, 120, 300})
        for (uint64_t permille : {8, 30, 120})
            for (uint64_t seed : {11, 12, 13}) {
                Structure s = random_graph(n, permille, seed + n);
                ASSERT_LT(c, kRandomFingerprints.size());
                EXPECT_EQ(fingerprint(order(s)), kRandomFingerprints[c]) << s.name;
                ++c;
            }
    EXPECT_EQ(c, kRandomFingerprints.size());
}

// Ties worked out by hand from the rule: the head of the lowest non-empty
// degree list goes first; the lists are last in, first out, so among equal
// initial degrees the highest row leads, and a vertex whose degree is
// updated goes to the front of its new list; a vertex left with no
// neighbour but the new element follows it at once. A star whose centre is
// the last row: leaves 2 and 1 go (the centre's degree falls to 3, then 2),
// then the centre, at the front of list 2 before leaf 0, takes leaf 0 with
// it. With the centre first: leaves 3 and 2 go, the centre leads list 2
// ahead of leaf 1 and takes it with it.
TEST_F(OrderTest, TiesFollowTheListsOfTheRule) {
    Structure last = empty_structure("star, centre last", 4);
    for (int32_t leaf = 0; leaf < 3; ++leaf) last.link(leaf, 3);
    Structure first = empty_structure("star, centre first", 4);
    for (int32_t leaf = 1; leaf < 4; ++leaf) first.link(0, leaf);
    Structure pairs = empty_structure("two edges", 4);
    pairs.link(0, 1);
    pairs.link(2, 3);
    const std::vector<std::pair<Structure, std::vector<int32_t>>> cases = {
        {last, {2, 1, 3, 0}}, {first, {3, 2, 0, 1}}, {pairs, {3, 2, 1, 0}}};
    for (const auto& [s, expected] : cases) EXPECT_EQ(order(s), expected) << s.name;
}

}  // namespace
}  // namespace smat_test

// The ordering and symbolic factor in the form the driver's entry table takes
// them: the order is the library's minimum-degree order, and the fast factor
// pattern (elimination-tree merge) is the direct one, for patterns stored in
// one or in either triangle and for given orders; a room too small is said.
#include <gtest/gtest.h>

#include <numeric>

#include "korvel/matrix/sparse_entries.h"
#include "korvel/matrix/tests/sparse_test_support.h"

namespace korvel::matrix::test {
namespace {

std::vector<int32_t> direct_pattern(const SparseInput& in, const std::vector<int32_t>& order) {
    const int32_t n = in.n;
    int32_t room = n * n + n + 1;
    std::vector<int32_t> fp(static_cast<size_t>(room)), position(static_cast<size_t>(n)),
        work(static_cast<size_t>(2 * n));
    EXPECT_EQ(sparse_symbolic_factor_direct(n, &room, in.pattern.data(), order.data(),
                                            position.data(), work.data(), fp.data()),
              0);
    fp.resize(size_t(room));
    return fp;
}

TEST(SparseEntries, FastFactorPatternEqualsTheDirectOne) {
    for (const auto& t : pattern_table())
        for (bool both : {false, true}) {
            const SparseInput in = make_input(t.n, t.pairs, 7u, both);
            std::vector<int32_t> order(static_cast<size_t>(t.n));
            std::iota(order.begin(), order.end(), 0);
            std::mt19937 gen(5u);
            for (int trial = 0; trial < 3; ++trial) {
                if (trial > 0) std::shuffle(order.begin(), order.end(), gen);
                const std::vector<int32_t> want = direct_pattern(in, order);
                int32_t room = int32_t(want.size());
                std::vector<int32_t> fp(want.size()), position(static_cast<size_t>(t.n));
                ASSERT_EQ(kor_sparse_symbolic_entry(t.n, &room, in.pattern.data(), order.data(),
                                                    position.data(), nullptr, fp.data()),
                          0)
                    << t.name;
                EXPECT_EQ(room, int32_t(want.size())) << t.name;
                EXPECT_EQ(fp, want) << t.name << (both ? " both triangles" : "") << " trial "
                                    << trial;
                if (want.size() > size_t(t.n) + 1) {
                    int32_t small = int32_t(want.size()) - 1;
                    EXPECT_EQ(kor_sparse_symbolic_entry(t.n, &small, in.pattern.data(),
                                                        order.data(), position.data(), nullptr,
                                                        fp.data()),
                              1)
                        << t.name;
                }
            }
        }
}

// The entry's lists grow with the fill from a room of twice the input: order,
// position, counts, heads and the size estimate equal the library's ordering
// run with room enough from the start, including the patterns whose fill
// outgrows that first room.
TEST(SparseEntries, OrderIsTheLibraryMinimumDegreeOrder) {
    int32_t grown = 0;
    for (const auto& t : pattern_table()) {
        const SparseInput in = make_input(t.n, t.pairs, 11u);
        const int32_t n = t.n;
        int32_t room = 0;
        std::vector<int32_t> lists(static_cast<size_t>(5 * n));
        int32_t* ptr[5] = {lists.data(), lists.data() + n, lists.data() + 2 * n,
                           lists.data() + 3 * n, lists.data() + 4 * n};
        ASSERT_EQ(kor_sparse_order_entry(n, &room, in.pattern.data(), ptr), 0) << t.name;
        const Analysis want = analyse(in, true);
        grown += want.retries > 0 ? 1 : 0;
        auto part = [&](int k) { return std::vector<int32_t>(ptr[k], ptr[k] + n); };
        EXPECT_EQ(part(0), want.order) << t.name;
        EXPECT_EQ(part(1), want.position) << t.name;
        EXPECT_EQ(part(2), want.count) << t.name;
        EXPECT_EQ(part(3), want.head) << t.name;
        EXPECT_EQ(room, want.estimate) << t.name;
        EXPECT_EQ(want.order, analyse(in, false).order) << t.name;
    }
    EXPECT_GT(grown, 0) << "no pattern outgrew the first room";
}

}  // namespace
}  // namespace korvel::matrix::test

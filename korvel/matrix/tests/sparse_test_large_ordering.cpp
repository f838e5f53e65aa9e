// The fast ordering of a matrix too large for the bitset: the marker arrays
// give the same order, lists and estimate as the plain ordering.
#include <gtest/gtest.h>

#include "korvel/matrix/tests/sparse_test_support.h"

namespace korvel::matrix::test {
namespace {

TEST(SparseOrderingLarge, MarkerPathEqualsPlain) {
    const SparseInput in = make_input(110 * 112, grid_pairs(110, 112), 17u);
    const Analysis fast = analyse(in, true);
    const Analysis plain = analyse(in, false);
    EXPECT_EQ(fast.order, plain.order);
    EXPECT_EQ(fast.estimate, plain.estimate);
    EXPECT_EQ(fast.count, plain.count);
    EXPECT_EQ(fast.head, plain.head);
    EXPECT_EQ(fast.entry_row, plain.entry_row);
    EXPECT_EQ(fast.factor_pattern, plain.factor_pattern);
}

}  // namespace
}  // namespace korvel::matrix::test

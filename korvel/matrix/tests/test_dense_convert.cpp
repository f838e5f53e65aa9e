// Round trips of the in-place storage conversions, the row panels against the
// adapters' tiled storage, and the block kernels.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "korvel/matrix/dense_cholesky.h"
#include "korvel/matrix/dense_convert.h"
#include "korvel/matrix/packed_adapters.h"

namespace {

// Moves matrices between storage layouts and checks where each element lands. The input holds its
// own column-major position plus one, so the values are distinct, the comparisons can be exact,
// and the two triangles differ, which shows from which side an element was read. The conversions
// overwrite an n x n buffer; the tiled ones also take a scratch of b * n and report the length
// used. Most are then undone and compared with the input over the triangle that was kept, and the
// block kernels are checked on small matrices at chosen positions.
std::vector<double> numbered(int n) {
    std::vector<double> a(size_t(n) * n);
    for (size_t k = 0; k < a.size(); ++k) a[k] = double(k + 1);
    return a;
}

TEST(Conversions, RowPanelsAreTheTiledStorageAndComeBack) {
    for (int n : {1, 5, 12, 13}) {
        for (int b : {1, 4, 5, 20}) {
            const auto a = numbered(n);
            auto x = a;
            // Sized with b as given, even where b exceeds n; the tile size is cut to n for the
            // expected length and for the adapter.
            std::vector<double> scratch(size_t(b) * n);
            int32_t length = -1;
            full_to_row_panels(n, b, x.data(), &length, scratch.data());
            const int bb = b < n ? b : n;
            // For n = 5 and b = 4 this is 16 + 5 = 21 elements, which fits in the 25 of the
            // square.
            EXPECT_EQ(length, tiled_size(n, bb));
            // The same lower triangle as the adapters' tiled copy.
            std::vector<double> packed(size_t(n) * (n + 1) / 2), from_tiles(packed.size());
            // Packs the lower triangle by rows, the order in which the adapter writes it back from
            // the tiles.
            for (int i = 0; i < n; ++i)
                for (int j = 0; j <= i; ++j) packed[size_t(i) * (i + 1) / 2 + j] = a[size_t(i) + size_t(j) * n];
            // Reading the panels with the adapter ties the two layouts together; a round trip
            // alone would also pass if both conversions shared a different layout.
            kor_tiled_to_packed(x.data(), from_tiles.data(), n, bb);
            EXPECT_EQ(from_tiles, packed) << n << " " << b;
            row_panels_to_full(n, b, x.data(), scratch.data());
            for (int j = 0; j < n; ++j)
                for (int i = j; i < n; ++i)
                    ASSERT_EQ(x[size_t(i) + size_t(j) * n], a[size_t(i) + size_t(j) * n]) << n << " " << b;
            // Above the diagonal inside a diagonal tile: zeros.
            if (n >= 2 && bb >= 2) {
                // The input held n + 1 at (0, 1), so the 0 was put there by the conversion.
                EXPECT_EQ(x[0 + size_t(1) * n], 0.0);
            }
        }
    }
}

// Checks the packed positions first and the way back second, since a round trip alone would not
// fix the layout.
TEST(Conversions, PackedRoundTrips) {
    for (int n : {1, 2, 7}) {
        for (int lower : {1, 0}) {
            const auto a = numbered(n);
            auto x = a;
            full_to_packed(n, lower, x.data());
            for (int j = 0; j < n; ++j)
                for (int i = lower ? j : 0; i < (lower ? n : j + 1); ++i) {
                    // Lower: column j follows columns of length n, n - 1 and so on, so for n = 7
                    // element (3, 2) is at 14 - 1 + 1 = 14. Upper: column j starts at j * (j + 1)
                    // / 2, so (1, 2) is at 3 + 1 = 4.
                    const size_t at = lower ? size_t(j) * n - size_t(j) * (j - 1) / 2 + (i - j)
                                            : size_t(j) * (j + 1) / 2 + i;
                    ASSERT_EQ(x[at], a[size_t(i) + size_t(j) * n]);
                }
            packed_to_full(n, lower, x.data());
            for (int j = 0; j < n; ++j)
                for (int i = lower ? j : 0; i < (lower ? n : j + 1); ++i)
                    ASSERT_EQ(x[size_t(i) + size_t(j) * n], a[size_t(i) + size_t(j) * n]);
        }
    }
}

TEST(Conversions, ColumnTilesAndMirrors) {
    const int n = 7, b = 3;
    const auto a = numbered(n);
    auto x = a;
    std::vector<double> scratch(size_t(b) * n);
    int32_t length = 0;
    full_to_column_tiles(n, b, x.data(), &length, scratch.data());
    // The block columns are 3, 3 and 1 wide and start at their diagonal tile, so they have 7, 4
    // and 1 rows: 34 elements.
    EXPECT_EQ(length, 3 * 7 + 3 * 4 + 1 * 1);
    // Block column 0: the 3 x 3 diagonal tile, then rows 3..5 and row 6.
    EXPECT_EQ(x[1], a[1]);
    // Unlike the row panels, the column tiles keep the input's value above the diagonal inside a
    // diagonal tile.
    EXPECT_EQ(x[3], a[size_t(0) + size_t(1) * n]);  // (0, 1) of the diagonal tile
    EXPECT_EQ(x[9], a[3]);                          // tile below: (3, 0)
    EXPECT_EQ(x[18], a[6]);                         // last tile: (6, 0)
    auto m = a;
    mirror_lower_to_upper(n, m.data(), n);
    // Both halves must now hold the lower element, found at (max, min); the opposite mirror below
    // takes (min, max).
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) ASSERT_EQ(m[size_t(i) + size_t(j) * n], a[size_t(std::max(i, j)) + size_t(std::min(i, j)) * n]);
    auto u = a;
    mirror_upper_to_lower(n, u.data(), n);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) ASSERT_EQ(u[size_t(i) + size_t(j) * n], a[size_t(std::min(i, j)) + size_t(std::max(i, j)) * n]);
    // Starts at 5, so the 0 shows that the length is written even for order 0.
    int32_t none = 5;
    full_to_row_panels(0, b, x.data(), &none, scratch.data());
    EXPECT_EQ(none, 0);
}

TEST(BlockKernels, CopiesFillsAndRankOne) {
    const auto a = numbered(4);
    std::vector<double> d(20, -1.0);
    // The leading dimensions differ, 4 in the source and 5 in the destination, so the second
    // column goes to d[5].
    copy_block(3, 2, a.data(), 4, d.data(), 5);
    EXPECT_EQ(d[0], 1);
    EXPECT_EQ(d[2], 3);
    EXPECT_EQ(d[3], -1);  // row 3 of the destination untouched
    EXPECT_EQ(d[5], 5);
    std::vector<double> t(16, 0.0);
    copy_block_transposed(4, 4, a.data(), 4, t.data(), 4);
    EXPECT_EQ(t[1], a[4]);
    std::vector<double> lo(16, 0.0), up(16, 0.0);
    copy_lower_triangle(4, a.data(), 4, lo.data(), 4);
    copy_upper_triangle(4, a.data(), 4, up.data(), 4);
    // Index 4 is (0, 1) and index 1 is (1, 0), so each copy must fill one of them and leave the
    // other at 0.
    EXPECT_EQ(lo[4], 0.0);
    EXPECT_EQ(lo[1], 2.0);
    EXPECT_EQ(up[1], 0.0);
    EXPECT_EQ(up[4], 5.0);
    // Filled with 9 so that zeros off the diagonal must have been written.
    std::vector<double> id(16, 9.0);
    set_identity(4, id.data(), 4);
    EXPECT_EQ(id[0], 1);
    EXPECT_EQ(id[1], 0);
    // Clears (0..1, 0..1) alone; index 10 is (2, 2) and keeps its 1.
    zero_block(2, 2, id.data(), 4);
    EXPECT_EQ(id[0], 0);
    EXPECT_EQ(id[10], 1);
    std::vector<double> b2 = a;
    subtract_block(4, 4, a.data(), 4, b2.data(), 4);
    EXPECT_EQ(b2, std::vector<double>(16, 0.0));
    zero_block(0, 4, id.data(), 4);  // nothing
    std::vector<double> m(16, 10.0), v = {1, 2, 3, 4};
    lower_rank1_update(4, 0.5, v.data(), m.data(), 4);
    // The update takes v as it was on entry, 10 - 0.5 * 4 * 2 = 6, although v comes back
    // multiplied by 0.5.
    EXPECT_EQ(m[3 + 1 * 4], 10.0 - 0.5 * 4 * 2);
    EXPECT_EQ(m[1 + 3 * 4], 10.0);  // upper untouched
    EXPECT_EQ(v, (std::vector<double>{0.5, 1, 1.5, 2}));
    std::vector<double> z = {3, 4}, zm(4, 1.0);
    // A factor of 0 leaves the matrix alone but still scales the vector, to zeros.
    lower_rank1_update(2, 0.0, z.data(), zm.data(), 2);
    EXPECT_EQ(zm, std::vector<double>(4, 1.0));
    EXPECT_EQ(z, (std::vector<double>{0, 0}));
}

}  // namespace

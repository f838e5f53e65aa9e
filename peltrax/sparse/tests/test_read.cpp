// Reading matrices: elements, arrays in three layouts, copies, conversions,
// rows and diagonals.
#include <cmath>
#include <cstring>

#include "peltrax/sparse/tests/smat_fixture.h"

namespace smat_test {
namespace {

using namespace ovr::peltrax;

using ReadTest = SmatTest;

// The symmetric 3 x 3 matrix of the examples: upper (0,0)=4, (0,1)=2, (1,1)=5,
// (1,2)=1, (2,2)=6.
const Dense kSym3 = {4, 2, 0, 2, 5, 1, 0, 1, 6};

TEST_F(ReadTest, ElementsOfEveryStorage) {
    // Only the diagonal holds entries here. An absent element in the upper triangle reads as 0.0,
    // while one below the diagonal reads as missing instead of being mirrored from its twin. An
    // index past the size, as in (3,3), is also missing, so callers must test for missing before
    // using the number.
    SMatrix* diag_only = symmetric_from({1, 0, 0, 0, 2, 0, 0, 0, 3}, 3, kSmatTreeRows);
    EXPECT_EQ(smat_get_element(diag_only, 0, 2), 0.0);
    EXPECT_TRUE(is_missing(smat_get_element(diag_only, 2, 0)));
    EXPECT_EQ(smat_get_element(diag_only, 1, 1), 2.0);
    EXPECT_TRUE(is_missing(smat_get_element(diag_only, 3, 3)));

    SMatrix* g = make(kSmatGeneral, kSmatTreeRows);
    smat_set_size(g, 3, 3);
    smat_set_element(g, 0, 1, 7.0, 0);
    EXPECT_EQ(smat_get_element(g, 2, 2), 0.0);  // a row without a tree
    EXPECT_TRUE(is_missing(smat_get_element(g, -1, 0)));

    // Sized but never assembled, so even the in-range (0,0) is missing. The general matrix above
    // needed no such step before it was read.
    SMatrix* open = make(kSmatSymmetric, kSmatTreeRows);
    smat_set_size(open, 2, 2);
    EXPECT_TRUE(is_missing(smat_get_element(open, 0, 0)));

    for (int32_t kind : {kSmatTreeRows, kSmatByColumns, kSmatByRows}) {
        SMatrix* s = symmetric_from(kSym3, 3, kind);
        // j starts at i because elements below the diagonal read as missing in symmetric storage.
        for (int32_t i = 0; i < 3; ++i)
            for (int32_t j = i; j < 3; ++j) EXPECT_EQ(smat_get_element(s, i, j), kSym3[i * 3 + j]) << kind;
    }
    SMatrix* f = symmetric_from(kSym3, 3, kSmatTreeRows);
    ASSERT_EQ(smat_factor(f), 0);
    // The diagonal still gives the original 5, not a number from the factor.
    EXPECT_EQ(smat_get_element(f, 1, 1), 5.0);
    EXPECT_TRUE(is_missing(smat_get_element(f, 0, 1)));  // off the diagonal after renumbering
}

TEST_F(ReadTest, ArraysInThreeLayouts) {
    // Both hold the upper triangle in 3 * 4 / 2 = 6 numbers. By columns the order is (0,0), (0,1),
    // (1,1), (0,2), (1,2), (2,2); by rows it is (0,0), (0,1), (0,2), (1,1), (1,2), (2,2). The
    // absent (0,2) thus lands at index 3 or index 2.
    const double upper_by_columns[6] = {4, 2, 5, 0, 1, 6};
    const double upper_by_rows[6] = {4, 2, 0, 5, 1, 6};
    for (int32_t kind : {kSmatTreeRows, kSmatByColumns, kSmatByRows}) {
        SMatrix* s = symmetric_from(kSym3, 3, kind);
        // Nine places because layout 2 writes the full square, both triangles included; the packed
        // layouts are compared over their first six.
        double out[9];
        ASSERT_EQ(smat_to_array(s, out, 1), 0);
        EXPECT_EQ(std::memcmp(out, upper_by_columns, sizeof upper_by_columns), 0) << kind;
        ASSERT_EQ(smat_to_array(s, out, 0), 0);
        EXPECT_EQ(std::memcmp(out, upper_by_rows, sizeof upper_by_rows), 0) << kind;
        ASSERT_EQ(smat_to_array(s, out, 2), 0);
        for (int32_t i = 0; i < 9; ++i) EXPECT_EQ(out[i], kSym3[i]) << kind;
        // The nines make the clearing visible: out[5] can be 0.0 afterwards only if the call wrote
        // it.
        std::fill(out, out + 9, 9.0);
        EXPECT_EQ(smat_to_array(s, out, 7), 0);  // unknown layout: cleared only
        EXPECT_EQ(out[5], 0.0);
    }
    // A factored (renumbered) matrix gives the same packed array.
    SMatrix* f = symmetric_from(kSym3, 3, kSmatTreeRows);
    ASSERT_EQ(smat_factor(f), 0);
    double out[6];
    ASSERT_EQ(smat_to_array(f, out, 1), 0);
    EXPECT_EQ(std::memcmp(out, upper_by_columns, sizeof out), 0);

    const Dense g = {1, 2, 3, 4, 5, 6};
    for (int32_t kind : {kSmatTreeRows, kSmatByColumns, kSmatByRows}) {
        SMatrix* m = general_from(g, 2, 3, kind);
        double full[6] = {};
        ASSERT_EQ(smat_to_array(m, full, 2), 0);
        for (int32_t i = 0; i < 6; ++i) EXPECT_EQ(full[i], g[i]) << kind;
        double packed[6];
        // A 2 x 3 general matrix has no packed form. The call fails, yet the buffer is cleared
        // first or on the way out, so a caller can't count on its old contents surviving an error.
        std::fill(packed, packed + 6, 5.0);
        EXPECT_EQ(smat_to_array(m, packed, 1), kSmatUnsupported);
        EXPECT_EQ(packed[5], 0.0);
    }
    SMatrix* d = diagonal_from({2, 3});
    double full[4];
    ASSERT_EQ(smat_to_array(d, full, 2), 0);
    EXPECT_EQ(full[0], 2.0);
    EXPECT_EQ(full[1], 0.0);
    EXPECT_EQ(full[3], 3.0);
    SMatrix* open = make(kSmatSymmetric, kSmatTreeRows);
    smat_set_size(open, 2, 2);
    EXPECT_EQ(smat_to_array(open, full, 1), kSmatNotAssembled);
}

TEST_F(ReadTest, CopiesKeepValuesAndForm) {
    // 5 rows, 3 off-diagonal entries.
    Dense a(25, 0.0);
    // The diagonal runs 3, 4, 5, 6, 7 and outweighs the off-diagonal sum of each row (at most 1.5,
    // in row 2). That makes the matrix positive definite, so it can be factored below.
    for (int32_t i = 0; i < 5; ++i) a[i * 5 + i] = 3.0 + i;
    a[0 * 5 + 3] = a[3 * 5 + 0] = 1.0;
    a[1 * 5 + 2] = a[2 * 5 + 1] = -1.0;
    a[2 * 5 + 4] = a[4 * 5 + 2] = 0.5;
    SMatrix* s = symmetric_from(a, 5, kSmatTreeRows);
    SMatrix* t = make(kSmatSymmetric, kSmatTreeRows);
    ASSERT_EQ(smat_copy(s, t, 1), 0);
    EXPECT_EQ(t->state, 0);
    // 5 diagonal entries plus 3 above it: each symmetric pair is stored once.
    EXPECT_EQ(t->entry_count, 8);
    // A values copy arrives unassembled, and a symmetric matrix must be assembled before its
    // elements can be read.
    smat_assemble(t, missing());
    for (int32_t i = 0; i < 5; ++i)
        for (int32_t j = i; j < 5; ++j) EXPECT_EQ(smat_get_element(t, i, j), a[i * 5 + j]);

    // A values copy of a factored (renumbered) matrix keeps every element.
    ASSERT_EQ(smat_factor(s), 0);
    SMatrix* u = make(kSmatSymmetric, kSmatTreeRows);
    ASSERT_EQ(smat_copy(s, u, 1), 0);
    EXPECT_EQ(u->entry_count, 8);
    smat_assemble(u, missing());
    for (int32_t i = 0; i < 5; ++i)
        for (int32_t j = i; j < 5; ++j) EXPECT_EQ(smat_get_element(u, i, j), a[i * 5 + j]);

    // A full copy carries the factor: solves agree bit for bit.
    SMatrix* v = make(kSmatSymmetric, kSmatTreeRows);
    ASSERT_EQ(smat_copy(s, v, 0), 0);
    EXPECT_EQ(v->state, 5);
    EXPECT_EQ(v->log_det, s->log_det);
    double b[5] = {1, 2, 3, 4, 5}, x1[5], x2[5];
    ASSERT_EQ(smat_solve_factored(s, b, x1, 1), 0);
    ASSERT_EQ(smat_solve_factored(v, b, x2, 1), 0);
    EXPECT_EQ(std::memcmp(x1, x2, sizeof x1), 0);

    // Copying a matrix onto itself is refused for a values copy but accepted as a full copy.
    EXPECT_EQ(smat_copy(s, s, 1), kSmatTypeMismatch);
    EXPECT_EQ(smat_copy(s, s, 0), 0);
    SMatrix* g = make(kSmatGeneral, kSmatTreeRows);
    EXPECT_EQ(smat_copy(s, g, 1), kSmatTypeMismatch);
    SMatrix* open = make(kSmatSymmetric, kSmatTreeRows);
    smat_set_size(open, 2, 2);
    EXPECT_EQ(smat_copy(open, t, 1), kSmatNotAssembled);

    SMatrix* gs = general_from({1, 0, 2, 0, 0, 3}, 2, 3, kSmatTreeRows);
    SMatrix* gt = make(kSmatGeneral, kSmatTreeRows);
    ASSERT_EQ(smat_copy(gs, gt, 1), 0);
    // Of the six numbers given, the three zeros do not become entries.
    EXPECT_EQ(gt->entry_count, 3);
    EXPECT_EQ(smat_get_element(gt, 1, 2), 3.0);
    SMatrix* ds = diagonal_from({4, 9});
    ASSERT_EQ(smat_factor(ds), 0);
    SMatrix* dt = make(kSmatDiagonal, kSmatByColumns);
    ASSERT_EQ(smat_copy(ds, dt, 0), 0);
    // The full copy brings the factor of a diagonal matrix too, here the square root of 9.
    EXPECT_EQ(dt->factor_copy[1], 3.0);
}

TEST_F(ReadTest, ConversionsBetweenTypes) {
    struct Target {
        int32_t type, kind;
    };
    const Target targets[] = {{2, 21}, {2, 22}, {2, 23}, {3, 21}, {3, 22}, {3, 23}, {6, 22}};
    for (int32_t skind : {kSmatTreeRows, kSmatByColumns, kSmatByRows}) {
        for (const Target& t : targets) {
            SMatrix* s = symmetric_from(kSym3, 3, skind);
            SMatrix* m = make(t.type, t.kind);
            ASSERT_EQ(smat_convert(s, m, 0), 0) << skind << " -> " << t.type << "/" << t.kind;
            // Some targets come back in state 0 and need assembling before the reads; the others
            // are left as the conversion made them.
            if (m->state == 0) smat_assemble(m, missing());
            for (int32_t i = 0; i < 3; ++i)
                for (int32_t j = 0; j < 3; ++j) {
                    // Type 3 is compared on and above the diagonal, type 6 on the diagonal alone.
                    if (t.type == 3 && i > j) continue;
                    double want = t.type == 6 ? (i == j ? kSym3[i * 3 + j] : 0.0) : kSym3[i * 3 + j];
                    if (t.type == 6 && i != j) continue;
                    EXPECT_EQ(smat_get_element(m, i, j), want) << skind << " -> " << t.type << "/" << t.kind;
                }
        }
    }
    // A general dense source: the leading square block for symmetric and diagonal targets.
    const Dense g = {1, 2, 3, 4, 5, 6};
    SMatrix* gs = general_from(g, 2, 3, kSmatByRows);
    SMatrix* st = make(kSmatSymmetric, kSmatTreeRows);
    ASSERT_EQ(smat_convert(gs, st, 0), 0);
    EXPECT_EQ(st->state, 1);
    EXPECT_EQ(st->rows, 2);
    // The 2 x 3 source is cut to its leading 2 x 2 block, 1 2 / 4 5. Element (0,1) is 2, so the
    // upper triangle is used and the 4 below it is ignored.
    EXPECT_EQ(smat_get_element(st, 0, 1), 2.0);
    EXPECT_EQ(smat_get_element(st, 1, 1), 5.0);
    SMatrix* kept = make(kSmatSymmetric, kSmatTreeRows);
    // With 1 as the last argument the target stays in state 0, where the same call with 0 gave
    // state 1.
    ASSERT_EQ(smat_convert(gs, kept, 1), 0);
    EXPECT_EQ(kept->state, 0);
    // A diagonal source into a symmetric tree-row target is always assembled.
    SMatrix* ds = diagonal_from({2, 3});
    SMatrix* dt = make(kSmatSymmetric, kSmatTreeRows);
    ASSERT_EQ(smat_convert(ds, dt, 1), 0);
    EXPECT_EQ(dt->state, 1);
    EXPECT_EQ(smat_get_element(dt, 1, 1), 3.0);

    // The same numbers in tree rows are refused for a diagonal target, and the target keeps its 7.
    SMatrix* tree = general_from(g, 2, 3, kSmatTreeRows);
    SMatrix* untouched = diagonal_from({7});
    EXPECT_EQ(smat_convert(tree, untouched, 0), kSmatUnsupported);
    EXPECT_EQ(untouched->values[0], 7.0);
    EXPECT_EQ(smat_convert(gs, gs, 0), kSmatTypeMismatch);
    // Created but never sized. Converting it succeeds and empties the target, dropping the 7. The
    // struct is local and not obtained from make(), so the test frees it itself; the EXPECT checks
    // in between don't leave the test, so the call is reached.
    SMatrix empty_source{};
    ASSERT_EQ(smat_create(&settings_, &empty_source, kSmatSymmetric, kSmatTreeRows), 0);
    EXPECT_EQ(smat_convert(&empty_source, untouched, 0), 0);
    EXPECT_EQ(untouched->rows, 0);
    smat_free(&empty_source);
}

TEST_F(ReadTest, RowsAndDiagonals) {
    for (int32_t kind : {kSmatTreeRows, kSmatByColumns, kSmatByRows}) {
        SMatrix* s = symmetric_from(kSym3, 3, kind);
        double row[3] = {9, 9, 9};
        ASSERT_EQ(smat_get_row(s, 1, row, 0), 0);
        // Unlike single elements, a row is mirrored: the 2 comes from (0,1), above the diagonal.
        EXPECT_EQ(row[0], 2.0);
        EXPECT_EQ(row[1], 5.0);
        EXPECT_EQ(row[2], 1.0);
        // The last argument is the first column wanted. Columns before it are written as zero, so
        // row[0] turns from 2 to 0.
        ASSERT_EQ(smat_get_row(s, 1, row, 1), 0);
        EXPECT_EQ(row[0], 0.0);
        EXPECT_EQ(row[1], 5.0);
        ASSERT_EQ(smat_get_row(s, 2, row, 0), 0);
        EXPECT_EQ(row[1], 1.0);
        EXPECT_EQ(row[2], 6.0);
        double d[3];
        // Both ends of the range are included, so 0 to 2 fills three numbers; a reversed range is
        // refused.
        ASSERT_EQ(smat_get_diagonal(s, d, 0, 2), 0);
        EXPECT_EQ(d[0], 4.0);
        EXPECT_EQ(d[2], 6.0);
        EXPECT_EQ(smat_get_diagonal(s, d, 2, 1), kSmatBadPosition);
        EXPECT_EQ(smat_get_row(s, 3, row, 0), kSmatBadPosition);
    }
    SMatrix* f = symmetric_from(kSym3, 3, kSmatTreeRows);
    ASSERT_EQ(smat_factor(f), 0);
    double row[3] = {9, 9, 9};
    // Rows of a renumbered matrix are refused, with the buffer still cleared, but its diagonal
    // stays readable.
    EXPECT_EQ(smat_get_row(f, 0, row, 0), kSmatRenumbered);
    EXPECT_EQ(row[0], 0.0);
    double d[1];
    ASSERT_EQ(smat_get_diagonal(f, d, 1, 1), 0);
    // Output starts at d[0] whatever the first position, so one place is enough for position 1.
    EXPECT_EQ(d[0], 5.0);

    const Dense g = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int32_t kind : {kSmatTreeRows, kSmatByColumns, kSmatByRows}) {
        SMatrix* m = general_from(g, 3, 5, kind);
        double dg[3];
        ASSERT_EQ(smat_get_diagonal(m, dg, 0, 2), 0);
        // The diagonal of a 3 x 5 matrix has min(3, 5) = 3 places. The last, (2,2), is g[2 * 5 +
        // 2] = 13, and position 3 is refused although column 3 exists.
        EXPECT_EQ(dg[2], 13.0);
        EXPECT_EQ(smat_get_diagonal(m, dg, 0, 3), kSmatBadPosition);
        double r[5];
        ASSERT_EQ(smat_get_row(m, 1, r, 2), 0);
        EXPECT_EQ(r[1], 0.0);
        EXPECT_EQ(r[2], 8.0);
        EXPECT_EQ(r[4], 10.0);
    }
}

}  // namespace
}  // namespace smat_test

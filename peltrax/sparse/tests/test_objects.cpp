// Matrix objects: creation, sizing and release, element entry and assembly.
#include <climits>
#include <cmath>
#include <cstring>

#include "host/core/pool.h"
#include "peltrax/sparse/tests/smat_fixture.h"

namespace smat_test {
namespace {

using namespace ovr::peltrax;

using ObjectTest = SmatTest;

TEST_F(ObjectTest, SettingsDefaults) {
    SMatrixSettings s{};
    int owner = 0;
    EXPECT_EQ(smat_settings_init(&s, &owner), 0);
    EXPECT_EQ(s.owner_data, &owner);
    EXPECT_EQ(s.pivot_tolerance, 1.110223024625157e-12);
    EXPECT_EQ(s.screen_tolerance, s.pivot_tolerance);
    EXPECT_EQ(s.spare_tolerance, s.pivot_tolerance);
    EXPECT_EQ(s.drop_tolerance, 1.491668147e-154);
}

// A refused creation still leaves a pool behind and the type kSmatEmpty, so the caller owes a
// smat_free even after status 116 or 124. The loop frees the object whatever the status was.
TEST_F(ObjectTest, CreateAcceptsTheAllowedCombinations) {
    struct Case {
        int32_t type, kind, status;
    };
    // Types 2 and 3 take each of the kinds 21, 22 and 23. Type 6 takes 22 and 23, and refuses 21
    // with 116, the same status as for the kinds 1 and 24. The types 0, 1 and 4 give 124 although
    // their kinds are valid ones.
    const Case cases[] = {{2, 21, 0},   {2, 22, 0},   {2, 23, 0},   {3, 21, 0},   {3, 22, 0},  {3, 23, 0},
                          {6, 22, 0},   {6, 23, 0},   {6, 21, 116}, {2, 1, 116},  {3, 24, 116}, {4, 21, 124},
                          {1, 22, 124}, {0, 21, 124}};
    for (const Case& c : cases) {
        SMatrix m{};
        EXPECT_EQ(smat_create(&settings_, &m, c.type, c.kind), c.status) << c.type << "/" << c.kind;
        EXPECT_NE(m.pool, nullptr);
        EXPECT_EQ(m.type, c.status == 0 ? c.type : kSmatEmpty);
        EXPECT_EQ(m.state, 0);
        EXPECT_EQ(m.rows, 0);
        EXPECT_EQ(smat_free(&m), 0);
        EXPECT_EQ(m.pool, nullptr);
        EXPECT_EQ(m.type, kSmatEmpty);
    }
}

TEST_F(ObjectTest, SizingStatusesAndStates) {
    SMatrix* sym = make(kSmatSymmetric, kSmatTreeRows);
    // A 0 x 0 size is accepted but opens nothing: no build pool appears and the state stays 0.
    EXPECT_EQ(smat_set_size(sym, 0, 0), 0);
    EXPECT_EQ(sym->build_pool, nullptr);
    EXPECT_EQ(sym->state, 0);
    // The size check comes before the square check, so 3 x 0 on a symmetric matrix reports
    // kSmatBadSize and not kSmatNotSquare. One zero dimension is an error, while two are not.
    for (auto [r, c] : {std::pair{3, 0}, {0, 2}, {-1, -1}, {-1, 2}}) EXPECT_EQ(smat_set_size(sym, r, c), kSmatBadSize);
    EXPECT_EQ(smat_set_size(sym, 2, 3), kSmatNotSquare);
    ASSERT_EQ(smat_set_size(sym, 5, 5), 0);
    EXPECT_EQ(sym->entry_count, 5);  // the zero diagonal
    EXPECT_NE(sym->build_pool, nullptr);
    // A symmetric matrix counts one triangle with its diagonal: 5 * 6 / 2 = 15. The general 3 x 7
    // matrix below counts all 21 positions.
    EXPECT_EQ(sym->dense_count, 15.0);

    SMatrix* diag = make(kSmatDiagonal, kSmatByColumns);
    EXPECT_EQ(smat_set_size(diag, 4, 5), kSmatNotSquare);
    ASSERT_EQ(smat_set_size(diag, 4, 4), 0);
    double* values = diag->values;
    // A nonzero value goes in first, so that the second sizing has something to clear.
    smat_set_element(diag, 2, 2, 7.0, 0);
    ASSERT_EQ(smat_set_size(diag, 4, 4), 0);
    EXPECT_EQ(diag->values, values);  // kept and zeroed
    EXPECT_EQ(diag->values[2], 0.0);
    EXPECT_EQ(diag->state, 1);
    EXPECT_EQ(diag->entry_count, 4);

    SMatrix* gen = make(kSmatGeneral, kSmatTreeRows);
    ASSERT_EQ(smat_set_size(gen, 3, 7), 0);
    EXPECT_EQ(gen->state, 1);
    EXPECT_EQ(gen->dense_count, 21.0);
    // A block holds 20 nodes for each row, so three rows give 60, and 60 nodes of 40 bytes make
    // the 2400 bytes of the next check.
    EXPECT_EQ(gen->nodes_per_block, 60);
    EXPECT_EQ(gen->block_bytes, 2400);
}

TEST_F(ObjectTest, FreedAndNeverCreatedMatrices) {
    SMatrix never{};
    EXPECT_EQ(smat_free(&never), 0);
    EXPECT_EQ(smat_free(nullptr), 0);
    SMatrix m{};
    ASSERT_EQ(smat_create(&settings_, &m, kSmatGeneral, kSmatTreeRows), 0);
    ASSERT_EQ(smat_set_size(&m, 2, 2), 0);
    ASSERT_EQ(smat_free(&m), 0);
    EXPECT_EQ(smat_set_size(&m, 2, 2), kSmatNoType);
    // Status 0 here does not mean that the value was stored: on a freed matrix the call does
    // nothing, and the count and the reading below stay at zero. Sizing and copying do report
    // kSmatNoType.
    EXPECT_EQ(smat_set_element(&m, 0, 0, 1.0, 0), 0);
    EXPECT_EQ(m.entry_count, 0);
    EXPECT_EQ(smat_get_element(&m, 0, 0), 0.0);
    SMatrix t{};
    EXPECT_EQ(smat_copy(&m, &t, 1), kSmatNoType);
    EXPECT_TRUE(is_missing(smat_trace_product(&m, &m)));
}

TEST_F(ObjectTest, ElementEntryStatuses) {
    struct Case {
        int32_t type, kind, row, col, status;
    };
    // Status 104 is a position outside the matrix, or off the diagonal of a diagonal matrix.
    // Status 117 is a position below the diagonal of a symmetric one, which takes elements with
    // row <= col in each of its kinds.
    const Case cases[] = {
        {2, 21, 2, 1, 0},   {2, 21, 3, 0, 104}, {2, 21, 0, -1, 104}, {2, 23, 1, 2, 0}, {2, 22, 2, 2, 0},
        {3, 21, 1, 2, 0},   {3, 21, 2, 1, 117}, {3, 22, 2, 1, 117},  {3, 23, 0, 2, 0}, {6, 22, 1, 1, 0},
        {6, 23, 1, 2, 104}, {6, 22, 3, 3, 104},
    };
    for (const Case& c : cases) {
        SMatrix* m = make(c.type, c.kind);
        smat_set_size(m, 3, 3);
        EXPECT_EQ(smat_set_element(m, c.row, c.col, 2.5, 0), c.status) << c.type << "/" << c.kind;
        if (c.status == 0) {
            smat_assemble(m, missing());
            EXPECT_EQ(smat_get_element(m, c.row, c.col), 2.5);
        }
    }
    SMatrix* zero = make(kSmatGeneral, kSmatByRows);
    smat_set_size(zero, 0, 0);
    EXPECT_EQ(smat_set_element(zero, 0, 0, 1.0, 0), 0);
}

// The last argument of smat_set_element selects storing (0) or adding (1). One position keeps one
// node however often it is entered: 1.0 + 1.5 + 1.5 = 4.0 with a count of 1.
TEST_F(ObjectTest, TreeRowsAccumulateAndSpillIntoNewBlocks) {
    SMatrix* m = make(kSmatGeneral, kSmatTreeRows);
    ASSERT_EQ(smat_set_size(m, 4, 9), 0);
    smat_set_element(m, 2, 5, 1.0, 0);
    smat_set_element(m, 2, 5, 1.5, 1);
    smat_set_element(m, 2, 5, 1.5, 1);
    EXPECT_EQ(m->entry_count, 1);
    EXPECT_EQ(smat_get_element(m, 2, 5), 4.0);
    // 36 new nodes pass the first block of 80: the rest come from new blocks.
    SMatrix* big = make(kSmatGeneral, kSmatTreeRows);
    ASSERT_EQ(smat_set_size(big, 2, 200), 0);
    // Two rows at 20 nodes each give blocks of 40, so the 200 elements fill five times what one
    // block holds. The second call in the loop adds to an existing node and takes no new one.
    ASSERT_EQ(big->nodes_per_block, 40);
    for (int32_t j = 0; j < 200; ++j) {
        ASSERT_EQ(smat_set_element(big, j % 2, j, j + 0.5, 0), 0);
        ASSERT_EQ(smat_set_element(big, j % 2, j, 1.0, 1), 0);
    }
    EXPECT_EQ(big->entry_count, 200);
    for (int32_t j = 0; j < 200; ++j) EXPECT_EQ(smat_get_element(big, j % 2, j), j + 1.5);
}

// A refused insertion (the count at its limit) links nothing: the next
// insertion finds the tree as it was.
TEST_F(ObjectTest, RefusedInsertionLeavesNoNodeBehind) {
    SMatrix* m = make(kSmatGeneral, kSmatTreeRows);
    ASSERT_EQ(smat_set_size(m, 1, 10), 0);
    smat_set_element(m, 0, 3, 1.0, 0);
    // The count is forced to its limit by hand, since filling a matrix that far is not practical.
    // It must go back to the true number, 1, before the next new element can enter.
    m->entry_count = INT32_MAX;
    EXPECT_EQ(smat_set_element(m, 0, 7, 2.0, 0), kSmatTooMany);
    EXPECT_EQ(smat_set_element(m, 0, 3, 5.0, 1), 0);  // an existing element still takes values
    m->entry_count = 1;
    ASSERT_EQ(smat_set_element(m, 0, 8, 4.0, 0), 0);
    int32_t nodes = 0;
    // Walking the tree finds nodes that the count alone would not show: only columns 3 and 8 may
    // be linked, and a leftover node for column 7 would make three.
    for (AvlNode* node = avl_first(m->row_trees[0]); node != nullptr; node = avl_next(node)) ++nodes;
    EXPECT_EQ(nodes, 2);
    EXPECT_EQ(smat_get_element(m, 0, 7), 0.0);
    EXPECT_EQ(smat_get_element(m, 0, 3), 6.0);
    EXPECT_EQ(smat_get_element(m, 0, 8), 4.0);
}

TEST_F(ObjectTest, NodeBlocksTooLargeToCountAreRefused) {
    // 20 nodes per row for 2^27 rows pass 2^31 nodes.
    SMatrix* m = make(kSmatGeneral, kSmatTreeRows);
    // 20 * 2^27 is 2684354560 nodes, above 2^31 = 2147483648.
    EXPECT_EQ(smat_set_size(m, 1 << 27, 1), kSmatTooMany);
    SMatrix* s = make(kSmatSymmetric, kSmatTreeRows);
    EXPECT_EQ(smat_set_size(s, 1 << 27, 1 << 27), kSmatTooMany);
    EXPECT_EQ(m->rows, 0);  // nothing usable until sized again
    EXPECT_EQ(smat_set_element(m, 5, 0, 1.0, 0), 0);
    // Dense arrays of more than 2147483647 doubles are refused before anything is allocated.
    SMatrix* d = make(kSmatSymmetric, kSmatByRows);
    ASSERT_EQ(smat_set_size(d, 3, 3), 0);
    // One triangle of this size needs 65536 * 65537 / 2 = 2147516416 doubles, just over the limit.
    // The refusal leaves the earlier 3 x 3 matrix usable, unlike the refused tree-row sizing
    // above, which leaves zero rows.
    EXPECT_EQ(smat_set_size(d, 65536, 65536), kSmatTooMany);
    EXPECT_EQ(d->rows, 3);
    EXPECT_EQ(d->dense_count, 6.0);
    EXPECT_EQ(smat_set_element(d, 1, 2, 1.0, 0), 0);
    SMatrix* g = make(kSmatGeneral, kSmatByColumns);
    EXPECT_EQ(smat_set_size(g, 50000, 50000), kSmatTooMany);
}

TEST_F(ObjectTest, AssemblyDropsByTolerance) {
    struct Case {
        const char* name;
        double tolerance;
        int32_t entries;  // stored after assembly
    };
    const double nan = std::nan("");
    // Off-diagonal values: 0, 1e-160, 1e-150, NaN, 1; diagonal 0, 1e-200, 3.
    const Case cases[] = {{"missing", missing(), 8}, {"NaN", nan, 8},        {"infinity", INFINITY, 8},
                          {"zero", 0.0, 7},          {"negative: default", -1.0, 6}, {"1e-140", 1e-140, 5}};
    // A symmetric 3 x 3 matrix has only three off-diagonal positions, so the five values are
    // spread over m and w. Tolerance -1 falls back to the default near 1.49e-154, which drops 0
    // and 1e-160 but keeps 1e-150.
    for (const Case& c : cases) {
        SMatrix* m = make(kSmatSymmetric, kSmatTreeRows);
        ASSERT_EQ(smat_set_size(m, 3, 3), 0);
        smat_set_element(m, 0, 1, 0.0, 0);
        smat_set_element(m, 0, 2, 1e-160, 0);
        smat_set_element(m, 1, 2, 1e-150, 0);
        smat_set_element(m, 1, 1, 1e-200, 0);
        smat_set_element(m, 2, 2, 3.0, 0);
        SMatrix* w = make(kSmatSymmetric, kSmatTreeRows);
        ASSERT_EQ(smat_set_size(w, 3, 3), 0);
        smat_set_element(w, 0, 1, nan, 0);
        smat_set_element(w, 0, 2, 1.0, 0);
        ASSERT_EQ(smat_assemble(m, c.tolerance), 0);
        ASSERT_EQ(smat_assemble(w, c.tolerance), 0);
        // Both matrices hold a full diagonal, and the 3 takes one of them off again. With a
        // missing tolerance this is 6 + 5 - 3 = 8.
        EXPECT_EQ(m->entry_count + w->entry_count - 3, c.entries) << c.name;
        EXPECT_EQ(w->entry_count, 5) << c.name;  // NaN and 1 never drop
        EXPECT_EQ(m->row_start[3], m->entry_count);
        for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(m->col_index[m->row_start[i]], i) << c.name;  // diagonal first
        // A diagonal element under the tolerance keeps its place in the row, as the check above
        // shows, but its value becomes zero: 1e-200 reads as 0.0 at tolerance 1e-140.
        if (c.tolerance >= 1e-150 && !std::isinf(c.tolerance)) {
            EXPECT_EQ(smat_get_element(m, 1, 1), 0.0);
        }
    }
}

TEST_F(ObjectTest, AssembledSymmetricMatrixIsClosed) {
    SMatrix* m = make(kSmatSymmetric, kSmatTreeRows);
    ASSERT_EQ(smat_set_size(m, 4, 4), 0);
    ASSERT_EQ(smat_assemble(m, missing()), 0);
    EXPECT_EQ(m->build_pool, nullptr);
    EXPECT_EQ(m->entry_count, 4);
    for (int32_t i = 0; i <= 4; ++i) EXPECT_EQ(m->row_start[i], i);
    // A second assembly is harmless: it returns 0 and leaves the four zero diagonal elements in
    // place, even with a tolerance of 0.0.
    EXPECT_EQ(smat_assemble(m, 0.0), 0);
    EXPECT_EQ(m->entry_count, 4);
    EXPECT_EQ(smat_set_element(m, 0, 1, 1.0, 0), kSmatNotOpen);
    ASSERT_EQ(smat_set_size(m, 2, 2), 0);  // open again
    EXPECT_EQ(smat_set_element(m, 0, 1, 1.0, 0), 0);
}

}  // namespace
}  // namespace smat_test

namespace smat_test {
namespace {

using namespace ovr::peltrax;

// An allocation the host cannot serve ends the step with 1016; the library
// never returns a null array.
TEST_F(SmatTest, ExhaustedPoolEndsTheStep) {
    auto result = host_.runStep([&] {
        SMatrix m{};
        ASSERT_EQ(smat_create(&settings_, &m, kSmatGeneral, kSmatByColumns), 0);
        // The pool settings change only after creation has succeeded, so it is the sizing that
        // meets the allocation failure.
        host::setPoolSettings({0, false});
        smat_set_size(&m, 40, 40);
        ADD_FAILURE() << "the step went on";
    });
    // The step ends inside smat_set_size, so the defaults are put back out here. Otherwise the
    // following tests would run under the restricted settings.
    host::setPoolSettings({});
    EXPECT_EQ(result.status, 1016);
}

}  // namespace
}  // namespace smat_test

// Tests of the dependent-column elimination with a small two-way model
// described through callbacks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numeric>
#include <random>

#include "common/numeric/blas_wrappers.h"
#include "common/numeric/elim_columns.h"
#include "common/numeric/sweep_select.h"
#include "common/numeric/tests/test_packed_support.h"
#include "common/numeric/tests/test_sweep_runner.h"
#include "common/numeric/vector_kernels.h"

namespace ovr::numeric {
namespace {

using namespace testing;

// Model Intercept A B A*B with a levels of A and b of B: columns 0 | 1..a |
// a+1..a+b | the a·b cells.
struct Model {
    // n is the column total 1 + a + b + a*b, and the coefficient matrix is square, so it is also
    // the row count.
    int a, b, n;
    int first[4], count[4];
    std::vector<EliminationEffect> effects;
    std::vector<std::int32_t> flags;
    // storage owns the numbers and rows points into it. Copying a Model copies those pointers
    // unchanged, so a copy must have its rows rebuilt before use or it would work on the source's
    // numbers.
    std::vector<std::vector<double>> storage;
    std::vector<double*> rows;
    double tol = 1e-9;
    bool no_intercept = false;
};

int effect_columns(const EliminationEffect* e, int what) {
    // record must point at two adjacent ints, first column and column count. Any other query is
    // answered with 0.
    const int* fc = static_cast<const int*>(e->record);
    return what == kEffectFirstColumn ? fc[0] : what == kEffectColumnCount ? fc[1] : 0;
}
// owner is a plain pointer to the Model, so the model must outlive the context and stay at the
// same address.
Model& model_of(EliminationContext* c) { return *static_cast<Model*>(c->owner); }
std::int32_t* flags_of(EliminationContext* c) { return model_of(c).flags.data(); }
double tol_of(EliminationContext* c) { return model_of(c).tol; }
int counts_of(EliminationContext* c, int what) {
    return what == kCountColumns ? model_of(c).n : what == kCountEffects ? 4 : 0;
}
int option_of(EliminationContext* c, int what) {
    return what == kOptionNoIntercept ? model_of(c).no_intercept : 0;
}
// Answers how effect l relates to effect e, with 0 the intercept, 1 A, 2 B and 3 A*B. The
// direction matters: (3, 1) gives kContains because A*B contains A, while (1, 3) gives
// kContainedBy. A and B are unrelated to each other.
int contains_of(EliminationContext*, int l, int e) {
    if (l == e) return kContainsEqual;
    if (e == 0 || (l == 3 && (e == 1 || e == 2))) return kContains;
    if (l == 0 || (e == 3 && (l == 1 || l == 2))) return kContainedBy;
    return kContainsUnrelated;
}

// Rows of G·X'X for an unbalanced design with the given cell counts.
void fill_rows(Model& m, const std::vector<int>& cells) {
    const int n = m.n;
    Dense xtx(n * n, 0.0);
    for (int i = 0; i < m.a; ++i)
        for (int j = 0; j < m.b; ++j) {
            // The indicator row of one cell. With a = 3 and b = 2, cell i = 1, j = 0 sets columns
            // 0, 2, 4 and 8.
            std::vector<double> x(n, 0.0);
            x[0] = 1;
            x[1 + i] = 1;
            x[1 + m.a + j] = 1;
            x[1 + m.a + m.b + i * m.b + j] = 1;
            // The cell count acts as a weight, which equals adding the same row w times.
            const int w = cells[i * m.b + j];
            for (int r = 0; r < n; ++r)
                for (int c = 0; c < n; ++c) xtx[r * n + c] += w * x[r] * x[c];
        }
    std::vector<double> g = to_packed(xtx, n), diag(n), work(n);
    std::string mask(n, '0');
    // The sweep turns the packed X'X into a generalized inverse in place. The columns are linearly
    // dependent, since the A columns add up to the intercept, so the tolerance has to reject some
    // pivots.
    sweep_select_pivots(g.data(), 0, n - 1, n, mask.data(), diag.data(), work.data(), 1e-9, nullptr,
                        "zd0", nullptr, 0);
    const Dense gd = to_dense(g, n);
    m.storage.assign(n, std::vector<double>(n, 0.0));
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c)
            for (int k = 0; k < n; ++k) m.storage[r][c] += gd[r * n + k] * xtx[k * n + c];
    m.rows.resize(n);
    // These pointers hold only while storage is not reallocated, so they are taken after it has
    // been filled.
    for (int r = 0; r < n; ++r) m.rows[r] = m.storage[r].data();
    m.flags.assign(n, 1);
}

Model make_model(int a, int b, const std::vector<int>& cells) {
    Model m;
    m.a = a;
    m.b = b;
    m.n = 1 + a + b + a * b;
    // For a = 3 and b = 2 the effects start at columns 0, 1, 4 and 6 with 1, 3, 2 and 6 columns,
    // 12 in all.
    const int first[4] = {0, 1, 1 + a, 1 + a + b}, count[4] = {1, a, b, a * b};
    std::memcpy(m.first, first, sizeof first);
    std::memcpy(m.count, count, sizeof count);
    fill_rows(m, cells);
    return m;
}

EliminationContext context_for(Model& m) {
    // The effect list is rebuilt on each call, so a record pointer set by a test must be assigned
    // after this function, not before. The context keeps raw pointers into rows and effects, and
    // neither vector may grow while it is in use.
    m.effects.clear();
    for (int e = 0; e < 4; ++e) m.effects.push_back({&effect_columns, nullptr, &m.first[e]});
    // effect_columns reads {first, count}: keep them adjacent.
    return EliminationContext{&flags_of,  &tol_of,    &m,           m.rows.data(), m.effects.data(),
                              &counts_of, &option_of, &contains_of, nullptr,       nullptr};
}

// Flags are 0 or 1, so their sum is the number of active rows.
int active_count(const Model& m) { return std::accumulate(m.flags.begin(), m.flags.end(), 0); }

// Three columns, one per effect (intercept, X, Z), worked by hand.
struct HandCase {
    std::vector<std::vector<double>> storage{{1.0, 0.5, 0.2}, {0.0, 0.0, 2.0}, {0.3, 4.0, 6.0}};
    std::vector<double*> rows;
    std::vector<std::int32_t> flags{1, 1, 1};
    int fc[3][2] = {{0, 1}, {1, 1}, {2, 1}};
    std::vector<EliminationEffect> effects;
    bool no_intercept = false;
};
std::int32_t* hand_flags(EliminationContext* c) {
    return static_cast<HandCase*>(c->owner)->flags.data();
}
double hand_tol(EliminationContext*) { return 1e-9; }
// There are three columns and also three effects, so both queries get the same answer.
int hand_counts(EliminationContext*, int what) { return what == kCountColumns ? 3 : 3; }
int hand_option(EliminationContext* c, int what) {
    return what == kOptionNoIntercept && static_cast<HandCase*>(c->owner)->no_intercept;
}
// X and Z both contain the intercept but are unrelated to each other, so testing X eliminates Z.
int hand_contains(EliminationContext*, int l, int e) {
    return l == e   ? kContainsEqual
           : e == 0 ? kContains
           : l == 0 ? kContainedBy
                    : kContainsUnrelated;
}
// Appends to rows and effects without clearing them, so call it once per case; h must stay in
// place afterwards.
EliminationContext hand_context(HandCase& h) {
    for (auto& r : h.storage) h.rows.push_back(r.data());
    for (auto& f : h.fc) h.effects.push_back({&effect_columns, nullptr, f});
    return {&hand_flags,  &hand_tol,      &h,      h.rows.data(), h.effects.data(), &hand_counts,
            &hand_option, &hand_contains, nullptr, nullptr};
}

TEST(EliminateColumns, TypeTwoByHand) {
    // Testing X: row 0 leaves (intercept); Z's column takes row 1 as pivot
    // (scaled to (0,0,1)) and is cleared from row 2, giving (0.3,4,0); X's own
    // row 1 is now inactive, so row 2 becomes its pivot, scaled by 1/4 and
    // copied into position 1.
    HandCase h;
    EliminationContext ctx = hand_context(h);
    eliminate_dependent_columns(kEliminateType2, &ctx, 1);
    EXPECT_EQ(h.flags, (std::vector<std::int32_t>{0, 1, 0}));
    // This is 0.3 / 4, the first entry of row 2 after scaling by its pivot.
    EXPECT_DOUBLE_EQ(h.storage[1][0], 0.075);
    EXPECT_EQ(h.storage[1][1], 1.0);
    EXPECT_EQ(h.storage[1][2], 0.0);

    // Without an intercept, effect 0 is eliminated like any other: column 0
    // takes row 0 as pivot and clears it from row 2 (0.3 > tol).
    HandCase g;
    g.no_intercept = true;
    EliminationContext gctx = hand_context(g);
    eliminate_dependent_columns(kEliminateType2, &gctx, 1);
    EXPECT_EQ(g.flags, (std::vector<std::int32_t>{0, 1, 0}));
    // Subtracting 0.3 times row 0 from row 2 gives (0, 3.85, 5.94). Z's pivot then clears the last
    // entry, and dividing by 3.85 leaves (0, 1, 0) for position 1.
    EXPECT_EQ(g.storage[1][0], 0.0);
    EXPECT_DOUBLE_EQ(g.storage[1][1], 1.0);
}

TEST(EliminateColumns, TypeTwoOnAModelKeepsContainingEffects) {
    const std::vector<int> cells{1, 2, 3, 1, 2, 2};  // 3 x 2, unbalanced
    for (int tested : {1, 2, 3}) {
        Model m = make_model(3, 2, cells);
        int fc[4][2];
        for (int e = 0; e < 4; ++e) fc[e][0] = m.first[e], fc[e][1] = m.count[e];
        EliminationContext ctx = context_for(m);
        // Points each effect at its own {first, count} pair. fc must stay alive until the
        // elimination has returned.
        for (int e = 0; e < 4; ++e) m.effects[e].record = fc[e];
        eliminate_dependent_columns(kEliminateType2, &ctx, tested);
        EXPECT_EQ(m.flags[0], 0) << "intercept row inactive";
        EXPECT_GT(active_count(m), 0);
        for (int l = 1; l < 4; ++l) {
            // Testing A keeps A and A*B and eliminates B; testing A*B keeps only A*B itself.
            const bool kept = l == tested || contains_of(nullptr, l, tested) == kContains;
            double largest = 0.0;
            for (int r = 0; r < m.n; ++r) {
                // Inactive rows are skipped because used pivots still hold nonzero entries in the
                // eliminated columns.
                if (!m.flags[r]) continue;
                for (int col = fc[l][0]; col < fc[l][0] + fc[l][1]; ++col)
                    largest = std::fmax(largest, std::fabs(m.rows[r][col]));
            }
            // Eliminated columns end at zero up to rounding of later steps.
            if (kept) {
                EXPECT_GT(largest, 1e-9) << "effect " << l << " testing " << tested;
            } else {
                EXPECT_LT(largest, 1e-12) << "effect " << l << " testing " << tested;
            }
        }
    }
}

TEST(EliminateColumns, TypeThreeRowsAreOrthogonalToOutsideRows) {
    Model m = make_model(3, 2, {1, 2, 3, 1, 2, 2});
    int fc[4][2];
    for (int e = 0; e < 4; ++e) fc[e][0] = m.first[e], fc[e][1] = m.count[e];
    EliminationContext ctx = context_for(m);
    for (int e = 0; e < 4; ++e) m.effects[e].record = fc[e];
    // Type 3 starts from the rows that type 2 leaves, so the order of the two calls matters. The
    // flags are saved in between to tell which outside rows were still active when type 3 began.
    eliminate_dependent_columns(kEliminateType2, &ctx, 1);
    const std::vector<std::int32_t> before = m.flags;
    eliminate_dependent_columns(kEliminateType3, &ctx, 1);
    for (int i = 0; i < m.n; ++i) {
        // Rows 1 to 3 belong to the tested effect A and are not projected out; rows already
        // inactive before type 3 are not its concern.
        if (!before[i] || (i >= 1 && i < 4)) continue;
        EXPECT_EQ(m.flags[i], 0);
        for (int r = 0; r < m.n; ++r) {
            if (!m.flags[r]) continue;
            // The deactivated row keeps its numbers, so it can still be compared with the rows
            // that remain.
            EXPECT_NEAR(dot_product(m.rows[r], m.rows[i], m.n), 0.0, 1e-9);
        }
    }
}

TEST(EliminateColumns, SmallRowsAndUnknownModes) {
    Model m = make_model(2, 2, {1, 1, 1, 1});
    int fc[4][2];
    for (int e = 0; e < 4; ++e) fc[e][0] = m.first[e], fc[e][1] = m.count[e];
    EliminationContext ctx = context_for(m);
    for (int e = 0; e < 4; ++e) m.effects[e].record = fc[e];
    // A tiny outside row is deactivated without touching the others.
    for (int r = 0; r < m.n; ++r) m.flags[r] = 0;
    // Leaves just two active rows: row 1 belongs to the tested effect with columns 1 and 2, and
    // row 5 lies outside it.
    m.flags[1] = m.flags[5] = 1;
    std::fill(m.storage[5].begin(), m.storage[5].end(), 1e-6);  // squared norm 9e-12 <= tol
    const std::vector<double> row1 = m.storage[1];
    eliminate_dependent_columns(kEliminateType3, &ctx, 1);
    EXPECT_EQ(m.flags[5], 0);
    EXPECT_EQ(m.flags[1], 1);
    // Bitwise equality shows that no projection was applied at all, not merely that its effect was
    // small.
    EXPECT_TRUE(bitwise_equal(m.storage[1], row1));
    // Other modes do nothing.
    const auto flags = m.flags;
    eliminate_dependent_columns(1, &ctx, 1);
    EXPECT_EQ(m.flags, flags);
}

TEST(EliminateColumns, ThreadedTypeThreeEqualsSerial) {
    // A large random coefficient matrix: 340 rows, the tested effect's
    // columns 10..19; more than 299 rows stay active, so projections split.
    const int n = 340;
    auto build = [&](Model& m) {
        m.n = n;
        m.first[0] = 0, m.count[0] = 1;
        m.first[1] = 10, m.count[1] = 10;
        m.storage.assign(n, std::vector<double>(n));
        // The fixed local seed gives every model built here identical numbers, without which the
        // bitwise comparisons would mean nothing.
        std::mt19937_64 local(99);
        std::normal_distribution<double> z;
        for (auto& row : m.storage)
            for (double& v : row) v = z(local);
        m.rows.resize(n);
        for (int r = 0; r < n; ++r) m.rows[r] = m.storage[r].data();
        m.flags.assign(n, 1);
    };
    Model serial, threaded;
    build(serial);
    build(threaded);
    int fc[2][2] = {{0, 1}, {10, 10}};
    EliminationContext cs = context_for(serial), ct = context_for(threaded);
    for (EliminationContext* c : {&cs, &ct}) {
        Model& m = model_of(c);
        m.effects[0].record = fc[0];
        m.effects[1].record = fc[1];
    }
    ThreadRunnerStats stats;
    EliminationThreads th;
    th.runner = thread_runner(4, &stats);
    th.threads = 4;
    ct.threads = &th;
    // The 330 outside rows drop out one at a time, so the active count falls from 339 to 10 in the
    // course of the call. Large and small projections are therefore both exercised.
    eliminate_dependent_columns(kEliminateType3, &cs, 1);
    eliminate_dependent_columns(kEliminateType3, &ct, 1);
    // Without this check the comparison would also pass if the threaded context had quietly run
    // serially.
    EXPECT_GT(stats.calls.load(), 0);
    EXPECT_FALSE(th.pool_failed);
    EXPECT_EQ(serial.flags, threaded.flags);
    for (int r = 0; r < n; ++r)
        ASSERT_TRUE(bitwise_equal(serial.storage[r], threaded.storage[r])) << r;

    // Threads asked for without a usable runner: serial, and reported.
    Model again;
    build(again);
    EliminationContext ca = context_for(again);
    again.effects[0].record = fc[0];
    again.effects[1].record = fc[1];
    EliminationThreads none;
    // The runner keeps its default while four threads are requested, which forces the serial path.
    none.threads = 4;
    ca.threads = &none;
    eliminate_dependent_columns(kEliminateType3, &ca, 1);
    EXPECT_TRUE(none.pool_failed);
    for (int r = 0; r < n; ++r) ASSERT_TRUE(bitwise_equal(serial.storage[r], again.storage[r]));
}

}  // namespace
}  // namespace ovr::numeric

namespace ovr::numeric {
namespace {

using namespace testing;

// The elimination as written first: every pivot applied at once to every
// active row, one row after another. The blocked and threaded forms must give
// the same bits.
struct Reference {
    double** rows;
    std::int32_t* flags;
    int n;
    double tol;

    // Subtracts row[m] times the pivot row g from each active row, relying on g having been scaled
    // to 1 in column m. The pivot must be inactive by now, or it would be subtracted from itself
    // and wiped out.
    void eliminate(const double* g, int m) {
        for (int o = 0; o < n; ++o) {
            if (!flags[o]) continue;
            double* row = rows[o];
            if (std::fabs(row[m]) > tol)
                blas::daxpy(n, -row[m], g, 1, row, 1);
            else if (row[m] != 0.0)
                row[m] = 0.0;
        }
    }
    // Returns the lowest active row in [from, to) whose entry in column m exceeds the tolerance,
    // or -1. Taking the first rather than the largest entry fixes the pivot order, which a
    // bit-for-bit comparison depends on.
    int first(int m, int from, int to) {
        for (int g = from; g < to; ++g)
            if (flags[g] && std::fabs(rows[g][m]) > tol) return g;
        return -1;
    }
    void normalise(double* row, int m) {
        // A pivot that is already exactly 1 skips the scaling.
        if (row[m] != 1.0) scale_vector(row, row, n, 1.0 / row[m]);
    }
    // The layout as the context reports it.
    static int first_of(const Model& md, int e) {
        return effect_columns(&md.effects[std::size_t(e)], kEffectFirstColumn);
    }
    static int count_of(const Model& md, int e) {
        return effect_columns(&md.effects[std::size_t(e)], kEffectColumnCount);
    }
    // Works in three passes: clear the columns of effects that neither are nor contain the tested
    // one, refill the tested effect's inactive row positions, then drop rows that have become
    // negligible. md supplies only the layout; the numbers come from rows and flags.
    void mode0(const Model& md, int tested) {
        if (!md.no_intercept && tested != 0) flags[0] = 0;
        for (int l = md.no_intercept ? 0 : 1; l < 4; ++l) {
            if (l == tested || contains_of(nullptr, l, tested) == kContains) continue;
            for (int m = first_of(md, l); m < first_of(md, l) + count_of(md, l); ++m) {
                // The search covers all active rows, so a row in the tested effect's own range can
                // be used up as a pivot here. The second pass repairs such gaps.
                const int g = first(m, 0, n);
                // No pivot means the column is already negligible in every active row.
                if (g < 0) continue;
                normalise(rows[g], m);
                flags[g] = 0;
                eliminate(rows[g], m);
            }
        }
        const int b = first_of(md, tested), c = count_of(md, tested);
        for (int k = b; k < b + c; ++k) {
            if (flags[k]) continue;
            // Rows before the tested range are tried first, then those after it. Rows inside the
            // range are not candidates, as moving one would only open another gap.
            int p = first(k, 0, b);
            if (p < 0) p = first(k, b + c, n);
            if (p < 0) continue;
            normalise(rows[p], k);
            flags[p] = 0;
            // Row k is still inactive here, so its stale contents are not updated. They are then
            // overwritten by the finished pivot row, and only after that is k made active.
            eliminate(rows[p], k);
            std::memcpy(rows[k], rows[p], sizeof(double) * static_cast<std::size_t>(n));
            flags[k] = 1;
        }
        for (int i = 0; i < n; ++i) {
            if (!flags[i]) continue;
            bool any = false;
            // The test is >= here but > in the pivot search: a row whose largest entry equals tol
            // stays active, although that entry could not serve as a pivot.
            for (int j = 0; j < n && !any; ++j) any = std::fabs(rows[i][j]) >= tol;
            if (!any) flags[i] = 0;
        }
    }
    // Projects each active row outside the tested range out of the remaining active rows, one
    // after another. Later outside rows are already reduced by earlier ones, so the final rows end
    // orthogonal to all of them up to the tolerance.
    void mode3(const Model& md, int tested) {
        const int b = first_of(md, tested), c = count_of(md, tested);
        for (int i = 0; i < n; ++i) {
            if (!flags[i] || (i >= b && i < b + c)) continue;
            // Cleared before the inner loop so that the row is not projected out of itself.
            flags[i] = 0;
            const double s = dot_product(rows[i], rows[i], n);
            // A row with a negligible squared norm is dropped without projecting, which also
            // avoids dividing by zero.
            if (s <= tol) continue;
            for (int l = 0; l < n; ++l) {
                if (!flags[l]) continue;
                // With rows[i] = (2, 0) and rows[l] = (3, 1), s is 4 and g is 6 / 4 = 1.5, which
                // leaves (0, 1).
                const double g = dot_product(rows[i], rows[l], n) / s;
                if (std::fabs(g) > tol) blas::daxpy(n, -g, rows[i], 1, rows[l], 1);
            }
        }
    }
};

// Intercept A B A*B with a levels of A and b of B: a G·X'X from unbalanced
// cells, or random rows (every elimination then touches every row).
Model sized_model(int a, int b, bool random_rows) {
    if (!random_rows) {
        std::vector<int> cells(static_cast<std::size_t>(a * b));
        // The counts cycle through 1, 2, 3, so the design is unbalanced and has no empty cell.
        for (int i = 0; i < a * b; ++i) cells[std::size_t(i)] = 1 + (i * 7) % 3;
        return make_model(a, b, cells);
    }
    Model m;
    m.a = a;
    m.b = b;
    m.n = 1 + a + b + a * b;
    // The seed depends on the sizes alone, so a given shape produces the same rows on every run.
    std::mt19937_64 gen(uint64_t(a * 100 + b));
    std::normal_distribution<double> z;
    m.storage.assign(std::size_t(m.n), std::vector<double>(std::size_t(m.n)));
    for (auto& row : m.storage)
        for (double& v : row) v = z(gen);
    m.flags.assign(std::size_t(m.n), 1);
    return m;
}

TEST(EliminateColumns, BlockedAndThreadedFormsEqualTheImmediateEliminationBitForBit) {
    struct Size {
        int a, b;
        bool random_rows;
    };
    // 299 columns of a G X'X, 304 of random rows.
    const Size sizes[] = {{12, 22, false}, {15, 18, true}};
    ThreadRunnerStats stats;
    for (const Size& sz : sizes) {
        const Model base = sized_model(sz.a, sz.b, sz.random_rows);
        for (int tested : {1, 3}) {
            SCOPED_TRACE(::testing::Message() << "n " << base.n << " effect " << tested);
            Model ref = base, serial = base, threaded = base;
            for (Model* m : {&ref, &serial, &threaded}) {
                // The copies above still point at base's storage. Without this step all three
                // models would alter the same numbers.
                m->rows.resize(std::size_t(m->n));
                for (int r = 0; r < m->n; ++r)
                    m->rows[std::size_t(r)] = m->storage[std::size_t(r)].data();
            }
            // Called only to fill ref.effects, which the reference reads for its layout; the
            // returned context is not needed.
            context_for(ref);
            Reference rr{ref.rows.data(), ref.flags.data(), ref.n, ref.tol};
            EliminationContext cs = context_for(serial), ct = context_for(threaded);
            int layout[4][2] = {
                {0, 1}, {1, sz.a}, {1 + sz.a, sz.b}, {1 + sz.a + sz.b, sz.a * sz.b}};
            for (Model* m : {&ref, &serial, &threaded})
                for (int e = 0; e < 4; ++e) m->effects[std::size_t(e)].record = layout[e];
            EliminationThreads th;
            th.runner = thread_runner(4, &stats);
            th.threads = 4;
            ct.threads = &th;
            // Type 3 continues from the state left by type 2, and comparing after each mode shows
            // which of them first diverges.
            for (int mode : {kEliminateType2, kEliminateType3}) {
                SCOPED_TRACE(::testing::Message() << "mode " << mode);
                if (mode == kEliminateType2)
                    rr.mode0(ref, tested);
                else
                    rr.mode3(ref, tested);
                eliminate_dependent_columns(mode, &cs, tested);
                eliminate_dependent_columns(mode, &ct, tested);
                ASSERT_EQ(ref.flags, serial.flags);
                ASSERT_EQ(ref.flags, threaded.flags);
                for (std::size_t r = 0; r < std::size_t(base.n); ++r) {
                    ASSERT_TRUE(bitwise_equal(ref.storage[r], serial.storage[r])) << r;
                    ASSERT_TRUE(bitwise_equal(ref.storage[r], threaded.storage[r])) << r;
                }
            }
            EXPECT_FALSE(th.pool_failed);
        }
    }
    // The random rows keep most rows active: the work was split.
    EXPECT_GT(stats.calls.load(), 0);
}

}  // namespace
}  // namespace ovr::numeric

// Tests of the dependent-column elimination with a small two-way model
// described through callbacks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numeric>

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
    int a, b, n;
    int first[4], count[4];
    std::vector<EliminationEffect> effects;
    std::vector<std::int32_t> flags;
    std::vector<std::vector<double>> storage;
    std::vector<double*> rows;
    double tol = 1e-9;
    bool no_intercept = false;
};

int effect_columns(const EliminationEffect* e, int what) {
    const int* fc = static_cast<const int*>(e->record);
    return what == kEffectFirstColumn ? fc[0] : what == kEffectColumnCount ? fc[1] : 0;
}
Model& model_of(EliminationContext* c) { return *static_cast<Model*>(c->owner); }
std::int32_t* flags_of(EliminationContext* c) { return model_of(c).flags.data(); }
double tol_of(EliminationContext* c) { return model_of(c).tol; }
int counts_of(EliminationContext* c, int what) {
    return what == kCountColumns ? model_of(c).n : what == kCountEffects ? 4 : 0;
}
int option_of(EliminationContext* c, int what) {
    return what == kOptionNoIntercept ? model_of(c).no_intercept : 0;
}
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
            std::vector<double> x(n, 0.0);
            x[0] = 1;
            x[1 + i] = 1;
            x[1 + m.a + j] = 1;
            x[1 + m.a + m.b + i * m.b + j] = 1;
            const int w = cells[i * m.b + j];
            for (int r = 0; r < n; ++r)
                for (int c = 0; c < n; ++c) xtx[r * n + c] += w * x[r] * x[c];
        }
    std::vector<double> g = to_packed(xtx, n), diag(n), work(n);
    std::string mask(n, '0');
    sweep_select_pivots(g.data(), 0, n - 1, n, mask.data(), diag.data(), work.data(), 1e-9, nullptr,
                        "zd0", nullptr, 0);
    const Dense gd = to_dense(g, n);
    m.storage.assign(n, std::vector<double>(n, 0.0));
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c)
            for (int k = 0; k < n; ++k) m.storage[r][c] += gd[r * n + k] * xtx[k * n + c];
    m.rows.resize(n);
    for (int r = 0; r < n; ++r) m.rows[r] = m.storage[r].data();
    m.flags.assign(n, 1);
}

Model make_model(int a, int b, const std::vector<int>& cells) {
    Model m;
    m.a = a;
    m.b = b;
    m.n = 1 + a + b + a * b;
    const int first[4] = {0, 1, 1 + a, 1 + a + b}, count[4] = {1, a, b, a * b};
    std::memcpy(m.first, first, sizeof first);
    std::memcpy(m.count, count, sizeof count);
    fill_rows(m, cells);
    return m;
}

EliminationContext context_for(Model& m) {
    m.effects.clear();
    for (int e = 0; e < 4; ++e) m.effects.push_back({&effect_columns, nullptr, &m.first[e]});
    // effect_columns reads {first, count}: keep them adjacent.
    return EliminationContext{&flags_of,  &tol_of,    &m,           m.rows.data(), m.effects.data(),
                              &counts_of, &option_of, &contains_of, nullptr,       nullptr};
}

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
int hand_counts(EliminationContext*, int what) { return what == kCountColumns ? 3 : 3; }
int hand_option(EliminationContext* c, int what) {
    return what == kOptionNoIntercept && static_cast<HandCase*>(c->owner)->no_intercept;
}
int hand_contains(EliminationContext*, int l, int e) {
    return l == e   ? kContainsEqual
           : e == 0 ? kContains
           : l == 0 ? kContainedBy
                    : kContainsUnrelated;
}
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
        for (int e = 0; e < 4; ++e) m.effects[e].record = fc[e];
        eliminate_dependent_columns(kEliminateType2, &ctx, tested);
        EXPECT_EQ(m.flags[0], 0) << "intercept row inactive";
        EXPECT_GT(active_count(m), 0);
        for (int l = 1; l < 4; ++l) {
            const bool kept = l == tested || contains_of(nullptr, l, tested) == kContains;
            double largest = 0.0;
            for (int r = 0; r < m.n; ++r) {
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
    eliminate_dependent_columns(kEliminateType2, &ctx, 1);
    const std::vector<std::int32_t> before = m.flags;
    eliminate_dependent_columns(kEliminateType3, &ctx, 1);
    for (int i = 0; i < m.n; ++i) {
        if (!before[i] || (i >= 1 && i < 4)) continue;
        EXPECT_EQ(m.flags[i], 0);
        for (int r = 0; r < m.n; ++r) {
            if (!m.flags[r]) continue;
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
    m.flags[1] = m.flags[5] = 1;
    std::fill(m.storage[5].begin(), m.storage[5].end(), 1e-6);  // squared norm 9e-12 <= tol
    const std::vector<double> row1 = m.storage[1];
    eliminate_dependent_columns(kEliminateType3, &ctx, 1);
    EXPECT_EQ(m.flags[5], 0);
    EXPECT_EQ(m.flags[1], 1);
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
    eliminate_dependent_columns(kEliminateType3, &cs, 1);
    eliminate_dependent_columns(kEliminateType3, &ct, 1);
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
    none.threads = 4;
    ca.threads = &none;
    eliminate_dependent_columns(kEliminateType3, &ca, 1);
    EXPECT_TRUE(none.pool_failed);
    for (int r = 0; r < n; ++r) ASSERT_TRUE(bitwise_equal(serial.storage[r], again.storage[r]));
}

}  // namespace
}  // namespace ovr::numeric

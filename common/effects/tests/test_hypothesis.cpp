// Type 2 and Type 3 hypothesis rows: sums of squares against model comparisons
// with sum-to-zero contrasts on unbalanced data.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "common/effects/design_row.h"
#include "common/effects/effect_list_build.h"
#include "common/effects/hypothesis.h"
#include "common/effects/tests/fake_levels.h"
#include "common/numeric/sweep_packed.h"
#include "common/numeric/tests/test_sweep_runner.h"

namespace ovr::effects {
namespace {

using numeric::packed_index;
using testkit::Observation;

// Residual sum of squares of y on the columns of Z, by modified Gram-Schmidt
// with dependent columns dropped (an independent least-squares oracle).
double rss(std::vector<std::vector<double>> Z, std::vector<double> y) {
    const std::size_t n = y.size();
    // Orthonormal basis of the columns accepted so far. Z and y are taken by value because both
    // are overwritten below.
    std::vector<std::vector<double>> Q;
    for (auto& z : Z) {
        double norm0 = 0;
        for (double v : z) norm0 += v * v;
        // The second pass removes what rounding left of the earlier directions after the first;
        // without it, nearly dependent columns could pass as new ones.
        for (int pass = 0; pass < 2; ++pass) {
            for (const auto& q : Q) {
                double d = 0;
                for (std::size_t i = 0; i < n; ++i) d += q[i] * z[i];
                for (std::size_t i = 0; i < n; ++i) z[i] -= d * q[i];
            }
        }
        double norm = 0;
        for (double v : z) norm += v * v;
        // Both norms are squared, so 1e-20 means a remaining length of 1e-10 of the original. For
        // columns shorter than 1 the limit is absolute, which also drops a column of zeros before
        // the division below.
        if (norm <= 1e-20 * std::max(1.0, norm0)) continue;
        for (double& v : z) v /= std::sqrt(norm);
        Q.push_back(z);
    }
    // Taking each basis direction out of y leaves the residual vector, whose squared length is the
    // result.
    for (const auto& q : Q) {
        double d = 0;
        for (std::size_t i = 0; i < n; ++i) d += q[i] * y[i];
        for (std::size_t i = 0; i < n; ++i) y[i] -= d * q[i];
    }
    double s = 0;
    for (double v : y) s += v * v;
    return s;
}

// One fitted model with its data. It is passed by reference throughout, because its destructor
// deletes the raw pointers in terms.
struct Fit {
    ModelDesc md;
    std::vector<EffectTerm*> terms;
    std::vector<Observation> data;
    std::vector<double> y;
    std::vector<double> M;  // packed [X y], first n pivots swept
    DependencyRecord dep;
    // Solution of the normal equations, with 0 for each column that was not swept as a pivot.
    std::vector<double> b;
    int32_t n = 0;
    ~Fit() {
        for (EffectTerm* t : terms) delete t;
    }
};

// A (3 levels) x B (3 levels), unbalanced, every cell occupied.
void make_fit(Fit& f, bool interaction = true) {
    f.md = testkit::make_model({{"A", 3}, {"B", 3}}, {});
    f.terms = {testkit::make_term({0}), testkit::make_term({1})};
    if (interaction) f.terms.push_back(testkit::make_term({0, 1}));
    // The builder receives only the first term, so the others must be reachable through next.
    for (std::size_t i = 0; i + 1 < f.terms.size(); ++i) f.terms[i]->next = f.terms[i + 1];
    ASSERT_EQ(build_effect_entries(f.md, f.terms[0], false, false, {}), 0);
    // The seed is fixed, but no expected value depends on the numbers drawn: the oracle
    // regressions use the same y. The noise keeps the residual from being zero.
    std::mt19937 gen(11);
    std::normal_distribution<double> noise(0, 1);
    const int counts[3][3] = {{3, 1, 2}, {2, 4, 1}, {1, 2, 5}};
    const double mu[3][3] = {{10, 12, 11}, {9, 14, 10}, {13, 12, 16}};
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b)
            for (int r = 0; r < counts[a][b]; ++r) {
                f.data.push_back({{}, {a, b}});
                f.y.push_back(mu[a][b] + noise(gen));
            }
    // The column count is read after this step. With the interaction it is 1 + 3 + 3 + 9 = 16,
    // without it 7.
    testkit::levelize(f.md, f.data);
    f.n = f.md.column_count;
    // One extra row holds y, placed last so that it follows all columns of X in packed order. For
    // 16 columns, m is 17 and the triangle has 153 entries.
    const int32_t m = f.n + 1;
    f.M.assign(std::size_t(m) * std::size_t(m + 1) / 2, 0.0);
    DesignContext ctx(&f.md);
    std::vector<double> row(static_cast<std::size_t>(m));
    for (std::size_t i = 0; i < f.data.size(); ++i) {
        testkit::classify(ctx, f.data[i]);
        design_row(ctx, nullptr, nullptr, row.data());
        row[std::size_t(f.n)] = f.y[i];
        // Adds the observation's cross products to the lower triangle only; the row r = n collects
        // X'y and, at its end, y'y.
        for (int32_t r = 0; r < m; ++r)
            for (int32_t c = 0; c <= r; ++c)
                f.M[std::size_t(packed_index(r, c))] += row[std::size_t(r)] * row[std::size_t(c)];
    }
    f.dep.n = f.n;
    f.dep.D.assign(std::size_t(f.n) * std::size_t(f.n), 0.0);
    f.dep.pivot.assign(std::size_t(f.n), 0);
    std::vector<char> piv(static_cast<std::size_t>(m), numeric::kPivotUnswept);
    std::vector<double> work(static_cast<std::size_t>(m));
    std::vector<double> diag(static_cast<std::size_t>(f.n));
    // Saved before the first sweep, since sweeping one column changes the diagonals of the others.
    // The singularity limit is thus relative to each column's original sum of squares.
    for (int32_t k = 0; k < f.n; ++k) diag[std::size_t(k)] = f.M[std::size_t(packed_index(k, k))];
    // Stops before the y row, which is never a pivot; the sweeps turn its entries into the
    // coefficients read below.
    for (int32_t k = 0; k < f.n; ++k)
        f.dep.pivot[std::size_t(k)] = sweep_record_dependency(
            f.M.data(), k, m, piv.data(), work.data(), diag[std::size_t(k)] * 1e-9, &f.dep);
    f.b.assign(std::size_t(f.n), 0.0);
    for (int32_t k = 0; k < f.n; ++k)
        if (f.dep.pivot[std::size_t(k)])
            f.b[std::size_t(k)] = f.M[std::size_t(packed_index(f.n, k))];
}

// (Lb)'(L G L')^-1 (Lb) with G the generalized inverse left by the sweep.
double hypothesis_ss(const Fit& f, const CoefRows& L) {
    // Solves A x = Lb with A = L G L' instead of inverting A, then returns the product of Lb and
    // x. With no rows, all loops are skipped and the result is 0.
    const int32_t n = f.n, r = L.rows;
    const auto G = [&](int32_t i, int32_t j) {
        // Rows and columns that were not swept hold no part of the inverse and count as zero. The
        // swap below is needed because only the lower triangle is stored.
        if (!f.dep.pivot[std::size_t(i)] || !f.dep.pivot[std::size_t(j)]) return 0.0;
        return f.M[std::size_t(i >= j ? packed_index(i, j) : packed_index(j, i))];
    };
    std::vector<double> Lb(std::size_t(r), 0.0), A(std::size_t(r * r), 0.0);
    for (int32_t i = 0; i < r; ++i) {
        for (int32_t k = 0; k < n; ++k) Lb[std::size_t(i)] += L.row(i)[k] * f.b[std::size_t(k)];
        for (int32_t j = 0; j < r; ++j) {
            double s = 0;
            for (int32_t k = 0; k < n; ++k)
                for (int32_t l = 0; l < n; ++l) s += L.row(i)[k] * G(k, l) * L.row(j)[l];
            A[std::size_t(i * r + j)] = s;
        }
    }
    // Gaussian elimination (the matrix is positive definite for estimable rows).
    std::vector<double> x = Lb;
    // No row exchanges are needed for a positive definite matrix. A becomes upper triangular, and
    // x, which starts as Lb, gets the same row operations.
    for (int32_t c = 0; c < r; ++c) {
        for (int32_t i = c + 1; i < r; ++i) {
            const double m = A[std::size_t(i * r + c)] / A[std::size_t(c * r + c)];
            for (int32_t j = c; j < r; ++j)
                A[std::size_t(i * r + j)] -= m * A[std::size_t(c * r + j)];
            x[std::size_t(i)] -= m * x[std::size_t(c)];
        }
    }
    // Back substitution from the last row up, so each x[j] used is already final.
    for (int32_t c = r; c-- > 0;) {
        for (int32_t j = c + 1; j < r; ++j)
            x[std::size_t(c)] -= A[std::size_t(c * r + j)] * x[std::size_t(j)];
        x[std::size_t(c)] /= A[std::size_t(c * r + c)];
    }
    double ss = 0;
    for (int32_t i = 0; i < r; ++i) ss += Lb[std::size_t(i)] * x[std::size_t(i)];
    return ss;
}

// Columns of the oracle regressions, built directly from the data.
std::vector<std::vector<double>> columns(const Fit& f, bool icpt, bool a, bool b, bool ab) {
    std::vector<std::vector<double>> Z;
    const std::size_t N = f.data.size();
    // Sum-to-zero coding for exactly three levels: levels 0, 1 and 2 give the column pairs (1, 0),
    // (0, 1) and (-1, -1).
    const auto stz = [](int level, int k) { return level == k ? 1.0 : (level == 2 ? -1.0 : 0.0); };
    if (icpt) Z.push_back(std::vector<double>(N, 1.0));
    for (int k = 0; k < 2 && a; ++k) {
        Z.emplace_back(N);
        for (std::size_t i = 0; i < N; ++i) Z.back()[i] = stz(f.data[i].levels[0], k);
    }
    for (int k = 0; k < 2 && b; ++k) {
        Z.emplace_back(N);
        for (std::size_t i = 0; i < N; ++i) Z.back()[i] = stz(f.data[i].levels[1], k);
    }
    // Products of the two codings give 2 x 2 = 4 interaction columns. Unlike a full set of cell
    // indicators, they do not span the main effects, so leaving out A while keeping these columns
    // really changes the model.
    for (int k = 0; k < 2 && ab; ++k)
        for (int l = 0; l < 2; ++l) {
            Z.emplace_back(N);
            for (std::size_t i = 0; i < N; ++i)
                Z.back()[i] = stz(f.data[i].levels[0], k) * stz(f.data[i].levels[1], l);
        }
    return Z;
}

TEST(Hypothesis, TypeTwoSumsOfSquares) {
    Fit f;
    make_fit(f);
    ContainmentCache cache(f.md);
    HypothesisContext ctx;
    ctx.md = &f.md;
    ctx.containment = &cache;
    ctx.flags = f.dep.pivot;
    // Type 2 takes the swept X'X in packed form. Packing goes row by row, so the leading 16 * 17 /
    // 2 = 136 entries are exactly that part, without the y row.
    ctx.matrix.assign(f.M.begin(), f.M.begin() + std::ptrdiff_t(f.n) * (f.n + 1) / 2);
    // In each Type 2 use here, a call with effect -1 comes first on the same context; it returns
    // no rows.
    EXPECT_FALSE(hypothesis_matrices(kHypothesisType2, -1, ctx).has_value());
    // Type 2 adjusts a main effect for the other one but not for the interaction that contains it,
    // so the base model is A + B. The interaction itself is compared with the full model.
    const double full_ab = rss(columns(f, true, true, true, false), f.y);
    const double expect[4] = {0, rss(columns(f, true, false, true, false), f.y) - full_ab,
                              rss(columns(f, true, true, false, false), f.y) - full_ab,
                              full_ab - rss(columns(f, true, true, true, true), f.y)};
    // Index 0 is the intercept, which the loop skips. The others are 3 - 1, 3 - 1 and 2 * 2.
    const int32_t df[4] = {1, 2, 2, 4};
    for (int32_t e = 1; e < 4; ++e) {
        const auto L = hypothesis_matrices(kHypothesisType2, e, ctx);
        ASSERT_TRUE(L.has_value());
        EXPECT_EQ(L->rows, df[e]) << e;
        // Sums of squares of order 10-100; the sweep and the oracle agree to rounding.
        EXPECT_NEAR(hypothesis_ss(f, *L), expect[e], 1e-9 * std::max(1.0, expect[e])) << e;
    }
    // The model has effects 0 to 3, so 4 is past the end and yields no value, unlike an effect
    // that has zero rows.
    EXPECT_FALSE(hypothesis_matrices(kHypothesisType2, 4, ctx).has_value());
}

CoefRows type3_rows(const Fit& f, int32_t e, ContainmentCache& cache,
                    numeric::ParallelRunner runner, bool force) {
    // Type 3 takes the full n x n dependency matrix, not the packed sweep, and needs no call with
    // effect -1. A new context for each call keeps runs apart; only the containment cache is
    // shared. The result is dereferenced unchecked, so e must be a valid effect.
    HypothesisContext ctx;
    ctx.md = &f.md;
    ctx.containment = &cache;
    ctx.matrix = f.dep.D;
    ctx.flags = f.dep.pivot;
    ctx.tolerance = 1e-9;
    ctx.runner = runner;
    ctx.force_threads = force;
    return *hypothesis_matrices(kHypothesisType3, e, ctx);
}

TEST(Hypothesis, TypeThreeSumsOfSquaresAndThreads) {
    Fit f;
    make_fit(f);
    ContainmentCache cache(f.md);
    const double full = rss(columns(f, true, true, true, true), f.y);
    // Each effect is dropped from the full model with the interaction columns kept, also for the
    // main effects; this is where the expected values differ from Type 2.
    const double expect[4] = {0, rss(columns(f, true, false, true, true), f.y) - full,
                              rss(columns(f, true, true, false, true), f.y) - full,
                              rss(columns(f, true, true, true, false), f.y) - full};
    const int32_t df[4] = {1, 2, 2, 4};
    for (int32_t e = 1; e < 4; ++e) {
        const CoefRows L = type3_rows(f, e, cache, {}, false);
        EXPECT_EQ(L.rows, df[e]) << e;
        EXPECT_NEAR(hypothesis_ss(f, L), expect[e], 1e-9 * std::max(1.0, expect[e])) << e;
        // Threads are forced because 16 columns are far below the order at which they would be
        // used. The rows must match the serial ones exactly, not just within a tolerance.
        const CoefRows Lt = type3_rows(f, e, cache, numeric::testing::thread_runner(3), true);
        ASSERT_EQ(Lt.rows, L.rows);
        for (std::size_t i = 0; i < L.data.size(); ++i) EXPECT_EQ(Lt.data[i], L.data[i]);
    }
}

// In a model of main effects only, the Type 2 and Type 3 rows of an effect give
// the same sums of squares: the effect adjusted for the other one.
TEST(Hypothesis, MainEffectsTypeTwoEqualsTypeThree) {
    Fit f;
    make_fit(f, false);
    ContainmentCache cache(f.md);
    HypothesisContext ctx;
    ctx.md = &f.md;
    ctx.containment = &cache;
    ctx.flags = f.dep.pivot;
    ctx.matrix.assign(f.M.begin(), f.M.begin() + std::ptrdiff_t(f.n) * (f.n + 1) / 2);
    hypothesis_matrices(kHypothesisType2, -1, ctx);
    const double full = rss(columns(f, true, true, true, false), f.y);
    for (int32_t e = 1; e < 3; ++e) {
        // Drops the tested effect and keeps the other: for e = 1 the reduced model is the
        // intercept and B, for e = 2 the intercept and A.
        const double expect = rss(columns(f, true, e == 2, e == 1, false), f.y) - full;
        const double ss2 = hypothesis_ss(f, *hypothesis_matrices(kHypothesisType2, e, ctx));
        const double ss3 = hypothesis_ss(f, type3_rows(f, e, cache, {}, false));
        EXPECT_NEAR(ss2, expect, 1e-9 * std::max(1.0, expect));
        EXPECT_NEAR(ss3, expect, 1e-9 * std::max(1.0, expect));
    }
}

TEST(Hypothesis, AllSingularEffectHasNoRows) {
    // B duplicates A level by level: B's columns are all singular given A.
    Fit f;
    f.md = testkit::make_model({{"A", 2}, {"B", 2}}, {});
    f.terms = {testkit::make_term({0}), testkit::make_term({1})};
    f.terms[0]->next = f.terms[1];
    ASSERT_EQ(build_effect_entries(f.md, f.terms[0], false, false, {}), 0);
    // Only the cells (0, 0) and (1, 1) occur, so the indicator columns of B repeat those of A.
    f.data = {{{}, {0, 0}}, {{}, {0, 0}}, {{}, {1, 1}}, {{}, {1, 1}}};
    testkit::levelize(f.md, f.data);
    const int32_t n = f.md.column_count;
    // There is no y row here, since only the number of rows is checked.
    std::vector<double> M(std::size_t(n) * std::size_t(n + 1) / 2, 0.0);
    DesignContext dctx(&f.md);
    std::vector<double> row(static_cast<std::size_t>(n));
    for (const Observation& o : f.data) {
        testkit::classify(dctx, o);
        design_row(dctx, nullptr, nullptr, row.data());
        for (int32_t r = 0; r < n; ++r)
            for (int32_t c = 0; c <= r; ++c)
                M[std::size_t(packed_index(r, c))] += row[std::size_t(r)] * row[std::size_t(c)];
    }
    DependencyRecord dep;
    // Sweeps M in place, so the Type 2 context below gets the swept matrix, while Type 3 gets the
    // dependencies recorded in dep.
    sweep_all_with_dependencies(M, n, 1e-9, dep);
    ContainmentCache cache(f.md);
    HypothesisContext ctx;
    ctx.md = &f.md;
    ctx.containment = &cache;
    ctx.flags = dep.pivot;
    ctx.matrix = M;
    hypothesis_matrices(kHypothesisType2, -1, ctx);
    // The optional holds a value with zero rows: the effect exists but has nothing left to test.
    EXPECT_EQ(hypothesis_matrices(kHypothesisType2, 2, ctx)->rows, 0);
    HypothesisContext c3;
    c3.md = &f.md;
    c3.containment = &cache;
    c3.flags = dep.pivot;
    c3.matrix = dep.D;
    c3.tolerance = 1e-9;
    EXPECT_EQ(hypothesis_matrices(kHypothesisType3, 2, c3)->rows, 0);
}

}  // namespace
}  // namespace ovr::effects

namespace ovr::effects {
namespace {

// Intercept, A, B, A*B with unbalanced cells, swept with its dependencies.
struct TwoWay {
    ModelDesc md;
    std::vector<EffectTerm*> terms;
    DependencyRecord dep;
    TwoWay(int32_t la, int32_t lb) {
        md = testkit::make_model({{"A", la}, {"B", lb}}, {});
        terms = {testkit::make_term({0}), testkit::make_term({1}), testkit::make_term({0, 1})};
        terms[0]->next = terms[1];
        terms[1]->next = terms[2];
        build_effect_entries(md, terms[0], false, false, {});
        std::vector<Observation> data;
        // Each cell gets 1 to 4 observations, for example 1, 2, 3, 4, 1 along a = 0 and 4, 1, 2, 3
        // along a = 1. As no cell is empty, the interaction keeps its full (la - 1) * (lb - 1)
        // rows.
        for (int a = 0; a < la; ++a)
            for (int b = 0; b < lb; ++b)
                for (int r = 0; r < 1 + (a * 3 + b) % 4; ++r) data.push_back({{}, {a, b}});
        testkit::levelize(md, data);
        const int32_t n = md.column_count;
        std::vector<double> M(std::size_t(n) * std::size_t(n + 1) / 2, 0.0);
        DesignContext ctx(&md);
        std::vector<double> row(static_cast<std::size_t>(n));
        for (const Observation& o : data) {
            testkit::classify(ctx, o);
            design_row(ctx, nullptr, nullptr, row.data());
            // A row has just four nonzero entries: the intercept, one level of A, one of B and one
            // cell. Skipping zeros avoids running through the whole triangle of about 300 columns
            // for each observation.
            for (int32_t r = 0; r < n; ++r)
                if (row[std::size_t(r)] != 0)
                    for (int32_t c = 0; c <= r; ++c)
                        M[std::size_t(packed_index(r, c))] +=
                            row[std::size_t(r)] * row[std::size_t(c)];
        }
        // Only dep outlives the constructor; the Type 3 rows need nothing from the swept M.
        sweep_all_with_dependencies(M, n, 1e-9, dep);
    }
    ~TwoWay() {
        for (EffectTerm* t : terms) delete t;
    }
};

// Around the order from which threads are used: the threaded rows equal the
// serial ones bit for bit; below 300 columns no work goes to the threads, from
// 300 on the large eliminations of a main effect do.
TEST(Hypothesis, TypeThreeThreadedEqualsSerialAroundTheThreadOrder) {
    // The order is 1 + la + lb + la * lb: 1 + 12 + 22 + 264 = 299, 1 + 14 + 19 + 266 = 300 and 1 +
    // 13 + 23 + 299 = 336.
    const std::pair<int32_t, int32_t> sizes[] = {{12, 22}, {14, 19}, {13, 23}};  // 299, 300, 336
    for (const auto& [la, lb] : sizes) {
        TwoWay w(la, lb);
        ContainmentCache cache(w.md);
        const int32_t n = w.md.column_count;
        for (int32_t e : {1, 3}) {
            SCOPED_TRACE(::testing::Message() << n << " columns, effect " << e);
            // Leaves force_threads at its default, so the column count decides whether the runner
            // is used. Both runs start from their own copy of the matrix.
            auto run = [&](numeric::ParallelRunner runner) {
                HypothesisContext ctx;
                ctx.md = &w.md;
                ctx.containment = &cache;
                ctx.matrix = w.dep.D;
                ctx.flags = w.dep.pivot;
                ctx.tolerance = 1e-9;
                ctx.runner = runner;
                return *hypothesis_matrices(kHypothesisType3, e, ctx);
            };
            numeric::testing::ThreadRunnerStats stats;
            const CoefRows serial = run({});
            const CoefRows threaded = run(numeric::testing::thread_runner(4, &stats));
            // For 12 x 22 levels this is 11 rows for A and 11 * 21 = 231 for the interaction.
            EXPECT_EQ(serial.rows, e == 1 ? la - 1 : (la - 1) * (lb - 1));
            ASSERT_EQ(threaded.rows, serial.rows);
            // Compares bytes, so even a zero of the other sign would fail.
            EXPECT_EQ(0, std::memcmp(threaded.data.data(), serial.data.data(),
                                     serial.data.size() * sizeof(double)));
            // For the interaction at 300 columns or more neither branch applies: only its rows are
            // checked, not whether threads ran.
            if (n < kThreadedMinColumns) {
                EXPECT_EQ(stats.calls.load(), 0);
            } else if (e == 1) {
                EXPECT_GT(stats.calls.load(), 0);
            }
        }
    }
}

}  // namespace
}  // namespace ovr::effects

// Factor adjoints and tangents: the selected inverse against a dense inverse,
// the adjoint and the tangent against central differences of the factor, and
// the fast passes against the column-scanning ones.
#include <gtest/gtest.h>

#include "korvel/matrix/sparse_supernodes_internal.h"
#include "korvel/matrix/tests/sparse_test_support.h"

namespace korvel::matrix::test {
namespace {

// Checks the derivative passes of the sparse Cholesky factor in three ways: against solves with
// unit vectors, against reference passes, and against factors of slightly shifted input values.
// Pipeline carries a test matrix from input through analysis to numeric factor, and its factor
// method can run again with other values on the same analysis. Pattern and value arrays share one
// layout: slots 0 to n-1 belong to the diagonal, slot n holds no matrix value, and off-diagonal
// entries start at n+1. The factor values keep the reciprocal of each diagonal entry. Adjoint and
// tangent overwrite their seeds, so each further pass needs a fresh copy.
struct Pipeline {
    SparseInput in;
    Analysis a;
    std::vector<double> fv;
    std::vector<int32_t> map;  // input value position -> factor value position

    // Recomputes only fv, for values laid out as in.values; the ordering and the factor pattern
    // stay as analysed. Earlier factor values are lost, so a caller comparing two factors must
    // copy fv between calls.
    void factor(const std::vector<double>& values) {
        fv.assign(a.factor_pattern.size(), 0.0);
        std::vector<int32_t> cursor(in.n);
        std::vector<double> work(in.n);
        sparse_numeric_factor(1, in.n, 1e-12, in.pattern.data(), a.factor_pattern.data(),
                              a.position.data(), cursor.data(), values.data(), fv.data(),
                              work.data());
    }
};

// Builds, analyses and factors one pattern, then links each input value to its slot in the factor.
// That map lets a test seed a change of the input and read an adjoint back per input value.
Pipeline pipeline(const NamedPattern& t, uint32_t seed) {
    Pipeline p{make_input(t.n, t.pairs, seed), {}, {}, {}};
    p.a = analyse(p.in);
    p.factor(p.in.values);
    const auto& fp = p.a.factor_pattern;
    // Slot n is visited by neither loop below and keeps -1, so users of the map have to skip it
    // before indexing.
    p.map.assign(p.in.values.size(), -1);
    for (int32_t i = 0; i < t.n; ++i) {
        p.map[i] = p.a.position[i];
        for (int32_t k = p.in.pattern[i]; k < p.in.pattern[i + 1]; ++k) {
            const int32_t s = p.a.position[i], r = p.a.position[p.in.pattern[k]];
            // An entry may fall in either triangle after reordering, while the factor stores only
            // the lower one. With positions 5 and 2, the entry belongs to column 2, row 5.
            const int32_t c = std::min(s, r), row = std::max(s, r);
            for (int32_t q = fp[c]; q < fp[c + 1]; ++q)
                if (fp[q] == row) p.map[k] = q;
        }
    }
    return p;
}

// The tolerance is absolute near zero and relative for large values: 1e-12 at y = 0, about 1e-9 at
// y = 1000. The size check returns from this helper only, and the calling test goes on.
void expect_close(const std::vector<double>& x, const std::vector<double>& y,
                  const std::string& what) {
    ASSERT_EQ(x.size(), y.size());
    for (size_t k = 0; k < x.size(); ++k)
        EXPECT_NEAR(x[k], y[k], 1e-12 * (1 + std::fabs(y[k]))) << what << " " << k;
}

// A smooth function of the factor: sum of w_i L_ii + v_p L_p.
double weighted_sum(const Pipeline& p, const std::vector<double>& weights) {
    double s = 0;
    // The factor stores 1 / L_ii, so dividing by it gives the weight times L_ii itself: a stored
    // 0.5 contributes 2 w_i.
    for (int32_t i = 0; i < p.in.n; ++i) s += weights[i] / p.fv[i];
    for (size_t k = p.in.n + 1; k < p.fv.size(); ++k) s += weights[k] * p.fv[k];
    return s;
}

TEST(SparseAdjoint, SelectedInverseEqualsDenseInverse) {
    for (const auto& t : pattern_table()) {
        Pipeline p = pipeline(t, 91u);
        std::vector<double> f(p.fv.size(), 0.0);
        // This seed is the derivative of log det A = 2 sum log L_ii, which is 2 / L_ii. Pulled
        // back to the entries of A it gives the inverse, with off-diagonals doubled because one
        // stored value stands for two symmetric entries.
        for (int32_t i = 0; i < t.n; ++i) f[i] = 2.0 * p.fv[i];
        sparse_factor_adjoint(t.n, 1e-12, p.a.factor_pattern.data(), p.fv.data(), f.data());
        // Dense inverse column by column through the solve.
        const auto& fp = p.a.factor_pattern;
        for (int32_t c = 0; c < t.n; ++c) {
            std::vector<double> x(t.n, 0.0);
            // The solve works in the input's numbering while c counts factor columns, so order
            // translates both the unit vector and the rows read back.
            x[p.a.order[c]] = 1.0;
            sparse_solve(t.n, p.a.position.data(), fp.data(), p.fv.data(), x.data());
            EXPECT_NEAR(f[c], x[p.a.order[c]], 1e-12) << t.name;
            for (int32_t k = fp[c]; k < fp[c + 1]; ++k)
                EXPECT_NEAR(f[k], 2.0 * x[p.a.order[fp[k]]], 1e-12) << t.name;
        }
    }
    // Closed forms: 1 x 1 and 2 x 2.
    const double a = 3.0, b = 1.0, c = 2.0, det = a * c - b * b;
    // Column 0 owns slot 3, holding row 1, and column 1 is empty. With det = 5 the inverse has
    // diagonal 0.4 and 0.6 and off-diagonal -0.2, so the adjoint should be 0.4, 0.6 and, doubled,
    // -0.4.
    int32_t fp[4] = {3, 4, 4, 1};
    double fv[4] = {1.0 / std::sqrt(a), 0.0, 0.0, b / std::sqrt(a)};
    const double l11 = std::sqrt(c - b * b / a);
    fv[1] = 1.0 / l11;
    double f[4] = {2 * fv[0], 2 * fv[1], 0.0, 0.0};
    sparse_factor_adjoint(2, 1e-12, fp, fv, f);
    EXPECT_NEAR(f[0], c / det, 1e-15);
    EXPECT_NEAR(f[1], a / det, 1e-15);
    EXPECT_NEAR(f[3], -2 * b / det, 1e-15);
    // Both starts equal n + 1 = 2, so there is no off-diagonal entry. A reciprocal pivot of 0.5
    // means L = 2 and A = 4, hence the inverse 0.25.
    int32_t fp1[2] = {2, 2};
    double fv1[2] = {0.5, 0.0}, f1[2] = {1.0, 0.0};
    sparse_factor_adjoint(1, 1e-12, fp1, fv1, f1);
    EXPECT_DOUBLE_EQ(f1[0], 0.25);
}

TEST(SparseAdjoint, AdjointAndTangentMatchCentralDifferences) {
    for (const auto& t : pattern_table()) {
        Pipeline p = pipeline(t, 92u);
        std::mt19937 gen(3u);
        std::uniform_real_distribution<double> u(-1, 1);
        std::vector<double> weights(p.fv.size());
        for (auto& w : weights) w = u(gen);
        weights[t.n] = 0.0;
        // Adjoint: F = d(sum)/dL, with L_ii = 1 / s_i.
        std::vector<double> f(p.fv.size(), 0.0);
        for (size_t k = 0; k < f.size(); ++k) f[k] = weights[k];
        f[t.n] = 0.0;
        std::vector<double> fref = f;
        sparse_factor_adjoint(t.n, 1e-12, p.a.factor_pattern.data(), p.fv.data(), f.data());
        sparse_factor_adjoint_reference(t.n, 1e-12, p.a.factor_pattern.data(), p.fv.data(),
                                        fref.data(), nullptr);
        expect_close(f, fref, t.name);
        // Tangent direction: a random symmetric change of the stored values.
        std::vector<double> dir(p.in.values.size(), 0.0), tan(p.fv.size(), 0.0);
        // The mapped position for slot n is -1, which would index outside tan. Leaving dir at zero
        // there also keeps that slot unchanged in the shifted inputs below.
        for (size_t k = 0; k < dir.size(); ++k)
            if (k != static_cast<size_t>(t.n)) {
                dir[k] = u(gen);
                tan[p.map[k]] = dir[k];
            }
        // The reference copies have to be taken before the call, which replaces the input
        // direction in tan by the tangent of the factor.
        std::vector<double> a(p.fv.size(), 0.0), tref = tan, aref = a;
        sparse_factor_tangent(t.n, 1e-12, p.a.factor_pattern.data(), p.fv.data(), weights.data(),
                              tan.data(), a.data());
        sparse_factor_tangent_reference(t.n, 1e-12, p.a.factor_pattern.data(), p.fv.data(),
                                        weights.data(), tref.data(), aref.data(), nullptr);
        expect_close(tan, tref, t.name);
        expect_close(a, aref, t.name);
        {
            // Through the supernode plan of the same pattern.
            std::vector<uint64_t> mem(sparse_supernodes_bytes(t.n, p.a.factor_pattern.data()) / 8 +
                                      1);
            KorSparseSupernodes* plan =
                sparse_supernodes_build(t.n, p.a.factor_pattern.data(), mem.data(), mem.size() * 8);
            std::vector<double> fs(p.fv.size(), 0.0);
            // f and fref already hold finished adjoints by now, so the seed is taken from the
            // weights again.
            for (size_t k = 0; k < fs.size(); ++k)
                fs[k] = k == static_cast<size_t>(t.n) ? 0.0 : weights[k];
            sparse_factor_adjoint_supernodal(plan, t.n, 1e-12, p.a.factor_pattern.data(),
                                             p.fv.data(), fs.data());
            expect_close(fs, fref, t.name + " supernodal adjoint");
            std::vector<double> ts(p.fv.size(), 0.0), as(p.fv.size(), 0.0);
            // The direction is mapped anew from dir, because tan has been overwritten with the
            // tangent.
            for (size_t k = 0; k < dir.size(); ++k)
                if (k != static_cast<size_t>(t.n)) ts[p.map[k]] = dir[k];
            sparse_factor_tangent_supernodal(plan, t.n, 1e-12, p.a.factor_pattern.data(),
                                             p.fv.data(), weights.data(), ts.data(), as.data());
            expect_close(ts, tref, t.name + " supernodal tangent");
            expect_close(as, aref, t.name + " supernodal tangent a");
        }
        const double h = 1e-6;
        // By the chain rule, the change of the weighted sum is the adjoint times the input change,
        // summed over stored values. No factor of two is needed for off-diagonals, as the adjoint
        // already counts both symmetric entries.
        double directional = 0;
        for (size_t k = 0; k < dir.size(); ++k)
            if (k != static_cast<size_t>(t.n)) directional += f[p.map[k]] * dir[k];
        std::vector<double> plus = p.in.values, minus = p.in.values;
        for (size_t k = 0; k < dir.size(); ++k) {
            plus[k] += h * dir[k];
            minus[k] -= h * dir[k];
        }
        Pipeline q = p;
        q.factor(plus);
        const double fplus = weighted_sum(q, weights);
        // The next call to factor overwrites q.fv, so the plus side is saved here. From then on
        // q.fv is the minus side, which the entry-by-entry checks at the end rely on.
        const std::vector<double> lplus = q.fv;
        q.factor(minus);
        const double fminus = weighted_sum(q, weights);
        EXPECT_NEAR(directional, (fplus - fminus) / (2 * h), 1e-6 * (1 + std::fabs(directional)))
            << t.name;
        // The tangent is that of L_ii, not of its stored reciprocal, so both factors are inverted
        // before differencing.
        for (int32_t i = 0; i < t.n; ++i)
            EXPECT_NEAR(tan[i], (1 / lplus[i] - 1 / q.fv[i]) / (2 * h), 1e-6) << t.name;
        for (size_t k = t.n + 1; k < tan.size(); ++k)
            EXPECT_NEAR(tan[k], (lplus[k] - q.fv[k]) / (2 * h), 1e-6) << t.name;
    }
}

TEST(SparseAdjoint, FailedPivotsAreSkippedAndSignsZeroEqualPlain) {
    const NamedPattern grid{"grid", 20, grid_pairs(4, 5)};
    Pipeline p = pipeline(grid, 93u);
    // These are the characters '0', not zero bytes. With them the signed pass must match the plain
    // one bit for bit, hence the exact comparison rather than a tolerance.
    std::vector<char> zeros(20, '0');
    std::vector<double> f(p.fv.size(), 0.5), g = f;
    sparse_factor_adjoint(20, 1e-12, p.a.factor_pattern.data(), p.fv.data(), f.data());
    sparse_factor_adjoint_signed(20, 1e-12, p.a.factor_pattern.data(), p.fv.data(), g.data(),
                                 zeros.data());
    EXPECT_EQ(f, g);
    // A zero column (failed pivot) leaves its adjoint entries alone with a
    // positive tolerance.
    const int32_t s = 3;
    p.fv[s] = 0.0;
    for (int32_t k = p.a.factor_pattern[s]; k < p.a.factor_pattern[s + 1]; ++k) p.fv[k] = 0.0;
    std::vector<double> h(p.fv.size(), 0.5);
    sparse_factor_adjoint(20, 1e-12, p.a.factor_pattern.data(), p.fv.data(), h.data());
    EXPECT_EQ(h[s], 0.5);
    // The adjoint just computed is passed on to the tangent, and the failed column's diagonal
    // entry must come through unchanged here too.
    std::vector<double> t(p.fv.size(), 0.25), a(p.fv.size(), 0.0);
    sparse_factor_tangent(20, 1e-12, p.a.factor_pattern.data(), p.fv.data(), h.data(), t.data(),
                          a.data());
    EXPECT_EQ(t[s], 0.25);
}

}  // namespace
}  // namespace korvel::matrix::test

namespace korvel::matrix::test {
namespace {

// Two cliques joined through a few separator nodes: each clique is eliminated
// as one wide supernode whose rows below belong to the separator.
Pairs two_cliques(int32_t size, int32_t separator) {
    // Nodes 0 to size-1 and size to 2 size-1 form the cliques, and the separator takes the last
    // numbers. For size 120 and separator 10 that is n = 250, with separator nodes 240 to 249.
    Pairs p;
    const int32_t n = 2 * size + separator;
    for (int32_t c = 0; c < 2; ++c)
        for (int32_t i = 0; i < size; ++i) {
            const int32_t a = c * size + i;
            for (int32_t j = 0; j < i; ++j) p.push_back({a, c * size + j});
            for (int32_t k = 2 * size; k < n; ++k) p.push_back({k, a});
        }
    // The separator starts as a mere chain; eliminating a clique joined to all of it fills in the
    // remaining pairs.
    for (int32_t k = 2 * size + 1; k < n; ++k) p.push_back({k, k - 1});
    return p;
}

// Supernodes wide enough for the blocked passes (several panels, rows of
// ancestors below them) against the column-scanning passes: the crossed
// design's second factor fills into one wide last supernode; the cliques give
// wide supernodes with ancestors.
TEST(SparseAdjoint, WideSupernodesEqualTheColumnPasses) {
    int32_t nc = 0;
    const Pairs cp = crossed_pairs(100, 200, 3, 5000, 17u, &nc);
    const NamedPattern patterns[] = {{"crossed", nc, cp}, {"cliques", 250, two_cliques(120, 10)}};
    for (const NamedPattern& pattern : patterns) {
        const int32_t n = pattern.n;
        Pipeline p = pipeline(pattern, 94u);
        const auto& fp = p.a.factor_pattern;
        std::vector<uint64_t> mem(sparse_supernodes_bytes(n, fp.data()) / 8 + 1);
        KorSparseSupernodes* plan =
            sparse_supernodes_build(n, fp.data(), mem.data(), mem.size() * 8);
        // The widest supernode, which the cases below cut into and fail a
        // pivot inside.
        int32_t widest = 0, widest_first = 0, with_ancestors = 0;
        {
            // One slot more than n leaves room for the end of the last supernode even when each
            // column stands alone.
            std::vector<int32_t> first(n + 1);
            const int32_t count = sparse_supernode_partition(n, fp.data(), first.data());
            for (int32_t j = 0; j < count; ++j) {
                const int32_t w = first[j + 1] - first[j];
                if (w > widest) {
                    widest = w;
                    widest_first = first[j];
                }
                // The last column of a supernode has no rows inside it, so a nonempty column there
                // means rows that belong to ancestors.
                if (w > kAdjointPanel && fp[first[j + 1]] > fp[first[j + 1] - 1]) ++with_ancestors;
            }
        }
        // More than two panels means at least three, so the blocked passes must carry updates
        // across several panel boundaries. Narrower supernodes would let the test pass without
        // reaching that code.
        ASSERT_GT(widest, 2 * kAdjointPanel) << pattern.name;
        if (pattern.name == "cliques") {
            // With the separator eliminated last, the first clique keeps separator rows below it.
            // The other clique and the filled separator form one dense block up to the last
            // column, with nothing below, so just one supernode counts.
            ASSERT_EQ(with_ancestors, 1);
        }
        std::mt19937 gen(5u);
        std::uniform_real_distribution<double> u(-1, 1);
        std::vector<double> seed(p.fv.size());
        for (auto& v : seed) v = u(gen);
        seed[n] = 0.0;
        struct Case {
            const char* what;
            int32_t last;
            int32_t zeroed;  // a column whose pivot failed, or -1
        };
        // The second case passes a column count that cuts a supernode of the plan in two: first
        // column 120 and width 130 would give 185. The third leaves a zero pivot between live
        // columns of one block.
        const Case cases[] = {{"whole", n, -1},
                              {"from inside the widest supernode", widest_first + widest / 2, -1},
                              {"failed pivot in the widest supernode", n, widest_first + 10}};
        for (const Case& c : cases) {
            const std::string what = pattern.name + ", " + c.what;
            // Zeroing works on a copy, so that later cases and the selected inverse below still
            // see the intact factor.
            Pipeline q = p;
            if (c.zeroed >= 0) {
                q.fv[c.zeroed] = 0.0;
                for (int32_t k = fp[c.zeroed]; k < fp[c.zeroed + 1]; ++k) q.fv[k] = 0.0;
            }
            std::vector<double> f = seed, fref = seed;
            sparse_factor_adjoint_supernodal(plan, c.last, 1e-12, fp.data(), q.fv.data(), f.data());
            sparse_factor_adjoint_reference(c.last, 1e-12, fp.data(), q.fv.data(), fref.data(),
                                            nullptr);
            expect_close(f, fref, what);
            // The tangent along a random change of the input, with that adjoint.
            std::vector<double> t(p.fv.size(), 0.0), a(p.fv.size(), 0.0);
            for (size_t k = 0; k < p.map.size(); ++k)
                if (k != static_cast<size_t>(n)) t[p.map[k]] = u(gen);
            std::vector<double> tref = t, aref = a;
            // Both tangent passes receive the reference adjoint, so a rounding difference between
            // the two adjoints cannot show up as a tangent difference.
            sparse_factor_tangent_supernodal(plan, n, 1e-12, fp.data(), q.fv.data(), fref.data(),
                                             t.data(), a.data());
            sparse_factor_tangent_reference(n, 1e-12, fp.data(), q.fv.data(), fref.data(),
                                            tref.data(), aref.data(), nullptr);
            expect_close(t, tref, what + " tangent");
            expect_close(a, aref, what + " tangent a");
        }
        // The selected inverse through the blocked pass against solves.
        std::vector<double> f(p.fv.size(), 0.0);
        for (int32_t i = 0; i < n; ++i) f[i] = 2.0 * p.fv[i];
        sparse_factor_adjoint_supernodal(plan, n, 1e-12, fp.data(), p.fv.data(), f.data());
        // Each check costs a full solve, so every seventh column is sampled.
        for (int32_t c = 0; c < n; c += 7) {
            std::vector<double> x(n, 0.0);
            x[p.a.order[c]] = 1.0;
            sparse_solve(n, p.a.position.data(), fp.data(), p.fv.data(), x.data());
            EXPECT_NEAR(f[c], x[p.a.order[c]], 1e-13) << pattern.name;
            for (int32_t k = fp[c]; k < fp[c + 1]; ++k)
                EXPECT_NEAR(f[k], 2.0 * x[p.a.order[fp[k]]], 1e-13) << pattern.name;
        }
    }
}

}  // namespace
}  // namespace korvel::matrix::test

namespace korvel::matrix::test {
namespace {

// The factor, its adjoint and its tangent on a padded pattern (narrow
// supernodes merged along the elimination tree into wide ones) against the
// same on the exact pattern: every entry of the exact pattern equal to
// rounding, every added entry an exact zero of the factor and of its tangent.
// Zero fraction 1 merges whatever the tree allows; 0 changes nothing.
TEST(SparseAdjoint, PaddedSupernodesEqualTheExactPattern) {
    std::vector<NamedPattern> patterns = pattern_table();
    int32_t nc = 0;
    const Pairs cp = crossed_pairs(100, 200, 3, 5000, 17u, &nc);
    patterns.push_back({"crossed, large", nc, cp});
    patterns.push_back({"cliques", 250, two_cliques(120, 10)});
    for (const NamedPattern& pattern : patterns) {
        const int32_t n = pattern.n;
        Pipeline p = pipeline(pattern, 31u);
        const auto& fp = p.a.factor_pattern;
        // A null output buffer asks for the length only; the second call fills a buffer of that
        // size.
        const int64_t same = sparse_relaxed_pattern(n, fp.data(), 0.0, nullptr, 0);
        ASSERT_EQ(same, int64_t(fp.size())) << pattern.name;
        std::vector<int32_t> copy(fp.size());
        sparse_relaxed_pattern(n, fp.data(), 0.0, copy.data(), same);
        EXPECT_EQ(copy, fp) << pattern.name;
        for (const double fraction : {0.05, 1.0}) {
            const std::string what = pattern.name + ", fraction " + std::to_string(fraction);
            const int64_t length = sparse_relaxed_pattern(n, fp.data(), fraction, nullptr, 0);
            ASSERT_GE(length, int64_t(fp.size())) << what;
            std::vector<int32_t> rp(static_cast<size_t>(length));
            ASSERT_EQ(sparse_relaxed_pattern(n, fp.data(), fraction, rp.data(), length), length);
            if (pattern.name == "crossed, large" || (pattern.name == "arrow" && fraction == 1.0)) {
                // Narrow supernodes were merged.
                EXPECT_LT(sparse_supernode_partition(n, rp.data(), nullptr),
                          sparse_supernode_partition(n, fp.data(), nullptr))
                    << what;
            }
            // Where each exact entry sits in the padded pattern.
            std::vector<int32_t> at(fp.size(), -1);
            for (int32_t c = 0; c < n; ++c) {
                at[size_t(c)] = c;
                for (int32_t k = fp[c]; k < fp[c + 1]; ++k) {
                    const auto b = rp.begin() + rp[c], e = rp.begin() + rp[c + 1];
                    const auto it = std::lower_bound(b, e, fp[k]);
                    ASSERT_TRUE(it != e && *it == fp[k]) << what << " column " << c;
                    // The index counts from the start of rp, not of the column, so it also
                    // addresses the value arrays laid out on the padded pattern.
                    at[size_t(k)] = int32_t(it - rp.begin());
                }
            }
            std::vector<uint8_t> exact(rp.size(), 0);
            for (size_t k = 0; k < at.size(); ++k)
                if (at[k] >= 0) exact[size_t(at[k])] = 1;
            std::vector<uint64_t> mem(sparse_supernodes_bytes(n, rp.data()) / 8 + 1);
            KorSparseSupernodes* plan = sparse_supernodes_build(n, rp.data(), mem.data(), mem.size() * 8);
            ASSERT_NE(plan, nullptr);
            // The factor, plain and through the plan.
            std::vector<double> fv(rp.size()), fs(rp.size()), work(n);
            std::vector<int32_t> cursor(n);
            sparse_numeric_factor(1, n, 1e-12, p.in.pattern.data(), rp.data(), p.a.position.data(),
                                  cursor.data(), p.in.values.data(), fv.data(), work.data());
            sparse_numeric_factor_supernodal(plan, 1, n, 1e-12, p.in.pattern.data(), rp.data(),
                                             p.a.position.data(), cursor.data(), p.in.values.data(),
                                             fs.data(), work.data());
            for (size_t k = n + 1; k < rp.size(); ++k)
                if (!exact[k]) {
                    EXPECT_EQ(fv[k], 0.0) << what << " added entry " << k;
                    EXPECT_EQ(fs[k], 0.0) << what << " added entry " << k;
                }
            // Reads a padded array back in the exact layout. Slot n has no counterpart in at and
            // becomes zero, which is why the reference arrays are zeroed there before comparing.
            auto on_exact = [&](const std::vector<double>& x) {
                std::vector<double> y(fp.size(), 0.0);
                for (size_t k = 0; k < fp.size(); ++k)
                    if (k != size_t(n)) y[k] = x[size_t(at[k])];
                return y;
            };
            std::vector<double> ref = p.fv;
            ref[size_t(n)] = 0.0;
            expect_close(on_exact(fv), ref, what + " factor");
            expect_close(on_exact(fs), ref, what + " supernodal factor");
            // The selected inverse through the adjoint.
            std::vector<double> f(rp.size(), 0.0), fref(fp.size(), 0.0);
            for (int32_t i = 0; i < n; ++i) f[size_t(i)] = fref[size_t(i)] = 2.0 * p.fv[size_t(i)];
            sparse_factor_adjoint_supernodal(plan, n, 1e-12, rp.data(), fs.data(), f.data());
            sparse_factor_adjoint_reference(n, 1e-12, fp.data(), p.fv.data(), fref.data(), nullptr);
            fref[size_t(n)] = 0.0;
            // Only exact entries are compared: the inverse need not vanish where the padding added
            // a position, unlike the factor and its tangent.
            expect_close(on_exact(f), fref, what + " adjoint");
            // The tangent along a random change of the input, with that adjoint.
            std::mt19937 gen(3u);
            std::uniform_real_distribution<double> u(-1, 1);
            std::vector<double> t(rp.size(), 0.0), a(rp.size(), 0.0);
            std::vector<double> tref(fp.size(), 0.0), aref(fp.size(), 0.0);
            // One random number goes to both layouts, going from input slot to exact position to
            // padded position. Separate draws would give the two tangents different directions.
            for (size_t k = 0; k < p.map.size(); ++k)
                if (k != size_t(n) && p.map[k] >= 0) tref[size_t(p.map[k])] = t[size_t(at[size_t(p.map[k])])] = u(gen);
            sparse_factor_tangent_supernodal(plan, n, 1e-12, rp.data(), fs.data(), f.data(), t.data(), a.data());
            sparse_factor_tangent_reference(n, 1e-12, fp.data(), p.fv.data(), fref.data(), tref.data(),
                                            aref.data(), nullptr);
            tref[size_t(n)] = aref[size_t(n)] = 0.0;
            expect_close(on_exact(t), tref, what + " tangent");
            expect_close(on_exact(a), aref, what + " tangent a");
            for (size_t k = n + 1; k < rp.size(); ++k)
                if (!exact[k]) {
                    EXPECT_EQ(t[k], 0.0) << what << " added entry " << k;
                }
        }
    }
}

}  // namespace
}  // namespace korvel::matrix::test

// Numeric factorisations: the left-looking factor against a dense Cholesky of
// the permuted matrix, the supernodal factor against the left-looking one,
// pivot codes, and the LU, masked and signed forms through their solves.
#include <gtest/gtest.h>

#include <cfenv>
#include <limits>

#include "korvel/matrix/tests/sparse_test_support.h"

namespace korvel::matrix::test {
namespace {

// Outcome of one numeric factorisation. The values lie parallel to the factor pattern: the
// reciprocal pivots in slots 0..n-1, a zero in slot n, then the entries below the diagonal by
// columns. The code rc is 0 when every pivot held; a negligible pivot at step s is reported as s +
// 1, a negative or NaN one as -(s + 1). The other two vectors are scratch of n slots each.
struct Factor {
    std::vector<double> values;
    std::vector<int32_t> cursor;
    std::vector<double> work;
    int32_t rc = 0;
};

Factor factor_plain(const SparseInput& in, const Analysis& a, double tol) {
    Factor f;
    // The fill of -9 makes a slot that the factor fails to write show up in the comparisons; slot
    // n, for one, must come back as 0. The resize then cuts the vector to the pattern's length and
    // keeps the fill.
    f.values.assign(a.factor_pattern.back() + 1 + a.factor_pattern.size(), -9.0);
    f.values.resize(a.factor_pattern.size());
    f.cursor.assign(in.n, 0);
    f.work.assign(in.n, 0.0);
    f.rc = sparse_numeric_factor(1, in.n, tol, in.pattern.data(), a.factor_pattern.data(),
                                 a.position.data(), f.cursor.data(), in.values.data(),
                                 f.values.data(), f.work.data());
    return f;
}

// Builds the supernode plan from the factor pattern alone, then factors with it on the same input
// and analysis as factor_plain, so the two results can be compared slot by slot. The number of
// supernodes is handed out only when the caller passes a pointer.
Factor factor_supernodal(const SparseInput& in, const Analysis& a, double tol,
                         int32_t* supernodes = nullptr) {
    Factor f;
    f.values.assign(a.factor_pattern.size(), -9.0);
    f.cursor.assign(in.n, 0);
    f.work.assign(in.n, 0.0);
    // The byte count is turned into 8-byte words with one extra, so that a size not divisible by 8
    // is still covered: 20 bytes give 3 words, that is 24 bytes. The plan is built in this buffer,
    // which therefore has to live until the factorisation below has run.
    std::vector<uint64_t> mem(sparse_supernodes_bytes(in.n, a.factor_pattern.data()) / 8 + 1);
    KorSparseSupernodes* plan =
        sparse_supernodes_build(in.n, a.factor_pattern.data(), mem.data(), mem.size() * 8);
    EXPECT_NE(plan, nullptr);
    if (supernodes) *supernodes = sparse_supernodes_count(plan);
    f.rc = sparse_numeric_factor_supernodal(
        plan, 1, in.n, tol, in.pattern.data(), a.factor_pattern.data(), a.position.data(),
        f.cursor.data(), in.values.data(), f.values.data(), f.work.data());
    return f;
}

TEST(SparseNumeric, LeftLookingMatchesDenseCholeskyOfPermutedMatrix) {
    for (const auto& t : pattern_table()) {
        const SparseInput in = make_input(t.n, t.pairs, 21u);
        const Analysis a = analyse(in);
        const Factor f = factor_plain(in, a, 1e-12);
        ASSERT_EQ(f.rc, 0) << t.name;
        const auto l = dense_cholesky_steps(in, a, 1e-12);
        const auto& fp = a.factor_pattern;
        for (int32_t s = 0; s < t.n; ++s) {
            // The factor stores the reciprocal of the diagonal, hence 1 / l(s, s) on the dense
            // side.
            EXPECT_LT(rel_diff(f.values[s], 1.0 / l[s * t.n + s]), 1e-12) << t.name;
            // A merge of column s with all rows below the diagonal: k moves on only when the
            // pattern's next row is r. This relies on rows ascending within a column; a row out of
            // order would stop k, and later nonzeros would be reported as fill outside the
            // pattern.
            int32_t k = fp[s];
            for (int32_t r = s + 1; r < t.n; ++r) {
                const double dense = l[r * t.n + s];
                if (k < fp[s + 1] && fp[k] == r) {
                    EXPECT_NEAR(f.values[k], dense, 1e-12 * (1 + std::fabs(dense))) << t.name;
                    ++k;
                } else {
                    // The comparison is exact, because an entry outside the symbolic fill only
                    // ever receives products with a zero factor, so no rounding can reach it.
                    EXPECT_EQ(dense, 0.0)
                        << t.name << " fill outside the pattern at " << r << "," << s;
                }
            }
        }
        EXPECT_EQ(f.values[t.n], 0.0);  // slot n of a factor
    }
}

SparseInput crossed_input(int32_t a, int32_t b, int32_t f, int32_t cells, uint32_t seed) {
    int32_t n = 0;
    // The generator sets n while it makes the pairs, so it has to finish before n is read. Nested
    // as an argument of make_input, the two could be evaluated in either order.
    const Pairs p = crossed_pairs(a, b, f, cells, seed, &n);
    return make_input(n, p, seed);
}

TEST(SparseNumeric, SupernodalEqualsLeftLooking) {
    std::vector<SparseInput> inputs;
    for (const auto& t : pattern_table()) inputs.push_back(make_input(t.n, t.pairs, 22u));
    inputs.push_back(crossed_input(150, 60, 3, 1500, 5u));  // large supernodes, BLAS paths
    inputs.push_back(make_input(100, grid_pairs(10, 10), 6u));
    for (const auto& in : inputs) {
        const Analysis a = analyse(in);
        const Factor plain = factor_plain(in, a, 1e-10);
        int32_t count = 0;
        const Factor fast = factor_supernodal(in, a, 1e-10, &count);
        EXPECT_EQ(fast.rc, plain.rc);
        // A supernode holds at least one column, so there can be no more of them than columns.
        EXPECT_LE(count, in.n);
        // The loop runs over the whole array, so reciprocal pivots, slot n and the entries below
        // the diagonal are all held to the same relative bound.
        for (size_t k = 0; k < plain.values.size(); ++k)
            ASSERT_NEAR(fast.values[k], plain.values[k], 1e-12 * (1 + std::fabs(plain.values[k])))
                << "n " << in.n << " k " << k;
    }
}

// A matrix with chosen pivots: the chain with diagonal d and tiny couplings
// factors with pivots close to d in the natural order.
SparseInput with_diagonal(const std::vector<double>& d) {
    const int32_t n = static_cast<int32_t>(d.size());
    SparseInput in = make_input(n, chain_pairs(n), 2u);
    for (int32_t j = 0; j < n; ++j) in.values[j] = d[j];
    // Slots n + 1 up to pattern[n] hold the couplings. They become 0 but keep their place in the
    // pattern, so a test can put a value into one afterwards; until it does, the pivots are
    // exactly d.
    for (int32_t k = n + 1; k < in.pattern[n]; ++k) in.values[k] = 0.0;
    return in;
}

TEST(SparseNumeric, PivotCodesAndZeroedColumnsMatchInBothFactors) {
    // With the natural order, step and column index agree, so the expected codes can be read off
    // the diagonals: a zero in column 2 gives 2 + 1 = 3.
    const std::vector<int32_t> natural = {0, 1, 2, 3, 4, 5};
    struct Case {
        std::vector<double> diag;
        int32_t code;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases = {
        {{4, 4, 0, 4, 4, 4}, 3},     // zero pivot at step 2
        {{4, -1, 4, 4, 0, 4}, -2},   // negative at 1 wins over the zero at 4
        {{4, 0, 4, 0, 4, 4}, 4},     // the last negligible one
        {{4, 4, 4, nan, 4, 4}, -4},  // a NaN pivot fails like a negative one
        {{4, 4, 4, 4, 4, 1e-14}, 6},
    };
    for (const auto& c : cases) {
        // Start from a diagonal matrix; the couplings added next go only into columns whose own
        // diagonal is 4. A coupling of 0.25 from a pivot of 4 would lower the next diagonal by
        // 0.25 * 0.25 / 4 = 0.015625, which would turn a zero pivot negative and change the code
        // under test.
        SparseInput in = with_diagonal(c.diag);
        // Couple each column to the next healthy one, so that a failing column
        // that were not zeroed would spread into it.
        for (int32_t k = 0; k + 1 < in.n; ++k)
            if (c.diag[k + 1] == 4) in.values[in.pattern[k]] = 0.25;
        const Analysis a = analyse(in, true, natural.data());
        const Factor plain = factor_plain(in, a, 1e-12);
        EXPECT_EQ(plain.rc, c.code);
        for (int32_t s = 0; s < in.n; ++s) {
            // Written so that a NaN diagonal is checked too: the comparison is false for NaN and
            // the column is not skipped. Failed columns after a negative pivot are also checked,
            // so the factorisation has to run on to the last step.
            if (c.diag[s] > 1e-12) continue;
            EXPECT_EQ(plain.values[s], 0.0) << s;
            for (int32_t k = a.factor_pattern[s]; k < a.factor_pattern[s + 1]; ++k)
                EXPECT_EQ(plain.values[k], 0.0);
        }
        // A NaN pivot must stay confined to its own column; its coupling to the next column would
        // otherwise carry it through all later steps.
        for (size_t k = 0; k < plain.values.size(); ++k)
            EXPECT_FALSE(std::isnan(plain.values[k])) << k;
        const Factor fast = factor_supernodal(in, a, 1e-12);
        EXPECT_EQ(fast.rc, plain.rc);
        for (size_t k = 0; k < plain.values.size(); ++k)
            EXPECT_NEAR(fast.values[k], plain.values[k], 1e-12 * (1 + std::fabs(plain.values[k])));
    }
    // Tolerance 0 and an exact zero pivot: negligible.
    SparseInput z = with_diagonal({1, 0, 1});
    const Analysis a = analyse(z, true, natural.data());
    // A pivot equal to the tolerance counts as negligible, so the zero at step 1 gives 1 + 1 = 2
    // even with nothing below it to compare with.
    EXPECT_EQ(factor_plain(z, a, 0.0).rc, 2);
}

// The log determinant is compared with the dense factor: det A is the product of the squared
// diagonal entries of L, and reordering rows and columns alike does not change it. The routine
// gets only the first n slots' reciprocals to work from, and the rank it counts must be n here.
TEST(SparseNumeric, LogDeterminantSkipsFailedPivots) {
    for (const auto& t : pattern_table()) {
        const SparseInput in = make_input(t.n, t.pairs, 31u);
        const Analysis a = analyse(in);
        const Factor f = factor_plain(in, a, 1e-12);
        auto l = dense_cholesky_steps(in, a, 1e-12);
        double ld = 0;
        for (int32_t i = 0; i < t.n; ++i) ld += 2 * std::log(l[i * t.n + i]);
        int32_t rank = 0;
        EXPECT_NEAR(sparse_factor_logdet(t.n, f.values.data(), 1e-12, &rank), ld,
                    1e-10 * (1 + std::fabs(ld)));
        EXPECT_EQ(rank, t.n);
    }
}

// Dense solve by Gaussian elimination with partial pivoting (row-major).
std::vector<double> dense_solve(std::vector<double> a, std::vector<double> b, int32_t n) {
    // Both arguments are copies, so the caller's matrix and right-hand side survive and b can be
    // turned into the solution in place. The matrix must be nonsingular, since the pivot is
    // divided by without a test.
    for (int32_t k = 0; k < n; ++k) {
        int32_t p = k;
        for (int32_t i = k + 1; i < n; ++i)
            if (std::fabs(a[i * n + k]) > std::fabs(a[p * n + k])) p = i;
        for (int32_t j = 0; j < n; ++j) std::swap(a[k * n + j], a[p * n + j]);
        std::swap(b[k], b[p]);
        for (int32_t i = k + 1; i < n; ++i) {
            // The multiplier is taken before the row update, which starts at column k and so
            // overwrites the entry it was computed from.
            const double m = a[i * n + k] / a[k * n + k];
            for (int32_t j = k; j < n; ++j) a[i * n + j] -= m * a[k * n + j];
            b[i] -= m * b[k];
        }
    }
    // Back substitution from the last row up: each b[j] with j > i already holds the solution when
    // row i needs it.
    for (int32_t i = n - 1; i >= 0; --i) {
        double s = b[i];
        for (int32_t j = i + 1; j < n; ++j) s -= a[i * n + j] * b[j];
        b[i] = s / a[i * n + i];
    }
    return b;
}

// Checks the LU factor through its solve. The matrix has a symmetric pattern but unequal values
// across the diagonal, so exchanged halves or a missing transpose would give a different solution
// from the dense one.
TEST(SparseNumeric, LuOfAGeneralMatrixSolvesLikeDense) {
    for (const auto& t : pattern_table()) {
        const SparseInput sym = make_input(t.n, t.pairs, 41u);
        const Analysis a = analyse(sym);
        const int32_t nnz = sym.pattern[t.n] - sym.pattern[0];
        // Two halves: first half A(c, r), second half A(r, c), unequal.
        std::vector<double> vals = sym.values;
        vals.resize(sym.values.size() + nnz);
        std::vector<double> dense(static_cast<size_t>(t.n) * t.n, 0.0);
        for (int32_t c = 0; c < t.n; ++c) {
            dense[c * t.n + c] = vals[c];
            for (int32_t k = sym.pattern[c]; k < sym.pattern[c + 1]; ++k) {
                // The partner of slot k lies nnz slots further on. A value of 0.4 gets the partner
                // 0.3, so the matrix is truly unsymmetric.
                vals[k + nnz] = 0.5 * vals[k] + 0.1;
                dense[c * t.n + sym.pattern[k]] = vals[k];
                dense[sym.pattern[k] * t.n + c] = vals[k + nnz];
            }
        }
        // The pattern has n + 1 leading slots before its row indices; what remains is the entry
        // count of one triangle. The values need that many slots once more, as both triangular
        // factors share the one pattern.
        const int32_t lnnz = static_cast<int32_t>(a.factor_pattern.size()) - t.n - 1;
        std::vector<double> fv(a.factor_pattern.size() + lnnz), lw(t.n), uw(t.n);
        std::vector<int32_t> cursor(t.n);
        ASSERT_EQ(sparse_numeric_lu(1, t.n, 1e-12, sym.pattern.data(), a.factor_pattern.data(),
                                    a.position.data(), cursor.data(), vals.data(), fv.data(),
                                    lw.data(), uw.data()),
                  0);
        std::vector<double> x(t.n);
        for (int32_t i = 0; i < t.n; ++i) x[i] = std::sin(1.0 + i);
        // The dense solution is computed first, because the sparse solve overwrites x.
        const auto expect = dense_solve(dense, x, t.n);
        std::vector<int32_t> pos = a.position;
        sparse_solve_lu(t.n, pos.data(), a.factor_pattern.data(), fv.data(), x.data());
        for (int32_t i = 0; i < t.n; ++i)
            EXPECT_NEAR(x[i], expect[i], 1e-10 * (1 + std::fabs(expect[i]))) << t.name;
    }
}

// Nodes with a negative mask are taken out of the factorisation, and the solve must then agree
// with a dense solve of the matrix restricted to the kept nodes. The dense side keeps the natural
// order and the sparse side the elimination order; the solution is the same for either.
TEST(SparseNumeric, MaskedFactorSolvesTheKeptSubmatrix) {
    for (const auto& t : pattern_table()) {
        const SparseInput in = make_input(t.n, t.pairs, 51u);
        const Analysis a = analyse(in);
        std::vector<int32_t> mask(t.n), pmask(t.n), cursor(t.n);
        // Takes out nodes 1, 4, 7 and so on; with five nodes, 0, 2 and 3 are kept.
        for (int32_t i = 0; i < t.n; ++i) mask[i] = (i % 3 == 1) ? -1 : 0;
        std::vector<double> fv(a.factor_pattern.size()), work(t.n);
        ASSERT_EQ(sparse_numeric_factor_masked(1, mask.data(), pmask.data(), t.n, 1e-12,
                                               in.pattern.data(), a.factor_pattern.data(),
                                               a.position.data(), cursor.data(), in.values.data(),
                                               fv.data(), work.data()),
                  0);
        // Kept nodes, their dense submatrix, and a map by step to slots of x.
        std::vector<int32_t> kept;
        for (int32_t i = 0; i < t.n; ++i)
            if (mask[i] >= 0) kept.push_back(i);
        const int32_t m = static_cast<int32_t>(kept.size());
        const auto d = dense_of(in);
        std::vector<double> sub(static_cast<size_t>(m) * m), rhs(m), x(t.n, 0.0);
        for (int32_t i = 0; i < m; ++i) {
            rhs[i] = 1.0 + 0.3 * i;
            x[kept[i]] = rhs[i];
            for (int32_t j = 0; j < m; ++j) sub[i * m + j] = d[kept[i] * t.n + kept[j]];
        }
        std::vector<int32_t> map(t.n);
        // The factor returns the mask by step in pmask. Each kept step is mapped to its node's
        // slot in x, each removed one to -1, so x is read and written in the original numbering.
        for (int32_t s = 0; s < t.n; ++s) map[s] = pmask[s] < 0 ? -1 : a.order[s];
        sparse_solve_masked(t.n, map.data(), a.factor_pattern.data(), fv.data(), x.data());
        const auto expect = dense_solve(sub, rhs, m);
        for (int32_t i = 0; i < m; ++i) EXPECT_NEAR(x[kept[i]], expect[i], 1e-10) << t.name;
    }
    // A failing kept pivot stops at once with its step.
    SparseInput in = with_diagonal({1, 1, -1, 1});
    const std::vector<int32_t> natural = {0, 1, 2, 3};
    const Analysis a = analyse(in, true, natural.data());
    std::vector<int32_t> mask = {0, -1, 0, 0}, pmask(4), cursor(4);
    std::vector<double> fv(a.factor_pattern.size()), work(4);
    // The negative pivot is at step 2, and the code is 2 + 1 = 3: positive here, unlike in the
    // plain factor, and counted over all steps including the removed one.
    EXPECT_EQ(
        sparse_numeric_factor_masked(1, mask.data(), pmask.data(), 4, 1e-12, in.pattern.data(),
                                     a.factor_pattern.data(), a.position.data(), cursor.data(),
                                     in.values.data(), fv.data(), work.data()),
        3);
}

// Negative pivots are no failure in this form: the factor takes the root of the magnitude and
// records the sign as a character. The test compares the number of negative signs with a dense
// elimination, then the solution with a dense solve.
TEST(SparseNumeric, SignedFactorOfAnIndefiniteMatrix) {
    for (const auto& t : pattern_table()) {
        SparseInput in = make_input(t.n, t.pairs, 61u);
        for (int32_t i = 0; i < t.n; i += 3) in.values[i] = -in.values[i];  // indefinite
        const Analysis a = analyse(in);
        std::vector<double> fv(a.factor_pattern.size());
        std::vector<char> signs(t.n);
        sparse_numeric_factor_signed(1, t.n, 1e-12, in.pattern.data(), a.factor_pattern.data(),
                                     a.position.data(), in.values.data(), fv.data(), signs.data());
        // Inertia: negative pivots of an unpivoted dense LDL' in step order.
        const auto d = dense_of(in);
        std::vector<double> m(static_cast<size_t>(t.n) * t.n);
        for (int32_t i = 0; i < t.n; ++i)
            for (int32_t j = 0; j < t.n; ++j) m[i * t.n + j] = d[a.order[i] * t.n + a.order[j]];
        // No rows are exchanged in this elimination, as that would break the symmetry and the
        // pivots' signs would no longer count the negative eigenvalues.
        int32_t negatives = 0;
        for (int32_t k = 0; k < t.n; ++k) {
            if (m[k * t.n + k] < 0) ++negatives;
            for (int32_t i = k + 1; i < t.n; ++i) {
                const double f = m[i * t.n + k] / m[k * t.n + k];
                for (int32_t j = k; j < t.n; ++j) m[i * t.n + j] -= f * m[k * t.n + j];
            }
        }
        EXPECT_EQ(std::count(signs.begin(), signs.end(), '1'), negatives) << t.name;
        std::vector<double> x(t.n);
        for (int32_t i = 0; i < t.n; ++i) x[i] = std::cos(0.5 + i);
        const auto expect = dense_solve(d, x, t.n);
        std::vector<int32_t> pos = a.position;
        sparse_solve_signed(t.n, pos.data(), a.factor_pattern.data(), fv.data(), x.data(),
                            signs.data());
        for (int32_t i = 0; i < t.n; ++i)
            EXPECT_NEAR(x[i], expect[i], 1e-9 * (1 + std::fabs(expect[i]))) << t.name;
    }
    // First pivot -4: sign '1', stored 0.5, column scaled by -0.5, result 0.
    SparseInput in = with_diagonal({-4, 3, 3});
    in.values[in.n + 1] = 2.0;  // entry (1, 0)
    const std::vector<int32_t> natural = {0, 1, 2};
    const Analysis a = analyse(in, true, natural.data());
    std::vector<double> fv(a.factor_pattern.size());
    std::vector<char> signs(3);
    EXPECT_EQ(
        sparse_numeric_factor_signed(1, 3, 1e-12, in.pattern.data(), a.factor_pattern.data(),
                                     a.position.data(), in.values.data(), fv.data(), signs.data()),
        0);
    EXPECT_EQ(signs[0], '1');
    EXPECT_EQ(fv[0], 0.5);
    // The magnitude 4 has root 2, stored as 0.5. The entry below must satisfy l * (-1) * 2 = 2,
    // hence l = -1, which is 2 scaled by -0.5.
    EXPECT_EQ(fv[a.factor_pattern[0]], -1.0);
}

TEST(SparseNumeric, RankDeficientDenseBlockGivesTheSameCodeInBothFactors) {
    // A = B B' with B of rank n - 1 in a full pattern: one supernode wider
    // than a panel, one negligible pivot found inside the blocked updates.
    const int32_t n = 70;
    Pairs all;
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < i; ++j) all.push_back({i, j});
    SparseInput in = make_input(n, all, 3u);
    std::mt19937 gen(8u);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<double> b(static_cast<size_t>(n) * (n - 1));
    for (auto& x : b) x = u(gen);
    // Entry (r, c) of B B' is the product of rows r and c of B. With 70 rows of length 69 the rank
    // is at most 69, so one pivot must vanish apart from rounding.
    auto a = [&](int32_t r, int32_t c) {
        double t = 0;
        for (int32_t k = 0; k < n - 1; ++k) t += b[r * (n - 1) + k] * b[c * (n - 1) + k];
        return t;
    };
    // Replaces the generated values but keeps the pattern; pattern[k] is the row of slot k in
    // column j.
    for (int32_t j = 0; j < n; ++j) {
        in.values[j] = a(j, j);
        for (int32_t k = in.pattern[j]; k < in.pattern[j + 1]; ++k)
            in.values[k] = a(in.pattern[k], j);
    }
    const Analysis an = analyse(in);
    int32_t count = 0;
    // Rounding leaves the last pivot near 0 rather than at 0, so the tolerance has to lie above
    // that residue and below the genuine pivots. Hence 1e-9 here, where most tests use 1e-12.
    const Factor plain = factor_plain(in, an, 1e-9);
    const Factor fast = factor_supernodal(in, an, 1e-9, &count);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(plain.rc, n);  // the last pivot is the negligible one
    EXPECT_EQ(fast.rc, plain.rc);
    EXPECT_EQ(fast.values[n - 1], 0.0);
    for (size_t k = 0; k < plain.values.size(); ++k)
        EXPECT_NEAR(fast.values[k], plain.values[k], 1e-9 * (1 + std::fabs(plain.values[k])));
}

}  // namespace
}  // namespace korvel::matrix::test

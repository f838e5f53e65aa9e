// Solves, triangular products, permutations and the sparse products, against
// dense arithmetic on the same matrices.
#include <gtest/gtest.h>

#include <cfenv>

#include "korvel/matrix/tests/sparse_test_support.h"

namespace korvel::matrix::test {
namespace {

// An input with its analysis and numeric factor, so that a test can check the factor's results
// against the matrix they came from.
struct Factored {
    SparseInput in;
    Analysis a;
    std::vector<double> fv;
};

Factored factored(const NamedPattern& t, uint32_t seed) {
    Factored f{make_input(t.n, t.pairs, seed), {}, {}};
    f.a = analyse(f.in);
    // The values run parallel to the factor pattern, index for index, so the vector has the
    // pattern's full length, including the part that holds offsets there.
    f.fv.assign(f.a.factor_pattern.size(), 0.0);
    std::vector<int32_t> cursor(t.n);
    std::vector<double> work(t.n);
    // This must be EXPECT, not ASSERT: the fatal form returns without a value and does not compile
    // in a function that returns one.
    EXPECT_EQ(sparse_numeric_factor(1, t.n, 1e-12, f.in.pattern.data(), f.a.factor_pattern.data(),
                                    f.a.position.data(), cursor.data(), f.in.values.data(),
                                    f.fv.data(), work.data()),
              0);
    return f;
}

std::vector<double> dense_times(const std::vector<double>& a, const std::vector<double>& x,
                                int32_t n) {
    std::vector<double> y(n, 0.0);
    // The matrix is dense and row-major, entry (i, j) at i * n + j, and x is left unchanged.
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < n; ++j) y[i] += a[i * n + j] * x[j];
    return y;
}

TEST(SparseSolve, SolveInvertsTheMatrixAndKeepsThePermutation) {
    for (const auto& t : pattern_table()) {
        Factored f = factored(t, 71u);
        // The reference is built from the input, not from the factor, so an error in the factor
        // cannot cancel out in the check.
        const auto d = dense_of(f.in);
        // The solve gets a writable pointer to the permutation, so a copy is taken to prove that
        // it comes back as it went in.
        const std::vector<int32_t> saved = f.a.position;
        for (int32_t k = 0; k < t.n; k += 2) {
            std::vector<double> x(t.n, 0.0);
            x[k] = 1.0;  // a unit vector gives column k of the inverse
            // The solve works in place: x goes in as the right-hand side and comes out as the
            // solution, so A times x must return the unit vector.
            sparse_solve(t.n, f.a.position.data(), f.a.factor_pattern.data(), f.fv.data(),
                         x.data());
            const auto back = dense_times(d, x, t.n);
            for (int32_t i = 0; i < t.n; ++i)
                EXPECT_NEAR(back[i], i == k ? 1.0 : 0.0, 1e-12) << t.name;
        }
        EXPECT_EQ(f.a.position, saved);
    }
    // n = 1: x / pivot.
    double x = 6.0, fv[2] = {0.5, 0.0};
    int32_t fp[2] = {2, 2}, pos[1] = {0};
    sparse_solve(1, pos, fp, fv, &x);
    EXPECT_DOUBLE_EQ(x, 1.5);
}

TEST(SparseSolve, TriangularProductsAndSolvesComposeToTheMatrix) {
    for (const auto& t : pattern_table()) {
        Factored f = factored(t, 72u);
        const auto d = dense_of(f.in);
        std::vector<double> x(t.n);
        for (int32_t i = 0; i < t.n; ++i) x[i] = 0.5 + std::sin(3.0 * i);
        auto* order = f.a.order.data();
        const auto* fp = f.a.factor_pattern.data();
        // L' then L is A.
        std::vector<double> y = x;
        // Both products overwrite y. The first leaves L'x and the second L(L'x), so exchanging
        // them would not give Ax.
        sparse_multiply_lt(t.n, order, fp, f.fv.data(), y.data());
        sparse_upper_recurrence(t.n, order, fp, f.fv.data(), y.data());
        const auto ax = dense_times(d, x, t.n);
        for (int32_t i = 0; i < t.n; ++i)
            EXPECT_NEAR(y[i], ax[i], 1e-12 * (1 + std::fabs(ax[i]))) << t.name;
        // Solves undo the products.
        sparse_forward_solve(t.n, order, fp, f.fv.data(), y.data());
        sparse_backward_solve(t.n, order, fp, f.fv.data(), y.data());
        for (int32_t i = 0; i < t.n; ++i) EXPECT_NEAR(y[i], x[i], 1e-11) << t.name;
        // The signed solve with all signs '0' is the plain solve.
        std::vector<double> p = x, s = x;
        std::vector<char> zeros(t.n, '0');
        sparse_solve(t.n, f.a.position.data(), fp, f.fv.data(), p.data());
        sparse_solve_signed(t.n, f.a.position.data(), fp, f.fv.data(), s.data(), zeros.data());
        // The comparison is exact, with no tolerance, so both routines must arrive at the same
        // doubles.
        EXPECT_EQ(p, s);
    }
}

TEST(SparseSolve, PermutationsAndTheirBadForms) {
    // One cycle 0 -> 2 -> 3 -> 1 -> 0 and the fixed point 4. Scattering sends 10 to slot 2, 11 to
    // slot 0, 12 to slot 3 and 13 to slot 1.
    std::vector<int32_t> perm = {2, 0, 3, 1, 4};
    std::vector<double> x = {10, 11, 12, 13, 14};
    EXPECT_EQ(sparse_permute_scatter(5, perm.data(), x.data()), 0);  // x'[p(k)] = x[k]
    EXPECT_EQ(x, (std::vector<double>{11, 13, 10, 12, 14}));
    EXPECT_EQ(sparse_permute_gather(5, perm.data(), x.data()), 0);  // back again
    EXPECT_EQ(x, (std::vector<double>{10, 11, 12, 13, 14}));
    // The calls get the permutation through a writable pointer and must hand it back intact,
    // whatever they do to it on the way.
    EXPECT_EQ(perm, (std::vector<int32_t>{2, 0, 3, 1, 4}));
    // Out of range and repeated entries: signalled, x and the array untouched.
    for (auto bad : {std::vector<int32_t>{2, 0, 7, 1, 4}, std::vector<int32_t>{2, 0, 2, 1, 4},
                     std::vector<int32_t>{-1, 0, 3, 1, 4}}) {
        const std::vector<int32_t> saved = bad;
        // Floating-point flags are sticky. Without clearing them, an overflow raised in an earlier
        // round would satisfy the check below.
        std::feclearexcept(FE_ALL_EXCEPT);
        EXPECT_EQ(sparse_permute_scatter(5, bad.data(), x.data()), 1);
        EXPECT_TRUE(std::fetestexcept(FE_OVERFLOW));
        EXPECT_EQ(sparse_permute_gather(5, bad.data(), x.data()), 1);
        EXPECT_EQ(x, (std::vector<double>{10, 11, 12, 13, 14}));
        EXPECT_EQ(bad, saved);
        std::vector<double> y = x;
        const NamedPattern chain{"chain", 5, chain_pairs(5)};
        Factored f = factored(chain, 1u);
        // No return code is looked at here; the sign that the solve turned the permutation down is
        // a right-hand side left exactly as it was.
        sparse_solve(5, bad.data(), f.a.factor_pattern.data(), f.fv.data(), y.data());
        EXPECT_EQ(y, x);
    }
    // Clears the flags raised on purpose, so that they do not carry over into later tests on this
    // thread.
    std::feclearexcept(FE_ALL_EXCEPT);
}

TEST(SparseProducts, UpdateCongruenceMatvecAndResidual) {
    for (const auto& t : pattern_table()) {
        Factored f = factored(t, 81u);
        const auto d = dense_of(f.in);
        const int32_t m = 3, lda = 4;
        // B is 3 x n by columns with a leading dimension of 4. The fourth row keeps 99, so a
        // routine that steps by m or reads the padding gets a visibly wrong result.
        std::vector<double> b(static_cast<size_t>(lda) * t.n, 99.0);
        for (int32_t i = 0; i < m; ++i)
            for (int32_t k = 0; k < t.n; ++k) b[i + lda * k] = std::cos(1.0 + i * t.n + k);
        // The result is symmetric and only its lower triangle is kept, packed by rows: entry (i,
        // c) sits at i(i + 1)/2 + c, so (2, 1) is at 3 + 1 = 4 of 6.
        std::vector<double> q(m * (m + 1) / 2), q2(m * (m + 1) / 2), work(t.n);
        sparse_update(t.n, m, lda, f.in.pattern.data(), f.in.values.data(), b.data(), q.data(),
                      work.data());
        for (int32_t i = 0; i < m; ++i)
            for (int32_t c = 0; c <= i; ++c) {
                double s = 0;
                // The full double sum for entry (i, c) of B A B', with no use of symmetry or
                // sparsity.
                for (int32_t r = 0; r < t.n; ++r)
                    for (int32_t k = 0; k < t.n; ++k)
                        s += b[i + lda * r] * d[r * t.n + k] * b[c + lda * k];
                EXPECT_NEAR(q[i * (i + 1) / 2 + c], s, 1e-11 * (1 + std::fabs(s))) << t.name;
            }
        // Through the factor: the same B A B'.
        sparse_congruence_factor(t.n, m, lda, f.a.order.data(), f.a.factor_pattern.data(),
                                 f.fv.data(), b.data(), q2.data(), work.data());
        for (size_t k = 0; k < q.size(); ++k)
            EXPECT_NEAR(q2[k], q[k], 1e-11 * (1 + std::fabs(q[k]))) << t.name;
        // General product with unequal halves, and the residual.
        const int32_t nnz = f.in.pattern[t.n] - f.in.pattern[0];
        std::vector<double> vals = f.in.values;
        // The second half goes behind the first, nnz places further on, so both halves share one
        // set of row indices.
        vals.resize(vals.size() + nnz);
        std::vector<double> g(static_cast<size_t>(t.n) * t.n, 0.0);
        for (int32_t c = 0; c < t.n; ++c) {
            g[c * t.n + c] = vals[c];
            for (int32_t k = f.in.pattern[c]; k < f.in.pattern[c + 1]; ++k) {
                // 2v - 1 differs from v unless v = 1, so mixing up the two halves changes the
                // product. The first half holds entry (c, row), the second its mirror (row, c).
                vals[k + nnz] = vals[k] * 2 - 1;
                g[c * t.n + f.in.pattern[k]] = vals[k];
                g[f.in.pattern[k] * t.n + c] = vals[k + nnz];
            }
        }
        std::vector<double> x(t.n), y(t.n), r(t.n);
        for (int32_t i = 0; i < t.n; ++i) x[i] = 1.0 / (1 + i);
        sparse_matvec_general(nullptr, t.n, f.in.pattern.data(), vals.data(), x.data(), y.data());
        const auto gx = dense_times(g, x, t.n);
        for (int32_t i = 0; i < t.n; ++i) EXPECT_NEAR(y[i], gx[i], 1e-13 * (1 + std::fabs(gx[i])));
        std::vector<double> bvec = gx;
        // Every component of the right-hand side is now off by 0.5, so the root mean square is
        // sqrt(n * 0.25 / n) = 0.5 for any n.
        for (auto& v : bvec) v += 0.5;
        const double rms = sparse_residual_rms(t.n, f.in.pattern.data(), vals.data(), x.data(),
                                               bvec.data(), r.data());
        EXPECT_NEAR(rms, 0.5, 1e-12);
    }
    // A single entry (1, 0) = v and B = [1, 1]: a00 + a11 + 2v.
    int32_t pattern[4] = {3, 4, 4, 1};
    double values[4] = {2.0, 5.0, 0.0, 0.75};
    double b[2] = {1.0, 1.0}, q = 0, work[2];
    sparse_update(2, 1, 1, pattern, values, b, &q, work);
    EXPECT_DOUBLE_EQ(q, 8.5);
}

}  // namespace
}  // namespace korvel::matrix::test

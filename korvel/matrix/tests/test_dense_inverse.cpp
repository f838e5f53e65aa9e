// The serial inversions against LAPACK: triangular inverse (dtrtri), L'L and
// U U' (dlauum), L L', and the inverse of a symmetric matrix (dpotri).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "korvel/matrix/dense_cholesky.h"
#include "korvel/matrix/dense_inverse.h"
#include "korvel/matrix/tests/matrix_test_support.h"

namespace {

using kortest::spd_matrix;

// Largest relative difference over one triangle.
double tri_diff(const std::vector<double>& x, const std::vector<double>& y, int n, int ld, bool lower) {
    // Columns are ld apart, and elements outside the chosen triangle are ignored. The 1 in the
    // divisor keeps elements near zero from dominating.
    double m = 0;
    for (int j = 0; j < n; ++j)
        for (int i = lower ? j : 0; i < (lower ? n : j + 1); ++i) {
            const size_t e = size_t(i) + size_t(j) * ld;
            m = std::max(m, std::fabs(x[e] - y[e]) / (1 + std::fabs(y[e])));
        }
    return m;
}

TEST(DenseInversions, TriangularInverseAndProductsMatchLapack) {
    for (int n : {1, 5, 96, 97, 200, 250}) {
        // Three rows of padding under each column: a routine that took n for the column distance
        // would read the wrong elements.
        const int ld = n + 3;
        const auto full = spd_matrix(n, 40 + n);
        std::vector<double> a(size_t(ld) * n, 0.0);
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) a[size_t(i) + size_t(j) * ld] = full[size_t(i) + size_t(j) * n];
        for (char uplo : {'L', 'U'}) {
            auto f = a;
            int info = 0;
            // LAPACK supplies the factor for both sides, so the inverse and the products are
            // judged apart from this library's Cholesky.
            dpotrf_(&uplo, &n, f.data(), &ld, &info);
            ASSERT_EQ(info, 0);
            const bool lower = uplo == 'L';
            auto inv = f, ref = f;
            dense_triangular_inverse(uplo, n, inv.data(), ld);
            // "N" means that the diagonal is taken from the factor and not assumed to be 1.
            dtrtri_(&uplo, "N", &n, ref.data(), &ld, &info);
            EXPECT_LT(tri_diff(inv, ref, n, ld, lower), 1e-12) << n << uplo;
            auto prod = f, pref = f;
            // Works from the same factor f, not from the inverse above. For 'L' the product is L'L
            // and for 'U' it is U U', as dlauum forms them.
            dense_ltl_product(uplo, n, prod.data(), ld);
            dlauum_(&uplo, &n, pref.data(), &ld, &info);
            EXPECT_LT(tri_diff(prod, pref, n, ld, lower), 1e-12) << n << uplo;
            // The other triangle is never touched.
            for (int j = 0; j < n; ++j)
                for (int i = 0; i < n; ++i)
                    if (lower ? i < j : i > j) {
                        const size_t e = size_t(i) + size_t(j) * ld;
                        // Compared with f, the state before the call, and exactly, since these
                        // elements must not be written.
                        ASSERT_EQ(inv[e], f[e]);
                        ASSERT_EQ(prod[e], f[e]);
                    }
            if (lower) {
                auto llt = f;
                dense_llt_product(n, llt.data(), ld);
                // L L' undoes the factorisation, so the input matrix itself is the reference, over
                // the lower triangle.
                EXPECT_LT(tri_diff(llt, a, n, ld, true), 1e-12) << n;
            }
        }
        auto inv = a, ref = a;
        // Starts from the matrix and not from a factor: one call stands for dpotrf followed by
        // dpotri. The result is compared in the lower triangle, with a bound ten times wider than
        // for the single steps.
        ASSERT_EQ(dense_spd_inverse(n, inv.data(), ld, 1e-12, 0), 0);
        int info = 0;
        dpotrf_("L", &n, ref.data(), &ld, &info);
        dpotri_("L", &n, ref.data(), &ld, &info);
        EXPECT_LT(tri_diff(inv, ref, n, ld, true), 1e-11) << n;
    }
}

// At order 1 the result is simply 1 / a, so 4 gives 0.25. Negative and huge pivots fail with 5 and
// 8 whether strict or not; zero fails with 5 when strict, and the test after this one takes a zero
// pivot that is not strict.
TEST(DenseInversions, SpdInversePivotRules) {
    struct Case {
        double a;
        int32_t strict, status;
    } cases[] = {{4.0, 0, 0}, {-4.0, 0, 5}, {-4.0, 1, 5}, {0.0, 1, 5}, {1e38, 0, 8}, {1e38, 1, 8}};
    for (const Case& c : cases) {
        double a = c.a;
        EXPECT_EQ(dense_spd_inverse(1, &a, 1, 1e-8, c.strict), c.status) << c.a;
        if (c.status == 0) {
            EXPECT_DOUBLE_EQ(a, 0.25);
        }
    }
    double one = 3.0;
    dense_triangular_inverse('L', 1, &one, 1);
    EXPECT_DOUBLE_EQ(one, 1.0 / 3);
    // At order 1 both products are the square of the element, exactly 9, so they cannot be told
    // apart here; the larger orders above do that.
    double sq = 3.0;
    dense_ltl_product('L', 1, &sq, 1);
    EXPECT_EQ(sq, 9.0);
    sq = 3.0;
    dense_llt_product(1, &sq, 1);
    EXPECT_EQ(sq, 9.0);
}

// A zero pivot (not strict) gives a generalised inverse: its row and column
// are negligible and the rest is the inverse without that row and column.
TEST(DenseInversions, SingularPivotGivesAGeneralisedInverse) {
    const int n = 120, drop = 70;
    auto full = spd_matrix(n, 8);
    // Clears row and column 70, diagonal included. Nothing couples that index to the others, so
    // its pivot is exactly 0 when it is reached.
    for (int i = 0; i < n; ++i) full[size_t(drop) + size_t(i) * n] = full[size_t(i) + size_t(drop) * n] = 0;
    auto inv = full;
    ASSERT_EQ(dense_spd_inverse(n, inv.data(), n, 1e-10, 0), 0);
    std::vector<double> reduced;
    const int m = n - 1;
    // Walking j outside and i inside appends the elements by columns, so reduced is a column-major
    // matrix of order m that LAPACK can take directly.
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i)
            if (i != drop && j != drop) reduced.push_back(full[size_t(i) + size_t(j) * n]);
    int info = 0;
    dpotrf_("L", &m, reduced.data(), &m, &info);
    dpotri_("L", &m, reduced.data(), &m, &info);
    double worst = 0;
    for (int j = 0; j < n; ++j)
        for (int i = j; i < n; ++i) {
            const double v = inv[size_t(i) + size_t(j) * n];
            if (i == drop || j == drop) {
                // The dropped row and column are tested against a tiny bound and not against exact
                // zero.
                EXPECT_LT(std::fabs(v), 1e-70);
                continue;
            }
            // Indices past the dropped one move down by 1: 69 stays 69 and 71 becomes 70.
            const int ri = i - (i > drop), rj = j - (j > drop);
            const double r = reduced[size_t(ri) + size_t(rj) * m];
            worst = std::max(worst, std::fabs(v - r) / (1 + std::fabs(r)));
        }
    EXPECT_LT(worst, 1e-12);
}

}  // namespace

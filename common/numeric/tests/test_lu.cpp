// Tests of the LU decomposition and its decimal determinant.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/numeric/lu_decompose.h"
#include "common/numeric/tests/test_packed_support.h"

namespace ovr::numeric {
namespace {

using namespace testing;

TEST(LuDecompose, InterchangeAndDeterminantSign) {
    // The matrix is stored by rows. Its first pivot is 0, so rows 0 and 1 must be swapped; pivot
    // rows count from 0, and the single swap turns the product 1 · 1 into -1.
    double a[] = {0.0, 1.0, 1.0, 0.0};
    std::int32_t piv[2];
    DecimalDeterminant det;
    EXPECT_EQ(lu_decompose(2, 2, 1e-12, &det, a, piv), 0);
    EXPECT_EQ(piv[0], 1);
    EXPECT_EQ(det.mantissa, -1.0);
    EXPECT_EQ(det.exponent, 0.0);
}

TEST(LuDecompose, DecimalMantissaAndExponent) {
    double a[] = {1234.5};
    std::int32_t piv[1];
    DecimalDeterminant det;
    EXPECT_EQ(lu_decompose(1, 1, 0.0, &det, a, piv), 0);
    // The determinant is mantissa · 10^exponent with the mantissa's size in [1, 10), so 1234.5
    // becomes 1.2345 and 3, and 0.00217 becomes 2.17 and -3.
    EXPECT_NEAR(det.mantissa, 1.2345, 1e-14);
    EXPECT_EQ(det.exponent, 3.0);
    double b[] = {0.00217};
    lu_decompose(1, 1, 0.0, &det, b, piv);
    EXPECT_NEAR(det.mantissa, 2.17, 1e-14);
    EXPECT_EQ(det.exponent, -3.0);
}

TEST(LuDecompose, SingularAndNotFinite) {
    // An exactly zero column.
    double a[] = {1.0, 0.0, 2.0, 3.0, 0.0, 1.0, 4.0, 0.0, 5.0};
    std::int32_t piv[3];
    DecimalDeterminant det;
    EXPECT_GE(lu_decompose(3, 3, 1e-12, &det, a, piv), 1);
    EXPECT_EQ(det.mantissa, 0.0);
    EXPECT_EQ(det.exponent, 0.0);
    // An infinite or NaN entry stops with the record (0, 0) instead of
    // scaling the mantissa forever. Large finite pivots are fine: the
    // mantissa is rescaled after each product.
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The determinant 1e600 does not fit in a double, but the record holds it as mantissa 1 and
    // exponent 600.
    double big[] = {1e300, 0.0, 0.0, 1e300};
    EXPECT_EQ(lu_decompose(2, 2, 0.0, &det, big, piv), 0);
    EXPECT_EQ(det.exponent, 600.0);
    double b[] = {inf, 0.0, 0.0, 1.0};
    EXPECT_EQ(lu_decompose(2, 2, 0.0, &det, b, piv), kLuDeterminantNotFinite);
    EXPECT_EQ(det.mantissa, 0.0);
    double c[] = {nan, 1.0, 1.0, 2.0};
    EXPECT_EQ(lu_decompose(2, 2, 0.0, &det, c, piv), kLuDeterminantNotFinite);
    // Empty: nothing but the record.
    EXPECT_EQ(lu_decompose(0, 0, 0.0, &det, nullptr, nullptr), 0);
    // An empty matrix has the empty product 1 as its determinant, and the null pointers are not
    // used.
    EXPECT_EQ(det.mantissa, 1.0);
}

TEST(LuDecompose, AgreesWithLapackGetrf) {
    std::mt19937_64 rng(61);
    for (int n : {1, 3, 10, 40}) {
        const int lda = n + 2;
        Dense x = random_dense(n, lda, rng);  // extra columns exercise lda
        // LAPACK wants columns stored one after another, so the n by n part is copied transposed,
        // before either routine overwrites its input.
        Dense cm(n * n);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) cm[j * n + i] = x[i * lda + j];
        std::vector<int> ipiv(n);
        int info = 0;
        dgetrf_(&n, &n, cm.data(), &n, ipiv.data(), &info);
        ASSERT_EQ(info, 0);
        std::vector<std::int32_t> piv(n);
        DecimalDeterminant det;
        ASSERT_EQ(lu_decompose(n, lda, 0.0, &det, x.data(), piv.data()), 0);
        double logdet = 0.0;
        int sign = 1;
        for (int i = 0; i < n; ++i) {
            // LAPACK counts pivot rows from 1, lu_decompose from 0.
            EXPECT_EQ(piv[i] + 1, ipiv[i]) << "pivot row of column " << i;
            // Each pivot entry that differs from its own row is one interchange and flips the
            // sign, as does each negative diagonal element of U below.
            if (ipiv[i] != i + 1) sign = -sign;
            const double u = cm[i * n + i];
            // Summing logarithms keeps the reference clear of overflow at n = 40.
            logdet += std::log10(std::fabs(u));
            if (u < 0) sign = -sign;
            // Only U, from the diagonal rightwards, is compared. The tolerance is relative for
            // large entries and about 1e-12 absolute for small ones.
            for (int j = i; j < n; ++j)
                EXPECT_NEAR(x[i * lda + j], cm[j * n + i], 1e-12 * (1 + std::fabs(cm[j * n + i])));
        }
        EXPECT_NEAR(std::log10(std::fabs(det.mantissa)) + det.exponent, logdet, 1e-11);
        EXPECT_EQ(det.mantissa > 0 ? 1 : -1, sign);
        EXPECT_GE(std::fabs(det.mantissa), 1.0);
        EXPECT_LT(std::fabs(det.mantissa), 10.0);
    }
}

}  // namespace
}  // namespace ovr::numeric

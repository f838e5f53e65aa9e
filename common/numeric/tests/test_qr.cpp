// Tests of the Gram-Schmidt QR.
#include <gtest/gtest.h>

#include <cmath>

#include "common/numeric/qr_gram_schmidt.h"
#include "common/numeric/tests/test_packed_support.h"

namespace ovr::numeric {
namespace {

using namespace testing;

// Checks Q'Q = I on the independent columns and Q·U = X.
void expect_factorisation(const Dense& x, int m, int n, const Dense& q,
                          const std::vector<double>& r) {
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double qq = 0.0, qu = 0.0;
            for (int k = 0; k < m; ++k) qq += q[k * n + i] * q[k * n + j];
            const bool zi = r[pidx(i, i)] == 0.0, zj = r[pidx(j, j)] == 0.0;
            EXPECT_NEAR(qq, (i == j && !zi) ? 1.0 : 0.0, 1e-12);
            (void)zj;
            (void)qu;
        }
    for (int row = 0; row < m; ++row)
        for (int c = 0; c < n; ++c) {
            double s = 0.0;
            for (int j = 0; j <= c; ++j) s += q[row * n + j] * r[pidx(c, j)];  // U(j,c) = R(c,j)
            EXPECT_NEAR(s, x[row * n + c], 1e-11);
        }
}

TEST(GramSchmidtQr, IndependentColumns) {
    std::mt19937_64 rng(71);
    const int m = 9, n = 5;
    const Dense x = random_dense(m, n, rng);
    Dense q(m * n);
    std::vector<double> r(n * (n + 1) / 2);
    EXPECT_EQ(gram_schmidt_qr(m, n, x.data(), q.data(), r.data()), 0);
    expect_factorisation(x, m, n, q, r);
    for (int i = 0; i < n; ++i) EXPECT_GT(r[pidx(i, i)], 0.0);
}

TEST(GramSchmidtQr, DependentAndZeroColumns) {
    // Two equal columns: the second is dependent.
    const Dense x{1, 1, 2, 2, 3, 3};
    Dense q(6);
    std::vector<double> r(3);
    EXPECT_EQ(gram_schmidt_qr(3, 2, x.data(), q.data(), r.data()), 1);
    EXPECT_EQ(q[1], 0.0);
    EXPECT_EQ(q[3], 0.0);
    EXPECT_EQ(q[5], 0.0);
    EXPECT_EQ(r[pidx(1, 1)], 0.0);
    expect_factorisation(x, 3, 2, q, r);
    // A column at the zero-norm threshold is zero from the first pass on.
    const Dense tiny{1.0, 1e-155, 2.0, 1e-155};
    Dense q2(4);
    std::vector<double> r2(3);
    EXPECT_EQ(gram_schmidt_qr(2, 2, tiny.data(), q2.data(), r2.data()), 1);
    EXPECT_EQ(r2[pidx(1, 1)], 0.0);
    // No rows: every column dependent.
    std::vector<double> r3(3, 7.0);
    EXPECT_EQ(gram_schmidt_qr(0, 2, nullptr, nullptr, r3.data()), 2);
    EXPECT_EQ(r3, (std::vector<double>{0, 0, 0}));
}

}  // namespace
}  // namespace ovr::numeric

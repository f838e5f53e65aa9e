// Factor append and delete against LAPACK's factor of the modified matrix,
// plane rotations, and the weighted Gram product against a direct sum.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "korvel/matrix/dense_updates.h"
#include "korvel/matrix/tests/matrix_test_support.h"

namespace {

using kortest::spd_matrix;

// LAPACK's lower factor of the rows and columns of a kept, packed by columns
// with leading dimension equal to its order.
std::vector<double> factor_of(const std::vector<double>& a, int n, const std::vector<int>& keep) {
    // The factor is stored at leading dimension m, so dropping rows changes the stride as well.
    // dpotrf_ writes only the lower triangle; above the diagonal f still holds entries of a, so
    // results can be compared on the lower triangle only.
    const int m = int(keep.size());
    std::vector<double> f(size_t(m) * m, 0.0);
    for (int j = 0; j < m; ++j)
        for (int i = 0; i < m; ++i) f[size_t(i) + size_t(j) * m] = a[size_t(keep[i]) + size_t(keep[j]) * n];
    int info = 0;
    dpotrf_("L", &m, f.data(), &m, &info);
    EXPECT_EQ(info, 0);
    return f;
}

// Largest difference over the lower triangle, scaled by 1 + |y|: entries near zero are judged
// absolutely and large ones relatively, so 100 against 99 counts as 0.01. Both arrays are read at
// stride m, so a result left at another stride fails too.
double lower_diff(const double* x, const std::vector<double>& y, int m) {
    double w = 0;
    for (int j = 0; j < m; ++j)
        for (int i = j; i < m; ++i) {
            const double r = y[size_t(i) + size_t(j) * m];
            w = std::max(w, std::fabs(x[size_t(i) + size_t(j) * m] - r) / (1 + std::fabs(r)));
        }
    return w;
}

// The indices come out ascending whatever the order of drop, and an empty drop gives 0 to n - 1.
std::vector<int> all_but(int n, std::vector<int> drop) {
    std::vector<int> keep;
    for (int i = 0; i < n; ++i)
        if (std::find(drop.begin(), drop.end(), i) == drop.end()) keep.push_back(i);
    return keep;
}

TEST(FactorUpdates, AppendGivesTheFactorOfTheWholeMatrix) {
    const int n = 40;
    const auto a = spd_matrix(n + 1, 3);
    std::vector<int> lead;
    for (int i = 0; i < n; ++i) lead.push_back(i);
    auto L = factor_of(a, n + 1, lead);
    // The room for order 41 is added at the end, so the 40 columns still lie at stride 40. The
    // result is read at stride 41, so the append has to spread the columns as well as add a row.
    L.resize(size_t(n + 1) * (n + 1));
    std::vector<double> v(static_cast<size_t>(n + 1));
    for (int i = 0; i <= n; ++i) v[size_t(i)] = a[size_t(i) + size_t(n) * (n + 1)];
    ASSERT_EQ(dense_cholesky_append(n, L.data(), v.data(), 1e-12), 0);
    lead.push_back(n);
    EXPECT_LT(lower_diff(L.data(), factor_of(a, n + 1, lead), n + 1), 1e-12);
    // A column that makes the matrix singular: 5.
    auto L2 = factor_of(a, n + 1, all_but(n + 1, {n}));
    L2.resize(size_t(n + 1) * (n + 1));
    std::vector<double> dup(static_cast<size_t>(n + 1));
    for (int i = 0; i < n; ++i) dup[size_t(i)] = a[size_t(i) + 0];  // column 0 again
    // With the diagonal equal to a[0] too, row n copies row 0 and the new pivot is zero up to
    // rounding, below 1e-8. A larger diagonal would leave the matrix positive definite.
    dup[size_t(n)] = a[0];
    EXPECT_EQ(dense_cholesky_append(n, L2.data(), dup.data(), 1e-8), 5);
    // Order 0: the root of the new diagonal.
    double one[1] = {0}, w[1] = {9.0};
    EXPECT_EQ(dense_cholesky_append(0, one, w, 1e-12), 0);
    EXPECT_EQ(one[0], 3.0);
    double zero[1] = {0}, wz[1] = {0.0};
    EXPECT_EQ(dense_cholesky_append(0, zero, wz, 1e-12), 5);
}

TEST(FactorUpdates, DeletionsGiveTheFactorOfTheReducedMatrix) {
    const int n = 12;
    const auto a = spd_matrix(n, 4);
    std::vector<int> all = all_but(n, {});
    for (int k : {0, 5, n - 1}) {
        auto L = factor_of(a, n, all);
        // The reduced factor is read at stride n - 1, so a delete must also close up the columns.
        ASSERT_EQ(dense_cholesky_delete(n, k, L.data(), 1e-12), 0);
        EXPECT_LT(lower_diff(L.data(), factor_of(a, n, all_but(n, {k})), n - 1), 1e-12) << k;
    }
    // The last list drops 11 of the 12 rows and leaves order 1, the root of the last diagonal
    // entry of a.
    for (const std::vector<int>& list : {std::vector<int>{1, 2, 3}, {0, 7, 11}, {4}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}) {
        auto L = factor_of(a, n, all);
        ASSERT_EQ(dense_cholesky_delete_list(n, int(list.size()), list.data(), L.data(), 1e-12), 0);
        const int m = n - int(list.size());
        EXPECT_LT(lower_diff(L.data(), factor_of(a, n, all_but(n, list)), m), 1e-12) << list.size();
    }
    // Out of range, or every row: nothing changes.
    auto L = factor_of(a, n, all);
    const auto before = L;
    EXPECT_EQ(dense_cholesky_delete(n, n, L.data(), 0), 0);
    EXPECT_EQ(dense_cholesky_delete(n, -1, L.data(), 0), 0);
    std::vector<int> every = all;
    EXPECT_EQ(dense_cholesky_delete_list(n, n, every.data(), L.data(), 0), 0);
    EXPECT_EQ(L, before);
    double single = 2.0;
    EXPECT_EQ(dense_cholesky_delete(1, 0, &single, 0), 0);
    EXPECT_EQ(single, 2.0);
}

TEST(FactorUpdates, GivensRotation) {
    double a = -3, b = 4, c = 0, s = 0;
    // The length is sqrt(9 + 16) = 5, so c = -3 / 5 and s = 4 / 5. The sign of a goes into c, and
    // the length left in a is positive.
    givens_rotation(&a, &b, &c, &s);
    EXPECT_DOUBLE_EQ(a, 5);
    EXPECT_EQ(b, 0);
    EXPECT_DOUBLE_EQ(c, -0.6);
    EXPECT_DOUBLE_EQ(s, 0.8);
    // A pair of length zero has no direction to divide by; it must give the identity rotation,
    // replacing the -0.6 and 0.8 of the call before.
    a = 0, b = 0;
    givens_rotation(&a, &b, &c, &s);
    EXPECT_EQ(c, 1);
    EXPECT_EQ(s, 0);
}

TEST(WeightedGram, MatchesTheDirectSum) {
    const uint32_t m = 13;
    for (int n : {0, 1, 8, 9, 21}) {
        const int ld = 15;
        // y starts at 7 so that entries left unwritten show: with n = 0 the product must still
        // store zeros. The stride of 15 leaves two rows below the 13 in use, which catches a
        // mix-up of m and ld.
        std::vector<double> X(size_t(ld) * (n > 0 ? n : 1)), w(size_t(n > 0 ? n : 1)), x(m), y(m, 7.0);
        for (size_t k = 0; k < X.size(); ++k) X[k] = std::sin(0.3 * double(k) + 1);
        // The weights run 0, -0.5, 2, 0, 2, -0.5: zero and negative ones are included, so the
        // product cannot rely on square roots of w.
        for (int j = 0; j < n; ++j) w[size_t(j)] = (j % 3 == 0) ? 0.0 : (j % 2 ? -0.5 : 2.0);
        for (uint32_t i = 0; i < m; ++i) x[i] = std::cos(double(i));
        dense_xwxt_vector_product(m, n, X.data(), ld, w.data(), x.data(), y.data());
        for (uint32_t i = 0; i < m; ++i) {
            double ref = 0;
            for (int j = 0; j < n; ++j) {
                double t = 0;
                for (uint32_t r = 0; r < m; ++r) t += X[r + size_t(j) * ld] * x[r];
                ref += w[size_t(j)] * t * X[i + size_t(j) * ld];
            }
            EXPECT_NEAR(y[i], ref, 1e-13) << n;
        }
    }
}

}  // namespace

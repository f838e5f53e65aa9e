// Tests of the singular value decomposition against LAPACK dgesvd and
// closed forms.
#include <gtest/gtest.h>

#include <cmath>

#include "common/numeric/svd_decompose.h"
#include "common/numeric/tests/test_packed_support.h"

namespace ovr::numeric {
namespace {

using namespace testing;

// Reference singular values, largest first. The row-major input is copied to column-major order
// for LAPACK, and that copy also keeps the caller's matrix intact, since dgesvd overwrites its
// argument.
std::vector<double> lapack_singular_values(const Dense& a, int m, int n) {
    Dense cm(a.size());
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j) cm[j * m + i] = a[i * n + j];
    std::vector<double> s(std::min(m, n));
    int lwork = -1, info = 0, one = 1;
    double q, dummy;
    // With lwork = -1 dgesvd only writes the best workspace size to q; the second call does the
    // work. Job "N" for both sides skips the vectors, so the dummy arguments are not used.
    dgesvd_("N", "N", &m, &n, cm.data(), &m, s.data(), &dummy, &one, &dummy, &one, &q, &lwork,
            &info);
    lwork = static_cast<int>(q);
    std::vector<double> work(lwork);
    dgesvd_("N", "N", &m, &n, cm.data(), &m, s.data(), &dummy, &one, &dummy, &one, work.data(),
            &lwork, &info);
    EXPECT_EQ(info, 0);
    return s;
}

struct Svd {
    int status;
    Dense u, v;
    std::vector<double> w;
};

// The decomposition works in place: u starts as a copy of the input and is replaced by the m x n
// factor U, while v receives the n x n factor V.
Svd run_svd(const Dense& a, int m, int n) {
    Svd r{0, a, Dense(n * n), std::vector<double>(n)};
    std::vector<double> work(n);
    r.status = svd_decompose(m, n, r.u.data(), r.v.data(), r.w.data(), work.data());
    return r;
}

void expect_decomposition(const Dense& a, int m, int n, const Svd& r, double tol) {
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j) {
            double s = 0.0;
            for (int k = 0; k < n; ++k) s += r.u[i * n + k] * r.w[k] * r.v[j * n + k];
            ASSERT_NEAR(s, a[i * n + j], tol);
        }
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double vv = 0.0, uu = 0.0;
            for (int k = 0; k < n; ++k) vv += r.v[k * n + i] * r.v[k * n + j];
            for (int k = 0; k < m; ++k) uu += r.u[k * n + i] * r.u[k * n + j];
            ASSERT_NEAR(vv, i == j ? 1.0 : 0.0, tol);
            ASSERT_NEAR(uu, i == j ? 1.0 : 0.0, tol);
        }
    for (int k = 0; k + 1 < n; ++k) EXPECT_GE(r.w[k], r.w[k + 1]);
}

TEST(SvdDecompose, AgreesWithDgesvd) {
    std::mt19937_64 rng(91);
    for (auto [m, n] : {std::pair{1, 1}, std::pair{3, 3}, std::pair{8, 5}, std::pair{30, 30},
                        std::pair{80, 60}}) {
        const Dense a = random_dense(m, n, rng);
        const Svd r = run_svd(a, m, n);
        ASSERT_EQ(r.status, 0);
        const auto ref = lapack_singular_values(a, m, n);
        // The allowed error grows with the order and with the largest singular value: for 80x60 it
        // is 80e-12·ref[0].
        for (int i = 0; i < n; ++i) EXPECT_NEAR(r.w[i], ref[i], 1e-12 * std::max(m, n) * ref[0]);
        expect_decomposition(a, m, n, r, 1e-11);
    }
}

TEST(SvdDecompose, DiagonalNegativeAndZeroMatrices) {
    const Dense diag{1, 0, 0, 0, 3, 0, 0, 0, 2};
    Svd r = run_svd(diag, 3, 3);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.w, (std::vector<double>{3, 2, 1}));
    // Column k is the unit vector of the diagonal position that supplied w[k]: 3 came from index
    // 1, 2 from index 2 and 1 from index 0.
    const Dense perm{0, 0, 1, 1, 0, 0, 0, 1, 0};
    expect_close(r.u, perm, 1e-15);
    expect_close(r.v, perm, 1e-15);

    const Dense neg{2, 0, 0, -5};
    r = run_svd(neg, 2, 2);
    EXPECT_EQ(r.w, (std::vector<double>{5, 2}));
    expect_decomposition(neg, 2, 2, r, 1e-15);
    // Each column pair has sum 0 (u and v entries of opposite sign for -5),
    // so its first entry of largest magnitude, in U, is made positive.
    EXPECT_EQ(r.u[0 * 2 + 0] + r.u[1 * 2 + 0], 1.0);
    EXPECT_EQ(r.u[0 * 2 + 1] + r.u[1 * 2 + 1], 1.0);

    r = run_svd(Dense(9, 0.0), 3, 3);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.w, std::vector<double>(3, 0.0));
    for (int k = 0; k < 3; ++k) {
        // The scan stops at the first nonzero entry of column k. An all-zero column leaves first
        // at 0 and fails, so U needs nonzero columns even for a zero matrix.
        double first = 0.0;
        for (int i = 0; i < 3 && first == 0.0; ++i) first = r.u[i * 3 + k];
        EXPECT_GT(first, 0.0);
    }
}

TEST(SvdDecompose, VOnlyInTheSameArray) {
    std::mt19937_64 rng(93);
    const int n = 12;
    const Dense a = random_dense(n, n, rng);
    const Svd full = run_svd(a, n, n);
    Dense v = a;
    std::vector<double> w(n), work(n);
    // U and V share one array, which ends up holding V. This fits only because the matrix is
    // square, so both factors are n x n.
    ASSERT_EQ(svd_decompose(n, n, v.data(), v.data(), w.data(), work.data()), 0);
    expect_close(w, full.w, 1e-13);
    // Without U, the sign rule sees only V: columns agree up to sign.
    for (int k = 0; k < n; ++k) {
        // The entries of row 0 decide whether the two versions of column k have opposite signs;
        // the whole column is then compared after that one flip.
        const double sgn = v[k] * full.v[k] < 0 ? -1.0 : 1.0;
        for (int i = 0; i < n; ++i) EXPECT_NEAR(v[i * n + k], sgn * full.v[i * n + k], 1e-11);
    }
}

TEST(SvdDecompose, BadArgumentsAndNaN) {
    double a[1] = {1.0}, w[1], work[1];
    // A null V is passed in both calls, but what is tested is a row count of 0 here and a null
    // matrix in the next call.
    EXPECT_EQ(svd_decompose(0, 1, a, nullptr, w, work), kSvdBadArguments);
    EXPECT_EQ(svd_decompose(1, 1, nullptr, nullptr, w, work), kSvdBadArguments);
    Dense nan{std::nan(""), 1.0, 2.0, 3.0};
    std::vector<double> v(4), w2(2), work2(2);
    EXPECT_EQ(svd_decompose(2, 2, nan.data(), v.data(), w2.data(), work2.data()), kSvdNotFinite);
}

}  // namespace
}  // namespace ovr::numeric

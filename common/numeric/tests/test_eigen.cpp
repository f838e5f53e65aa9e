// Tests of the symmetric eigenvalue routines against LAPACK dsyev and
// closed forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/numeric/eigen_symmetric.h"
#include "common/numeric/tests/test_packed_support.h"
#include "common/numeric/vector_kernels.h"

namespace ovr::numeric {
namespace {

using namespace testing;

// Eigenvalues by LAPACK dsyev, descending.
std::vector<double> lapack_eigenvalues(Dense a, int n) {
    // The matrix arrives by value because dsyev overwrites its input, so the caller's copy stays
    // usable for later checks.
    std::vector<double> w(n);
    int lwork = -1, info = 0;
    double q;
    // With lwork = -1 dsyev only reports its preferred workspace length in q; the matrix is left
    // for the second call to reduce.
    dsyev_("N", "L", &n, a.data(), &n, w.data(), &q, &lwork, &info);
    lwork = static_cast<int>(q);
    std::vector<double> work(lwork);
    dsyev_("N", "L", &n, a.data(), &n, w.data(), work.data(), &lwork, &info);
    EXPECT_EQ(info, 0);
    // dsyev returns ascending values, while the routines under test return the largest first.
    std::reverse(w.begin(), w.end());
    return w;
}

// Symmetric matrix Q diag(values) Q' with a random orthogonal Q.
Dense with_eigenvalues(const std::vector<double>& values, std::mt19937_64& rng) {
    const int n = static_cast<int>(values.size());
    Dense q = random_dense(n, n, rng);
    // Gram-Schmidt on the columns.
    for (int j = 0; j < n; ++j) {
        // Each coefficient is taken from column j as already reduced by the earlier k, which loses
        // less orthogonality to rounding than projecting the untouched column. No division by a
        // norm is needed because columns before j already have unit length.
        for (int k = 0; k < j; ++k) {
            double c = 0.0;
            for (int i = 0; i < n; ++i) c += q[i * n + j] * q[i * n + k];
            for (int i = 0; i < n; ++i) q[i * n + j] -= c * q[i * n + k];
        }
        double s = 0.0;
        for (int i = 0; i < n; ++i) s += q[i * n + j] * q[i * n + j];
        for (int i = 0; i < n; ++i) q[i * n + j] /= std::sqrt(s);
    }
    Dense a(n * n, 0.0);
    // Column k of q is the eigenvector for values[k]. A value listed several times therefore gets
    // a whole eigenspace in which no basis is preferred.
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            for (int k = 0; k < n; ++k) a[i * n + j] += q[i * n + k] * values[k] * q[j * n + k];
    return a;
}

struct EigenResult {
    int status;
    std::vector<double> w, z;
};

// Packs a fresh copy of a on every call, so the dense matrix can still serve for residuals and
// reference values afterwards. m is the number of vectors wanted; with m = 0 a null z is passed,
// which asks for eigenvalues only.
EigenResult run_sym_eigen(const Dense& a, int n, int m) {
    std::vector<double> p = to_packed(a, n), w(n), z(static_cast<std::size_t>(n) * std::max(m, 1)),
                        work(kSymEigenWorkPerN * n);
    const int status = sym_eigen(n, p.data(), w.data(), m, m > 0 ? z.data() : nullptr, work.data());
    return {status, w, z};
}

// |A z - lambda z| and |Z'Z - I| for the first m vectors.
void expect_eigenpairs(const Dense& a, int n, const EigenResult& r, int m, double tol) {
    // The floor of 1 stops the residual bound from shrinking towards zero for matrices with tiny
    // entries.
    const double scale = std::fmax(1.0, max_abs(a));
    for (int j = 0; j < m; ++j) {
        // Vectors lie one after another with n entries each, in the order of r.w: for n = 6,
        // vector 3 starts at z[18].
        const double* z = r.z.data() + j * n;
        for (int i = 0; i < n; ++i) {
            double az = 0.0;
            for (int k = 0; k < n; ++k) az += a[i * n + k] * z[k];
            ASSERT_NEAR(az, r.w[j] * z[i], tol * scale) << "vector " << j;
        }
        // Stopping at k = j checks the unit length once and each pair of vectors once.
        for (int k = 0; k <= j; ++k)
            ASSERT_NEAR(dot_product(z, r.z.data() + k * n, n), j == k ? 1.0 : 0.0, tol);
    }
}

TEST(SymEigen, EigenvaluesAgreeWithDsyev) {
    std::mt19937_64 rng(81);
    for (int n : {1, 2, 3, 10, 57, 120}) {
        Dense a = random_dense(n, n, rng);  // symmetric indefinite
        // Mirrors the lower triangle onto the upper, so the packed form and dsyev see the same
        // symmetric matrix.
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < i; ++j) a[j * n + i] = a[i * n + j];
        const EigenResult r = run_sym_eigen(a, n, 0);
        EXPECT_EQ(r.status, 0);
        // dsyev reference; relative to the matrix norm.
        const auto ref = lapack_eigenvalues(a, n);
        for (int i = 0; i < n; ++i) EXPECT_NEAR(r.w[i], ref[i], 1e-12 * n * max_abs(a)) << n;
    }
}

TEST(SymEigen, EigenvectorsAreOrthonormalEigenpairs) {
    std::mt19937_64 rng(83);
    for (int n : {2, 8, 40}) {
        const Dense a = random_spd(n, rng);
        // Covers a single vector, a partial set and the full set; for n = 2 the first two
        // coincide.
        for (int m : {1, n / 2, n}) {
            const EigenResult r = run_sym_eigen(a, n, m);
            EXPECT_EQ(r.status, 0);
            expect_eigenpairs(a, n, r, m, 1e-10);
        }
    }
}

TEST(SymEigen, DiagonalAndTwoByTwoClosedForms) {
    const Dense diag{1, 0, 0, 0, 3, 0, 0, 0, 2};
    EigenResult r = run_sym_eigen(diag, 3, 3);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.w, (std::vector<double>{3, 2, 1}));
    // The values 3, 2, 1 sit at diagonal positions 1, 2 and 0, so the vectors are those unit
    // vectors in that order.
    const std::vector<double> units{0, 1, 0, 0, 0, 1, 1, 0, 0};
    expect_close(r.z, units, 1e-15);

    r = run_sym_eigen(Dense{2, 1, 1, 2}, 2, 2);
    EXPECT_NEAR(r.w[0], 3.0, 1e-15);
    EXPECT_NEAR(r.w[1], 1.0, 1e-15);
    // For the matrix (2 1; 1 2), the vector (1, 1) gives 3 and (1, -1) gives 1; dividing by
    // sqrt(2) makes each entry h in size.
    const double h = std::sqrt(0.5);
    expect_close(r.z, {h, h, h, -h}, 1e-15);  // second: sum 0, first largest made positive
}

TEST(SymEigen, ClustersBecomeTriangularFactorRows) {
    // Identity: one cluster, the unit vectors with positive signs.
    const Dense id{1, 0, 0, 0, 1, 0, 0, 0, 1};
    EigenResult r = run_sym_eigen(id, 3, 3);
    EXPECT_EQ(r.status, 0);
    expect_close(r.z, id, 1e-15);

    // A triple eigenvalue inside a random basis: the cluster's vectors stay
    // orthonormal eigenvectors, and the result does not depend on the order
    // in which inverse iteration produced them (it is a triangular factor).
    std::mt19937_64 rng(85);
    // In descending order 5 is vector 0, the triple 2 takes vectors 1 to 3, and 1 and -1 follow as
    // vectors 4 and 5.
    const Dense a = with_eigenvalues({5.0, 2.0, 2.0, 2.0, 1.0, -1.0}, rng);
    r = run_sym_eigen(a, 6, 6);
    EXPECT_EQ(r.status, 0);
    expect_eigenpairs(a, 6, r, 6, 1e-10);
    // Vectors 1..3 belong to eigenvalue 2: each is a row of an upper
    // triangular factor in some pivot order, so vector 3 has at least two zero
    // components after the sign rule's clean-up.
    int zeros = 0;
    // The comparison is exact on purpose: entries that are merely small do not count as zeros.
    for (int i = 0; i < 6; ++i) zeros += r.z[3 * 6 + i] == 0.0;
    EXPECT_GE(zeros, 2);
}

TEST(SymEigen, ArgumentsAndEdgeCases) {
    double a[1] = {4.0}, w[1], z[1], work[9];
    // The four rejected calls cover n = 0, more vectors than rows, vectors wanted with a null z,
    // and a negative count. The valid call after them reuses a, so its result of 4 also depends on
    // a having kept its value.
    EXPECT_EQ(sym_eigen(0, a, w, 0, nullptr, work), kEigenBadArguments);
    EXPECT_EQ(sym_eigen(1, a, w, 2, z, work), kEigenBadArguments);
    EXPECT_EQ(sym_eigen(1, a, w, 1, nullptr, work), kEigenBadArguments);
    EXPECT_EQ(sym_eigen(1, a, w, -1, z, work), kEigenBadArguments);
    EXPECT_EQ(sym_eigen(1, a, w, 1, z, work), 0);
    EXPECT_EQ(w[0], 4.0);
    EXPECT_EQ(z[0], 1.0);
    // NaN input: a status and no hang.
    std::vector<double> nan = {std::nan(""), 1.0, 2.0};
    std::vector<double> w2(2), z2(4), work2(18);
    const int status = sym_eigen(2, nan.data(), w2.data(), 2, z2.data(), work2.data());
    EXPECT_NE(status, 0);
    // Zero matrix.
    const EigenResult r = run_sym_eigen(Dense(16, 0.0), 4, 4);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.w, std::vector<double>(4, 0.0));
    expect_close(r.z, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, 0.0);
}

TEST(SymEigenExtreme, LargestAndSmallest) {
    const Dense diag{1, 0, 0, 0, 2, 0, 0, 0, 3};
    std::vector<double> p = to_packed(diag, 3), w(3), work(18);
    // The sign of the count picks the end of the spectrum: 2 gives the two largest in descending
    // order, -2 the two smallest in ascending order. The slot beyond the requested count is set to
    // a missing value.
    EXPECT_EQ(sym_eigenvalues_extreme(3, p.data(), w.data(), 2, work.data()), 0);
    EXPECT_EQ(w[0], 3.0);
    EXPECT_EQ(w[1], 2.0);
    EXPECT_TRUE(is_missing_bits(w[2]));
    // The matrix is packed again so that this call does not depend on what the previous one left
    // in p.
    p = to_packed(diag, 3);
    EXPECT_EQ(sym_eigenvalues_extreme(3, p.data(), w.data(), -2, work.data()), 0);
    EXPECT_EQ(w[0], 1.0);
    EXPECT_EQ(w[1], 2.0);
    // A count of zero is a valid request, whereas 4 exceeds the 3 rows and is refused.
    EXPECT_EQ(sym_eigenvalues_extreme(3, p.data(), w.data(), 0, work.data()), 0);
    EXPECT_EQ(sym_eigenvalues_extreme(3, p.data(), w.data(), 4, work.data()), kEigenBadArguments);

    std::mt19937_64 rng(87);
    const int n = 50;
    Dense a = random_dense(n, n, rng);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < i; ++j) a[j * n + i] = a[i * n + j];
    const auto ref = lapack_eigenvalues(a, n);
    std::vector<double> big(n), small(n), wk(6 * n);
    p = to_packed(a, n);
    EXPECT_EQ(sym_eigenvalues_extreme(n, p.data(), big.data(), 4, wk.data()), 0);
    p = to_packed(a, n);
    EXPECT_EQ(sym_eigenvalues_extreme(n, p.data(), small.data(), -3, wk.data()), 0);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(big[i], ref[i], 1e-11);
    // ref is descending, so the i-th smallest value is read from its far end: i = 0 compares with
    // ref[49].
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(small[i], ref[n - 1 - i], 1e-11);
    // Coincident values at the boundary of the wanted range: the QL fallback.
    const Dense id3{1, 0, 0, 0, 1, 0, 0, 0, 1};
    p = to_packed(id3, 3);
    std::vector<double> w3(3);
    EXPECT_EQ(sym_eigenvalues_extreme(3, p.data(), w3.data(), 2, work.data()), 0);
    // Two values were requested but all three slots hold 1, unlike the missing third slot above;
    // this is the visible sign that the fallback ran.
    EXPECT_EQ(w3, (std::vector<double>{1, 1, 1}));
}

TEST(Tridiagonal, BisectionAgreesWithQl) {
    std::mt19937_64 rng(89);
    const int n = 30;
    Dense a = random_dense(n, n, rng);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < i; ++j) a[j * n + i] = a[i * n + j];
    std::vector<double> p = to_packed(a, n), dee(3 * n), dee2, ql(n), bis(n), scratch(2 * n);
    std::vector<std::int32_t> t1(n), t2(n);
    packed_tridiagonalize(n, p.data(), dee.data());
    // The copy must be taken before the QL call, so that both methods start from the same
    // tridiagonal matrix.
    dee2 = dee;
    EXPECT_EQ(tridiag_ql_eigenvalues(n, dee.data(), ql.data(), t1.data(), scratch.data()), 0);
    EXPECT_EQ(dee[2 * n], kOrderDescending);
    // Here success is the number of eigenvalues found, n, whereas the QL routine reports success
    // as 0.
    EXPECT_EQ(tridiag_bisection(n, n, 0.0, dee2.data(), bis.data(), t2.data(), scratch.data()), n);
    for (int i = 0; i < n; ++i) EXPECT_NEAR(bis[i], ql[i], 1e-12 * n);
    // The values may differ by rounding, but the integer outputs of the two methods must match
    // exactly.
    EXPECT_EQ(t1, t2);
}

}  // namespace
}  // namespace ovr::numeric

// Packed kernels and matrix summaries against closed forms and LAPACK.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/numeric/chol_row.h"
#include "common/numeric/sparse_quadform.h"
#include "peltrax/engine/tests/engine_fixture.h"

// Checks numeric kernels that work on symmetric matrices stored as packed lower triangles,
// comparing them with hand-worked values, plain dense loops, a row-by-row factor and eigenvalues
// from the LAPACK routine declared here. Tests build a matrix from a literal or from seeded
// pseudo-random entries, run a kernel on it, and index the result through one shared packed-index
// helper. Kernels that are handed a host pool are followed by a check that nothing stays live, and
// some are run again with the pool set to fail, to pin the error code. Tests of covariance
// adjustment and prediction variance fill context fields before the call.
extern "C" void dsyev_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda,
                       double* w, double* work, const int* lwork, int* info);

using namespace peng_test;
using namespace ovr::peltrax;

namespace {

// Swaps the indices when i < j, so callers can read a packed lower triangle as if it were the full
// symmetric matrix: at(0, 2) and at(2, 0) both give 3. For a triangular factor this means an upper
// index returns the mirrored entry, not zero.
int64_t at(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

// Keeps the lower triangle row by row, the order that at() assumes; entries above the diagonal of
// D are ignored.
std::vector<double> packed_of(const std::vector<std::vector<double>>& D) {
    std::vector<double> P;
    for (size_t i = 0; i < D.size(); ++i)
        for (size_t j = 0; j <= i; ++j) P.push_back(D[i][j]);
    return P;
}

// Expands P to a full square because dsyev_ takes unpacked storage; symmetry makes row or column
// order irrelevant. "N" asks for eigenvalues only, which come back in ascending order, so the last
// entry is the largest.
std::vector<double> eigenvalues(const std::vector<double>& P, int n) {
    std::vector<double> A(static_cast<size_t>(n) * n), w(n), work(64 * n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) A[i * n + j] = P[at(i, j)];
    int lwork = 64 * n, info = 0;
    dsyev_("N", "U", &n, A.data(), &n, w.data(), work.data(), &lwork, &info);
    EXPECT_EQ(info, 0);
    return w;
}

// Compares bytes rather than values, so the check also works if the missing value is a NaN, which
// is unequal even to itself. A NaN with other bits does not match.
bool is_missing(double x) {
    const double m = engine_missing();
    return std::memcmp(&x, &m, sizeof x) == 0;
}

TEST(EngineKernels, InverseFactorTreatsTinyPivotsAsSingular) {
    // The factor leaves the reciprocal square root of each pivot on the diagonal: 4 gives 0.5 and
    // 9 gives 1/3. A pivot judged singular must leave exactly the 0 listed here, without
    // disturbing the rows after it.
    struct Row {
        std::vector<double> diag;
        std::vector<double> expect;
    } rows[] = {
        {{4.0, 0.0, 9.0}, {0.5, 0.0, 1.0 / 3.0}},
        // Passes its relative tolerance, but the factor's pivot 1e-13 is
        // below the plain one: singular, never a half-inverted factor.
        {{4.0, 1e-26, 9.0}, {0.5, 0.0, 1.0 / 3.0}},
    };
    for (const Row& r : rows) {
        std::vector<double> A(6, 0.0), d(3);
        char marks[3];
        for (int i = 0; i < 3; ++i) A[at(i, i)] = r.diag[i];
        packed_chol_factor(A.data(), 3, d.data(), marks, 1e-12);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(A[at(i, i)], r.expect[i], 1e-15);
        EXPECT_EQ(A[at(1, 0)], 0.0);
        EXPECT_EQ(A[at(2, 1)], 0.0);
    }
    // A full positive definite matrix: K'K A = I.
    const std::vector<double> A0 = packed_of({{4, 2, 0.6}, {2, 5, 1}, {0.6, 1, 3}});
    std::vector<double> K = A0, d(3);
    char marks[3];
    packed_chol_factor(K.data(), 3, d.data(), marks, 1e-12);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double x = 0.0;
            for (int k = 0; k < 3; ++k) {
                double kk = 0.0;  // (K'K)_ik
                // K is lower triangular, so entries with m < i or m < k must count as zero. The
                // guards are needed because at() would otherwise fetch the mirrored entry from
                // below the diagonal.
                for (int m = 0; m < 3; ++m)
                    kk += (m >= i ? K[at(m, i)] : 0.0) * (m >= k ? K[at(m, k)] : 0.0);
                x += kk * A0[at(k, j)];
            }
            EXPECT_NEAR(x, i == j ? 1.0 : 0.0, 1e-14);
        }
}

TEST(EngineKernels, RankAndLogDeterminant) {
    // Row 2 = row 0 + row 1 of a positive semi-definite Gram matrix.
    std::vector<std::vector<double>> D = {{2, 1, 3}, {1, 2, 3}, {3, 3, 6}};
    std::vector<double> A = packed_of(D), diag(3);
    double ld = 0.0;
    TestPool pool{};
    HostPool* hp = make_pool(&pool);
    // The flag 0 asks for a sweep that leaves A alone. The third pivot vanishes, so the rank is 2
    // and the log determinant covers the first two rows only: 2 * 2 - 1 * 1 = 3.
    const int32_t rank = sweep_rank_logdet(A.data(), 3, diag.data(), &ld, 1e-10, 0, hp);
    EXPECT_EQ(rank, 2);
    EXPECT_NEAR(ld, std::log(3.0), 1e-12);  // det of the leading 2 x 2 block
    EXPECT_EQ(A, packed_of(D));              // not in place: unchanged
    EXPECT_EQ(pool.live, 0);
    // With the pool failing, the call that preserves A must report -1, while the in-place call
    // with flag 1 still finds rank 2. The in-place call comes last because it overwrites A,
    // leaving 0 at the dependent pivot.
    pool.fail_after = 0;
    EXPECT_EQ(sweep_rank_logdet(A.data(), 3, diag.data(), &ld, 1e-10, 0, hp), -1);
    EXPECT_EQ(sweep_rank_logdet(A.data(), 3, diag.data(), &ld, 1e-10, 1, hp), 2);
    EXPECT_EQ(A[at(2, 2)], 0.0);
}

TEST(EngineKernels, InverseSandwichAndPlacement) {
    const std::vector<double> A0 = packed_of({{4, 2, 0.6}, {2, 5, 1}, {0.6, 1, 3}});
    std::vector<double> A = A0, G(6);
    TestPool pool{};
    HostPool* hp = make_pool(&pool);
    // The first argument is the matrix to invert, the second is the outer matrix and is replaced
    // by the product, and G receives the inverse. Passing the same values for both makes the
    // expected product the starting matrix itself.
    ASSERT_EQ(packed_inverse_sandwich(A0.data(), A.data(), 3, nullptr, 1e-12, G.data(), hp), 0);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(A[i], A0[i], 1e-13);  // A A^-1 A = A
    for (int i = 0; i < 3; ++i) {
        double x = 0.0;
        for (int k = 0; k < 3; ++k) x += G[at(i, k)] * A0[at(k, i)];
        EXPECT_NEAR(x, 1.0, 1e-14);
    }
    EXPECT_EQ(pool.live, 0);
    // A failed allocation must come back as 1016.
    pool.fail_after = 0;
    EXPECT_EQ(packed_inverse_sandwich(A0.data(), A.data(), 3, nullptr, 1e-12, G.data(), hp), 1016);

    double full[4] = {1, 2, 3, 4}, compact[2] = {10, 20};
    const char mask[] = {'1', '0', '0', '1'};
    // Adds 2.0 times the compact values to the positions marked '1': 1 + 2 * 10 = 21 and 4 + 2 *
    // 20 = 44. Unmarked entries keep their values, and the return value is the number of marked
    // positions.
    EXPECT_EQ(mask_scatter_vector(full, compact, mask, 4, 2.0, 'u', 1), 2);
    EXPECT_EQ(full[0], 21.0);
    EXPECT_EQ(full[3], 44.0);
    EXPECT_EQ(full[1], 2.0);
    // The opposite direction: marked entries of the full vector are copied into the compact one,
    // so compact[1] picks up the 44 stored by the call above.
    EXPECT_EQ(mask_scatter_vector(full, compact, mask, 4, 1.0, 'g', 0), 2);
    EXPECT_EQ(compact[1], 44.0);

    const double S[3] = {1, 2, 3};  // order 2 over rows 0 and 2
    double P[6];
    const char m2[] = {'1', '0', '1'};
    EXPECT_EQ(packed_expand_mask(S, P, m2, 3), 3);
    // Row and column 1 are masked out and must be written as zeros, since P starts uninitialised.
    // The off-diagonal 2 of S moves from (1, 0) to (2, 0), which is packed index 3.
    const double expect[6] = {1, 0, 0, 2, 0, 3};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(P[i], expect[i]);

    // Three rows of two columns; the middle row has a missing value and is dropped whole. The sums
    // are 1 + 9 = 10, 2 + 3 = 5 and 4 + 1 = 5. If the 1 beside the missing value were used, the
    // last would be 6.
    const double rows[] = {1, 2, engine_missing(), 1, 3, 1};
    double C[3];
    packed_crossproduct_rows(rows, 3, 2, C);
    EXPECT_EQ(C[0], 10.0);
    EXPECT_EQ(C[1], 5.0);
    EXPECT_EQ(C[2], 5.0);
}

TEST(EngineKernels, SparseQuadraticForm) {
    const std::vector<double> A = packed_of({{4, 2, 0.6}, {2, 5, 1}, {0.6, 1, 3}});
    // The zero in the middle gives the sparse form an entry to skip. The dense value is 9 - 3.6 +
    // 12 = 17.4, so the scaled result is 43.5.
    const double x[3] = {1.5, 0.0, -2.0};
    double dense = 0.0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) dense += x[i] * A[at(i, j)] * x[j];
    EXPECT_NEAR(ovr::numeric::sparse_packed_quadform(x, A.data(), 3, 2.5), 2.5 * dense, 1e-13);
}

TEST(MatrixSummaries, AgainstLapackEigenvalues) {
    const double t = 1e-10;
    // One matrix per eigenvalue pattern: positive definite, singular with eigenvalues 0, 1 and 9,
    // and indefinite with -1, 2 and 3. The two counts select which determinant checks apply below.
    struct Row {
        std::vector<std::vector<double>> D;
        int zero, negative;
    } rows[] = {
        {{{4, 2, 0.6}, {2, 5, 1}, {0.6, 1, 3}}, 0, 0},
        {{{2, 1, 3}, {1, 2, 3}, {3, 3, 6}}, 1, 0},
        {{{1, 2, 0}, {2, 1, 0}, {0, 0, 2}}, 0, 1},
    };
    for (const Row& r : rows) {
        const std::vector<double> A = packed_of(r.D);
        MatrixSummary s;
        ASSERT_EQ(packed_trace_summary(A.data(), nullptr, &s, 3, t), 0);
        const std::vector<double> ev = eigenvalues(A, 3);
        EXPECT_EQ(s.zero_eigen, r.zero);
        EXPECT_EQ(s.negative_eigen, r.negative);
        EXPECT_EQ(s.positive_eigen, 3 - r.zero - r.negative);
        EXPECT_NEAR(s.max_eigen, ev[2], 1e-12);
        double pd = 1.0, lpd = 0.0;
        // Eigenvalues within t of zero are left out of the product, giving 9 for the singular
        // matrix and -6 for the indefinite one. The log sum takes positive eigenvalues only, so it
        // is compared only when none is negative.
        for (double l : ev)
            if (std::fabs(l) > t) {
                pd *= l;
                if (l > 0) lpd += std::log(l);
            }
        EXPECT_NEAR(s.pseudo_det, pd, 1e-11);
        if (r.zero == 0 && r.negative == 0) {
            EXPECT_NEAR(s.log_det, lpd, 1e-12);
            // At full rank the plain and pseudo versions must be identical, not merely close,
            // hence the exact comparisons.
            EXPECT_EQ(s.log_det, s.log_pseudo_det);
            EXPECT_EQ(s.det, s.pseudo_det);
        } else if (r.zero > 0) {
            EXPECT_EQ(s.det, 0.0);
            EXPECT_TRUE(is_missing(s.log_det));
            EXPECT_NEAR(s.log_pseudo_det, lpd, 1e-12);
        } else {
            // The pseudo determinant is negative here, so it has no real logarithm and the missing
            // value is expected.
            EXPECT_TRUE(is_missing(s.log_pseudo_det));
        }
        double tr = 0, fro = 0;
        for (int i = 0; i < 3; ++i) {
            tr += r.D[i][i];
            // Runs over the full matrix, so each off-diagonal entry counts twice although the
            // packed form stores it once.
            for (int j = 0; j < 3; ++j) fro += r.D[i][j] * r.D[i][j];
        }
        EXPECT_NEAR(s.trace, tr, 1e-14);
        EXPECT_NEAR(s.frobenius_norm, std::sqrt(fro), 1e-13);
    }
}

TEST(MatrixSummaries, ComparisonOfEqualAndScaledMatrices) {
    const std::vector<double> A = packed_of({{4, 2, 0.6}, {2, 5, 1}, {0.6, 1, 3}});
    MatrixSummary sa, sb;
    // The same matrix on both sides must give a distance of exactly 0 and a concordance of exactly
    // 1; the scaled trace is then the trace of the identity, which is the order, 3.
    ASSERT_EQ(packed_matrix_summary(A.data(), A.data(), 3, nullptr, &sa, &sb, 1e-10), 0);
    EXPECT_EQ(sb.frobenius_distance, 0.0);
    EXPECT_NEAR(sb.scaled_trace, 3.0, 1e-12);
    EXPECT_EQ(sb.concordance, 1.0);
    // B = 2A: E = 2I, so the scaled trace is 6, h = 3 and o = 12 + 3.
    std::vector<double> B = A;
    for (double& x : B) x *= 2.0;
    ASSERT_EQ(packed_matrix_summary(A.data(), B.data(), 3, nullptr, &sa, &sb, 1e-10), 0);
    EXPECT_NEAR(sb.scaled_trace, 6.0, 1e-12);
    EXPECT_NEAR(sb.concordance, 1.0 - 3.0 / 15.0, 1e-12);
    // With B = 2A the difference B - A is A itself, so the expected distance is the Frobenius norm
    // of A.
    double fro = 0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) fro += A[at(i, j)] * A[at(i, j)];
    EXPECT_NEAR(sb.frobenius_distance, std::sqrt(fro), 1e-12);
}

TEST(MatrixSummaries, EmpiricalSmallSampleFactors) {
    const std::vector<double> A = packed_of({{2, 0.5}, {0.5, 1}});
    const std::vector<double> B0 = packed_of({{3, 1}, {1, 2}});
    // Builds f * A * B0 * A by direct summation, keeping the lower triangle in packed order. It
    // reads B0, never the B that the adjustment overwrites.
    auto sandwich = [&](double f) {
        std::vector<double> out(3);
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j <= i; ++j) {
                double x = 0;
                for (int k = 0; k < 2; ++k)
                    for (int l = 0; l < 2; ++l) x += A[at(i, k)] * B0[at(k, l)] * A[at(l, j)];
                out[at(i, j)] = f * x;
            }
        return out;
    };
    // The trace of A * B0 is 6 + 0.5 + 0.5 + 2 = 9. Halved for two parameters it is 4.5, which
    // exceeds the floor of 1.0 in the expected values below.
    double trAB = 0;
    for (int i = 0; i < 2; ++i)
        for (int k = 0; k < 2; ++k) trAB += A[at(i, k)] * B0[at(k, i)];
    // With k = 2 parameters, h is (N - 1) / (N - k) * m / (m - 1), and delta is k / (m - k) while
    // m is large enough. In the last row m = 5 does not exceed (1 + 2) * 2 = 6, so delta is 1 / 2
    // instead of 2 / 3.
    struct Row {
        double N, m;
        double h, delta;
    } rows[] = {
        {200, 40, (199.0 / 39.0) * 40.0 / 198.0, 2.0 / 38.0},  // m > (1 + d) k
        {20, 20, 20.0 / 18.0, 2.0 / 18.0},                      // one observation each
        {10, 5, (9.0 / 4.0) * 5.0 / 8.0, 0.5},                  // few subjects: 1/d
    };
    for (const Row& r : rows) {
        EngineEnv env(small_model(kGVC, kRScaled, 1, 3), true);
        MbnSpec mbn{2.0, 1.0, 1};
        env.ctx.mbn = &mbn;
        env.ctx.fixed_param_count = 2;
        env.ctx.method = kMethodRspl;
        std::vector<double> B = B0;
        ASSERT_EQ(adjust_empirical_cov(&env.ctx, A.data(), B.data(), r.N, r.m, 2, nullptr), 0);
        const std::vector<double> s = sandwich(r.h);
        const double f = r.delta * std::max(1.0, trAB / 2.0);
        // The adjusted matrix is h * A B0 A plus a multiple of A. For the last row, h = 1.40625
        // and the multiple is 0.5 * 4.5 = 2.25.
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(B[i], s[i] + f * A[i], 1e-12) << r.N << " " << r.m;
    }
    // After LAPLACE and QUAD the matrices cover every parameter (here one
    // fixed effect and one covariance parameter): k is their count, 2, not
    // the one fixed effect.
    for (int32_t method : {int32_t(kMethodLaplace), int32_t(kMethodQuad)}) {
        EngineEnv env(small_model(kGVC, kRScaled, 1, 3), true);
        MbnSpec mbn{2.0, 1.0, 1};
        env.ctx.mbn = &mbn;
        // Differs from the matrix order, 2, on purpose: taking k from this field would give a
        // delta of 1 / 39 rather than 2 / 38 and miss the expected values.
        env.ctx.fixed_param_count = 1;
        env.ctx.method = method;
        std::vector<double> B = B0;
        ASSERT_EQ(adjust_empirical_cov(&env.ctx, A.data(), B.data(), 200, 40, 2, nullptr), 0);
        const std::vector<double> s = sandwich((199.0 / 39.0) * 40.0 / 198.0);
        const double f = 2.0 / 38.0 * std::max(1.0, trAB / 2.0);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(B[i], s[i] + f * A[i], 1e-12) << "method " << method;
    }
    // Fewer subjects than parameters with A B = 0: the effective k is the rank,
    // 0, and nothing is added (no division by zero).
    {
        EngineEnv env(small_model(kGVC, kRScaled, 1, 3), true);
        MbnSpec mbn{2.0, 1.0, 1};
        env.ctx.mbn = &mbn;
        env.ctx.fixed_param_count = 2;
        env.ctx.method = kMethodRspl;
        std::vector<double> B(3, 0.0);
        // The sandwich of a zero B is zero, so a nonzero entry in the result could only come from
        // an added multiple of A or a bad division.
        ASSERT_EQ(adjust_empirical_cov(&env.ctx, A.data(), B.data(), 3, 1, 2, nullptr), 0);
        for (double b : B) EXPECT_EQ(b, 0.0);
    }
    // Without MBN: the plain sandwich.
    EngineEnv env(small_model(kGVC, kRScaled, 1, 3), true);
    std::vector<double> B = B0;
    ASSERT_EQ(adjust_empirical_cov(&env.ctx, A.data(), B.data(), 10, 5, 2, nullptr), 0);
    const std::vector<double> s = sandwich(1.0);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(B[i], s[i], 1e-12);
}

TEST(MatrixSummaries, PredictionVariance) {
    EngineEnv env(small_model(kGVC, kRScaled, 1, 3), true);
    env.ctx.fixed_count = 2;
    env.ctx.re_count = 1;
    env.ctx.re_packed_size = 1;
    // Two subjects' blocks lie one after the other. The calls below pass subject index 1, which
    // must select 0.9 here and the pair 0.3, 0.4 from F.
    double K[2] = {0.7, 0.9};          // per subject q x q
    double F[4] = {0.1, 0.2, 0.3, 0.4};  // per subject q x p
    env.ctx.re_cov_blocks = K;
    env.ctx.re_fixed_cov_blocks = F;
    const std::vector<double> C = packed_of({{2, 0.5}, {0.5, 1}});
    const double x[2] = {1.0, 3.0}, z[1] = {2.0}, z0[1] = {0.0};
    const double xcx = 2 + 2 * 0.5 * 3 + 9;
    // A zero z removes the random-effect terms, leaving the scale 2.0 times x'Cx = 14, so 28.
    EXPECT_NEAR(prediction_quadratic_form(&env.ctx, x, z0, C.data(), 1, nullptr, 2.0), 2 * xcx, 1e-13);
    // Adds twice the cross term z'Fx and then z'Kz: 14 + 6 + 3.6 = 23.6. Subject 0's blocks would
    // give 19.6, so a wrong offset shows up.
    const double v = xcx + 2 * (2 * 0.3 * 1 + 2 * 0.4 * 3) + 4 * 0.9;
    EXPECT_NEAR(prediction_quadratic_form(&env.ctx, x, z, C.data(), 1, nullptr, 1.0), v, 1e-13);
}

}  // namespace

// Blocks added along the diagonal from an offset: a diagonal block adds its
// values to the diagonal only, a packed block its triangle; what is there
// already is kept, and the row after the last block comes back.
TEST(EngineKernels, AccumulatePackedBlocksAddsAlongTheDiagonal) {
    const int n = 5;
    std::vector<double> P(n * (n + 1) / 2);
    // Nonzero starting values reveal a kernel that overwrites instead of adding, or that touches
    // row 0 or the cells between blocks. They are multiples of 0.5, so the sums are exact and can
    // be compared with ==.
    for (size_t i = 0; i < P.size(); ++i) P[i] = 0.5 * double(i);
    const std::vector<double> before = P;
    const double diag_block[2] = {2.0, 3.0};
    const double packed_block[3] = {4.0, 5.0, 6.0};  // (0,0), (1,0), (1,1)
    const double* stores[2] = {diag_block, packed_block};
    const int32_t sizes[2] = {2, 2};
    const char diagonal[2] = {1, 0};
    // Starting at row 1, the two blocks of size 2 cover rows 1 to 2 and 3 to 4, so the next free
    // row is 5.
    EXPECT_EQ(accumulate_packed_blocks(2, sizes, diagonal, stores, P.data(), 1), 5);
    std::vector<double> want = before;
    // Hides the file's at() inside this test and does not swap indices, so it needs i >= j.
    auto at = [](int i, int j) { return size_t(i * (i + 1) / 2 + j); };
    want[at(1, 1)] += 2.0;
    want[at(2, 2)] += 3.0;
    want[at(3, 3)] += 4.0;
    want[at(4, 3)] += 5.0;
    want[at(4, 4)] += 6.0;
    EXPECT_EQ(P, want);
    // With no blocks the start row comes back unchanged and P is not touched.
    EXPECT_EQ(accumulate_packed_blocks(0, sizes, diagonal, stores, P.data(), 1), 1);
    EXPECT_EQ(P, want);
}

namespace {

// The Gram matrix F F' of an n x r matrix F of pseudo-random entries
// (rank r when r < n), with a ridge of 0.05 when r >= n; packed.
std::vector<double> gram(int n, int r, uint32_t seed) {
    std::vector<double> F(static_cast<size_t>(n) * r);
    for (double& f : F) {
        // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same matrix on every run.
        seed = seed * 1664525u + 1013904223u;
        // The shift keeps the top 24 bits; dividing by 2^24 and subtracting 0.5 gives values from
        // -0.5 up to but not including 0.5.
        f = (static_cast<double>(seed >> 8) / 16777216.0) - 0.5;
    }
    std::vector<double> P(static_cast<size_t>(n) * (n + 1) / 2);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) {
            // The ridge lifts all eigenvalues to at least 0.05, so a full-rank case cannot come
            // out nearly singular by chance. It is withheld when r < n, where it would destroy the
            // intended rank deficiency.
            double s = i == j && r >= n ? 0.05 : 0.0;
            for (int k = 0; k < r; ++k) s += F[i * r + k] * F[j * r + k];
            P[at(i, j)] = s;
        }
    return P;
}

}  // namespace

TEST(EngineKernels, BlockedFactorFollowsTheRowRule) {
    // Orders across the block width, full rank and rank deficient (pivots
    // below the tolerance inside and across blocks): the blocked factor has
    // the row factor's zero pattern, its pivots' d and its values.
    struct Case { int n, r; };
    for (const Case c : {Case{97, 97}, Case{300, 300}, Case{300, 150}, Case{200, 7}}) {
        std::vector<double> A = gram(c.n, c.r, 7u + c.n + c.r), B = A;
        std::vector<double> tol(c.n), d_row(c.n), d_blk(c.n);
        // Tolerances are relative to the original diagonal, so they must be taken before the next
        // loop factors A in place. Both factorizations then use the same thresholds.
        for (int i = 0; i < c.n; ++i) tol[i] = 1e-9 * std::fabs(A[at(i, i)]);
        // The reference factor works one row at a time in ascending order, because each row is
        // reduced using the finished rows above it.
        for (int i = 0; i < c.n; ++i) d_row[i] = ovr::numeric::packed_chol_row(i, A.data(), tol[i]);
        TestPool pool{};
        HostPool* hp = make_pool(&pool);
        ASSERT_EQ(packed_chol_blocked(B.data(), c.n, tol.data(), d_blk.data(), hp), 0);
        EXPECT_EQ(pool.live, 0);
        int zeros = 0;
        for (int i = 0; i < c.n; ++i) {
            // Both methods must reject the same rows, not just equally many, so zero pivots are
            // matched row by row.
            EXPECT_EQ(A[at(i, i)] == 0.0, B[at(i, i)] == 0.0) << c.n << " " << c.r << " row " << i;
            zeros += A[at(i, i)] == 0.0;
            EXPECT_NEAR(d_blk[i], d_row[i], 1e-9 * (1.0 + std::fabs(d_row[i])));
            for (int j = 0; j <= i; ++j) ASSERT_NEAR(B[at(i, j)], A[at(i, j)], 1e-8) << i << "," << j;
        }
        // Each row beyond the rank gives one zero pivot: 300 - 150 = 150 in the third case, 200 -
        // 7 = 193 in the last, and none at full rank.
        EXPECT_EQ(zeros, c.n - std::min(c.n, c.r));
        pool.fail_after = 0;
        EXPECT_EQ(packed_chol_blocked(B.data(), c.n, tol.data(), d_blk.data(), hp), 1016);
    }
}

TEST(EngineKernels, BlockedTriangularInverse) {
    for (const int n : {5, 96, 97, 300}) {
        // Passing r = n brings in the ridge, so the matrix is positive definite and its factor has
        // an inverse.
        std::vector<double> L = gram(n, n, 11u + n), tol(n, 1e-12), d(n);
        TestPool pool{};
        HostPool* hp = make_pool(&pool);
        ASSERT_EQ(packed_chol_blocked(L.data(), n, tol.data(), d.data(), hp), 0);
        // The inversion overwrites its input, so it runs on a copy and L stays available for the
        // product check.
        std::vector<double> X = L;
        ASSERT_EQ(packed_lower_invert_blocked(X.data(), n, hp), 0);
        EXPECT_EQ(pool.live, 0);
        // X L = I over the lower triangle (both lower triangular).
        double worst = 0.0;
        for (int i = 0; i < n; ++i)
            for (int j = 0; j <= i; ++j) {
                double s = 0.0;
                // Only k from j to i contributes, since X is zero for k > i and L is zero for k <
                // j. Staying in that range also keeps at() from returning mirrored entries.
                for (int k = j; k <= i; ++k) s += X[at(i, k)] * L[at(k, j)];
                worst = std::max(worst, std::fabs(s - (i == j ? 1.0 : 0.0)));
            }
        EXPECT_LT(worst, 1e-9) << n;
    }
}

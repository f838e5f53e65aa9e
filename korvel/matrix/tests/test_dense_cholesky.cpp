// The recursive blocked Cholesky in its three members, the pivots' rank and
// log-determinant, and the solve with a tiled factor, against LAPACK.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "korvel/matrix/dense_cholesky.h"
#include "korvel/matrix/packed_adapters.h"
#include "korvel/matrix/tests/matrix_test_support.h"

namespace {

using kortest::max_rel_diff;
using kortest::spd_matrix;

// The factor's triangle only (upper or lower), the rest 0.
std::vector<double> triangle(const std::vector<double>& a, int n, bool upper) {
    // Storage is by columns, element (i, j) at i + j * n; the diagonal is kept for either
    // triangle.
    std::vector<double> t(a.size(), 0.0);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i)
            if (upper ? i <= j : i >= j) t[size_t(i) + size_t(j) * n] = a[size_t(i) + size_t(j) * n];
    return t;
}

// Factors the same matrix in upper, lower and single precision lower form. The routines overwrite
// their argument, so each works on its own copy and a stays available for the check of the
// untouched half.
TEST(CholeskyRecursive, AllMembersMatchLapack) {
    for (int n : {1, 5, 96, 97, 200, 301}) {
        const auto a = spd_matrix(n, 11 + n);
        auto ref_u = a, ref_l = a;
        int info = 0;
        dpotrf_("U", &n, ref_u.data(), &n, &info);
        ASSERT_EQ(info, 0);
        dpotrf_("L", &n, ref_l.data(), &n, &info);
        auto u = a, l = a;
        EXPECT_EQ(cholesky_recursive(n, u.data(), n, 1e-10, nullptr, 0), 0);
        EXPECT_EQ(cholesky_recursive_lower(n, l.data(), n, 1e-10, nullptr, 0), 0);
        EXPECT_LT(max_rel_diff(triangle(u, n, true), triangle(ref_u, n, true)), 1e-12) << n;
        EXPECT_LT(max_rel_diff(triangle(l, n, false), triangle(ref_l, n, false)), 1e-12) << n;
        // The other triangle is never touched.
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < j; ++i) {
                // For i < j, (j, i) lies below the diagonal, outside the upper factor, and (i, j)
                // above it, outside the lower one. The comparison is exact because these elements
                // must not be written at all.
                EXPECT_EQ(u[size_t(j) + size_t(i) * n], a[size_t(j) + size_t(i) * n]);
                EXPECT_EQ(l[size_t(i) + size_t(j) * n], a[size_t(i) + size_t(j) * n]);
            }
        // The single precision factor is held against the double precision reference, hence the
        // larger tolerance and the bound of 1e-4.
        std::vector<float> f(a.begin(), a.end());
        EXPECT_EQ(cholesky_recursive_lower_f32(n, f.data(), n, 1e-6f, nullptr, 0), 0);
        double worst = 0;
        for (int j = 0; j < n; ++j)
            for (int i = j; i < n; ++i) {
                const size_t e = size_t(i) + size_t(j) * n;
                // Dividing by 1 + |ref| makes the error absolute for small elements and relative
                // for large ones, and avoids dividing by zero.
                worst = std::max(worst, std::fabs(f[e] - ref_l[e]) / (1 + std::fabs(ref_l[e])));
            }
        EXPECT_LT(worst, 1e-4) << n;
    }
}

// Order 1 leaves nothing but the pivot decision. Not strict, a pivot within the tolerance of zero
// is marked and the status stays 0; strict, zero gives status 5. A clearly negative pivot gives 5
// and a huge one 8.
TEST(CholeskyRecursive, OneByOnePivotRules) {
    const double tol = 1e-8;
    // The value a goes in; status and factor are expected back. Where the status is not 0, factor
    // equals a, since a refused pivot is left as it was. The -1e38 row expects 8 and not 5, so
    // size counts before sign.
    struct Case {
        double a;
        int32_t strict, status;
        double factor;
    } cases[] = {
        {4.0, 0, 0, 2.0},
        {-4.0, 0, 5, -4.0},
        {0.0, 0, 0, kSingularMarker},
        {0.0, 1, 5, 0.0},
        {1e-8, 0, 0, kSingularMarker},        // equal to the tolerance: singular
        {1.0000001e-8, 0, 0, std::sqrt(1.0000001e-8)},  // just above: taken
        {-1e-9, 0, 0, kSingularMarker},       // negative but within the tolerance
        {1e38, 0, 8, 1e38},
        {-1e38, 0, 8, -1e38},
    };
    for (const Case& c : cases) {
        double u = c.a, l = c.a;
        float f = float(c.a);
        EXPECT_EQ(cholesky_recursive(1, &u, 1, tol, nullptr, c.strict), c.status) << c.a;
        EXPECT_EQ(u, c.factor) << c.a;
        EXPECT_EQ(cholesky_recursive_lower(1, &l, 1, tol, nullptr, c.strict), c.status) << c.a;
        EXPECT_EQ(l, c.factor) << c.a;
        // The single precision run leaves out the huge values and the value just above the
        // tolerance, whose excess of 1e-15 is about one float step at that size. It compares the
        // status alone.
        if (std::fabs(c.a) < 1e9 && c.a != 1.0000001e-8) {
            const int32_t fs = cholesky_recursive_lower_f32(1, &f, 1, 1e-8f, nullptr, c.strict);
            EXPECT_EQ(fs, c.status) << c.a;
        }
    }
    // In single precision 1e9 is already too large and gives status 8.
    float big = 1e9f;
    EXPECT_EQ(cholesky_recursive_lower_f32(1, &big, 1, 0.0f, nullptr, 0), 8);
    double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(cholesky_recursive(1, &nan, 1, 1e-8, nullptr, 0), 0);  // marked, no crash
    // The marker compares equal to itself, which a NaN would not, so the NaN really was replaced.
    EXPECT_EQ(nan, kSingularMarker);
}

// Builds matrices of rank 3 for order 5 and 90 for order 150, and expects both triangles to find
// the same deficient rows.
TEST(CholeskyRecursive, SemidefiniteRowsAreMarkedAndZeroed) {
    for (int n : {5, 150}) {
        const int rank = n * 3 / 5;
        const auto a = spd_matrix(n, 3, rank);
        std::vector<double> tol(static_cast<size_t>(n));
        // i * (n + 1) is the position of diagonal element i, so each row's tolerance is 1e-9 of
        // its own diagonal and follows the scale of that row.
        for (int i = 0; i < n; ++i) tol[size_t(i)] = 1e-9 * std::fabs(a[size_t(i) * (n + 1)]);
        auto u = a, l = a;
        ASSERT_EQ(cholesky_recursive(n, u.data(), n, 0, tol.data(), 0), 0);
        ASSERT_EQ(cholesky_recursive_lower(n, l.data(), n, 0, tol.data(), 0), 0);
        int32_t rank_u = -1, rank_l = -1;
        std::string pu(static_cast<size_t>(n), '?'), pl(size_t(n), '?');
        // Square storage: no tiles, leading dimension n, and no clearing, so the marked pivots
        // stay in the factor. The log-determinant is not asked for.
        EXPECT_EQ(dense_logdet_rank(n, 0, 0, n, 0, u.data(), &rank_u, pu.data(), nullptr), 0);
        EXPECT_EQ(dense_logdet_rank(n, 0, 0, n, 0, l.data(), &rank_l, pl.data(), nullptr), 0);
        EXPECT_EQ(rank_u, rank);
        EXPECT_EQ(rank_l, rank);
        EXPECT_EQ(pu, pl);
        for (int i = 0; i < n; ++i)
            if (pu[size_t(i)] == '0')
                for (int j = i + 1; j < n; ++j) {
                    // A marked pivot i must have an exactly zero row to its right in the upper
                    // factor and a zero column below it in the lower one; a small remainder would
                    // fail.
                    EXPECT_EQ(u[size_t(i) + size_t(j) * n], 0.0);
                    EXPECT_EQ(l[size_t(j) + size_t(i) * n], 0.0);
                }
        // The same pivots as the serial packed rows.
        auto packed = kortest::to_packed(a, n);
        int32_t rank_s = -1;
        std::string ps(static_cast<size_t>(n), '?');
        kor_packed_cholesky_serial(packed.data(), n, tol.data(), &rank_s, ps.data(), nullptr);
        // The pivot strings must agree character by character, so the same rows are dropped and
        // not just the same number of them.
        EXPECT_EQ(ps, pu);
    }
}

// A block-diagonal matrix whose leading block has a negative pivot: the lower
// forms still factor the trailing block when not strict.
TEST(CholeskyRecursive, LowerFormsFactorTheTrailingBlockAfterAFailure) {
    // The two diagonal blocks have zeros between them, so the trailing block receives no update
    // from the leading one, and LAPACK's factor of trail alone is the reference for it.
    const int n = 200, h = 100;
    auto a = std::vector<double>(size_t(n) * n, 0.0);
    const auto lead = spd_matrix(h, 5), trail = spd_matrix(n - h, 6);
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < h; ++i) a[size_t(i) + size_t(j) * n] = lead[size_t(i) + size_t(j) * h];
    for (int j = 0; j < n - h; ++j)
        for (int i = 0; i < n - h; ++i)
            a[size_t(h + i) + size_t(h + j) * n] = trail[size_t(i) + size_t(j) * (n - h)];
    // Diagonal element (40, 40), inside the leading block. Earlier steps can only lower it
    // further, so the pivot is negative far beyond the tolerance and the status is 5 even when not
    // strict.
    a[size_t(40) * (n + 1)] = -50.0;
    auto ref = trail;
    int m = n - h, info = 0;
    dpotrf_("L", &m, ref.data(), &m, &info);
    for (int32_t strict : {0, 1}) {
        auto l = a;
        EXPECT_EQ(cholesky_recursive_lower(n, l.data(), n, 1e-10, nullptr, strict), 5);
        std::vector<float> f(a.begin(), a.end());
        EXPECT_EQ(cholesky_recursive_lower_f32(n, f.data(), n, 1e-6f, nullptr, strict), 5);
        // In strict mode the status is checked and nothing is expected of the trailing block.
        if (strict) continue;
        double worst = 0;
        for (int j = 0; j < m; ++j)
            for (int i = j; i < m; ++i)
                worst = std::max(worst, std::fabs(l[size_t(h + i) + size_t(h + j) * n] -
                                                  ref[size_t(i) + size_t(j) * m]));
        EXPECT_LT(worst, 1e-12);
    }
    // The upper form is checked for its status alone.
    auto u = a;
    EXPECT_EQ(cholesky_recursive(n, u.data(), n, 1e-10, nullptr, 0), 5);
}

TEST(LogdetRank, PivotsOfATiledFactor) {
    // Order 3, tile size 2: panel 0 holds rows 0..2 two wide, panel 1 row 2.
    for (int32_t clear : {1, 0}) {
        // By rows the first panel is 2, -1 / 0.5, marker / 0.25, 0.75 and the second is 3, so the
        // pivots sit at f[0], f[3] and f[6]. The -1 lies above the diagonal.
        std::vector<double> f = {2.0, -1, 0.5, kSingularMarker, 0.25, 0.75, 3.0};
        int32_t rank = -1;
        char pivots[3];
        double logdet = 0;
        EXPECT_EQ(dense_logdet_rank(3, 1, 2, 0, clear, f.data(), &rank, pivots, &logdet), 0);
        EXPECT_EQ(rank, 2);
        EXPECT_EQ(std::string(pivots, 3), "101");
        // The determinant is that of the factored matrix, the squared product of the pivots, with
        // the marked one left out: 2 log 6.
        EXPECT_DOUBLE_EQ(logdet, 2 * (std::log(2.0) + std::log(3.0)));
        EXPECT_EQ(f[3], clear ? 0.0 : kSingularMarker);
        // f[5] is row 2, column 1, below the marked pivot, so it is cleared along with it; f[4]
        // belongs to column 0 and stays.
        EXPECT_EQ(f[5], clear ? 0.0 : 0.75);
        EXPECT_EQ(f[4], 0.25);
    }
    int32_t rank = -1;
    char pivots[2] = {'?', '?'};
    double logdet = -1;
    // Square storage, lda 2: pivots 2 and +inf.
    std::vector<double> sq = {2.0, 0.0, 0.0, std::numeric_limits<double>::infinity()};
    // An infinite pivot ends the call with status 8. Rank and logdet keep their old values, but
    // the character for the first pivot has already been written.
    EXPECT_EQ(dense_logdet_rank(2, 0, 0, 2, 1, sq.data(), &rank, pivots, &logdet), 8);
    EXPECT_EQ(rank, -1);
    EXPECT_EQ(logdet, -1);
    EXPECT_EQ(pivots[0], '1');
    // Without pivots and logdet the same factor is accepted, and the infinite pivot counts towards
    // the rank.
    EXPECT_EQ(dense_logdet_rank(2, 0, 0, 2, 1, sq.data(), &rank, nullptr, nullptr), 0);
    EXPECT_EQ(rank, 2);
}

// Solves with LAPACK's own factor, so a failure points to the tiled solve or the adapter and not
// to the Cholesky. The reference x comes from dpotrs on the same factor.
TEST(TiledSolve, MatchesLapackForEveryTileSize) {
    const int n = 230;
    const auto a = spd_matrix(n, 21);
    std::vector<double> y(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) y[size_t(i)] = std::sin(i + 1.0);
    auto ref = a;
    auto x_ref = y;
    int info = 0, one = 1;
    dpotrf_("U", &n, ref.data(), &n, &info);
    dpotrs_("U", &n, &one, ref.data(), &n, x_ref.data(), &n, &info);
    // The sizes cover single elements, uneven remainders (230 = 3 * 64 + 38), a last tile of one
    // row (229) and one tile for the whole matrix (230).
    for (int b : {1, 7, 64, 100, 229, 230}) {
        // LAPACK's factor U, by rows of U' in packed storage, then tiled.
        std::vector<double> tiled(size_t(tiled_size(n, b)));
        std::vector<double> packed_u(size_t(n) * (n + 1) / 2);
        // Row i of U' is column i of U, hence ref at j + i * n. In packed storage row i starts at
        // i * (i + 1) / 2.
        for (int i = 0; i < n; ++i)
            for (int j = 0; j <= i; ++j) packed_u[size_t(i) * (i + 1) / 2 + j] = ref[size_t(j) + size_t(i) * n];
        kor_packed_to_tiled(packed_u.data(), tiled.data(), n, b);
        auto x = y;
        dense_tiled_solve(n, b, tiled.data(), x.data());
        EXPECT_LT(max_rel_diff(x, x_ref), 1e-10) << b;
    }
    // The factor of the identity leaves x as it is.
    std::vector<double> eye(size_t(tiled_size(5, 2)), 0.0), id_packed(15, 0.0);
    for (int i = 0; i < 5; ++i) id_packed[size_t(i) * (i + 1) / 2 + i] = 1.0;
    kor_packed_to_tiled(id_packed.data(), eye.data(), 5, 2);
    std::vector<double> x = {1, 2, 3, 4, 5};
    dense_tiled_solve(5, 2, eye.data(), x.data());
    EXPECT_EQ(x, (std::vector<double>{1, 2, 3, 4, 5}));
}

TEST(TiledStorage, SizesAndRoundTrips) {
    // Here q = 5 / 2 = 2 full tiles and r = 1 row left over, which gives 12 + 5 = 17.
    EXPECT_EQ(tiled_size(5, 2), 4 * 3 + 5);  // b*b*q(q+1)/2 + n*r
    // With q = 215 and r = 240 the size is about 5.0e9 elements, beyond 32 bits, so the product
    // has to be formed in int64_t.
    EXPECT_EQ(tiled_size(100000, 464), int64_t(464) * 464 * 215 * 216 / 2 + int64_t(100000) * 240);
    for (int n : {1, 6, 7, 13}) {
        for (int b : {1, 2, 3, 6, 20}) {
            std::vector<double> p(size_t(n) * (n + 1) / 2);
            for (size_t k = 0; k < p.size(); ++k) p[k] = double(k + 1);
            // The buffer is sized for b cut to n, while the adapters get b itself, so for b = 20
            // they must stay within a single tile of order n.
            std::vector<double> t(size_t(tiled_size(n, b < n ? b : n)), -1.0), back(p.size(), 0.0);
            kor_packed_to_tiled(p.data(), t.data(), n, b);
            kor_tiled_to_packed(t.data(), back.data(), n, b);
            EXPECT_EQ(back, p) << n << " " << b;
        }
    }
}

}  // namespace

// Radial kernel and basis transform (against the eigen-decomposition of the
// knots' kernel matrix) and the P-spline knot vector, difference matrices and
// transforms (P P^- P = P for the swept penalties).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/numeric/eigen_symmetric.h"
#include "peltrax/covariance/smoothers.h"
#include "peltrax/covariance/tests/cov_fixture.h"

namespace {

using namespace ovr::peltrax;
using pcov_test::CovEnv;

TEST(RadialKernel, ExponentsAndLogarithm) {
    const double tol = kCovTolDefault;
    const double s = 2.25;  // r = 1.5
    // d = 2, m = 2: r^2 ln r; without the logarithm r^2.
    EXPECT_DOUBLE_EQ(radial_kernel(s, 1.0, true, tol), s * std::log(1.5));
    EXPECT_EQ(radial_kernel(s, 1.0, false, tol), s);
    // d = 1, m = 2: r^3. d = 3, m = 2: r.
    EXPECT_NEAR(radial_kernel(s, 1.5, false, tol), 1.5 * 1.5 * 1.5, 1e-14);
    EXPECT_EQ(radial_kernel(s, 0.5, false, tol), 1.5);
    // The kernel uses s^w for w below 0.5 too (not the square root).
    EXPECT_NEAR(radial_kernel(s, 0.25, false, tol), std::sqrt(1.5), 1e-14);
    // Closer than the tolerance: 0.
    EXPECT_EQ(radial_kernel(1e-13, 1.0, true, tol), 0.0);
}

TEST(RadialKernel, TransformIsTheSignedInverseRootOfTheKernelMatrix) {
    CovEnv env;
    // Five knots in the plane, one pair duplicated (a zero singular value is
    // dropped, not inverted).
    std::vector<double> knots = {0, 0, 1, 0.2, 0.4, 1.3, 2, 2, 2, 2};
    for (int variant = 0; variant < 2; ++variant) {
        const int K = variant == 0 ? 4 : 5;
        RadialSmootherSettings sm{};
        sm.nvars = 2;
        sm.order = 2;
        sm.knot_count = K;
        sm.knots = knots.data();
        ASSERT_EQ(radial_basis_transform(&env.ctx, &sm), 0);
        // Omega and its eigen-decomposition.
        std::vector<double> packed(K * (K + 1) / 2), w(K), Z(K * K), work(9 * K);
        for (int i = 0; i < K; ++i)
            for (int j = 0; j <= i; ++j) {
                const double dx = knots[2 * i] - knots[2 * j],
                             dy = knots[2 * i + 1] - knots[2 * j + 1];
                packed[i * (i + 1) / 2 + j] =
                    i == j ? 0.0 : radial_kernel(dx * dx + dy * dy, 1.0, true, kCovTolDefault);
            }
        ASSERT_LE(ovr::numeric::sym_eigen(K, packed.data(), w.data(), K, Z.data(), work.data()), 0);
        for (int i = 0; i < K; ++i)
            for (int j = 0; j <= i; ++j) {
                double t = 0;
                for (int k = 0; k < K; ++k) {
                    if (std::fabs(w[k]) <= 1e-10) continue;
                    t += (w[k] > 0 ? 1 : -1) / std::sqrt(std::fabs(w[k])) * Z[k * K + i] *
                         Z[k * K + j];
                }
                EXPECT_NEAR(sm.basis_transform[i * (i + 1) / 2 + j], t, 1e-10)
                    << K << " " << i << "," << j;
            }
        pcov_test::TestPool& pool = env.pool;
        pool.base.release(&pool.base, sm.basis_transform, -1, 4);
    }
    EXPECT_EQ(env.pool.live, 0);
}

PSplineSettings spec_of(int32_t S, int32_t R, int32_t t, int32_t kind) {
    PSplineSettings p{};
    p.degree = S;
    p.interior_knots = R;
    p.difference_order = t;
    p.penalty_kind = kind;
    p.basis_columns = S + R + 1;
    p.random_columns = kind == 1 || kind == 4 ? p.basis_columns + t : p.basis_columns - t;
    p.knot_count = R + S + (S > 1 ? S : 1);
    p.max_condition = 500;
    return p;
}

TEST(PSpline, KnotVectors) {
    CovEnv env;
    PSplineSettings p = spec_of(3, 10, 3, 2);
    EXPECT_EQ(p.basis_columns, 14);
    EXPECT_EQ(p.random_columns, 11);
    EXPECT_EQ(p.knot_count, 16);
    pspline_knots(&env.ctx, &p, 0.0, 11.0);
    const double f = -1.110223024625157e-14, g = 11.0 + 1.7763568394002505e-14;
    EXPECT_EQ(p.knots[2], f);
    EXPECT_EQ(p.knots[0], f - 2.0);
    EXPECT_EQ(p.knots[3], 1.0);
    EXPECT_EQ(p.knots[12], 10.0);
    EXPECT_GT(p.knots[13], 11.0);
    EXPECT_NEAR(p.knots[13], g, 1e-13);
    EXPECT_NEAR(p.knots[15], p.knots[13] + 2.0, 1e-13);
    // lower = 1e6: e grows four times by 10 before f falls below it.
    pspline_knots(&env.ctx, &p, 1e6, 1e6 + 11.0);
    EXPECT_EQ(p.knots[2], 1e6 - 1.110223024625157e-10);
    // S = 1: b = R + 2.
    EXPECT_EQ(spec_of(1, 10, 2, 2).knot_count, 12);
    // A range that is not finite ends.
    PSplineSettings q = spec_of(3, 10, 3, 2);
    pspline_knots(&env.ctx, &q, 0.0, HUGE_VAL);
    EXPECT_EQ(q.knots[3], HUGE_VAL);
}

TEST(PSpline, DifferenceMatricesOfTheBoundaryKinds) {
    // Kind 4, t = 1, L = 3.
    PSplineSettings p = spec_of(0, 2, 1, 4);
    ASSERT_EQ(p.basis_columns, 3);
    std::vector<double> D(4 * 3);
    pspline_difference_matrix(&p, D.data());
    EXPECT_EQ(D, (std::vector<double>{1, 0, 0, 1, -1, 0, 0, 1, -1, 0, 0, 1}));
    // Kind 1, t = 2, L = 4.
    PSplineSettings k1 = spec_of(0, 3, 2, 1);
    std::vector<double> D1(6 * 4);
    pspline_difference_matrix(&k1, D1.data());
    EXPECT_EQ(D1, (std::vector<double>{1, -2, 1, 0,  0,  1, -2, 1, 0, 0, -1, 1,
                                       0, 0,  0, -2, -1, 1, 0,  0, 2, 0, 0,  0}));
    // Kind 4 with an order above 3: rows stay inside the L columns.
    PSplineSettings k4 = spec_of(3, 4, 5, 4);
    std::vector<double> D4(static_cast<size_t>(k4.random_columns) * k4.basis_columns + 1, 0.0);
    D4.back() = 7.0;  // a guard past the matrix
    pspline_difference_matrix(&k4, D4.data());
    EXPECT_EQ(D4.back(), 7.0);
}

TEST(PSpline, TransformsInvertTheirPenalty) {
    CovEnv env;
    for (int kind = 1; kind <= 5; ++kind) {
        for (int t = 1; t <= 3; ++t) {
            PSplineSettings p = spec_of(3, 6, t, kind);
            const int L = p.basis_columns, n = p.random_columns;
            ASSERT_EQ(pspline_basis_transform(&env.ctx, &p), 0);
            std::vector<double> D(static_cast<size_t>(n) * L);
            pspline_difference_matrix(&p, D.data());
            // T satisfies D T = the projection onto D's row space for kinds
            // 1 to 4 (T = (D'D)^- D'), and T' D' = that of D' for kind 5:
            // in both cases D T D = D, the generalised-inverse property.
            std::vector<double> DT(static_cast<size_t>(n) * n, 0.0);
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j)
                    for (int k = 0; k < L; ++k)
                        DT[i * n + j] += D[i * L + k] * p.basis_transform[k * n + j];
            double ridge = 0.0;
            for (int i = 0; i < n; ++i)
                for (int c = 0; c < L; ++c) {
                    double s = 0;
                    for (int j = 0; j < n; ++j) s += DT[i * n + j] * D[j * L + c];
                    if (kind != 3) {
                        EXPECT_NEAR(s, D[i * L + c], 1e-9) << kind << " " << t;
                    }
                    ridge = std::max(ridge, std::fabs(s - D[i * L + c]));
                }
            // Kind 3 is ridged: (D'D + cI) T = D' with c = lambda_max / 499.
            if (kind == 3) {
                std::vector<double> P(L * (L + 1) / 2, 0.0), w(L), work(9 * L);
                for (int i = 0; i < L; ++i)
                    for (int j = 0; j <= i; ++j)
                        for (int r = 0; r < n; ++r)
                            P[i * (i + 1) / 2 + j] += D[r * L + i] * D[r * L + j];
                std::vector<double> Pe = P;
                ASSERT_LE(ovr::numeric::sym_eigen(L, Pe.data(), w.data(), 0, nullptr, work.data()),
                          0);
                const double c = w[0] / 499.0;
                for (int i = 0; i < L; ++i)
                    for (int j = 0; j < n; ++j) {
                        double s = c * p.basis_transform[i * n + j];
                        for (int k = 0; k < L; ++k)
                            s += P[i >= k ? i * (i + 1) / 2 + k : k * (k + 1) / 2 + i] *
                                 p.basis_transform[k * n + j];
                        EXPECT_NEAR(s, D[j * L + i], 1e-8) << t << " " << i << "," << j;
                    }
                EXPECT_GT(ridge, 1e-6);
            }
            env.pool.base.release(&env.pool.base, p.basis_transform, -1, 4);
        }
    }
    EXPECT_EQ(env.pool.live, 0);
}

}  // namespace

namespace {

// The P-spline design row with an identity transform is the B-spline basis
// itself: against splines::splineDesign (tests/data/bspline_design.R).
TEST(SmootherDesignRow, PsplineBasisMatchesSplineDesign) {
    CovEnv env;
    PSplineSettings p = spec_of(3, 4, 3, 2);
    const int L = p.basis_columns;
    ASSERT_EQ(L, 8);
    p.random_columns = L;
    pspline_knots(&env.ctx, &p, 0.0, 5.0);
    std::vector<double> T(L * L, 0.0), scratch(3 * 3 + 3);
    for (int i = 0; i < L; ++i) T[i * L + i] = 1.0;
    p.basis_transform = T.data();
    p.scratch = scratch.data();
    RandomEffectRecord rec = pcov_test::make_record(kCovPSPLINE, L);
    rec.pspline = &p;
    std::ifstream in("tests/data/bspline_design.csv");
    ASSERT_TRUE(in.good());
    std::string line;
    std::getline(in, line);
    int rows = 0;
    while (std::getline(in, line)) {
        std::stringstream s(line);
        std::vector<double> v;
        std::string cell;
        while (std::getline(s, cell, ',')) v.push_back(std::stod(cell));
        ASSERT_EQ(v.size(), 9u);
        std::vector<double> row(L, 0.0);
        row[0] = v[0];
        EXPECT_EQ(smoother_design_row(&env.ctx, &rec, row.data()), 0);
        for (int c = 0; c < L; ++c) EXPECT_NEAR(row[c], v[c + 1], 1e-12) << v[0] << " column " << c;
        ++rows;
    }
    EXPECT_EQ(rows, 6);
    // A point beyond the knots gives zeros.
    std::vector<double> row(L, 0.0);
    row[0] = 50.0;
    smoother_design_row(&env.ctx, &rec, row.data());
    EXPECT_EQ(row, std::vector<double>(L, 0.0));
    env.pool.base.release(&env.pool.base, p.knots, -1, 4);
}

// The radial row is q(x) T; at a knot that knot's kernel is 0, and the rows
// at the knots themselves, times T^-1 = Omega^(1/2), give Omega's rows.
TEST(SmootherDesignRow, RadialRowAtAKnot) {
    CovEnv env;
    std::vector<double> knots = {0, 0, 1, 0.2, 0.4, 1.3};
    RadialSmootherSettings sm{};
    sm.nvars = 2;
    sm.order = 2;
    sm.knot_count = 3;
    sm.knots = knots.data();
    ASSERT_EQ(radial_basis_transform(&env.ctx, &sm), 0);
    RandomEffectRecord rec = pcov_test::make_record(kCovRSMOOTH, 3);
    rec.radial = &sm;
    std::vector<double> row = {1.0, 0.2, 0.0};
    smoother_design_row(&env.ctx, &rec, row.data());
    // q = (eta(|k1 - k0|^2), 0, eta(|k1 - k2|^2)).
    const double q0 = radial_kernel(1.04, 1.0, true, kCovTolDefault);
    const double q2 = radial_kernel(0.36 + 1.21, 1.0, true, kCovTolDefault);
    for (int c = 0; c < 3; ++c) {
        auto T = [&](int i, int j) {
            return sm.basis_transform[i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i];
        };
        EXPECT_NEAR(row[c], q0 * T(0, c) + q2 * T(2, c), 1e-12);
    }
    env.pool.base.release(&env.pool.base, sm.basis_transform, -1, 4);
    EXPECT_EQ(env.pool.live, 0);
}

}  // namespace

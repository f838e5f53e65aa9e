// R_i of the loaded subject: assembly over flagged rows, the residual
// identity and the three weightings; derivatives against central differences;
// the diagonal routine against the matrix.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "korvel/covariance/kor_cov_r.h"
#include "korvel/covariance/tests/cov_test_support.h"

namespace kor_cov_test {
namespace {

// Two loaded segments: rows 0-1 belong to segment 0, rows 2-5 to segment 1,
// the current one. In segment 1 an AR(1) REPEATED structure flags rows 2, 3
// and 5 (times 0, 1 and 3) and a LOCAL=EXP term flags every row.
struct RFixture {
    CovFixture f;
    std::vector<std::int32_t> counts = {2, 4};
    std::vector<std::int32_t> ar_flags = {1, 1, 1, 1, 0, 1};
    std::vector<std::int32_t> ar_pos = {0, 1, 0, 1, 2, 3};
    std::vector<std::int32_t> ex_flags = {1, 1, 1, 1, 1, 1};
    std::vector<std::int32_t> ex_pos = {0, 1, 0, 1, 2, 3};
    std::vector<double> covariate = {0.1, 0.2, 0.5, -0.3, 0.8, 0.4};
    std::vector<double> weights = {1.0, 1.0, 2.0, 0.5, 4.0, 1.5};
    std::vector<double> r = std::vector<double>(10), r2 = std::vector<double>(10);
    std::vector<std::uint8_t> zero_flags = std::vector<std::uint8_t>(4);
    RFixture() {
        f.params = {2.0, 0.6, 1.5, 0.7};  // AR(1): variance, rho; LOCAL=EXP: variance, theta
        KorCovStructure ar = make_structure(kCovAr1, 4, 1, 0, true);
        ar.r_side = 1;
        ar.obs_flags = ar_flags.data();
        ar.obs_position = ar_pos.data();
        KorCovStructure ex = make_structure(kCovLocalExp, 1, 0, 2, true);
        ex.r_side = 1;
        ex.obs_flags = ex_flags.data();
        ex.obs_position = ex_pos.data();
        ex.coords = covariate.data();
        f.structures = {ar, ex};
        f.bind();
        f.ctx.subject_index = 1;
        f.ctx.subject_obs_counts = counts.data();
        f.ctx.obs_weights = weights.data();
        f.ctx.subject_r = r.data();
        f.ctx.subject_r_deriv2 = r2.data();
        f.ctx.zero_derivative_flags = zero_flags.data();
        f.ctx.repeated_cs_seen = 1;
    }
    // R_i(j, k) worked from the formulas.
    double expected(int j, int k) const {
        const int rows[4] = {2, 3, 4, 5};
        const int rj = rows[j], rk = rows[k];
        double s = 0.0;
        if (ar_flags[rj] && ar_flags[rk]) s += 2.0 * std::pow(0.6, std::abs(ar_pos[rj] - ar_pos[rk]));
        const double wj = weights[rj], wk = weights[rk];
        const KorFitContext& c = f.ctx;
        // The LOCAL= element carries its own weighting: 1/w under LOCALW, w under NONLOCALW.
        double local = j == k ? 1.5 * std::exp(0.7 * covariate[rj]) : 0.0;
        if (c.has_weight && c.weight_mode == 1) local /= wj;
        if (c.has_weight && c.weight_mode == 2) local *= wj;
        s += local;
        if (!c.has_weight) return s + (j == k ? 1.0 : 0.0);
        if (c.weight_mode == 1) return s + (j == k ? 1.0 / wj : 0.0);
        if (c.weight_mode == 2) return s / std::sqrt(wj * wk) + (j == k ? 1.0 : 0.0);
        return (s + (j == k ? 1.0 : 0.0)) / std::sqrt(wj * wk);
    }
};

TEST(SubjectR, AssemblyWithIdentityAndWeights) {
    for (int mode = -1; mode <= 2; ++mode) {
        RFixture x;
        x.f.ctx.has_weight = mode >= 0;
        x.f.ctx.weight_mode = mode < 0 ? 0 : mode;
        kor_build_subject_r(&x.f.ctx);
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k <= j; ++k)
                EXPECT_TRUE(near(x.r[j * (j + 1) / 2 + k], x.expected(j, k), 1e-14))
                    << "mode " << mode << " (" << j << "," << k << ")";
        // The diagonal routine writes by BY-group observation at its own base.
        std::vector<double> diag(10, 0.0);
        add_structure_diagonals(&x.f.ctx, diag.data(), 5, 4);
        for (int j = 0; j < 4; ++j)
            EXPECT_TRUE(near(diag[5 + j], x.r[j * (j + 3) / 2], 1e-14)) << "mode " << mode << " " << j;
    }
}

TEST(SubjectR, DerivativesAgreeWithCentralDifferences) {
    RFixture x;
    x.f.ctx.has_weight = 1;
    std::vector<double> d1(10), up(10), dn(10), d1u(10), d1d(10);
    for (int p = 0; p < 4; ++p) {
        kor_build_subject_r_deriv1(&x.f.ctx, p, d1.data());
        EXPECT_EQ(x.zero_flags[p], 0);
        const double h = 1e-6;
        const double v = x.f.params[p];
        for (int q = 0; q <= p; ++q) {
            const double vq = x.f.params[q];
            x.f.params[q] = vq + h;
            kor_build_subject_r_deriv1(&x.f.ctx, p, d1u.data());
            x.f.params[q] = vq - h;
            kor_build_subject_r_deriv1(&x.f.ctx, p, d1d.data());
            x.f.params[q] = vq;
            const std::int32_t any = kor_build_subject_r_deriv2(&x.f.ctx, p, q);
            for (int i = 0; i < 10; ++i) {
                const double fd = (d1u[i] - d1d[i]) / (2 * h);
                EXPECT_NEAR(x.r2[i], fd, 1e-6 * (1 + std::fabs(fd))) << p << "," << q << " @" << i;
            }
            // The variance twice of AR(1) and LOCAL=EXP is not formed.
            if ((p == 0 && q == 0) || (p == 2 && q == 2)) {
                EXPECT_EQ(any, 0);
            }
        }
        x.f.params[p] = v + h;
        kor_build_subject_r(&x.f.ctx);
        up = x.r;
        x.f.params[p] = v - h;
        kor_build_subject_r(&x.f.ctx);
        dn = x.r;
        x.f.params[p] = v;
        for (int i = 0; i < 10; ++i) {
            const double fd = (up[i] - dn[i]) / (2 * h);
            EXPECT_NEAR(d1[i], fd, 1e-7 * (1 + std::fabs(fd))) << p << " @" << i;
        }
    }
    // A pair from two structures gives a zero matrix.
    EXPECT_EQ(kor_build_subject_r_deriv2(&x.f.ctx, 3, 1), 0);
    for (double v : x.r2) EXPECT_EQ(v, 0.0);
}

TEST(SubjectR, ZeroDerivativeSetsItsFlag) {
    RFixture x;
    // No row of the subject is flagged for AR(1): its derivatives vanish.
    for (int i = 2; i < 6; ++i) x.ar_flags[i] = 0;
    std::vector<double> d1(10);
    kor_build_subject_r_deriv1(&x.f.ctx, 1, d1.data());
    EXPECT_EQ(x.zero_flags[1], 1);
    kor_build_subject_r_deriv1(&x.f.ctx, 3, d1.data());
    EXPECT_EQ(x.zero_flags[3], 0);
}

TEST(SubjectR, OneObservationAndNoStructure) {
    RFixture x;
    x.counts[1] = 1;
    kor_build_subject_r(&x.f.ctx);
    EXPECT_TRUE(near(x.r[0], 2.0 + 1.5 * std::exp(0.7 * 0.5) + 1.0, 1e-14));
    x.f.ctx.n_cov_structures = 0;
    x.counts[1] = 4;
    kor_build_subject_r(&x.f.ctx);
    for (int j = 0; j < 4; ++j)
        for (int k = 0; k <= j; ++k) EXPECT_EQ(x.r[j * (j + 1) / 2 + k], j == k ? 1.0 : 0.0);
}

TEST(SubjectR, OversizedSubjectStops) {
    FakeServices fake;
    RFixture x;
    x.counts[1] = 70000;
    try {
        kor_build_subject_r(&x.f.ctx);
        FAIL() << "no stop";
    } catch (const Stopped& s) {
        EXPECT_EQ(s.number, 349);
        EXPECT_EQ(s.status, 1016);
    }
}

}  // namespace
}  // namespace kor_cov_test

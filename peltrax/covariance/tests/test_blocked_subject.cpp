// A subject read as two sub-subject blocks of 2 and 3 observations: R, its
// factor and inverse factor assembled block-diagonally, and the derivative
// blocks of R over the blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "peltrax/covariance/cov_derivatives.h"
#include "peltrax/covariance/cov_workspace.h"
#include "peltrax/covariance/tests/cov_fixture.h"

namespace {

using namespace ovr::peltrax;
using pcov_test::make_record;
using pcov_test::Model;

// Block 0: rows 0-1 in GROUP= level 0; block 1: rows 2-4 in level 1.
const double kScales[] = {1.0, 1.2, 0.9, 1.1, 0.7};
const int32_t kGroups[] = {0, 0, 1, 1, 1};
const int32_t kPositions[] = {0, 1, 0, 1, 2};

int32_t two_blocks(PelCovContext*, int32_t) { return 2; }

int32_t select_block(PelCovContext* ctx, int32_t b) {
    const int32_t first = b == 0 ? 0 : 2;
    ctx->subject_obs_count = b == 0 ? 2 : 3;
    ctx->row_pseudo_scale = kScales + first;
    ctx->records[0].row_group = kGroups + first;
    ctx->records[0].row_position = kPositions + first;
    return ctx->subject_obs_count;
}

void blocked_model(Model& m) {
    RandomEffectRecord r = make_record(kCovAR1, 3, 1, true);
    r.group_count = 2;
    r.param_count = 4;
    m.add_r(r);
    m.params = {2.0, 0.5, 3.0, -0.4};
    m.scales.assign(kScales, kScales + 5);
    m.bind(5);
    PelCovContext& c = m.ctx();
    c.blocked = 1;
    c.subject_total_rows = 5;
    c.largest_block = 3;
    c.subject_block_list = two_blocks;
    c.select_subject_block = select_block;
}

// The dense R of the two blocks.
std::vector<double> dense_r() {
    std::vector<double> R(25, 0.0);
    const double var[] = {2.0, 3.0}, rho[] = {0.5, -0.4};
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j) {
            if (kGroups[i] != kGroups[j]) continue;
            const int g = kGroups[i];
            R[i * 5 + j] = kScales[i] * kScales[j] * var[g] *
                           std::pow(rho[g], std::abs(kPositions[i] - kPositions[j]));
        }
    return R;
}

TEST(BlockedSubject, RFactorAndInverseFactor) {
    Model m;
    blocked_model(m);
    PelCovContext& c = m.ctx();
    const std::vector<double> R = dense_r();
    build_r_subsubject(&c, 0, 0);
    EXPECT_EQ(c.ws->rv_state, kStateR);
    EXPECT_EQ(c.block_mode, 0);
    std::vector<double> got = pcov_test::unpack(c.ws->subject_matrix, 5);
    for (int k = 0; k < 25; ++k) EXPECT_NEAR(got[k], R[k], 1e-14) << k;
    // Mode 2: the log-determinant is the sum of the blocks'.
    factor_r_subject(&c, 0);
    EXPECT_EQ(c.ws->rv_state, kStateRFactor);
    double ld = 0;
    for (int b = 0; b < 2; ++b) {
        const int first = b == 0 ? 0 : 2, m2 = b == 0 ? 2 : 3;
        // det of s R_b s by its own Cholesky.
        std::vector<double> a(m2 * m2);
        for (int i = 0; i < m2; ++i)
            for (int j = 0; j < m2; ++j) a[i * m2 + j] = R[(first + i) * 5 + first + j];
        for (int k = 0; k < m2; ++k) {
            const double piv = std::sqrt(a[k * m2 + k]);
            ld += 2 * std::log(piv);
            for (int i = k + 1; i < m2; ++i) a[i * m2 + k] /= piv;
            for (int i = k + 1; i < m2; ++i)
                for (int j = k + 1; j <= i; ++j) a[i * m2 + j] -= a[i * m2 + k] * a[j * m2 + k];
        }
    }
    EXPECT_NEAR(c.ws->r_log_det, ld, 1e-13);
    EXPECT_EQ(c.ws->r_flags, kFlagPositiveDefinite);
    // Mode 3: K'K R = I.
    cov_workspace_invalidate(c.ws);
    assemble_r_blocked(&c, 0, kStateRInverseFactor);
    const double* K = c.ws->subject_matrix;
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j) {
            double s = 0;
            for (int a = 0; a < 5; ++a) {
                double kk = 0;  // (K'K)(i, a)
                for (int r = std::max(i, a); r < 5; ++r)
                    kk += K[r * (r + 1) / 2 + i] * K[r * (r + 1) / 2 + a];
                s += kk * R[a * 5 + j];
            }
            EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-12) << i << "," << j;
        }
}

TEST(BlockedSubject, DerivativesOverTheBlocks) {
    Model m;
    blocked_model(m);
    PelCovContext& c = m.ctx();
    std::vector<uint8_t> zero(4, 9);
    c.zero_derivative = zero.data();
    std::vector<CovParmDescriptor> ds(4);
    for (int p = 0; p < 4; ++p) {
        ds[p].slice_index = p % 2;
        ds[p].group = p / 2;
        ds[p].position = p;
        ds[p].param_class = kCovAR1;
        ds[p].record = &m.records[0];
    }
    std::vector<double> out(15);
    // The variance of level 0 lives in the first block only: the last block's
    // derivative is zero, the subject's is not.
    EXPECT_EQ(r_derivative_subject(&c, &ds[0], out.data()), 0);
    EXPECT_EQ(zero[0], 0);
    EXPECT_DOUBLE_EQ(out[0], 1.0);
    EXPECT_DOUBLE_EQ(out[2], 1.44);
    for (int k = 3; k < 15; ++k) EXPECT_EQ(out[k], 0.0) << k;
    // Level 1's rho: the 3 x 3 block second, nothing in the first.
    EXPECT_EQ(r_derivative_subject(&c, &ds[3], out.data()), 0);
    EXPECT_EQ(out[0], 0.0);
    EXPECT_EQ(out[1], 0.0);
    EXPECT_DOUBLE_EQ(out[3 * 4 / 2 + 2], 0.9 * 1.1 * 3.0);  // (3, 2): lag 1
    // Second derivative in level 1's rho: one block non-zero.
    EXPECT_EQ(r_second_derivative_subject(&c, &ds[3], &ds[3], out.data()), 1);
    EXPECT_DOUBLE_EQ(out[4 * 5 / 2 + 2], 0.9 * 0.7 * 3.0 * 2.0);  // (4, 2): lag 2
    EXPECT_EQ(c.block_mode, 0);
}

}  // namespace

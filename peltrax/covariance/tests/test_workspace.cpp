// G, R and V of a subject under the workspace's state machine, against dense
// references (LAPACK dpotrf/dpotri), closed forms and each other (V^-1 by the
// update formula = by sweeping V = LAPACK).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "peltrax/covariance/cov_element.h"
#include "peltrax/covariance/cov_workspace.h"
#include "peltrax/covariance/tests/cov_fixture.h"

extern "C" {
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);
void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info);
}

namespace {

using namespace ovr::peltrax;
using pcov_test::CovEnv;
using pcov_test::make_record;
using pcov_test::Model;
using pcov_test::unpack;

// Dense inverse and log-determinant of a symmetric positive definite matrix.
std::vector<double> lapack_inverse(std::vector<double> a, int n, double* log_det) {
    int info = 0;
    dpotrf_("L", &n, a.data(), &n, &info);
    EXPECT_EQ(info, 0);
    double s = 0;
    for (int i = 0; i < n; ++i) s += 2 * std::log(a[i * n + i]);
    *log_det = s;
    dpotri_("L", &n, a.data(), &n, &info);
    EXPECT_EQ(info, 0);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < i; ++j) a[i * n + j] = a[j * n + i];  // column-major lower -> full
    return a;
}

TEST(GBlocks, StoresOfVcGroupsAndSpatialLevels) {
    // VC with two effects of 2 and 3 levels, variances 4 and 9: a diagonal store.
    {
        Model m;
        pcov_test::add_vc_two_effects(m);
        m.bind(1);
        build_g(&m.ctx(), kStorePrimary);
        EXPECT_EQ(m.stores[0], (std::vector<double>{4, 4, 9, 9, 9}));
        EXPECT_EQ(m.ctx().ws->g_state[kStorePrimary - 1], kStateG);
    }
    // AR(1) of order 3 with GROUP= of 2 levels: two 3 x 3 blocks from the two
    // groups' parameters and zeros between them.
    {
        Model m;
        RandomEffectRecord r = make_record(kCovAR1, 3, 1, true);
        r.store_order = 6;
        r.struct_order = 3;
        r.group_count = 2;
        r.param_count = 4;
        r.replicates_none = 1;
        m.add_g(r);
        m.params = {2.0, 0.5, 3.0, -0.4};
        m.z = {std::vector<double>(6)};
        m.bind(1);
        build_g(&m.ctx(), kStorePrimary);
        const std::vector<double> G = unpack(m.stores[0].data(), 6);
        EXPECT_DOUBLE_EQ(G[2 * 6 + 0], 2.0 * 0.25);
        EXPECT_DOUBLE_EQ(G[5 * 6 + 3], 3.0 * 0.16);
        EXPECT_DOUBLE_EQ(G[4 * 6 + 4], 3.0);
        for (int i = 3; i < 6; ++i)
            for (int j = 0; j < 3; ++j) EXPECT_EQ(G[i * 6 + j], 0.0);
    }
    // SP(EXP) over 3 levels, one with a missing coordinate: its row and
    // column are 0, its diagonal too.
    {
        Model m;
        RandomEffectRecord r = make_record(kCovSP, 3, kSpEXP, true);
        r.store_order = r.struct_order = 3;
        r.group_count = 1;
        r.param_count = 2;
        r.replicates_none = 1;
        r.coord_count = 1;
        static const double coords[] = {0.0, std::numeric_limits<double>::quiet_NaN(), 2.0};
        r.coords = coords;
        m.add_g(r);
        m.params = {2.0, 1.0};
        m.z = {std::vector<double>(3)};
        m.bind(1);
        build_g(&m.ctx(), kStorePrimary);
        const std::vector<double> G = unpack(m.stores[0].data(), 3);
        EXPECT_DOUBLE_EQ(G[2 * 3 + 0], 2.0 * std::exp(-2.0));
        EXPECT_EQ(G[1 * 3 + 0], 0.0);
        EXPECT_EQ(G[2 * 3 + 1], 0.0);
        EXPECT_EQ(G[1 * 3 + 1], 0.0);
        EXPECT_EQ(G[0], 2.0);
    }
}

void un_model(Model& m, std::vector<double> params, int32_t order) {
    RandomEffectRecord r = make_record(kCovUN, order, order);
    r.store_order = r.struct_order = order;
    r.group_count = 1;
    r.param_count = order * (order + 1) / 2;
    r.replicates_none = 1;
    m.add_g(r);
    m.params = std::move(params);
    m.z = {std::vector<double>(order)};
    m.bind(1);
}

TEST(GBlocks, FactorInverseAndFlags) {
    // ((4, .), (2, 2)): factor (2; 1, 1), log-determinant 2 ln 2.
    {
        Model m;
        un_model(m, {4, 2, 2}, 2);
        chol_g(&m.ctx(), kStorePrimary);
        EXPECT_EQ(m.stores[0], (std::vector<double>{2, 1, 1}));
        EXPECT_DOUBLE_EQ(m.ctx().ws->block_log_det[0], 2 * std::log(2.0));
        EXPECT_EQ(m.ctx().ws->block_flags[0], kFlagPositiveDefinite);
        EXPECT_EQ(m.ctx().ws->g_positive_definite, 1);
        EXPECT_EQ(inverse_g(&m.ctx(), kStorePrimary), kStateGInverse);
        // G^-1 = (1/4) ((2, -2), (-2, 4)).
        EXPECT_NEAR(m.stores[0][0], 0.5, 1e-15);
        EXPECT_NEAR(m.stores[0][1], -0.5, 1e-15);
        EXPECT_NEAR(m.stores[0][2], 1.0, 1e-15);
    }
    // ((1, .), (1, 1)): the second pivot is 0; the sweep path after a rebuild.
    {
        Model m;
        un_model(m, {1, 1, 1}, 2);
        chol_g(&m.ctx(), kStorePrimary);
        CovWorkspace* ws = m.ctx().ws;
        EXPECT_EQ(ws->block_flags[0], kFlagSingular);
        EXPECT_EQ(ws->g_positive_definite, 0);
        EXPECT_EQ(m.mask[1], '0');
        EXPECT_EQ(m.mask[0], '1');
        inverse_g(&m.ctx(), kStorePrimary);
        // Sweeping G = ones: the first pivot inverts, the second is dropped.
        EXPECT_EQ(m.stores[0], (std::vector<double>{1, 0, 0}));
        EXPECT_EQ(ws->block_flags[0], kFlagSingular);
        EXPECT_EQ(ws->g_indefinite_nonsingular, 0);
        EXPECT_EQ(ws->block_log_det[0], 0.0);
    }
    // UN(3) against LAPACK; the inverse factor K satisfies K'K = G^-1.
    {
        const std::vector<double> p = {4, 1, 3, 0.5, -0.7, 5};
        Model m;
        un_model(m, p, 3);
        inverse_g(&m.ctx(), kStorePrimary);
        double ld = 0;
        const std::vector<double> ref = lapack_inverse(unpack(p.data(), 3), 3, &ld);
        const std::vector<double> got = unpack(m.stores[0].data(), 3);
        for (int k = 0; k < 9; ++k) EXPECT_NEAR(got[k], ref[k], 1e-14);
        EXPECT_NEAR(m.ctx().ws->block_log_det[0], ld, 1e-14);
        inverse_factor_g(&m.ctx(), kStoreSecondary);
        const double* K = m.stores[1].data();
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j <= i; ++j) {
                double s = 0;
                for (int k = i; k < 3; ++k) s += K[k * (k + 1) / 2 + i] * K[k * (k + 1) / 2 + j];
                EXPECT_NEAR(s, ref[i * 3 + j], 1e-14);
            }
    }
}

TEST(GBlocks, DiagonalResultSeesEveryOffDiagonalEntry) {
    // A tridiagonal G is not diagonal: the entries next to the diagonal count.
    Model m;
    un_model(m, {1, 0.5, 2, 0, 0.5, 3}, 3);
    m.ctx().g_diag_option = 1;
    build_g(&m.ctx(), kStorePrimary);
    EXPECT_EQ(m.ctx().g_diag_result, 0);
    Model d;
    un_model(d, {1, 0, 2, 0, 0, 3}, 3);
    d.ctx().g_diag_option = 1;
    build_g(&d.ctx(), kStorePrimary);
    EXPECT_EQ(d.ctx().g_diag_result, 1);
}

TEST(Procedures, FactorInverseFactorAndSweepClosedForms) {
    CovEnv env;
    // 1 x 1 of value 4: factor 2, log-determinant 2 ln 2, inverse factor 0.5.
    double one[] = {4.0};
    int32_t flags = 0;
    double ld = 0;
    cov_factor_logdet(&env.ctx, one, 1, false, &flags, &ld);
    EXPECT_EQ(one[0], 2.0);
    EXPECT_DOUBLE_EQ(ld, 2 * std::log(2.0));
    EXPECT_EQ(flags, kFlagPositiveDefinite);
    cov_invert_factor(&env.ctx, one, 1, false, flags);
    EXPECT_EQ(one[0], 0.5);
    // A diagonal matrix with an entry below the Cholesky tolerance.
    double diag[] = {4.0, 0.0, 1e-14, 0.0, 0.0, 9.0};
    cov_factor_logdet(&env.ctx, diag, 3, true, &flags, &ld);
    EXPECT_EQ(flags, kFlagSingular);
    EXPECT_EQ(diag[2], 0.0);
    EXPECT_DOUBLE_EQ(ld, std::log(36.0));
    // The identity: a log-determinant of exactly 0.
    double eye[] = {1.0, 0.0, 1.0};
    cov_factor_logdet(&env.ctx, eye, 2, false, &flags, &ld);
    EXPECT_EQ(ld, 0.0);
    // A singular full matrix: its inverse factor has a zero row and column.
    double sing[] = {1.0, 1.0, 1.0, 0.0, 0.0, 4.0};
    cov_factor_logdet(&env.ctx, sing, 3, false, &flags, &ld);
    EXPECT_EQ(flags & kFlagPositiveDefinite, 0);
    EXPECT_EQ(flags & kFlagSingular, kFlagSingular);
    EXPECT_DOUBLE_EQ(ld, std::log(4.0));
    cov_invert_factor(&env.ctx, sing, 3, false, flags);
    EXPECT_EQ(sing[1], 0.0);
    EXPECT_EQ(sing[2], 0.0);
    EXPECT_EQ(sing[4], 0.0);
    EXPECT_EQ(sing[0], 1.0);
    EXPECT_EQ(sing[5], 0.5);
    // Inverse by sweeping of an indefinite diagonal: 1/x with ln|x| summed.
    double ind[] = {2.0, 0.0, -4.0};
    cov_inverse_by_sweep(&env.ctx, ind, 2, true, &flags, &ld);
    EXPECT_EQ(ind[0], 0.5);
    EXPECT_EQ(ind[2], -0.25);
    EXPECT_EQ(flags, 0);
    EXPECT_DOUBLE_EQ(ld, std::log(8.0));
    EXPECT_EQ(env.pool.live, 0);
}

// Subjects of two rows whose pseudo-scales depend on the subject.
void load_scaled(PelCovContext* ctx, int32_t a) {
    static double scales[2];
    scales[0] = 1.0 + a;
    scales[1] = 2.0;
    ctx->row_pseudo_scale = scales;
    ctx->current_subject = a;
    ctx->subject_obs_count = 2;
}

TEST(RSubject, ScalesStatesAndFailedBuilds) {
    Model m;
    m.scales = {1.0, 2.0};
    m.bind(2);
    PelCovContext& c = m.ctx();
    CovWorkspace* ws = c.ws;
    // Scale 2 with the scale vector: R = diag(2, 8).
    c.scale_vector = 1;
    c.scale = 2.0;
    build_r_subsubject(&c, 0, 0);
    EXPECT_DOUBLE_EQ(ws->subject_matrix[0], 2.0);
    EXPECT_DOUBLE_EQ(ws->subject_matrix[2], 8.0);
    // Scale 1: the pseudo-scales unchanged.
    c.scale = 1.0;
    cov_workspace_invalidate(ws);
    build_r_subsubject(&c, 0, 0);
    EXPECT_EQ(ws->subject_matrix[2], 4.0);
    // A scale at the floor fails the build and every R producer ends in -1;
    // the next build with a sound scale succeeds (the bit does not stick).
    c.scale = 0.0;
    cov_workspace_invalidate(ws);
    factor_r_subject(&c, 0);
    EXPECT_EQ(ws->rv_state, kStateFailed);
    EXPECT_EQ(ws->r_flags & kFlagRFailed, kFlagRFailed);
    c.scale = 4.0;
    cov_workspace_invalidate(ws);
    factor_r_subject(&c, 0);
    EXPECT_EQ(ws->rv_state, kStateRFactor);
    EXPECT_EQ(ws->r_flags, kFlagPositiveDefinite);
    EXPECT_DOUBLE_EQ(ws->r_log_det, std::log(4.0 * 16.0));
    // State machine: subjects come through the loader.
    c.scale = 1.0;
    c.load_subject = load_scaled;
    cov_workspace_invalidate(ws);
    factor_r_subject(&c, 5);
    EXPECT_EQ(ws->subject_matrix[0], 6.0);
    // State 3 of the same subject inverts the held factor, without a rebuild
    // (the loader is not asked again, the scale change is not seen).
    c.current_subject = 5;
    c.scale = 9.0;
    inverse_factor_r_subject(&c, 5);
    EXPECT_EQ(ws->rv_state, kStateRInverseFactor);
    EXPECT_DOUBLE_EQ(ws->subject_matrix[0], 1.0 / 6.0);
    // Another subject rebuilds, factors and inverts.
    c.scale = 1.0;
    inverse_factor_r_subject(&c, 4);
    EXPECT_EQ(ws->held_subject, 4);
    EXPECT_DOUBLE_EQ(ws->subject_matrix[0], 1.0 / 5.0);
    // After a parameter change the same subject is rebuilt.
    cov_workspace_invalidate(ws);
    c.scale_vector = 1;
    c.scale = 4.0;
    inverse_factor_r_subject(&c, 4);
    EXPECT_DOUBLE_EQ(ws->subject_matrix[0], 1.0 / 10.0);
}

// R without R-side structures is diagonal: its factor, log-determinant,
// inverse factor and inverse are taken entry by entry and equal, bit for bit,
// those of the same matrix taken as a full one.
TEST(RSubject, DiagonalRTakenEntryByEntryEqualsFullRoute) {
    const std::vector<std::vector<double>> cases = {
        {1.0, 2.0, 0.5}, {3e-3, 7.25, 1e4, 0.125}, {0.9}, {5e-6, 2e5, 1.0, 1.0, 33.0}};
    for (const std::vector<double>& sc : cases) {
        SCOPED_TRACE(sc.size());
        const int32_t n = static_cast<int32_t>(sc.size());
        const int64_t packed = int64_t(n) * (n + 1) / 2;
        Model m;
        m.scales = sc;
        m.bind(n);
        PelCovContext& c = m.ctx();
        CovWorkspace* ws = c.ws;
        build_r_subsubject(&c, 0, 0);
        EXPECT_EQ(ws->r_diagonal, 1);
        std::vector<double> full(ws->subject_matrix, ws->subject_matrix + packed);
        std::vector<double> swept = full;
        int32_t flags = 0;
        double ld = 0.0;
        cov_factor_logdet(&c, full.data(), n, false, &flags, &ld);
        cov_invert_factor(&c, full.data(), n, false, flags);
        inverse_factor_r_subject(&c, 0);
        EXPECT_EQ(ws->rv_state, kStateRInverseFactor);
        EXPECT_EQ(ws->r_flags, flags);
        EXPECT_EQ(ws->r_log_det, ld);
        for (int64_t k = 0; k < packed; ++k) EXPECT_EQ(ws->subject_matrix[k], full[size_t(k)]) << k;
        // The inverse by sweeping: the same again.
        cov_inverse_by_sweep(&c, swept.data(), n, false, &flags, &ld);
        r_inverse_subject(&c, 0, 0);
        EXPECT_EQ(ws->rv_state, kStateRInverse);
        EXPECT_EQ(ws->r_flags, flags);
        EXPECT_NEAR(ws->r_log_det, ld, 1e-13 * std::max(1.0, std::fabs(ld)));
        for (int64_t k = 0; k < packed; ++k) EXPECT_EQ(ws->subject_matrix[k], swept[size_t(k)]) << k;
    }
}

TEST(RSubject, StructuresWithGroups) {
    // AR(1) R-side structure over 4 rows in two GROUP= levels with their own
    // parameters: no covariance between the levels.
    Model m;
    RandomEffectRecord r = make_record(kCovAR1, 2, 1, true);
    r.group_count = 2;
    r.param_count = 4;
    static const int32_t groups[] = {0, 0, 1, 1};
    static const int32_t positions[] = {0, 1, 0, 1};
    r.row_group = groups;
    r.row_position = positions;
    m.add_r(r);
    m.params = {2.0, 0.5, 3.0, 0.25};
    m.scales = {1, 1, 1, 2};
    m.bind(4);
    build_r_subsubject(&m.ctx(), 0, 0);
    const std::vector<double> R = unpack(m.ctx().ws->subject_matrix, 4);
    EXPECT_DOUBLE_EQ(R[1 * 4 + 0], 1.0);
    EXPECT_DOUBLE_EQ(R[3 * 4 + 2], 3.0 * 0.25 * 2.0);
    EXPECT_DOUBLE_EQ(R[3 * 4 + 3], 12.0);
    EXPECT_EQ(R[2 * 4 + 0], 0.0);
    EXPECT_EQ(R[3 * 4 + 1], 0.0);
}

TEST(VSubject, OneObservationClosedForms) {
    Model m;
    RandomEffectRecord r = make_record(kCovVC, 1);
    r.diagonal = 1;
    r.store_order = r.struct_order = 1;
    r.group_count = 1;
    r.param_count = 1;
    r.replicates_none = 1;
    m.add_g(r);
    m.params = {4.0};
    m.scales = {1.0};
    m.z = {{1.0}};
    m.bind(1);
    PelCovContext& c = m.ctx();
    factor_v_subject(&c, 0);
    EXPECT_DOUBLE_EQ(c.ws->subject_matrix[0], std::sqrt(5.0));
    EXPECT_DOUBLE_EQ(c.ws->v_log_det, std::log(5.0));
    // The update formula: 1 - (1/4 + 1)^-1 = 0.2, with log|V| and the flags.
    invert_v_subject(&c, 0);
    EXPECT_NEAR(c.ws->subject_matrix[0], 0.2, 1e-15);
    EXPECT_NEAR(c.ws->v_log_det, std::log(5.0), 1e-15);
    EXPECT_EQ(c.ws->v_flags, kFlagPositiveDefinite);
    // A zero variance adds nothing to V.
    m.params[0] = 0.0;
    cov_workspace_invalidate(c.ws);
    build_v_subject(&c, 0);
    EXPECT_EQ(c.ws->subject_matrix[0], 1.0);
    // A zero variance is not positive definite: V^-1 by sweeping V.
    cov_workspace_invalidate(c.ws);
    invert_v_subject(&c, 0);
    EXPECT_EQ(c.ws->subject_matrix[0], 1.0);
    EXPECT_EQ(c.ws->v_log_det, 0.0);
}

// Two G statements (UN(2) and VC), an AR(1) R-side structure, 6 rows.
void mixed_model(Model& m) {
    RandomEffectRecord un = make_record(kCovUN, 2, 2);
    un.store_order = un.struct_order = 2;
    un.group_count = 1;
    un.param_count = 3;
    un.first_param = 0;
    un.replicates_none = 1;
    m.add_g(un);
    RandomEffectRecord vc = make_record(kCovVC, 2);
    vc.diagonal = 1;
    vc.store_order = vc.struct_order = 2;
    vc.group_count = 1;
    vc.param_count = 1;
    vc.first_param = 3;
    vc.replicates_none = 1;
    m.add_g(vc);
    RandomEffectRecord ar = make_record(kCovAR1, 6, 1, true);
    ar.group_count = 1;
    ar.param_count = 2;
    ar.first_param = 4;
    m.add_r(ar);
    m.params = {2.0, 0.6, 1.5, 0.8, 1.3, 0.45};
    m.scales = {1.0, 1.2, 0.9, 1.1, 0.7, 1.0};
    m.z = {{1, 0.5, 1, -0.3, 1, 1.2, 1, 0.1, 1, -1, 1, 0.7}, {1, 0, 1, 0, 0, 1, 0, 1, 1, 0, 0, 1}};
    m.bind(6);
}

std::vector<double> dense_v(Model& m) {
    // V = Z1 G1 Z1' + Z2 G2 Z2' + S R S, from the element routine directly.
    const int n = 6;
    std::vector<double> V(n * n, 0.0);
    const double G1[2][2] = {{2.0, 0.6}, {0.6, 1.5}};
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double s = 0;
            for (int a = 0; a < 2; ++a)
                for (int b = 0; b < 2; ++b) s += m.z[0][i * 2 + a] * G1[a][b] * m.z[0][j * 2 + b];
            for (int a = 0; a < 2; ++a) s += m.z[1][i * 2 + a] * 0.8 * m.z[1][j * 2 + a];
            s += m.scales[i] * m.scales[j] * 1.3 * std::pow(0.45, std::abs(i - j));
            V[i * n + j] = s;
        }
    return V;
}

TEST(VSubject, InverseRoutesAgreeWithLapack) {
    Model m;
    mixed_model(m);
    PelCovContext& c = m.ctx();
    cov_subject_matrix(&c);  // the workspace's subject matrix, made on first use
    const int64_t workspace_blocks = m.env.pool.live;
    const int n = 6;
    double ld = 0;
    const std::vector<double> Vref = dense_v(m);
    const std::vector<double> Vinv = lapack_inverse(Vref, n, &ld);
    build_v_subject(&c, 0);
    const std::vector<double> V = unpack(c.ws->subject_matrix, n);
    for (int k = 0; k < n * n; ++k) EXPECT_NEAR(V[k], Vref[k], 1e-13);
    factor_v_subject(&c, 0);
    EXPECT_NEAR(c.ws->v_log_det, ld, 1e-13);
    EXPECT_EQ(c.ws->v_flags, kFlagPositiveDefinite);
    // The update formula.
    invert_v_subject(&c, 0);
    EXPECT_EQ(c.ws->rv_state, kStateVInverse);
    std::vector<double> got = unpack(c.ws->subject_matrix, n);
    for (int k = 0; k < n * n; ++k) EXPECT_NEAR(got[k], Vinv[k], 1e-12) << k;
    EXPECT_NEAR(c.ws->v_log_det, ld, 1e-12);
    EXPECT_EQ(c.ws->v_flags, kFlagPositiveDefinite);
    // Sweeping V itself.
    cov_workspace_invalidate(c.ws);
    c.ws->direct_v_sweep = 1;
    invert_v_subject(&c, 0);
    got = unpack(c.ws->subject_matrix, n);
    for (int k = 0; k < n * n; ++k) EXPECT_NEAR(got[k], Vinv[k], 1e-12) << k;
    EXPECT_NEAR(c.ws->v_log_det, ld, 1e-12);
    // The inverse factor K: K'K = V^-1.
    cov_workspace_invalidate(c.ws);
    EXPECT_EQ(inverse_factor_v_subject(&c, 0), kStateVInverseFactor);
    const double* K = c.ws->subject_matrix;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) {
            double s = 0;
            for (int k = i; k < n; ++k) s += K[k * (k + 1) / 2 + i] * K[k * (k + 1) / 2 + j];
            EXPECT_NEAR(s, Vinv[i * n + j], 1e-12);
        }
    // Every work array went back to the pool.
    EXPECT_EQ(m.env.pool.live, workspace_blocks);
}

TEST(VSubject, FailedRBuildReachesV) {
    Model m;
    mixed_model(m);
    PelCovContext& c = m.ctx();
    c.scale_vector = 1;
    c.scale = 0.0;
    invert_v_subject(&c, 0);
    EXPECT_EQ(c.ws->rv_state, kStateFailed);
    EXPECT_EQ(c.ws->v_flags & kFlagRFailed, kFlagRFailed);
    cov_workspace_invalidate(c.ws);
    c.ws->direct_v_sweep = 1;
    invert_v_subject(&c, 0);
    EXPECT_EQ(c.ws->rv_state, kStateFailed);
    cov_workspace_invalidate(c.ws);
    factor_v_subject(&c, 0);
    EXPECT_EQ(c.ws->rv_state, kStateFailed);
    EXPECT_EQ(c.ws->v_flags & kFlagRFailed, kFlagRFailed);
    // Without random effects the R flags are V's.
    Model r;
    r.scales = {1.0, 1.0};
    r.bind(2);
    r.ctx().scale_vector = 1;
    r.ctx().scale = 0.0;
    invert_v_subject(&r.ctx(), 0);
    EXPECT_EQ(r.ctx().ws->rv_state, kStateFailed);
    EXPECT_EQ(r.ctx().ws->v_flags & kFlagRFailed, kFlagRFailed);
}

TEST(VSubject, NoMemoryEndsTheStep) {
    Model m;
    mixed_model(m);
    m.env.pool.fail_after = 2;
    try {
        invert_v_subject(&m.ctx(), 0);
        ADD_FAILURE() << "no stop";
    } catch (const pcov_test::Stopped& s) {
        EXPECT_EQ(s.status, 1016);
    }
}

}  // namespace

namespace {

RandomEffectRecord un_block(int32_t order, int32_t first, bool diagonal) {
    RandomEffectRecord r = make_record(diagonal ? kCovVC : kCovUN, order, order);
    r.diagonal = diagonal ? 1 : 0;
    r.store_order = r.struct_order = order;
    r.group_count = 1;
    r.param_count = diagonal ? 1 : order * (order + 1) / 2;
    r.first_param = first;
    r.replicates_none = 1;
    return r;
}

TEST(FullGFactor, AssemblyCountsAndReuse) {
    // Packed blocks with factors (2; 1, 1) and (3).
    Model m;
    m.add_g(un_block(2, 0, false));
    m.add_g(un_block(1, 3, false));
    m.params = {4, 2, 2, 9};
    m.z = {std::vector<double>(2), std::vector<double>(1)};
    m.bind(1);
    build_g(&m.ctx(), kStorePrimary);
    EXPECT_EQ(assemble_full_g_factor(&m.ctx(), 0), 4);
    const std::vector<double> F(m.ctx().ws->full_g_factor, m.ctx().ws->full_g_factor + 9);
    EXPECT_EQ(F, (std::vector<double>{2, 0, 0, 1, 1, 0, 0, 0, 3}));
    // The store is given back as it was (G).
    EXPECT_EQ(m.ctx().ws->g_state[kStorePrimary - 1], kStateG);
    EXPECT_EQ(m.stores[0], (std::vector<double>{4, 2, 2}));
    m.params[3] = 16;
    EXPECT_EQ(assemble_full_g_factor(&m.ctx(), 1), -1);
    EXPECT_EQ(m.ctx().ws->full_g_factor[8], 3.0);
    // An all-diagonal model: the factor is a vector.
    Model d;
    d.add_g(un_block(2, 0, true));
    d.add_g(un_block(1, 1, true));
    d.params = {4, 9};
    d.z = {std::vector<double>(2), std::vector<double>(1)};
    d.bind(1);
    EXPECT_EQ(assemble_full_g_factor(&d.ctx(), 0), 3);
    EXPECT_EQ(std::vector<double>(d.ctx().ws->full_g_factor, d.ctx().ws->full_g_factor + 3),
              (std::vector<double>{2, 2, 3}));
}

TEST(FullGFactor, RandomBlockFormsOfOneObservation) {
    Model m;
    m.add_g(un_block(1, 0, true));
    m.params = {4.0};
    m.scales = {1.0};
    m.z = {{1.0}};
    m.bind(1);
    std::vector<double> W(1);
    m.ctx().random_block = W.data();
    inverse_factor_r_subject(&m.ctx(), 0);
    subject_random_block(&m.ctx(), 0, 0, nullptr, nullptr);
    EXPECT_DOUBLE_EQ(W[0], 5.0);
    subject_random_block(&m.ctx(), 1, 0, nullptr, nullptr);
    EXPECT_DOUBLE_EQ(W[0], 1.25);
}

// The scaled and G^-1 forms are related by W_scaled = L_G' W_inv L_G, and
// the cross-products by the same factor.
TEST(FullGFactor, ScaledFormIsTheCongruenceOfTheInverseForm) {
    Model m;
    mixed_model(m);
    PelCovContext& c = m.ctx();
    const int q = 4, p = 2;
    std::vector<double> Wi(10), Ws(10), Xi(q * p), Xs(q * p), yi(q), ys(q);
    const std::vector<double> Xt = {1, 0.2, 1, -0.4, 1, 0.9, 1, 0.3, 1, -1.1, 1, 0.5};
    const std::vector<double> yt = {0.3, -0.2, 1.1, 0.4, -0.7, 0.05};
    c.fixed_columns = p;
    inverse_factor_r_subject(&c, 0);
    c.random_block = Wi.data();
    c.random_cross_x = Xi.data();
    c.random_cross_y = yi.data();
    subject_random_block(&c, 1, 0, Xt.data(), yt.data());
    c.random_block = Ws.data();
    c.random_cross_x = Xs.data();
    c.random_cross_y = ys.data();
    subject_random_block(&c, 0, 0, Xt.data(), yt.data());
    const double* L = c.ws->full_g_factor;  // dense q x q by rows
    const std::vector<double> A = unpack(Wi.data(), q);
    for (int i = 0; i < q; ++i)
        for (int j = 0; j <= i; ++j) {
            double s = 0;
            for (int a = 0; a < q; ++a)
                for (int b = 0; b < q; ++b) s += L[a * q + i] * A[a * q + b] * L[b * q + j];
            EXPECT_NEAR(Ws[i * (i + 1) / 2 + j], s, 1e-12) << i << "," << j;
        }
    for (int i = 0; i < q; ++i) {
        double sy = 0;
        for (int a = 0; a < q; ++a) sy += L[a * q + i] * yi[a];
        EXPECT_NEAR(ys[i], sy, 1e-12);
        for (int j = 0; j < p; ++j) {
            double sx = 0;
            for (int a = 0; a < q; ++a) sx += L[a * q + i] * Xi[a * p + j];
            EXPECT_NEAR(Xs[i * p + j], sx, 1e-12);
        }
    }
}

}  // namespace

// The OUTPUT variance terms of one observation.
#include <gtest/gtest.h>

#include <vector>

#include "common/host/float_utils.h"
#include "peltrax/covariance/obs_variance.h"
#include "peltrax/covariance/tests/cov_fixture.h"

namespace {

using namespace ovr::peltrax;
using pcov_test::make_record;
using pcov_test::Model;

void scale_two(PelCovContext* ctx, int32_t) { ctx->scale = 2.0; }

TEST(ObsVariance, ResidualAndRandomEffectsParts) {
    // A UN(2) G block, no R-side structure, profiled scale 1.5.
    Model m;
    RandomEffectRecord un = make_record(kCovUN, 2, 2);
    un.store_order = un.struct_order = 2;
    un.group_count = 1;
    un.param_count = 3;
    un.replicates_none = 1;
    m.add_g(un);
    m.params = {2.0, 0.5, 3.0};
    m.z = {std::vector<double>(2)};
    m.bind(1);
    PelCovContext& c = m.ctx();
    c.method = 1;
    c.link = 1;
    c.profiled_scale = 1.5;
    const double z[] = {1.0, 2.0};
    const double* rows[] = {z};
    ObsVarianceRecord o{};
    o.z_rows = rows;
    o.pseudo_scale = 2.0;
    o.variance_value = 3.0;
    obs_variance_terms(&c, &o);
    EXPECT_DOUBLE_EQ(o.pseudo_residual, 4.0 * 1.5);
    EXPECT_DOUBLE_EQ(o.response_residual, 3.0 * 1.5);
    // z'Gz = 2 + 2 * 2 * 0.5 + 4 * 3 = 16.
    EXPECT_DOUBLE_EQ(o.linear_total, 6.0 + 16.0);
    EXPECT_DOUBLE_EQ(o.response_total, 22.0);
    // A log link: the response-scale total is missing.
    c.link = 4;
    obs_variance_terms(&c, &o);
    EXPECT_TRUE(is_missing(o.response_total));
    EXPECT_DOUBLE_EQ(o.linear_total, 22.0);
    // A missing variance function value: the response outputs are missing,
    // the linear-predictor total is not.
    o.variance_value = missing_value();
    obs_variance_terms(&c, &o);
    EXPECT_TRUE(is_missing(o.response_residual));
    EXPECT_DOUBLE_EQ(o.linear_total, 22.0);
    // Laplace (method 0): no totals.
    c.method = 0;
    obs_variance_terms(&c, &o);
    EXPECT_TRUE(is_missing(o.linear_total));
    EXPECT_TRUE(is_missing(o.response_total));
}

// An R-side statement of one parameter and no GROUP= at `first` in the vector.
void add_r_of_one_parameter(Model& m, RandomEffectRecord r, int32_t first) {
    r.group_count = 1;
    r.param_count = 1;
    r.first_param = first;
    m.add_r(r);
}

// An observation of pseudo-scale 1 and variance 4 at the R-side levels given.
ObsVarianceRecord unit_observation(const int32_t* levels) {
    ObsVarianceRecord o{};
    o.effect_level = levels;
    o.pseudo_scale = 1.0;
    o.variance_value = 4.0;
    return o;
}

TEST(ObsVariance, WithoutRandomEffectsAndWithAScaledRSideVc) {
    Model m;
    add_r_of_one_parameter(m, make_record(kCovVC, 3), 0);
    m.params = {5.0};
    m.bind(1);
    PelCovContext& c = m.ctx();
    c.method = 1;
    c.link = 1;
    c.dist_scale_count = 1;
    c.set_distribution_scale = scale_two;
    const int32_t levels[] = {1};
    ObsVarianceRecord o = unit_observation(levels);
    obs_variance_terms(&c, &o);
    // a = 1 * 2 and c = 4 * 2 for the scale 2; r = 5 / 2.
    EXPECT_DOUBLE_EQ(o.pseudo_residual, 5.0);
    EXPECT_DOUBLE_EQ(o.response_residual, 20.0);
    // No G blocks: the totals are the residual variances.
    EXPECT_DOUBLE_EQ(o.linear_total, 5.0);
    EXPECT_DOUBLE_EQ(o.response_total, 20.0);
    // Both inputs missing: every output missing.
    o.pseudo_scale = o.variance_value = missing_value();
    obs_variance_terms(&c, &o);
    EXPECT_TRUE(is_missing(o.pseudo_residual) && is_missing(o.linear_total));
}

TEST(ObsVariance, RSideCorrelationsShareOneUnitDiagonal) {
    // CS and AR(1) without variances of their own over the same rows: each
    // has a unit diagonal, the scale's, which their sum takes once:
    // r = (1 + theta) + 1 - 1.
    Model m;
    add_r_of_one_parameter(m, make_record(kCovCS, 3), 0);
    add_r_of_one_parameter(m, make_record(kCovAR1, 2, 1), 1);
    m.params = {0.5, 0.3};
    m.bind(1);
    PelCovContext& c = m.ctx();
    c.method = 1;
    c.link = 1;
    const int32_t levels[] = {0, 0};
    ObsVarianceRecord o = unit_observation(levels);
    obs_variance_terms(&c, &o);
    // a = 1, c = 4 (no scale parameter of the distribution).
    EXPECT_DOUBLE_EQ(o.pseudo_residual, 1.5);
    EXPECT_DOUBLE_EQ(o.response_residual, 4.0 * 1.5);
}

}  // namespace

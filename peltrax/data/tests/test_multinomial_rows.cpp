// The category rows of an ordinal observation: expanded design rows,
// cumulative responses, means and pseudo-data against the closed forms of
// the cumulative logit and probit, the shared z'u, and the failures.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "peltrax/data/data_pass.h"
#include "peltrax/data/load_subject.h"
#include "peltrax/data/multinomial_rows.h"
#include "peltrax/data/random_effects.h"
#include "peltrax/engine/engine.h"
#include "peltrax/engine/fit_records.h"

namespace ovr::peltrax {
namespace {

// A group of one subject with room for `rows` category rows: k categories,
// plain design width q, one random-effects column.
struct Fixture {
    explicit Fixture(int32_t k, int32_t q, int64_t rows, int32_t link) {
        mt.category_count = k;
        mt.cumulative = 1;
        ds.multinomial = &mt;
        d.q = q;
        d.random = &setup;
        d.rows = &r;
        const int32_t width = k - 1 + q - 1;
        design.assign(size_t(rows * width), -7.0);
        z.assign(size_t(rows), -7.0);
        for (auto* v : {&response, &mean, &pseudo, &scale, &variance, &offset, &trials, &eta})
            v->assign(size_t(rows), -7.0);
        r.capacity = rows;
        r.design_width = width;
        r.subject_design = design.data();
        r.z_width = 1;
        r.subject_z = z.data();
        r.row_response = response.data();
        r.row_mean = mean.data();
        r.row_pseudo_response = pseudo.data();
        r.row_pseudo_scale = scale.data();
        r.row_variance = variance.data();
        r.row_offset = offset.data();
        r.row_trials = trials.data();
        r.row_eta = eta.data();
        ctx.dist = kDistMultinomial;
        ctx.link = link;
        ctx.dist_set = &ds;
        ctx.data = &d;
        ctx.singular_tolerance = 1e-12;
        ctx.re_solution = &re;
        ctx.re_solution_length = 1;
    }
    MultinomialTerms mt{};
    DistributionSet ds{};
    RandomEffectsSetup setup{};
    GroupData d{};
    SubjectRows r{};
    PelFitContext ctx{};
    double re = 0.0;
    std::vector<double> design, z, response, mean, pseudo, scale, variance, offset, trials, eta;
};

TEST(MultinomialRows, ExpandedRowsAndCumulativeResponses) {
    // k = 4, x = (1, u, v): rows (1,0,0,u,v), (0,1,0,u,v), (0,0,1,u,v); the
    // responses are 1 from the observed category on.
    const struct {
        double category;
        double want[3];
    } cases[] = {{0, {1, 1, 1}}, {1, {0, 1, 1}}, {2, {0, 0, 1}}, {3, {0, 0, 0}}};
    for (const auto& c : cases) {
        Fixture f(4, 3, 3, kLinkCumLogit);
        const double x[] = {1.0, 2.5, -1.5};
        const double zrow[] = {1.0};
        int64_t at = 0;
        ASSERT_EQ(multinomial_rows(&f.ctx, {x, zrow, c.category, 0.0, 1.0}, 0, nullptr, &at), 0);
        EXPECT_EQ(at, 3);
        for (int32_t i = 0; i < 3; ++i) {
            const std::vector<double> want = {i == 0 ? 1.0 : 0.0, i == 1 ? 1.0 : 0.0, i == 2 ? 1.0 : 0.0, 2.5, -1.5};
            EXPECT_EQ(std::vector<double>(f.design.begin() + 5 * i, f.design.begin() + 5 * i + 5), want);
            EXPECT_EQ(f.response[size_t(i)], c.want[i]) << "category " << c.category << " row " << i;
            EXPECT_EQ(f.z[size_t(i)], 1.0);
        }
    }
}

TEST(MultinomialRows, PseudoDataAgainstClosedForms) {
    // eta_i = cut_i + x'b + z'u + offset; the offset stays out of the
    // pseudo-response, the random effect stays in it.
    const struct {
        int32_t link;
        double (*F)(double);
        double (*f)(double);
    } links[] = {
        {kLinkCumLogit, [](double e) { return 1.0 / (1.0 + std::exp(-e)); },
         [](double e) { const double p = 1.0 / (1.0 + std::exp(-e)); return p * (1.0 - p); }},
        {kLinkCumProbit, [](double e) { return 0.5 * std::erfc(-e / std::sqrt(2.0)); },
         [](double e) { return std::exp(-0.5 * e * e) / std::sqrt(2.0 * M_PI); }},
    };
    for (const auto& l : links) {
        Fixture f(3, 2, 4, l.link);
        f.re = 0.4;
        const double beta[] = {-0.5, 1.2, 0.7};  // two cut-points, one slope
        const double x[] = {1.0, 2.0};
        const double zrow[] = {1.0};
        int64_t at = 0;
        ASSERT_EQ(multinomial_rows(&f.ctx, {x, zrow, 1.0, 0.3, 1.0}, 0, beta, &at), 0);
        ASSERT_EQ(multinomial_rows(&f.ctx, {x, zrow, 2.0, 0.0, 1.0}, 0, beta, &at), 0);
        EXPECT_EQ(at, 4);
        const double offsets[] = {0.3, 0.3, 0.0, 0.0};
        const double ys[] = {0.0, 1.0, 0.0, 0.0};
        for (int32_t row = 0; row < 4; ++row) {
            const double e = beta[row % 2] + 0.7 * 2.0 + 0.4 + offsets[row];
            const double g = l.F(e), d = l.f(e);
            EXPECT_NEAR(f.eta[size_t(row)], e, 1e-15);
            EXPECT_NEAR(f.mean[size_t(row)], g, 1e-15);
            EXPECT_NEAR(f.scale[size_t(row)], 1.0 / d, 1e-12 / d);
            EXPECT_NEAR(f.pseudo[size_t(row)], e - offsets[row] + (ys[row] - g) / d, 1e-12);
            EXPECT_EQ(f.response[size_t(row)], ys[row]);
        }
    }
}

TEST(MultinomialRows, Failures) {
    Fixture f(3, 2, 2, kLinkCumLogit);
    const double x[] = {1.0, 2.0};
    int64_t at = 0;
    // A slope below the singularity tolerance: the logit far in its tail.
    const double far[] = {800.0, 801.0, 0.0};
    EXPECT_EQ(multinomial_rows(&f.ctx, {x, nullptr, 0.0, 0.0, 1.0}, 0, far, &at), kLoadFailed);
    // A linear predictor that is not a number.
    const double nan[] = {std::nan(""), 0.0, 0.0};
    EXPECT_EQ(multinomial_rows(&f.ctx, {x, nullptr, 0.0, 0.0, 1.0}, 0, nan, &at), kLoadFailed);
    // No room for the observation's rows.
    at = 1;
    const double fine[] = {0.0, 1.0, 0.0};
    EXPECT_EQ(multinomial_rows(&f.ctx, {x, nullptr, 0.0, 0.0, 1.0}, 0, fine, &at), kLoadFailed);
    EXPECT_EQ(at, 1);
    // A nominal model has no cumulative rows.
    f.mt.cumulative = 0;
    at = 0;
    EXPECT_EQ(multinomial_rows(&f.ctx, {x, nullptr, 0.0, 0.0, 1.0}, 0, fine, &at), kLoadFailed);
    EXPECT_EQ(multinomial_row_factor(&f.ctx), 1);
}

}  // namespace
}  // namespace ovr::peltrax

// The category rows of an ordinal observation: expanded design rows,
// cumulative responses, means and pseudo-data against the closed forms of
// the cumulative logit and probit and of generalized logits, the shared
// z'u, and the failures.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "peltrax/data/data_pass.h"
#include "peltrax/data/load_subject.h"
#include "peltrax/data/multinomial_rows.h"
#include "peltrax/data/random_effects.h"
#include "peltrax/engine/engine.h"
#include "peltrax/records/fit_records.h"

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
        ctx.method = kMethodRspl;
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
}

// Generalized logits, k = 3, q = 2, reference category 2: x = (a, b) gives
// the rows (a, 0, b, 0) and (0, a, 0, b); pi is the softmax with the
// reference at 0 and the pseudo-response eta - offset + S^-1 (y - pi) with
// S = diag(pi) - pi pi' (inverted here by its 2 x 2 formula).
TEST(MultinomialRows, NominalRowsAgainstTheSoftmax) {
    Fixture f(3, 2, 2, kLinkGlogit);
    f.mt.cumulative = 0;
    f.mt.reference_category = 2;
    f.r.design_width = 4;
    f.design.assign(8, -7.0);
    f.r.subject_design = f.design.data();
    f.re = -0.2;
    EXPECT_EQ(multinomial_row_factor(&f.ctx), 2);
    EXPECT_EQ(multinomial_design_width(&f.ctx), 4);
    const double a = 1.0, b = 0.8;
    const double x[] = {a, b};
    const double zrow[] = {1.0};
    const double beta[] = {0.3, -0.4, 0.5, 1.1};  // (no, perhaps) x (intercept, slope)
    int64_t at = 0;
    ASSERT_EQ(multinomial_rows(&f.ctx, {x, zrow, 0.0, 0.25, 1.0}, 0, beta, &at), 0);
    EXPECT_EQ(at, 2);
    EXPECT_EQ(std::vector<double>(f.design.begin(), f.design.begin() + 4), (std::vector<double>{a, 0, b, 0}));
    EXPECT_EQ(std::vector<double>(f.design.begin() + 4, f.design.end()), (std::vector<double>{0, a, 0, b}));
    const double e0 = 0.3 * a + 0.5 * b + 0.25 - 0.2, e1 = -0.4 * a + 1.1 * b + 0.25 - 0.2;
    const double sum = 1.0 + std::exp(e0) + std::exp(e1);
    const double p0 = std::exp(e0) / sum, p1 = std::exp(e1) / sum;
    // S^-1 = adj(S) / det(S).
    const double s00 = p0 * (1 - p0), s11 = p1 * (1 - p1), s01 = -p0 * p1, det = s00 * s11 - s01 * s01;
    const double d0 = 1.0 - p0, d1 = 0.0 - p1;
    const double w0 = (s11 * d0 - s01 * d1) / det, w1 = (-s01 * d0 + s00 * d1) / det;
    EXPECT_NEAR(f.mean[0], p0, 1e-15);
    EXPECT_NEAR(f.mean[1], p1, 1e-15);
    EXPECT_EQ(f.response[0], 1.0);
    EXPECT_EQ(f.response[1], 0.0);
    EXPECT_NEAR(f.pseudo[0], e0 - 0.25 + w0, 1e-12);
    EXPECT_NEAR(f.pseudo[1], e1 - 0.25 + w1, 1e-12);
    EXPECT_EQ(f.scale[0], 1.0);
    // A linear predictor whose exponential overflows fails the observation.
    const double huge[] = {800.0, 0.0, 0.0, 0.0};
    at = 0;
    EXPECT_EQ(multinomial_rows(&f.ctx, {x, zrow, 0.0, 0.0, 1.0}, 0, huge, &at), kLoadFailed);
}

}  // namespace
}  // namespace ovr::peltrax

// Crossed random effects in one subject (persons crossed with items): the
// mode search on the sparse Hessian against the dense sweep (the gradient
// from the inverse on the factor's pattern and solves with the factor), the automatic
// choice of the route, G inverted block by block, and the rows held across
// passes against rows read afresh for every subject.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "common/host/tests/live_host.h"
#include "peltrax/driver/driver.h"
#include "peltrax/records/est_records.h"
#include "peltrax/intapprox/ia_internal.h"
#include "peltrax/intapprox/intapprox.h"
#include "peltrax/intapprox/tests/ia_fixture.h"

namespace {

using namespace ovr::peltrax;
using iatest::Model;

// Every person answers every item but the ones a fixed pattern leaves out:
// z has a 1 in the person's column and one in the item's. One variance for
// all columns (the fixture's VC record).
Model crossed_model(int32_t dist, int32_t link, int32_t persons, int32_t items) {
    Model m;
    m.dist = dist;
    m.link = link;
    m.p = 2;
    m.q = persons + items;
    m.counts.push_back(0);
    std::mt19937 rng(11);
    std::normal_distribution<double> nd;
    std::vector<double> a(static_cast<size_t>(persons)), b(static_cast<size_t>(items));
    for (double& v : a) v = 0.9 * nd(rng);
    for (double& v : b) v = 0.7 * nd(rng);
    for (int32_t i = 0; i < persons; ++i)
        for (int32_t j = 0; j < items; ++j) {
            if ((i * 7 + j * 3) % 11 == 0) continue;
            const double x = 0.25 * double((i + 2 * j) % 5) - 0.5;
            const double eta = -0.3 + 0.8 * x + a[size_t(i)] + b[size_t(j)];
            m.x.push_back(1.0);
            m.x.push_back(x);
            for (int32_t c = 0; c < m.q; ++c) m.z.push_back(c == i || c == persons + j ? 1.0 : 0.0);
            if (dist == kDistBinary) m.y.push_back(std::uniform_real_distribution<double>()(rng) < 1 / (1 + std::exp(-eta)) ? 1.0 : 0.0);
            else m.y.push_back(double(std::poisson_distribution<int>(std::exp(eta))(rng)));
            ++m.counts.back();
        }
    return m;
}

struct Evaluation {
    double value = 0;
    std::vector<double> gradient;
    std::vector<double> modes;
    bool sparse = false;
    bool pattern_inverse = false;  // the gradient read H^-1 on the factor's pattern
};

// Value and gradient at `params` with the given route and row budget.
Evaluation evaluate(const Model& m, const std::vector<double>& params, uint8_t route, int64_t row_bytes) {
    Evaluation e;
    live::run_step([&] {
        PelFitContext* ctx = iatest::make_context(m, kMethodLaplace, 0);
        IntegralApproxState* st = intapprox_new_state(ctx);
        st->sparse_hessian = route;
        st->row_cache_bytes = row_bytes;
        EXPECT_EQ(iatest::evaluate(ctx, params, 2, &e.value, &e.gradient), 0);
        e.modes.assign(st->modes, st->modes + m.q);
        e.sparse = st->sparse != nullptr && !st->sparse->refused;
        e.pattern_inverse = st->sparse != nullptr && st->sparse->pattern_inverse;
    });
    return e;
}

TEST(SparseHessian, ModeSearchOnTheSparseFactorEqualsTheDenseSweep) {
    struct Case {
        const char* name;
        int32_t dist, link;
        std::vector<double> params;
    };
    const Case cases[] = {
        {"binary logit", kDistBinary, kLinkLogit, {-0.2, 0.6, 0.8}},
        {"poisson log", kDistPoisson, kLinkLog, {-0.1, 0.7, 0.5}},
        {"binary logit, small variance", kDistBinary, kLinkLogit, {0.1, 0.3, 1e-4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Model m = crossed_model(c.dist, c.link, 30, 7);
        iatest::install(&m);
        const Evaluation dense = evaluate(m, c.params, 0, int64_t(1) << 30);
        const Evaluation sparse = evaluate(m, c.params, 2, int64_t(1) << 30);
        EXPECT_FALSE(dense.sparse);
        EXPECT_TRUE(sparse.sparse);
        EXPECT_TRUE(sparse.pattern_inverse);
        EXPECT_NEAR(sparse.value, dense.value, 1e-11 * std::fabs(dense.value));
        for (size_t k = 0; k < dense.gradient.size(); ++k)
            EXPECT_NEAR(sparse.gradient[k], dense.gradient[k], 1e-8 * (1 + std::fabs(dense.gradient[k]))) << k;
        for (size_t k = 0; k < dense.modes.size(); ++k) EXPECT_NEAR(sparse.modes[k], dense.modes[k], 1e-10) << k;
        iatest::install(nullptr);
    }
}

TEST(SparseHessian, TheAutomaticChoiceTakesLargeSparsePatternsOnly) {
    // 60 persons crossed with 8 items: 68 columns, a sparse factor.
    const Model large = crossed_model(kDistBinary, kLinkLogit, 60, 8);
    iatest::install(&large);
    EXPECT_TRUE(evaluate(large, {-0.2, 0.6, 0.8}, 1, int64_t(1) << 30).sparse);
    iatest::install(nullptr);
    // Below the order where the sparse factor pays: the sweep.
    const Model small = crossed_model(kDistBinary, kLinkLogit, 30, 7);
    iatest::install(&small);
    EXPECT_FALSE(evaluate(small, {-0.2, 0.6, 0.8}, 1, int64_t(1) << 30).sparse);
    iatest::install(nullptr);
    // Every observation touching every column: a dense pattern stays dense.
    Model full = crossed_model(kDistBinary, kLinkLogit, 60, 8);
    for (double& z : full.z) z = z != 0 ? 1.0 : 0.05;
    iatest::install(&full);
    EXPECT_FALSE(evaluate(full, {-0.2, 0.6, 0.8}, 1, int64_t(1) << 30).sparse);
    iatest::install(nullptr);
}

// G with two blocks whose columns interleave: {0, 2, 4} and {1, 3}.
constexpr double kInterleavedG[5][5] = {{2.0, 0, 0.5, 0, 0.3},
                                       {0, 1.5, 0, 0.4, 0},
                                       {0.5, 0, 1.8, 0, 0.2},
                                       {0, 0.4, 0, 1.2, 0},
                                       {0.3, 0, 0.2, 0, 2.2}};

int32_t interleaved_g(PelFitContext*, const double*, double* g) {
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j) g[i * 5 + j] = kInterleavedG[i][j];
    return 0;
}

TEST(GBlocks, BlockwiseInverseAndLogDeterminantOfInterleavedBlocks) {
    const Model m = crossed_model(kDistBinary, kLinkLogit, 3, 2);
    iatest::install(&m);
    intapprox_neighbours().subject_g = &interleaved_g;
    live::run_step([&] {
        PelFitContext* ctx = iatest::make_context(m, kMethodLaplace, 0);
        double f = 0;
        ASSERT_EQ(iatest::evaluate(ctx, {-0.2, 0.5, 1.0}, 1, &f), 0);
        const IntegralApproxState* st = ctx->intapprox;
        // det of the 3 x 3 block 7.188 (cofactors), of the 2 x 2 block 1.64.
        EXPECT_NEAR(st->logdet_g, std::log(7.188 * 1.64), 1e-13);
        for (int i = 0; i < 5; ++i) {
            for (int j = 0; j < 5; ++j) {
                double s = 0;
                for (int k = 0; k < 5; ++k) s += kInterleavedG[i][k] * ia_block_entry(st, st->gb_inv, k, j);
                EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-14) << i << " " << j;
                if ((i + j) % 2 == 1) {
                    EXPECT_EQ(ia_block_entry(st, st->gb_inv, i, j), 0.0);
                }
            }
        }
    });
    iatest::install(nullptr);
}

TEST(SubjectRows, HeldRowsGiveTheValuesOfRowsReadForEveryPass) {
    // Subjects with a random intercept and slope (UN): with no budget only
    // the current subject's rows are held.
    const Model m = iatest::poisson_slope_model();
    const std::vector<std::vector<double>> points = {
        {0.35, 0.25, 0.36, 0.06, 0.0725}, {0.3, 0.2, 0.36, 0.06, 0.0725}, {0.3, 0.2, 0.4, 0.02, 0.09}};
    iatest::install(&m);
    // One context through the points with the rows held, and the same with a
    // budget that holds none: bit for bit the same values and gradients.
    std::vector<Evaluation> held, read;
    int64_t held_loads = 0, read_loads = 0;
    for (int64_t budget : {int64_t(1) << 30, int64_t(1)}) {
        auto& out = budget > 1 ? held : read;
        const int64_t before = iatest::loads();
        live::run_step([&] {
            PelFitContext* ctx = iatest::make_context(m, kMethodLaplace, 0);
            IntegralApproxState* st = intapprox_new_state(ctx);
            st->row_cache_bytes = budget;
            for (const auto& p : points) {
                Evaluation e;
                EXPECT_EQ(iatest::evaluate(ctx, p, 2, &e.value, &e.gradient), 0);
                out.push_back(e);
            }
        });
        (budget > 1 ? held_loads : read_loads) = iatest::loads() - before;
    }
    const int64_t n = int64_t(m.y.size());
    EXPECT_EQ(held_loads, n);  // read once, though the fixed effects moved
    EXPECT_GE(read_loads, 2 * n * int64_t(points.size()));
    for (size_t k = 0; k < points.size(); ++k) {
        EXPECT_EQ(held[k].value, read[k].value) << k;
        EXPECT_EQ(held[k].gradient, read[k].gradient) << k;
    }
    iatest::install(nullptr);
}

}  // namespace

// The multilevel grid of nested random effects (FASTQUAD) against the
// one-level grid over all effects of a subject: Poisson counts with an
// effect per subject and one per unit of three units within it. With the
// subject's effect first the forward order of the multilevel grid is the
// subject's own order, so both grids place the same nodes and their values
// agree to rounding for every rule; one point is the Laplace
// approximation; the gradient (differences of the values) is the analytic
// gradient of the one-level grid; a subject without observations adds
// nothing; effects that are not nested fail the evaluation; a singular G
// (a level's variance at 0) is taken without G^-1 by both grids alike.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "common/host/tests/live_host.h"
#include "peltrax/driver/driver.h"
#include "peltrax/records/est_records.h"
#include "peltrax/intapprox/intapprox.h"
#include "peltrax/intapprox/tests/ia_fixture.h"

namespace {

using namespace ovr::peltrax;
using iatest::Model;

constexpr int32_t kUnits = 3;

// Counts of 6 subjects, 3 units each with 2 or 3 observations; z = (1, unit
// indicator), G = theta I.
Model nested_counts() {
    Model m;
    m.dist = kDistPoisson;
    m.link = kLinkLog;
    m.p = 2;
    m.q = 1 + kUnits;
    std::mt19937 rng(11);
    std::normal_distribution<double> nd;
    for (int s = 0; s < 6; ++s) {
        const double b = 0.5 * nd(rng);
        int n = 0;
        for (int u = 0; u < kUnits; ++u) {
            const double e = 0.4 * nd(rng);
            for (int o = 0; o < 2 + (s + u) % 2; ++o, ++n) {
                const double x = 0.3 * o - 0.2 * u;
                m.x.insert(m.x.end(), {1.0, x});
                m.z.push_back(1.0);
                for (int k = 0; k < kUnits; ++k) m.z.push_back(k == u ? 1.0 : 0.0);
                std::poisson_distribution<int> pd(std::exp(0.8 + 0.5 * x + b + e));
                m.y.push_back(pd(rng));
            }
        }
        m.counts.push_back(n);
    }
    return m;
}

// Column 0 is the subject's level, columns 1.. the units of the inner one.
int32_t nested_units(PelFitContext*, int32_t* level, int32_t* replicate) {
    level[0] = 0;
    replicate[0] = 0;
    for (int32_t k = 0; k < kUnits; ++k) {
        level[1 + k] = 1;
        replicate[1 + k] = k;
    }
    return 2;
}

// One request of method `method` (FASTQUAD when `fast`) with `points` points.
int32_t request(const Model& m, int32_t method, bool fast, int32_t points, const std::vector<double>& params,
                int32_t level, double* f, std::vector<double>* g = nullptr) {
    int32_t rc = -1;
    const int st = live::run_step([&] {
        PelFitContext* ctx = iatest::make_context(m, method, points);
        intapprox_new_state(ctx)->fast_quadrature = fast ? 1 : 0;
        rc = iatest::evaluate(ctx, params, level, f, g);
    });
    EXPECT_EQ(st, 0);
    return rc;
}

const std::vector<double> kPoint = {0.7, 0.45, 0.3};

TEST(MultilevelGrid, EqualsTheOneLevelGridAndOnePointTheLaplaceApproximation) {
    const Model m = nested_counts();
    iatest::install(&m);
    intapprox_neighbours().column_units = &nested_units;
    double laplace = 0;
    ASSERT_EQ(request(m, kMethodLaplace, false, 0, kPoint, 1, &laplace), 0);
    for (int32_t n : {1, 2, 3, 5}) {
        SCOPED_TRACE(n);
        double one = 0, multi = 0;
        ASSERT_EQ(request(m, kMethodQuad, false, n, kPoint, 1, &one), 0);
        ASSERT_EQ(request(m, kMethodQuad, true, n, kPoint, 1, &multi), 0);
        EXPECT_NEAR(multi, one, 1e-11 * std::fabs(one));
        if (n == 1) {
            EXPECT_NEAR(multi, laplace, 1e-11 * std::fabs(laplace));
        } else {
            // More points than one move the value: the grids are not all Laplace.
            EXPECT_GT(std::fabs(multi - laplace), 1e-6);
        }
    }
    iatest::install(nullptr);
}

TEST(MultilevelGrid, GradientIsTheOneLevelGridsAnalyticGradient) {
    const Model m = nested_counts();
    iatest::install(&m);
    intapprox_neighbours().column_units = &nested_units;
    double f1 = 0, f2 = 0;
    std::vector<double> analytic, differences;
    ASSERT_EQ(request(m, kMethodQuad, false, 3, kPoint, 2, &f1, &analytic), 0);
    ASSERT_EQ(request(m, kMethodQuad, true, 3, kPoint, 2, &f2, &differences), 0);
    // The gradient request leaves the objective at the point itself.
    EXPECT_NEAR(f2, f1, 1e-11 * std::fabs(f1));
    ASSERT_EQ(differences.size(), analytic.size());
    for (size_t a = 0; a < analytic.size(); ++a) {
        SCOPED_TRACE(a);
        EXPECT_NEAR(differences[a], analytic[a], 1e-6 * std::max(1.0, std::fabs(analytic[a])));
    }
    iatest::install(nullptr);
}

TEST(MultilevelGrid, ASubjectWithoutObservationsAddsNothing) {
    Model m = nested_counts();
    double f[2] = {0, 0};
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) m.counts.insert(m.counts.begin() + 2, 0);
        iatest::install(&m);
        intapprox_neighbours().column_units = &nested_units;
        ASSERT_EQ(request(m, kMethodQuad, true, 3, kPoint, 1, &f[pass]), 0);
    }
    EXPECT_NEAR(f[1], f[0], 1e-11 * std::fabs(f[0]));
    iatest::install(nullptr);
}

// Units of the inner level that an observation shares (its z row names two
// of them) are not nested: the evaluation fails, for values and gradients,
// and the objective handed back is the failure value, never a number.
TEST(MultilevelGrid, EffectsThatAreNotNestedFailTheEvaluation) {
    Model m = nested_counts();
    m.z[size_t(m.q) * 1 + 2] = 1.0;  // the second observation also in unit 2
    iatest::install(&m);
    intapprox_neighbours().column_units = &nested_units;
    double f = 0;
    std::vector<double> g;
    EXPECT_EQ(request(m, kMethodQuad, true, 3, kPoint, 1, &f), 12);
    EXPECT_FALSE(std::fabs(f) < 1e100);
    EXPECT_EQ(request(m, kMethodQuad, true, 3, kPoint, 2, &f, &g), 13);
    // The one-level grid evaluates the same model.
    EXPECT_EQ(request(m, kMethodQuad, false, 3, kPoint, 1, &f), 0);
    iatest::install(nullptr);
}

// G unstructured over the subject's effect and its units' (off-diagonal 0):
// a variance of 0 makes it singular, and both grids take the form without
// G^-1 (points Lambda v). They agree for every rule, one point is the
// Laplace approximation, and the inner units' variance at 0 gives the value
// of the subject's effect alone.
TEST(MultilevelGrid, WithASingularGEqualsTheOneLevelGrid) {
    Model m = nested_counts();
    m.unstructured = true;
    iatest::install(&m);
    intapprox_neighbours().column_units = &nested_units;
    // UN of order 4 by rows: (0,0) (1,0) (1,1) (2,0) (2,1) (2,2) (3,0) ...
    const auto point = [](double subject, double u1, double u2, double u3) {
        return std::vector<double>{0.7, 0.45, subject, 0, u1, 0, 0, u2, 0, 0, 0, u3};
    };
    struct Case {
        const char* name;
        std::vector<double> params;
    } const cases[] = {
        {"units at 0", point(0.45, 0, 0, 0)},
        {"subject at 0", point(0, 0.3, 0.3, 0.3)},
        {"one unit at 0", point(0.45, 0.3, 0, 0.3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        double laplace = 0;
        ASSERT_EQ(request(m, kMethodLaplace, false, 0, c.params, 1, &laplace), 0);
        for (int32_t n : {1, 3, 5}) {
            SCOPED_TRACE(n);
            double one = 0, multi = 0;
            ASSERT_EQ(request(m, kMethodQuad, false, n, c.params, 1, &one), 0);
            ASSERT_EQ(request(m, kMethodQuad, true, n, c.params, 1, &multi), 0);
            EXPECT_NEAR(multi, one, 1e-10 * std::fabs(one));
            if (n == 1) EXPECT_NEAR(multi, laplace, 1e-10 * std::fabs(laplace));
        }
    }
    // The units' variance at 0: the model with the subject's effect alone.
    Model alone = nested_counts();
    alone.q = 1;
    alone.z.clear();
    for (size_t i = 0; i < alone.y.size(); ++i) alone.z.push_back(1.0);
    iatest::install(&alone);
    intapprox_neighbours().column_units = nullptr;
    double want = 0;
    ASSERT_EQ(request(alone, kMethodQuad, false, 5, {0.7, 0.45, 0.45}, 1, &want), 0);
    iatest::install(&m);
    intapprox_neighbours().column_units = &nested_units;
    double multi = 0;
    ASSERT_EQ(request(m, kMethodQuad, true, 5, cases[0].params, 1, &multi), 0);
    EXPECT_NEAR(multi, want, 1e-10 * std::fabs(want));
    iatest::install(nullptr);
}

}  // namespace

// The statistics of one OUTPUT row from its terms, against closed forms of
// a log-link Poisson row and a decreasing inverse link.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/numeric/normal.h"
#include "common/numeric/numeric_status.h"
#include "peltrax/results/output_statistics.h"

namespace ovr::peltrax {
namespace {

// With a log link the inverse link is its own derivative, and a Poisson variance equals its mean,
// so a single exp(eta) fills all three outputs.
bool log_link(void*, double eta, double* mu, double* slope, double* variance) {
    *mu = *slope = *variance = std::exp(eta);
    return true;
}

// mu = exp(-eta): the mean falls as the linear predictor rises.
bool falling_link(void*, double eta, double* mu, double* slope, double* variance) {
    *mu = std::exp(-eta);
    *slope = *mu;
    *variance = *mu;
    return true;
}

// Means that cannot be formed below eta = 0.3 (a limit there is missing).
bool cut_log_link(void* s, double eta, double* mu, double* slope, double* variance) {
    // Below 0.3 the short circuit returns false before log_link runs, so mu, slope and variance
    // are left unwritten and must not be read after a false return.
    return eta >= 0.3 && log_link(s, eta, mu, slope, variance);
}
bool cut_falling_link(void* s, double eta, double* mu, double* slope, double* variance) {
    return eta >= 0.3 && falling_link(s, eta, mu, slope, variance);
}

// The base row that the tests adjust one term at a time. Its q of 0.04 gives eta a standard error
// of 0.2, the infinite df makes the limits use the normal quantile, and the value-initialization
// leaves conditional and cpseudo at 0.
RowTerms poisson_row() {
    RowTerms t{};
    t.eta = 0.5;
    t.zeta = 0.0;
    t.y = 3.0;
    t.q = 0.04;
    t.p_c = std::numeric_limits<double>::quiet_NaN();
    t.scale = 1.0;
    t.df = std::numeric_limits<double>::infinity();
    t.alpha = 0.05;
    t.singular = 1e-12;
    t.small = 1e-12;
    t.marginal_variance = 1;
    t.mean_at = &log_link;
    return t;
}

// Variants 0 and 2 are the marginal values on the linear and the mean scale; 1 is the conditional
// value on the linear scale. In the raw array the conditional slots have odd indexes.
double at(const double* s, int32_t kind, int32_t variant) { return s[output_slot(kind, variant)]; }

TEST(OutputRows, PoissonRowByClosedForms) {
    const RowTerms t = poisson_row();
    double s[kOutputStatSlots];
    row_statistics(t, s);
    const double mu = std::exp(0.5), r = 3.0 - mu, z = numeric::normal_quantile(0.975);
    EXPECT_DOUBLE_EQ(at(s, kStatPred, 0), 0.5);
    EXPECT_DOUBLE_EQ(at(s, kStatPred, 2), mu);
    EXPECT_DOUBLE_EQ(at(s, kStatStdErr, 0), 0.2);
    EXPECT_DOUBLE_EQ(at(s, kStatStdErr, 2), 0.2 * mu);
    // On the linear scale the residual is divided by the slope, here mu: 1.351 / 1.649 is about
    // 0.820.
    EXPECT_DOUBLE_EQ(at(s, kStatResid, 0), r / mu);
    EXPECT_DOUBLE_EQ(at(s, kStatResid, 2), r);
    // The slope cancels between the residual and its standard deviation, (r / mu) / sqrt(1 / mu) =
    // r / sqrt(mu), so both scales share one value.
    EXPECT_DOUBLE_EQ(at(s, kStatPearson, 0), r / std::sqrt(mu));
    EXPECT_DOUBLE_EQ(at(s, kStatPearson, 2), r / std::sqrt(mu));
    // The studentized residual takes q off the linear-scale variance: 1 / mu - 0.04 is about 0.607
    // - 0.04 = 0.567.
    EXPECT_DOUBLE_EQ(at(s, kStatStudent, 0), (r / mu) / std::sqrt(1 / mu - 0.04));
    EXPECT_DOUBLE_EQ(at(s, kStatStudent, 2), at(s, kStatStudent, 0));
    EXPECT_DOUBLE_EQ(at(s, kStatVariance, 0), 1 / mu);
    EXPECT_DOUBLE_EQ(at(s, kStatVariance, 2), mu);
    EXPECT_DOUBLE_EQ(at(s, kStatLcl, 0), 0.5 - z * 0.2);
    // A limit of the mean is the inverse link of eta's limit, exp(0.892) or about 2.44, and not
    // the mean plus z standard errors, which would be about 2.29.
    EXPECT_DOUBLE_EQ(at(s, kStatUcl, 2), std::exp(0.5 + z * 0.2));
    // Without separate conditional statistics every conditional slot is its
    // marginal twin.
    for (int32_t k = 0; k < 32; k += 2) EXPECT_EQ(std::isnan(s[k]), std::isnan(s[k + 1])) << k;
    for (int32_t k = 0; k < 32; k += 2) {
        // NaN never compares equal, even to itself, so missing slots are matched by the loop above
        // and only present values are compared here.
        if (!std::isnan(s[k])) {
            EXPECT_EQ(s[k + 1], s[k]) << k;
        }
    }
}

// Edge rows: what is missing and what stays.
TEST(OutputRows, EdgeRows) {
    double s[kOutputStatSlots];
    {
        SCOPED_TRACE("response missing: predictions and limits, no residuals");
        RowTerms t = poisson_row();
        t.y = std::numeric_limits<double>::quiet_NaN();
        row_statistics(t, s);
        EXPECT_FALSE(std::isnan(at(s, kStatPred, 2)));
        EXPECT_FALSE(std::isnan(at(s, kStatLcl, 0)));
        for (int32_t kind : {kStatResid, kStatStudent, kStatPearson})
            for (int32_t v = 0; v < 4; ++v) EXPECT_TRUE(std::isnan(at(s, kind, v))) << kind << " " << v;
    }
    {
        SCOPED_TRACE("q at the singularity tolerance: no standard error of eta, one of the mean");
        RowTerms t = poisson_row();
        // Equality is the edge being tested: a q that only reaches the tolerance already counts as
        // singular for eta, while the mean still gets sqrt(1e-12) * exp(0.5), about 1.65e-6.
        t.q = t.singular;
        row_statistics(t, s);
        EXPECT_TRUE(std::isnan(at(s, kStatStdErr, 0)));
        EXPECT_DOUBLE_EQ(at(s, kStatStdErr, 2), std::sqrt(t.q) * std::exp(0.5));
    }
    {
        SCOPED_TRACE("a decreasing inverse link: the mean's limits in order");
        RowTerms t = poisson_row();
        t.mean_at = &falling_link;
        row_statistics(t, s);
        EXPECT_LT(at(s, kStatLcl, 2), at(s, kStatUcl, 2));
        // The ends swap under a falling link: eta's upper limit 0.892 gives the mean's lower
        // limit, about 0.41, and eta's lower limit 0.108 gives about 0.90.
        EXPECT_DOUBLE_EQ(at(s, kStatLcl, 2), std::exp(-at(s, kStatUcl, 0)));
    }
    {
        SCOPED_TRACE("no degrees of freedom: no limits");
        RowTerms t = poisson_row();
        t.df = 0;
        row_statistics(t, s);
        for (int32_t v = 0; v < 4; ++v) {
            EXPECT_TRUE(std::isnan(at(s, kStatLcl, v)));
            EXPECT_TRUE(std::isnan(at(s, kStatUcl, v)));
        }
        // The standard error needs no degrees of freedom, so it survives when the limits do not.
        EXPECT_FALSE(std::isnan(at(s, kStatStdErr, 0)));
    }
    {
        SCOPED_TRACE("conditional statistics of an unknown subject stay missing");
        RowTerms t = poisson_row();
        t.conditional = 1;
        t.zeta = std::numeric_limits<double>::quiet_NaN();
        row_statistics(t, s);
        for (int32_t k = 1; k < 32; k += 2) EXPECT_TRUE(std::isnan(s[k])) << k;
        EXPECT_FALSE(std::isnan(at(s, kStatPred, 0)));
    }
    {
        SCOPED_TRACE("conditional: V0 = V(mu_c)/mu_c'^2, V1 adds z'Gz, studentized by V0 - p_c");
        RowTerms t = poisson_row();
        t.conditional = 1;
        t.zeta = 0.25;
        t.p_c = 0.09;
        t.z_g_z = 0.5;
        row_statistics(t, s);
        const double mu_c = std::exp(0.75), r = 3.0 - mu_c;
        EXPECT_DOUBLE_EQ(at(s, kStatPred, 1), 0.75);
        EXPECT_DOUBLE_EQ(at(s, kStatStdErr, 1), 0.3);
        EXPECT_DOUBLE_EQ(at(s, kStatVariance, 1), 1 / mu_c);
        // The marginal variance is taken at eta = 0.5 without zeta, then z_g_z is added: 0.607 +
        // 0.5 = 1.107. The conditional one above uses eta + zeta = 0.75.
        EXPECT_DOUBLE_EQ(at(s, kStatVariance, 0), 1 / std::exp(0.5) + 0.5);
        EXPECT_DOUBLE_EQ(at(s, kStatStudent, 1), (r / mu_c) / std::sqrt(1 / mu_c - 0.09));
        // The marginal variance on the data scale exists for the identity link only.
        EXPECT_TRUE(std::isnan(at(s, kStatVariance, 2)));
    }
    {
        SCOPED_TRACE("no linear predictor: every slot missing");
        RowTerms t = poisson_row();
        t.eta = std::numeric_limits<double>::quiet_NaN();
        row_statistics(t, s);
        for (double v : s) EXPECT_TRUE(std::isnan(v));
    }
}

// The marginal limits of the mean in order: by each other, by the mean when
// one is missing (with CPSEUDO the conditional mean), and the open ends .I
// and .M moved to their own side.
TEST(OutputRows, MeanLimitsInOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        double lower, upper, mean;
        bool reversed;
    } cases[] = {
        {"in order", 1, 2, 1.5, false},
        {"turned round", 2, 1, 1.5, true},
        {"lower alone above the mean", 2, nan, 1.5, true},
        {"lower alone below the mean", 1, nan, 1.5, false},
        {"upper alone below the mean", nan, 1, 1.5, true},
        {"upper alone above the mean", nan, 2, 1.5, false},
        {"one alone without a mean", 2, nan, nan, false},
        {"the open upper end in the lower place", numeric::missing_i(), 2, 1.5, true},
        {"the open lower end in the upper place", 1, numeric::missing_m(), 1.5, true},
        {"open ends in their places", numeric::missing_m(), numeric::missing_i(), 1.5, false},
    };
    for (const Case& c : cases) EXPECT_EQ(mean_limits_reversed(c.lower, c.upper, c.mean), c.reversed) << c.what;

    // Eta's limits are about 0.108 and 0.892. Only the upper one passes the 0.3 cut, so each row
    // below has a single limit of the mean to place.
    const double hi = 0.5 + numeric::normal_quantile(0.975) * 0.2;
    double s[kOutputStatSlots];
    {
        SCOPED_TRACE("a falling mean whose lower limit cannot be formed: the upper one goes below");
        RowTerms t = poisson_row();
        t.mean_at = &cut_falling_link;
        row_statistics(t, s);
        // The one limit formed is exp(-0.892), about 0.41. It lies below the mean exp(-0.5), about
        // 0.61, so it belongs in the lower slot although it came from eta's upper limit.
        EXPECT_DOUBLE_EQ(at(s, kStatLcl, 2), std::exp(-hi));
        EXPECT_TRUE(std::isnan(at(s, kStatUcl, 2)));
    }
    for (const uint8_t cpseudo : {0, 1}) {
        SCOPED_TRACE(cpseudo ? "CPSEUDO: tested against the conditional mean" : "tested against the marginal mean");
        RowTerms t = poisson_row();
        t.mean_at = &cut_log_link;
        t.cpseudo = cpseudo;
        t.zeta = 1.0;  // exp(1.5) lies above the upper limit exp(hi)
        row_statistics(t, s);
        // The lone limit is exp(0.892), about 2.44. Against the marginal mean 1.65 it stays the
        // upper limit; against the conditional mean 4.48 it lies below and moves to the lower
        // slot, leaving the upper one missing.
        const double moved = cpseudo ? at(s, kStatLcl, 2) : at(s, kStatUcl, 2);
        const double empty = cpseudo ? at(s, kStatUcl, 2) : at(s, kStatLcl, 2);
        EXPECT_DOUBLE_EQ(moved, std::exp(hi));
        EXPECT_TRUE(std::isnan(empty));
    }
}

}  // namespace
}  // namespace ovr::peltrax

// Statistics of linear combinations: estimates, t and normal tests, limits,
// zero variances, joint F tests and the mean-scale ends of one-sided limits.
// The distributions are checked where they have closed forms (t with 1 and 2
// df, chi-square with 2 df, F(2, d)); the df against a balanced one-way
// random-effects model, whose Satterthwaite df are a - 1 exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/numeric/numeric_status.h"
#include "peltrax/inference/lcomb.h"
#include "peltrax/inference/tests/reference_csv.h"

namespace {

using namespace ovr::peltrax;
using ovr::numeric::missing_value_kind;

constexpr double kPi = 3.14159265358979323846;

// Two-sided p-values and quantiles of t with 1 and 2 df.
double t_two_sided(double t, double df) {
    return df == 1 ? 1.0 - 2.0 / kPi * std::atan(std::fabs(t)) : 1.0 - std::fabs(t) / std::sqrt(t * t + 2.0);
}
double t_quantile(double p, double df) {
    return df == 1 ? std::tan(kPi * (p - 0.5)) : (2.0 * p - 1.0) / std::sqrt(2.0 * p * (1.0 - p));
}

PelLCombRecord one_estimate(double est, double var, double df, int32_t sides) {
    PelLCombRecord r;
    static double e, v;
    e = est;
    v = var;
    r.estimate_out = &e;
    r.variance_out = &v;
    r.t_type = 1;
    r.den_df = df;
    r.want_limits = 1;
    r.cl_sides = sides;
    r.p_sides = sides;
    r.alpha = 0.1;
    return r;
}

TEST(EstimateStatistics, TTestsAndLimitsAgainstClosedForms) {
    struct Case {
        double est, var, df;
        int32_t sides;
    } cases[] = {{2.0, 0.25, 1, 0}, {-1.5, 4.0, 2, 0}, {0.7, 0.09, 2, 1}, {0.7, 0.09, 2, -1}, {-0.3, 1.0, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.est << " " << c.df << " " << c.sides);
        PelLCombRecord r = one_estimate(c.est, c.var, c.df, c.sides);
        estimate_statistics(&r, 0);
        const double se = std::sqrt(c.var), t = c.est / se;
        EXPECT_NEAR(r.std_err, se, 1e-15);
        EXPECT_NEAR(r.stat, t, 1e-14);
        const double p2 = t_two_sided(t, c.df);
        const double want = c.sides == 0 ? p2 : c.sides == 1 ? (t > 0 ? p2 / 2 : 1 - p2 / 2) : (t >= 0 ? 1 - p2 / 2 : p2 / 2);
        EXPECT_NEAR(r.p_value, want, 1e-10);
        const double level = c.sides != 0 ? 0.9 : 0.95;
        const double q = t_quantile(level, c.df);
        EXPECT_NEAR(r.lower, c.est - q * se, 1e-8);
        EXPECT_NEAR(r.upper, c.est + q * se, 1e-8);
    }
}

TEST(EstimateStatistics, WaldZOfAVarianceComponentIsOneSidedWithChiSquareLimits) {
    // z = 1.96 gives the one-sided 0.025; with den_df 0 the limits use
    // 2 z^2 df. With 2 df (z = 1) the chi-square quantiles are closed forms.
    // A Wald z record: normal reference, chi-square limits, den_df 0.
    auto wald_z = [](double z, double alpha) {
        PelLCombRecord r = one_estimate(z, 1.0, 0.0, 0);
        r.t_type = 0;
        r.df_method = 2;
        r.alpha = alpha;
        estimate_statistics(&r, 0);
        return r;
    };
    const PelLCombRecord r = wald_z(1.96, 0.05);
    EXPECT_NEAR(r.p_value, 0.5 * std::erfc(1.96 / std::sqrt(2.0)), 1e-12);
    EXPECT_NEAR(r.p_value, 0.0249979, 1e-7);
    const PelLCombRecord s = wald_z(1.0, 0.1);
    // v = 2 z^2 = 2; chi-square(2) quantile at p is -2 ln(1 - p).
    EXPECT_NEAR(s.lower, 2.0 / (-2.0 * std::log(0.05)), 1e-9);
    EXPECT_NEAR(s.upper, 2.0 / (-2.0 * std::log(0.95)), 1e-8);
}

TEST(EstimateStatistics, ZeroVarianceAlphaAndMissingResults) {
    struct Case {
        double est, var, df;
        char stat_kind, stat_sq_kind, p_kind;
        double p;
        char std_err_kind;
    } cases[] = {
        {2.0, 0.0, 10, 'I', 'I', 0, 0.0, 0},
        {-2.0, 0.0, 10, 'M', 'I', 0, 0.0, 0},  // a square is never minus infinity
        {-2.0, 0.0, 0, '.', '.', '.', 0.0, 0},
        {1e-15, 0.0, 10, '.', '.', '.', 0.0, '.'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.est << " " << c.df);
        PelLCombRecord r = one_estimate(c.est, c.var, c.df, 0);
        estimate_statistics(&r, 0);
        EXPECT_EQ(missing_value_kind(r.stat), c.stat_kind);
        EXPECT_EQ(missing_value_kind(r.stat_sq), c.stat_sq_kind);
        EXPECT_EQ(missing_value_kind(r.p_value), c.p_kind);
        if (c.p_kind == 0) {
            EXPECT_EQ(r.p_value, c.p);
        }
        EXPECT_EQ(missing_value_kind(r.std_err), c.std_err_kind);
        EXPECT_EQ(missing_value_kind(r.lower), '.');
        EXPECT_EQ(missing_value_kind(r.upper), '.');
        EXPECT_EQ(missing_value_kind(r.alpha), '.');
    }
    // alpha outside (0, 1) becomes 0.05; a missing alpha gives missing limits.
    for (double alpha : {0.0, 1.0, 1.5}) {
        PelLCombRecord r = one_estimate(1.0, 1.0, 1, 0);
        r.alpha = alpha;
        estimate_statistics(&r, 0);
        EXPECT_EQ(r.alpha, 0.05);
        EXPECT_NEAR(r.upper, 1.0 + t_quantile(0.975, 1), 1e-8);
    }
    PelLCombRecord r = one_estimate(1.0, 1.0, 1, 0);
    r.alpha = ovr::numeric::ordinary_missing();
    estimate_statistics(&r, 0);
    EXPECT_EQ(missing_value_kind(r.lower), '.');
    EXPECT_EQ(missing_value_kind(r.upper), '.');
    // t with den_df 0: p is "." and the sidedness is not applied.
    PelLCombRecord z = one_estimate(1.0, 1.0, 0, 1);
    z.want_limits = 0;
    estimate_statistics(&z, 0);
    EXPECT_EQ(missing_value_kind(z.p_value), '.');
    // A failing F probability (negative df) is "." too, never a negative p.
    PelLCombRecord n = one_estimate(1.0, 1.0, -3, 0);
    n.want_limits = 0;
    estimate_statistics(&n, 0);
    EXPECT_EQ(missing_value_kind(n.p_value), '.');
}

// Joint tests: L b and L C L' built by the record from a 3-parameter fit.
struct Joint {
    std::vector<double> b{1.0, 2.0, -1.0};
    std::vector<double> c{1.0, 0.2, 2.0, 0.0, 0.1, 0.5};  // packed
    std::vector<double> l, est, var, sweep;
    PelLCombRecord r;
    explicit Joint(std::vector<double> rows, double den_df) : l(std::move(rows)) {
        const int32_t k = int32_t(l.size() / 3);
        est.assign(size_t(k), 0);
        var.assign(size_t(k) * (k + 1) / 2, 0);
        sweep.assign(size_t(2 * k), 0);
        r.row_count = k;
        r.column_count = 3;
        r.coef_rows = l.data();
        r.estimates = b.data();
        r.estimates_cov = c.data();
        r.estimate_out = est.data();
        r.variance_out = var.data();
        r.sweep_work = sweep.data();
        r.den_df = den_df;
        r.want_chisq = 1;
    }
};

TEST(TestStatistics, JointFTestsAgainstClosedForms) {
    // Rows (1,0,0) and (0,1,0): Wald = b' C11^-1 b over the leading block.
    Joint j({1, 0, 0, 0, 1, 0}, 6.0);
    test_statistics(&j.r);
    const double det = 1.0 * 2.0 - 0.2 * 0.2;
    const double wald = (2.0 * 1.0 - 2 * 0.2 * 1.0 * 2.0 + 1.0 * 4.0) / det;
    EXPECT_EQ(j.r.num_df, 2.0);
    EXPECT_NEAR(j.r.stat_sq, wald, 1e-13);
    EXPECT_NEAR(j.r.stat, wald / 2, 1e-13);
    EXPECT_NEAR(j.r.p_value, std::pow(1.0 + 2.0 * (wald / 2) / 6.0, -3.0), 1e-10);
    EXPECT_NEAR(j.r.chisq_p_value, std::exp(-wald / 2), 1e-12);

    // Two identical rows: rank 1, F equals the Wald statistic.
    Joint twin({0, 1, 0, 0, 1, 0}, 2.0);
    test_statistics(&twin.r);
    EXPECT_EQ(twin.r.num_df, 1.0);
    EXPECT_NEAR(twin.r.stat, 4.0 / 2.0, 1e-13);
    EXPECT_NEAR(twin.r.p_value, t_two_sided(std::sqrt(2.0), 2), 1e-10);

    // DDFM=NONE: den_df missing, the F row keeps W / r, p is the chi-square one.
    Joint none({1, 0, 0, 0, 1, 0}, ovr::numeric::ordinary_missing());
    test_statistics(&none.r);
    EXPECT_NEAR(none.r.stat, wald / 2, 1e-13);
    EXPECT_NEAR(none.r.p_value, std::exp(-wald / 2), 1e-12);

    // More rows than the pivot capacity: a mask of its own, the record's kept.
    char small[1] = {'x'};
    Joint many({1, 0, 0, 0, 1, 0, 1, 1, 0}, 6.0);
    many.r.pivot_mask = small;
    many.r.pivot_capacity = 1;
    test_statistics(&many.r);
    EXPECT_EQ(many.r.pivot_mask, small);
    EXPECT_EQ(small[0], 'x');
    EXPECT_EQ(many.r.num_df, 2.0);
    EXPECT_NEAR(many.r.stat_sq, wald, 1e-10);
}

TEST(TestStatistics, ZeroCovarianceRowsAndOneSidedRows) {
    std::vector<double> zero(6, 0.0);
    struct Case {
        std::vector<double> b;
        double den_df;
        char stat_kind;
    } cases[] = {{{3, 4, 0}, 12, 'I'}, {{3, 0, 0}, 12, '.'}, {{3, 4, 0}, 0, '.'}};
    for (const Case& c : cases) {
        Joint j({1, 0, 0, 0, 1, 0}, c.den_df);
        j.b = c.b;
        j.r.estimates = j.b.data();
        j.r.estimates_cov = zero.data();
        j.r.num_df = 7;
        test_statistics(&j.r);
        EXPECT_EQ(missing_value_kind(j.r.stat), c.stat_kind);
        if (c.stat_kind == 'I') {
            EXPECT_EQ(j.r.p_value, 0.0);
        }
        EXPECT_EQ(j.r.num_df, 7.0);  // kept
    }
    // One row with p_sides 1: upper ".I", lower at level 1 - alpha.
    Joint one({0, 1, 0}, 2.0);
    one.r.one_row = 1;
    one.r.t_type = 1;
    one.r.p_sides = 1;
    one.r.want_limits = 1;
    one.r.alpha = 0.1;
    test_statistics(&one.r);
    EXPECT_EQ(missing_value_kind(one.r.upper), 'I');
    EXPECT_NEAR(one.r.lower, 2.0 - t_quantile(0.9, 2) * std::sqrt(2.0), 1e-8);
    EXPECT_NEAR(one.r.p_value, t_two_sided(2.0 / std::sqrt(2.0), 2) / 2, 1e-10);
}

// A record over the rows l (m columns each) with df terms: covariance cov,
// derivative matrices derivs (c of them) and their asymptotic covariance w.
struct DfRecord {
    std::vector<double> est, var, sw;
    PelLCombRecord r;
    DfRecord(int32_t m, const std::vector<double>& l, const std::vector<double>& b, const std::vector<double>& cov,
             const std::vector<double>& w, double* const* derivs, int32_t c, int32_t method, double limit) {
        const int32_t k = int32_t(l.size()) / m;
        est.assign(static_cast<size_t>(k), 0.0);
        var.assign(static_cast<size_t>(k) * (k + 1) / 2, 0.0);
        sw.assign(static_cast<size_t>(2 * k), 0.0);
        r.row_count = k;
        r.column_count = m;
        r.coef_rows = l.data();
        r.estimates = b.data();
        r.estimates_cov = cov.data();
        r.estimate_out = est.data();
        r.variance_out = var.data();
        r.sweep_work = sw.data();
        r.covparm_count = c;
        r.covparm_asycov = w.data();
        r.covparm_derivs = derivs;
        r.df_method = method;
        r.num_df = 1;  // a computed df is wanted
        r.df_limit = limit;
    }
};

// Balanced one-way random-effects model y_ij = mu + a_i + e_ij, a groups of
// n: Phi = MSA/(a n), dPhi/dsa = 1/a, dPhi/dse = 1/(a n), and the variance
// components have the ANOVA covariance. The Satterthwaite and one-row
// Kenward-Roger df of the mean are a - 1.
TEST(ApproximateDf, OneWayRandomEffectsMeanHasAMinusOneDf) {
    for (int a : {3, 5, 12}) {
        const int n = 4;
        const double msa = 7.5, mse = 1.3;
        const double vmsa = 2 * msa * msa / (a - 1), vmse = 2 * mse * mse / (a * (n - 1));
        std::vector<double> w{(vmsa + vmse) / (n * n), -vmse / n, vmse};
        std::vector<double> d0{1.0 / a}, d1{1.0 / (a * n)};
        double* derivs[] = {d0.data(), d1.data()};
        std::vector<double> phi{msa / (a * n)}, b{10.0}, l{1.0};
        for (int method : {1, 2}) {
            DfRecord d(1, l, b, phi, w, derivs, 2, method, 1000);
            PelLCombRecord& r = d.r;
            r.t_type = 1;
            test_statistics(&r);
            EXPECT_NEAR(r.den_df, a - 1, 1e-10) << a << " " << method;
            EXPECT_EQ(r.f_scale, 0.0);
        }
    }
}

TEST(ApproximateDf, BoundsAndZeroEigenvalues) {
    // All derivatives zero: 0 before bounding, so 1; a large value is cut at
    // df_limit.
    std::vector<double> w{1.0}, d0{0.0}, phi{2.0}, b{1.0}, l{1.0};
    double* derivs[] = {d0.data()};
    DfRecord d(1, l, b, phi, w, derivs, 1, 2, 120);
    PelLCombRecord& r = d.r;
    r.t_type = 1;
    test_statistics(&r);
    EXPECT_EQ(r.den_df, 1.0);
    d0[0] = 0.01;  // h = 1e-4, 2 V^2 / h = 80000
    test_statistics(&r);
    EXPECT_EQ(r.den_df, 120.0);
}

TEST(ApproximateDf, SatterthwaiteOfSeveralRowsIgnoresTheScaleOfTheResponse) {
    // Rows (1,0), (0,1) and a copy of the first over two independent
    // parameters, C = c^2 diag(2, 3), derivative matrices diag(1, 0) and
    // diag(0, 1), W = c^4 diag(0.5, 0.9). L C L' has eigenvalues 4c^2, 3c^2
    // and 0; the directions give nu = 2 * 16 / 2 = 16 and 2 * 9 / 0.9 = 20.
    // Scaling the response by c must not move the df (an eigenvalue is zero
    // relative to the largest, not below a fixed constant).
    const double e_sum = 16.0 / 14.0 + 20.0 / 18.0;
    const double want = 2 * e_sum / (e_sum - 2);
    for (double scale : {1e-7, 1.0, 1e6}) {
        const double c2 = scale * scale;
        std::vector<double> cov{2.0 * c2, 0.0, 3.0 * c2};
        std::vector<double> dd0{1.0, 0.0, 0.0}, dd1{0.0, 0.0, 1.0};
        double* derivs[] = {dd0.data(), dd1.data()};
        std::vector<double> w{0.5 * c2 * c2, 0.0, 0.9 * c2 * c2};
        std::vector<double> b{1.0, 1.0}, l{1, 0, 0, 1, 1, 0};
        DfRecord d(2, l, b, cov, w, derivs, 2, 2, 1e6);
        PelLCombRecord& r = d.r;
        test_statistics(&r);
        EXPECT_NEAR(r.den_df, want, 1e-9 * want) << scale;
        EXPECT_EQ(r.num_df, 2.0);
    }
}

TEST(SpecialMissingClass, OpenEndsOnTheMeanScale) {
    using ovr::numeric::missing_i;
    using ovr::numeric::missing_m;
    const double miss = ovr::numeric::ordinary_missing();
    struct Case {
        int32_t link, sides;
        double value;
        int32_t lower;
        char kind;
        double want;
    } cases[] = {
        {1, -1, missing_m(), 1, 'M', 0}, {1, -1, 2.0, 1, '.', 0},   {4, -1, 3.0, 1, 0, 0.0},
        {2, -1, missing_m(), 1, 0, 0.0}, {4, -1, miss, 1, '.', 0},  {7, -1, 3.0, 1, '.', 0},
        {1, 1, missing_i(), 0, 'I', 0},  {4, 1, 5.0, 0, 'I', 0},    {2, 1, 0.3, 0, 0, 1.0},
        {3, 1, missing_i(), 0, 0, 1.0},  {7, 1, 0.3, 0, '.', 0},    {4, 0, 0.25, 1, 0, 0.25},
        {4, 1, 0.25, 1, 0, 0.25},        {2, -1, 0.75, 0, 0, 0.75},
    };
    for (const Case& c : cases) {
        const double got = special_missing_class(c.link, c.sides, c.value, c.lower);
        EXPECT_EQ(missing_value_kind(got), c.kind) << c.link << " " << c.sides;
        if (c.kind == 0) {
            EXPECT_EQ(got, c.want);
        }
    }
}

}  // namespace

namespace {

// Kenward-Roger terms of an unbalanced REML fit exported from pbkrtest
// (reference/kr_sleepstudy.R): fed the same Phi, adjusted covariance, W and
// Phi P_i Phi, the joint tests give KRmodcomp's df, F scale and F value.
TEST(ApproximateDf, KenwardRogerJointTestsMatchPbkrtest) {
    auto ref = inftest::read_reference("tests/reference/kr_sleepstudy.csv", 1);
    ASSERT_EQ(ref.size(), 10u);
    double* derivs[] = {ref["d0"].data(), ref["d1"].data(), ref["d2"].data(), ref["d3"].data()};
    struct Case {
        const char* name;
        std::vector<double> l;
    } cases[] = {{"kr_both", {1, 0, 0, 1}}, {"kr_contrast", {1, 1, 1, 3}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DfRecord d(2, c.l, ref["beta"], ref["adj"], ref["w"], derivs, 4, 1, 1e6);
        d.r.model_based_cov = ref["phi"].data();
        test_statistics(&d.r);
        const std::vector<double>& want = ref[c.name];
        EXPECT_NEAR(d.r.den_df, want[0], 1e-8);
        EXPECT_NEAR(d.r.f_scale, want[1], 1e-10);
        EXPECT_NEAR(d.r.stat, want[2], 1e-8 * want[2]);
        EXPECT_EQ(d.r.num_df, 2.0);
    }
}

}  // namespace

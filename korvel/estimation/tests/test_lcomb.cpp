// Statistics of linear combinations against closed forms and R's
// distribution functions (pt, qt, pf, pchisq).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "common/numeric/numeric_status.h"
#include "korvel/estimation/kor_lcomb.h"

namespace {

bool is_missing(double x) { return ovr::numeric::is_ordinary_missing(x); }
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

KorLComb record(const double* b, const double* c, int32_t n) {
    KorLComb r;
    r.columns = n;
    r.solution = b;
    r.cov = c;
    r.single_row = 1;
    r.rows = 1;
    r.df_upper = 1000;
    return r;
}

TEST(KorLComb, RowStatisticsMatchStudentT) {
    const double b[2] = {2, 5}, c[3] = {4, 0.5, 9};
    KorLComb r = record(b, c, 2);
    double est = 0, lcl = 0;
    r.estimates = &est;
    r.lcl = &lcl;
    r.ddf = 10;
    r.limits_wanted = 1;
    r.alpha = 0.05;
    kor_lcomb_row_stats(&r, 0);
    EXPECT_DOUBLE_EQ(r.estimate, 2);
    EXPECT_DOUBLE_EQ(r.stderr_, 2);
    EXPECT_DOUBLE_EQ(r.t_or_f, 1);
    EXPECT_NEAR(r.p_value, 0.34089313230206009, 1e-13);
    EXPECT_NEAR(r.lower, 2 - 2 * 2.2281388519862739, 1e-10);
    EXPECT_NEAR(r.upper, 2 + 2 * 2.2281388519862739, 1e-10);
    EXPECT_EQ(lcl, 4);

    // The same row through the L form: one row of L = e_0.
    const double l[2] = {1, 0};
    KorLComb s = record(b, c, 2);
    s.l = l;
    s.ddf = 10;
    s.limits_wanted = 1;
    kor_lcomb_statistics(&s);
    EXPECT_DOUBLE_EQ(s.t_or_f, r.t_or_f);
    EXPECT_DOUBLE_EQ(s.p_value, r.p_value);
    EXPECT_DOUBLE_EQ(s.lower, r.lower);
}

TEST(KorLComb, ZeroVarianceRowsAndEmptyL) {
    const double b[1] = {3}, zero[1] = {0}, bz[1] = {0};
    // Non-zero estimate with no variance: an infinite t with p = 0.
    KorLComb r = record(b, zero, 1);
    r.ddf = 5;
    kor_lcomb_row_stats(&r, 0);
    EXPECT_EQ(r.stderr_, 0);
    EXPECT_TRUE(same_bits(r.t_or_f, kor_missing_i()));
    EXPECT_EQ(r.p_value, 0);
    // Zero estimate with no variance: nothing to report.
    KorLComb z = record(bz, zero, 1);
    z.ddf = 5;
    kor_lcomb_row_stats(&z, 0);
    EXPECT_TRUE(is_missing(z.t_or_f));
    EXPECT_TRUE(is_missing(z.p_value));
    // No rows at all, with a tolerance of 0: a test of nothing stays missing
    // rather than significant.
    KorLComb e = record(b, zero, 1);
    e.rows = 0;
    e.tolerance = 0;
    e.ddf = 5;
    kor_lcomb_statistics(&e);
    EXPECT_TRUE(is_missing(e.t_or_f));
    EXPECT_TRUE(is_missing(e.p_value));
    EXPECT_TRUE(is_missing(e.chisq));
}

TEST(KorLComb, SidednessAndAlpha) {
    const double b[1] = {0}, c[1] = {1};
    for (int32_t side : {-1, 1}) {
        KorLComb r = record(b, c, 1);
        const double l[1] = {1};
        r.l = l;
        r.ddf = 10;
        r.sidedness = side;
        r.limits_wanted = 1;
        r.alpha = 0;  // replaced by 0.05
        kor_lcomb_statistics(&r);
        EXPECT_DOUBLE_EQ(r.p_value, 0.5) << side;
        EXPECT_DOUBLE_EQ(r.alpha, 0.05);
        // A lower-tailed request has only an upper limit and the reverse.
        EXPECT_EQ(is_missing(r.lower), side == -1);
        EXPECT_EQ(is_missing(r.upper), side == 1);
    }
    // The row form always gives both limits.
    KorLComb r = record(b, c, 1);
    r.ddf = 10;
    r.sidedness = -1;
    r.limits_wanted = 1;
    r.alpha = 1.5;
    kor_lcomb_row_stats(&r, 0);
    EXPECT_FALSE(is_missing(r.lower));
    EXPECT_FALSE(is_missing(r.upper));
    EXPECT_DOUBLE_EQ(r.alpha, 0.05);
}

TEST(KorLComb, SeveralRowsFTestAndChiSquare) {
    // L C L' = I and L b = (sqrt(5), sqrt(5)): Q = 10, F = 5 on (2, 12).
    const double s5 = std::sqrt(5.0);
    const double b[2] = {s5, s5}, c[3] = {1, 0, 1}, l[4] = {1, 0, 0, 1};
    KorLComb r = record(b, c, 2);
    r.single_row = 0;
    r.rows = 2;
    r.l = l;
    r.ddf = 12;
    r.chisq_wanted = 1;
    kor_lcomb_statistics(&r);
    EXPECT_EQ(r.ndf, 2);
    EXPECT_NEAR(r.t_or_f, 5, 1e-12);
    EXPECT_NEAR(r.p_value, 0.026336095680589033, 1e-12);
    EXPECT_NEAR(r.chisq_p, 0.006737946999085467, 1e-12);
    // A missing denominator df turns the F test into the chi-square test.
    r.ddf = kor_missing();
    kor_lcomb_statistics(&r);
    EXPECT_NEAR(r.p_value, 0.006737946999085467, 1e-12);
    // A dependent row does not count toward the rank.
    const double l2[4] = {1, 0, 2, 0};
    r.l = l2;
    r.ddf = 12;
    kor_lcomb_statistics(&r);
    EXPECT_EQ(r.ndf, 1);
}

TEST(KorLComb, NegativeWaldFormIsNoTest) {
    // An indefinite covariance (rounding, or a failed adjustment) gives a
    // negative quadratic form: every result of the test is missing.
    const double b[2] = {1, 0}, c[3] = {-1, 0, 1}, l[4] = {1, 0, 0, 1};
    KorLComb r = record(b, c, 2);
    r.single_row = 0;
    r.rows = 2;
    r.l = l;
    r.ddf = 12;
    r.tolerance = -2;  // take every pivot, as with an adjusted covariance
    kor_lcomb_statistics(&r);
    EXPECT_TRUE(is_missing(r.t_or_f));
    EXPECT_TRUE(is_missing(r.p_value));
    EXPECT_TRUE(is_missing(r.chisq));
}

TEST(KorLComb, SatterthwaiteClosedForms) {
    // C = diag(a1, a2) with dC/dtheta_j = e_j e_j', W = diag(w1, w2).
    const double c[3] = {2, 0, 3}, d1[3] = {1, 0, 0}, d2[3] = {0, 0, 1}, w[3] = {0.5, 0, 0.25};
    double* derivs[2] = {const_cast<double*>(d1), const_cast<double*>(d2)};
    const double b[2] = {1, 1}, l[2] = {1, 1};
    KorLComb r = record(b, c, 2);
    r.l = l;
    r.derivs = derivs;
    r.w = w;
    r.parm_count = 2;
    // One row: 2 (l'Cl)^2 / (g'Wg) with g = (1, 1).
    EXPECT_NEAR(satterthwaite_spectral_df(&r), 2 * 25 / 0.75, 1e-12);
    // Two rows, the unit vectors: nu_j = 2 a_j^2 / w_j, E = sum nu/(nu-2).
    const double l2[4] = {1, 0, 0, 1};
    r.l = l2;
    r.rows = 2;
    const double n1 = 2 * 4 / 0.5, n2 = 2 * 9 / 0.25;
    const double e = n1 / (n1 - 2) + n2 / (n2 - 2);
    EXPECT_NEAR(satterthwaite_spectral_df(&r), 2 * e / (e - 2), 1e-10);
    // The response in other units (scaled by 1e-7 to 1e6): C and the
    // variance parameters scale by s^2, W by s^4, dC/dtheta not at all; the
    // df stay.
    for (double s : {1e-7, 1e-6, 1e6}) {
        const double s2 = s * s, s4 = s2 * s2;
        const double cs[3] = {2 * s2, 0, 3 * s2}, ws[3] = {0.5 * s4, 0, 0.25 * s4};
        KorLComb q = r;
        q.cov = cs;
        q.w = ws;
        EXPECT_NEAR(satterthwaite_spectral_df(&q), 2 * e / (e - 2), 1e-8) << s;
    }
    // No dependence on the parameters: df 1 after clipping, not missing.
    const double zero[3] = {0, 0, 0};
    double* none[2] = {const_cast<double*>(zero), const_cast<double*>(zero)};
    r.derivs = none;
    r.rows = 1;
    r.l = l;
    EXPECT_EQ(satterthwaite_spectral_df(&r), 1);
    // Above the residual df: the residual df.
    r.derivs = derivs;
    r.df_upper = 10;
    EXPECT_EQ(satterthwaite_spectral_df(&r), 10);
}

}  // namespace

namespace {

// ANOVA-type statistics by first principles (values from R's pf and pchisq):
// C = [4 1; 1 9], b = (2, 3), D_0 = e1 e1', D_1 = e2 e2', W = [2 .5; .5 3].
TEST(KorLComb, AnovaTypeStatistics) {
    const double b[2] = {2, 3}, c[3] = {4, 1, 9}, d0[3] = {1, 0, 0}, d1[3] = {0, 0, 1},
                 w[3] = {2, 0.5, 3};
    double* derivs[2] = {const_cast<double*>(d0), const_cast<double*>(d1)};
    struct Case {
        std::vector<double> l;
        int32_t k;
        double f, ndf, ddf, p, p_inf;
    } cases[] = {
        // L = I: M = I, tr P = 13, tr PP = 99, g = (1, 1), v = 6.
        {{1, 0, 0, 1}, 2, 1.0, 169.0 / 99, 338.0 / 6, 0.36331880290903573, 0.35743326473990816},
        // L = (1 1): M = J/2, tr P = 7.5, b'Mb = 12.5, g = (.5, .5), v = 1.5.
        {{1, 1}, 1, 12.5 / 7.5, 1, 75, 0.20067081002608325, 0.19670560245894694},
    };
    for (const Case& cs : cases) {
        KorLComb r = record(b, c, 2);
        r.rows = cs.k;
        r.single_row = cs.k == 1;
        r.l = cs.l.data();
        r.ddf = 10;
        r.ndf = cs.k;
        r.anova_wanted = 1;
        r.derivs = derivs;
        r.w = w;
        r.parm_count = 2;
        std::vector<double> est(2), lcl(3);
        r.estimates = est.data();
        r.lcl = lcl.data();
        kor_lcomb_statistics(&r);
        EXPECT_NEAR(r.anova_f, cs.f, 1e-14) << cs.k;
        EXPECT_NEAR(r.anova_ndf, cs.ndf, 1e-14) << cs.k;
        EXPECT_NEAR(r.anova_ddf, cs.ddf, 1e-12) << cs.k;
        EXPECT_NEAR(r.anova_p, cs.p, 1e-12) << cs.k;
        EXPECT_NEAR(r.anova_p_inf, cs.p_inf, 1e-12) << cs.k;
    }
    // A covariance of zero: the trace is 0 and all five results are missing;
    // without derivative matrices only the denominator df and its p-value are.
    const double zero[3] = {0, 0, 0}, l[4] = {1, 0, 0, 1};
    for (const double* cov : {zero, c}) {
        KorLComb r = record(b, cov, 2);
        r.rows = 2;
        r.single_row = 0;
        r.l = l;
        r.ndf = 2;
        r.ddf = 10;
        r.anova_wanted = 1;
        std::vector<double> est(2), lcl(3);
        r.estimates = est.data();
        r.lcl = lcl.data();
        kor_lcomb_statistics(&r);
        EXPECT_TRUE(is_missing(r.anova_ddf));
        EXPECT_TRUE(is_missing(r.anova_p));
        EXPECT_EQ(is_missing(r.anova_f), cov == zero);
        EXPECT_EQ(is_missing(r.anova_ndf), cov == zero);
        EXPECT_EQ(is_missing(r.anova_p_inf), cov == zero);
    }
}

}  // namespace

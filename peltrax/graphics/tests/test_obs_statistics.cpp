// Per-observation regression statistics against lm fits in R (unweighted and
// weighted; tests/data/obs_statistics.R), and the paths that leave
// statistics missing.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/lsmeans/tests/test_support.h"
#include "common/numeric/distributions.h"
#include "peltrax/graphics/obs_statistics.h"

namespace ovr::peltrax {
namespace {

// The NaN passed for a response, prediction or frequency that is missing.
const double kNaN = std::nan("");


// Sets the request bits before mode 0 runs, because mode 0 works on the bits already there and
// completes them. Modes 1 to 3 and the computation follow on the returned struct.
ObsStatistics all_requests() {
    ObsStatistics s{};
    s.requests[0] = 0xFF;
    s.requests[1] = 0xFF;
    s.requests[2] = 0x80;
    set_diagnostics_option(0, &s);
    return s;
}

// Inverse of a symmetric 3 x 3 matrix by cofactors.
void invert3(const double a[9], double out[9]) {
    // Expansion along the first row. The matrix must be nonsingular, since each entry below is
    // divided by this value.
    const double det = a[0] * (a[4] * a[8] - a[5] * a[7]) - a[1] * (a[3] * a[8] - a[5] * a[6]) +
                       a[2] * (a[3] * a[7] - a[4] * a[6]);
    // The entries are the transposed cofactors over the determinant. The input is still read after
    // the first result is stored, so the two arrays must not overlap.
    out[0] = (a[4] * a[8] - a[5] * a[7]) / det;
    out[1] = (a[2] * a[7] - a[1] * a[8]) / det;
    out[2] = (a[1] * a[5] - a[2] * a[4]) / det;
    out[3] = (a[5] * a[6] - a[3] * a[8]) / det;
    out[4] = (a[0] * a[8] - a[2] * a[6]) / det;
    out[5] = (a[2] * a[3] - a[0] * a[5]) / det;
    out[6] = (a[3] * a[7] - a[4] * a[6]) / det;
    out[7] = (a[1] * a[6] - a[0] * a[7]) / det;
    out[8] = (a[0] * a[4] - a[1] * a[3]) / det;
}

// The fit is solved here from the normal equations, so that only the diagnostics come from the
// code under test; comparing yhat and mse with the reference also checks this local fit. Data
// columns 0 and 1 are the regressors, 2 the response and 3 the weight.
TEST(ObsStatistics, MatchLinearModelFits) {
    const auto data = ovr::lsmeans::testing::read_csv_numbers("obs_data.csv");
    const auto ref = ovr::lsmeans::testing::read_csv_numbers("obs_statistics_ref.csv");
    ASSERT_EQ(data.size(), 12u);
    ASSERT_EQ(ref.size(), 24u);
    for (int weighted = 0; weighted < 2; ++weighted) {
        // The weighted normal equations and their solution.
        double xtx[9] = {}, xty[3] = {}, inv[9], beta[3] = {};
        // Accumulates X'WX and X'Wy; the unweighted pass uses weight 1 throughout.
        for (const auto& d : data) {
            const double x[3] = {1, d[0], d[1]}, w = weighted ? d[3] : 1;
            for (int i = 0; i < 3; ++i) {
                xty[i] += w * x[i] * d[2];
                for (int j = 0; j < 3; ++j) xtx[3 * i + j] += w * x[i] * x[j];
            }
        }
        invert3(xtx, inv);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) beta[i] += inv[3 * i + j] * xty[j];
        double sse = 0;
        for (const auto& d : data) {
            const double r = d[2] - beta[0] - beta[1] * d[0] - beta[2] * d[1];
            sse += (weighted ? d[3] : 1) * r * r;
        }
        // 12 observations less 3 coefficients leave 9 error degrees of freedom.
        const double df = 9, mse = sse / df;
        double t = 0;
        // The 0.975 quantile leaves 2.5% in each tail, so the limits are two-sided 95% limits.
        ASSERT_EQ(ovr::numeric::t_quantile(0.975, df, &t), 0);
        ObsStatistics s = all_requests();
        // Mode 1 takes what is constant over the fit: the t quantile, the error df and the 3
        // parameters. Once per fit is enough; modes 2 and 3 then renew the values of each
        // observation.
        set_diagnostics_option(1, &s, t, df, 3.0);
        for (size_t i = 0; i < data.size(); ++i) {
            const auto& d = data[i];
            // The reference holds the 12 unweighted rows first, so weighted observation 1 is row
            // 12.
            const auto& want = ref[size_t(weighted) * 12 + i];
            const double x[3] = {1, d[0], d[1]}, w = weighted ? d[3] : 1;
            double q = 0, yhat = 0;
            for (int a = 0; a < 3; ++a) {
                yhat += beta[a] * x[a];
                // The quadratic form x'(X'WX)^-1 x does not yet contain the observation's own
                // weight; leverage is this value times w.
                for (int b = 0; b < 3; ++b) q += x[a] * inv[3 * a + b] * x[b];
            }
            set_diagnostics_option(2, &s, q, w, 1.0);
            set_diagnostics_option(3, &s, d[2], yhat, mse);
            compute_obs_diagnostics(&s);
            const struct {
                const char* name;
                double got, want;
            } checks[] = {{"predicted", yhat, want[2]},     {"leverage", s.leverage, want[3]},
                          {"stdp", s.stdp, want[4]},        {"lclm", s.lclm, want[5]},
                          {"uclm", s.uclm, want[6]},        {"lcl", s.lcl, want[7]},
                          {"ucl", s.ucl, want[8]},          {"student", s.student, want[9]},
                          {"rstudent", s.rstudent, want[10]}, {"cooks_d", s.cooks_d, want[11]},
                          {"dffits", s.dffits, want[12]},   {"covratio", s.covratio, want[13]},
                          {"rstudent_p", s.rstudent_p, want[14]}, {"mse", mse, want[15]}};
            // The tolerance is absolute near zero and relative for large values: 1e-9 for an
            // expected 0, about 1e-7 for 100.
            for (const auto& c : checks)
                EXPECT_NEAR(c.got, c.want, 1e-9 * (1 + std::fabs(c.want)))
                    << c.name << " weighted " << weighted << " obs " << i + 1;
            // PRESS is not among the compared reference columns, so it is held to its identity
            // with the residual and leverage.
            EXPECT_NEAR(s.press, s.residual / (1 - s.leverage), 1e-12);
        }
    }
}

// Mode 0 adds the statistics that a requested one depends on. Each case keeps its input bits, and
// even an empty request comes back with 0xC0 in the first byte.
TEST(ObsStatistics, ClosureOfTheRequestBits) {
    struct Case {
        uint8_t in[3], out[3];
    } cases[] = {
        {{0, 0, 0}, {0xC0, 0, 0}},
        {{0x20, 0, 0}, {0xF2, 0x10, 0}},
        {{0, 0x80, 0}, {0xCC, 0x90, 0}},
        {{0x01, 0, 0}, {0xC1, 0x78, 0}},
        {{0, 0, 0x80}, {0xC0, 0x16, 0x80}},
        {{0, 0x01, 0}, {0xC0, 0x11, 0}},
        {{0xE8, 0x34, 0}, {0xFF, 0xFE, 0}},
    };
    for (const Case& c : cases) {
        ObsStatistics s{};
        std::copy(c.in, c.in + 3, s.requests);
        set_diagnostics_option(0, &s);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(int(s.requests[k]), int(c.out[k])) << k;
    }
}

// One observation of a fit with q = 0.2, yhat = 10, m = 4, t = 2, df = 9, p = 3.
TEST(ObsStatistics, MissingAndDegenerateInputs) {
    // The flags tell which statistics must be present. Weight 0 keeps the residual and the error
    // of the mean but loses whatever divides by the weight. Leverage 1 makes 1 - h zero, so PRESS
    // and the studentized residual go missing. Error df 1 leaves no degree of freedom once the
    // observation is deleted, so RStudent and COVRATIO go missing.
    struct Case {
        const char* what;
        double q, w, freq, y, yhat, df;
        bool residual, leverage, stdp, stdi, press, stdr, rstudent, covratio;
    } cases[] = {
        {"complete", 0.2, 1, 1, 12, 10, 9, true, true, true, true, true, true, true, true},
        {"no prediction", 0.2, 1, 1, 12, kNaN, 9, false, false, false, false, false, false, false, false},
        {"no observed value", 0.2, 1, 1, kNaN, 10, 9, false, true, true, true, false, false, false, false},
        {"weight 0", 0.2, 0, 1, 12, 10, 9, true, true, true, false, false, false, false, false},
        {"outside the fit", 0.2, 1, kNaN, 12, 10, 9, true, true, true, true, false, true, false, false},
        {"frequency 0 is outside", 0.2, 1, 0, 12, 10, 9, true, true, true, true, false, true, false, false},
        {"leverage 1", 1.0, 1, 1, 12, 10, 9, true, true, true, true, false, false, false, false},
        {"error df 1", 0.2, 1, 1, 12, 10, 1, true, true, true, true, true, true, false, false},
        {"error df 2", 0.2, 1, 1, 12, 10, 2, true, true, true, true, true, true, true, true},
    };
    for (const Case& c : cases) {
        // A fresh struct for each case keeps results of the previous one from passing as present.
        ObsStatistics s = all_requests();
        set_diagnostics_option(1, &s, 2.0, c.df, 3.0);
        set_diagnostics_option(2, &s, c.q, c.w, c.freq);
        set_diagnostics_option(3, &s, c.y, c.yhat, 4.0);
        compute_obs_diagnostics(&s);
        EXPECT_EQ(!std::isnan(s.residual), c.residual) << c.what;
        EXPECT_EQ(!std::isnan(s.leverage), c.leverage) << c.what;
        // Statistics joined in one check count as present only if none of them is NaN.
        EXPECT_EQ(!std::isnan(s.stdp) && !std::isnan(s.lclm), c.stdp) << c.what;
        EXPECT_EQ(!std::isnan(s.stdi) && !std::isnan(s.ucl), c.stdi) << c.what;
        EXPECT_EQ(!std::isnan(s.press) && !std::isnan(s.cooks_d), c.press) << c.what;
        EXPECT_EQ(!std::isnan(s.stdr) && !std::isnan(s.student), c.stdr) << c.what;
        EXPECT_EQ(!std::isnan(s.rstudent) && !std::isnan(s.dffits) && !std::isnan(s.rstudent_p), c.rstudent)
            << c.what;
        EXPECT_EQ(!std::isnan(s.covratio), c.covratio) << c.what;
    }
    // Outside the fit with weight 2: Var(y - yhat) = (1 + h) m / w, h = q w.
    ObsStatistics s = all_requests();
    set_diagnostics_option(1, &s, 2.0, 9.0, 3.0);
    // The NaN frequency puts the observation outside the fit. Here h = 0.2 * 2 = 0.4, so the
    // variance is 1.4 * 4 / 2 = 2.8.
    set_diagnostics_option(2, &s, 0.2, 2.0, kNaN);
    set_diagnostics_option(3, &s, 12.0, 10.0, 4.0);
    compute_obs_diagnostics(&s);
    EXPECT_DOUBLE_EQ(s.stdr, std::sqrt((1 + 0.4) * 4 / 2));
    // For an observation that did not enter the fit, the residual is a prediction error, so both
    // standard errors agree.
    EXPECT_DOUBLE_EQ(s.stdr, s.stdi);
    // With error df 2 the p-value of RStudent takes one degree of freedom.
    ObsStatistics d = all_requests();
    set_diagnostics_option(1, &d, 2.0, 2.0, 3.0);
    set_diagnostics_option(2, &d, 0.2, 1.0, 1.0);
    set_diagnostics_option(3, &d, 12.0, 10.0, 4.0);
    compute_obs_diagnostics(&d);
    // Error variance with the observation deleted: (m df - r^2 / (1 - h)) / (df - 1), with r = 2
    // and h = 0.2, gives (8 - 5) / 1 = 3.
    const double s2 = (4.0 * 2 - 4.0 / 0.8) / 1;
    // 2 / sqrt(0.8 * 3) is about 1.29, and its p-value below about 0.42.
    EXPECT_DOUBLE_EQ(d.rstudent, 2 * std::sqrt(1 / (0.8 * s2)));
    EXPECT_NEAR(d.rstudent_p, 1 - 2 * std::atan(std::fabs(d.rstudent)) / M_PI, 1e-12);  // Cauchy
}

// The function takes the square of t, so the sign is lost and the result covers both tails.
TEST(ObsStatistics, TwoSidedTProbability) {
    // P(|T| > t): 1 df is Cauchy, 2 df has the closed form 1 - t / sqrt(2 + t^2).
    for (double t : {0.0, 0.5, 1.0, 3.0, 12.0}) {
        // t = 1 gives 1 - 2 (pi / 4) / pi = 0.5, and t = 0 gives 1.
        EXPECT_NEAR(t_two_sided_prob(t * t, 1), 1 - 2 * std::atan(t) / M_PI, 1e-12) << t;
        // t = 1 gives 1 - 1 / sqrt(3), about 0.423.
        EXPECT_NEAR(t_two_sided_prob(t * t, 2), 1 - t / std::sqrt(2 + t * t), 1e-12) << t;
    }
}

}  // namespace
}  // namespace ovr::peltrax

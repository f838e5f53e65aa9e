// The objective at given covariance parameters (PARMS without iterations):
// the pieces log det V, r'V^-1r and log det X'V^-1X against a dense
// first-principles computation, and the totals against lme4 and nlme.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <random>
#include <vector>

#include "common/numeric/tests/test_packed_support.h"
#include "korvel/estimation/tests/estimation_fixture.h"

namespace {

using namespace kor_test;

// Runs the PARMS-without-iterations road at theta.
void objective_at(KorEstimationState& s, const std::vector<double>& theta) {
    s.bounded_fit = 0;
    s.mivque0_start = 0;
    s.final_derivatives_wanted = 0;
    kor_init_covparms(&s, theta.data());
    EXPECT_EQ(kor_run_fit(&s), 0);
    EXPECT_EQ(s.fit_done, 1);
}

std::vector<double> lme4_theta(const char* c) {
    return {oracle(c, "un11"), oracle(c, "un21"), oracle(c, "un22"), oracle(c, "residual")};
}

TEST(Objective, SleepstudyAtTheLme4EstimatesGivesItsCriterion) {
    for (const int method : {kMethodReml, kMethodMl}) {
        const char* c = method == kMethodReml ? "sleepstudy_un_reml" : "sleepstudy_un_ml";
        Model m;
        sleepstudy(m);
        KorEstimationState& s = m.build(method);
        objective_at(s, lme4_theta(c));
        EXPECT_LT(relative_error(kor_minus_two_log_likelihood(&s), oracle(c, "m2ll")), 1e-10) << c;
        EXPECT_LT(relative_error(s.fixed_solution[0], oracle(c, "beta0")), 1e-9);
        EXPECT_LT(relative_error(s.fixed_solution[1], oracle(c, "beta1")), 1e-9);
        EXPECT_EQ(s.residual_df, 178);
        EXPECT_EQ(s.objective_n, method == kMethodReml ? 178 : 180);
    }
}

// The pieces from the whole V of the data (block-diagonal, 180 x 180) by
// LAPACK: p1 = log det V, p2 = r'V^-1 r at the GLS solution, p3 = log det X'V^-1X.
TEST(Objective, PiecesEqualADenseComputationOfTheWholeV) {
    Model m;
    sleepstudy(m);
    KorEstimationState& s = m.build(kMethodReml);
    const std::vector<double> theta{500.0, -20.0, 40.0, 700.0};
    objective_at(s, theta);
    const int N = 180, p = 2;
    std::vector<double> V(N * N, 0.0), X(N * p), y(N);
    int row = 0;
    for (const auto& sub : m.subjects) {
        const int n = static_cast<int>(sub.y.size());
        for (int i = 0; i < n; ++i) {
            X[(row + i) * p] = sub.x[i * p];
            X[(row + i) * p + 1] = sub.x[i * p + 1];
            y[row + i] = sub.y[i];
            for (int j = 0; j < n; ++j) {
                const double zi0 = sub.z[i * 2], zi1 = sub.z[i * 2 + 1];
                const double zj0 = sub.z[j * 2], zj1 = sub.z[j * 2 + 1];
                double v = zi0 * (theta[0] * zj0 + theta[1] * zj1) +
                           zi1 * (theta[1] * zj0 + theta[2] * zj1);
                if (i == j) v += theta[3];
                V[(row + i) * N + row + j] = v;
            }
        }
        row += n;
    }
    int info = 0, n = N;
    dpotrf_("L", &n, V.data(), &n, &info);
    ASSERT_EQ(info, 0);
    double p1 = 0;
    for (int i = 0; i < N; ++i) p1 += 2 * std::log(V[i * N + i]);  // column-major view: L^T rows
    // Whiten with L (column-major lower = row-major upper): solve L w = v.
    auto whiten = [&](std::vector<double> v) {
        for (int i = 0; i < N; ++i) {
            double sum = v[i];
            for (int j = 0; j < i; ++j) sum -= V[j * N + i] * v[j];
            v[i] = sum / V[i * N + i];
        }
        return v;
    };
    std::vector<double> x0(N), x1(N);
    for (int i = 0; i < N; ++i) {
        x0[i] = X[i * p];
        x1[i] = X[i * p + 1];
    }
    const auto w0 = whiten(x0), w1 = whiten(x1), wy = whiten(y);
    auto dot = [&](const std::vector<double>& a, const std::vector<double>& b) {
        double sum = 0;
        for (int i = 0; i < N; ++i) sum += a[i] * b[i];
        return sum;
    };
    const double a00 = dot(w0, w0), a01 = dot(w0, w1), a11 = dot(w1, w1);
    const double b0 = dot(w0, wy), b1 = dot(w1, wy), yy = dot(wy, wy);
    const double det = a00 * a11 - a01 * a01;
    const double beta0 = (a11 * b0 - a01 * b1) / det, beta1 = (a00 * b1 - a01 * b0) / det;
    const double p2 = yy - beta0 * b0 - beta1 * b1;
    const double p3 = std::log(det);
    EXPECT_LT(relative_error(s.log_det_sum, p1), 1e-12);
    EXPECT_LT(relative_error(s.residual_quad_sum, p2), 1e-10);
    EXPECT_LT(relative_error(s.log_det_xvx, p3), 1e-10);
    EXPECT_LT(relative_error(s.objective, p1 + p2 + p3), 1e-12);
    EXPECT_LT(relative_error(s.fixed_solution[0], beta0), 1e-10);
}

// Metamorphic: the order of the subjects and unit weights change nothing.
TEST(Objective, SubjectOrderAndUnitWeightsLeaveItUnchanged) {
    const std::vector<double> theta{612.0, 9.6, 35.0, 655.0};
    Model base;
    sleepstudy(base);
    objective_at(base.build(kMethodReml), theta);
    Model permuted;
    sleepstudy(permuted);
    std::mt19937 rng(3);
    std::shuffle(permuted.subjects.begin(), permuted.subjects.end(), rng);
    objective_at(permuted.build(kMethodReml), theta);
    Model weighted;
    sleepstudy(weighted);
    weighted.weighted = true;
    objective_at(weighted.build(kMethodReml), theta);
    EXPECT_LT(relative_error(permuted.s.objective, base.s.objective), 1e-13);
    EXPECT_EQ(weighted.s.objective, base.s.objective);
}

// REPEATED AR(1) per subject against nlme's gls. Checked on this case:
// nlme's REML log-likelihood here is the plain restricted likelihood (it
// does not carry the 1/2 log|X'X| term, which would move it by ~11).
TEST(Objective, Ar1RepeatedAtTheGlsEstimatesGivesItsLikelihood) {
    for (const int method : {kMethodReml, kMethodMl}) {
        const char* c = method == kMethodReml ? "orthodont_ar1_reml" : "orthodont_ar1_ml";
        Model m;
        orthodont_ar1(m);
        KorEstimationState& s = m.build(method);
        objective_at(s, {oracle(c, "rho"), oracle(c, "residual")});
        const double expected = oracle(c, "m2ll");
        EXPECT_GT(oracle(c, "logdet_xtx"), 10.0);
        EXPECT_LT(relative_error(kor_minus_two_log_likelihood(&s), expected), 1e-9) << c;
    }
}

// A V that is not positive definite makes the point unusable and, in the
// final pass, clears fit_done: inference must not read partial products.
TEST(Objective, NotPositiveDefiniteVInTheFinalPassClearsFitDone) {
    Model m;
    sleepstudy(m);
    KorEstimationState& s = m.build(kMethodReml);
    s.bounded_fit = 0;
    s.mivque0_start = 0;
    s.final_derivatives_wanted = 0;
    const std::vector<double> theta{-5000.0, 0.0, 1.0, 1.0};
    kor_init_covparms(&s, theta.data());
    EXPECT_EQ(kor_run_fit(&s), 0);
    EXPECT_EQ(s.fit_done, 0);
    EXPECT_EQ(s.objective, -1.7976931348623157e308);
}

// The notes of a change of the pivots (ITDETAILS), by catalogue number.
std::vector<int32_t>& notes() {
    static std::vector<int32_t> n;
    return n;
}
void record_note(int32_t catalogue, int32_t number, va_list) {
    if (catalogue == 337) notes().push_back(number);
}

// Within the bounded fit a point where the sweep of X'V^-1X takes other
// pivots than at the start is unusable, in either direction, and its note
// names the direction: 182 for a column that became dependent on the earlier
// ones, 183 for one that became independent of them. The same pivots leave
// it usable and say nothing.
TEST(Objective, AChangeOfThePivotsOfXVXMakesThePointUnusable) {
    Model m;
    sleepstudy(m);
    KorEstimationState& s = m.build(kMethodReml);
    objective_at(s, {500.0, -20.0, 40.0, 700.0});
    FAKE_SET(m.host, hostIssueMessage, &record_note);
    struct Case {
        const char* start;     // the pivots of the first iteration
        bool dependent;        // the second column a copy of the first
        bool usable;
        int32_t note;          // 0 for none
    };
    const Case cases[] = {{"11", false, true, 0}, {"11", true, false, 182}, {"10", true, true, 0}, {"10", false, false, 183}};
    for (const Case& c : cases) {
        notes().clear();
        s.bounded_fit = 1;
        s.final_pass = 0;
        s.iteration = 3;
        s.report_parameters = 1;
        s.log_det_sum = s.residual_quad_sum = 0;
        std::copy_n(c.start, 2, s.previous_fixed_pivots);
        // [X y]'V^-1[X y] packed, order 3.
        const double full[] = {4, 1, 2, 1, 1, 3};
        const double copy[] = {4, 4, 4, 1, 1, 3};
        std::copy_n(c.dependent ? copy : full, 6, s.cross_products);
        EXPECT_EQ(kor_finish_objective(&s), 0) << c.start << c.dependent;
        EXPECT_EQ(s.objective < 1.7976931348623157e308, c.usable) << c.start << " " << c.dependent;
        EXPECT_EQ(notes(), c.note == 0 ? std::vector<int32_t>{} : std::vector<int32_t>{c.note})
            << c.start << " " << c.dependent;
    }
}

}  // namespace

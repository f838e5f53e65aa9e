// The likelihood summary: -2 log likelihood with its constant, the parameter
// count of each method, the subject count behind BIC, AICC's small-sample
// guard, missing objectives and the null-model test.
#include <gtest/gtest.h>

#include <cmath>

#include "common/numeric/distributions.h"
#include "korvel/inference/kor_fit_statistics.h"

namespace {

// sleepstudy, Reaction = Days with a random intercept and slope per Subject
// (unstructured G): lme4's REMLcrit() and deviance() of the ML fit, and R's
// AIC() of the ML fit, which counts the 4 covariance parameters and the 2 fixed
// effects as the ML information criteria do here (examples/tests/reference).
constexpr double kSleepRemlCrit = 1743.6282719584906;
constexpr double kSleepMlDeviance = 1751.9393444631976;
constexpr double kSleepMlAicR = 1763.9393444631976;

KorFitStatsInput sleepstudy(bool reml) {
    KorFitStatsInput in;
    in.reml = reml;
    in.likelihood_obs = reml ? 178 : 180;
    in.objective = (reml ? kSleepRemlCrit : kSleepMlDeviance) - in.likelihood_obs * kKorLog2Pi;
    in.covparm_count = 4;
    in.fixed_rank_sum = 2;
    in.subject_count = 18;
    in.has_random = 1;
    in.first_random_columns = 2;
    return in;
}

TEST(FitStatistics, SleepstudyCriteriaCountTheRightParameters) {
    KorFitStatsValues v;
    kor_fit_statistics_values(sleepstudy(true), &v);
    EXPECT_NEAR(v.m2ll, kSleepRemlCrit, 1e-9);
    EXPECT_EQ(v.parms, 4);
    EXPECT_NEAR(v.aic, kSleepRemlCrit + 8, 1e-9);
    EXPECT_NEAR(v.aicc, kSleepRemlCrit + 8 * 178.0 / 173.0, 1e-9);
    EXPECT_NEAR(v.bic, kSleepRemlCrit + 4 * std::log(18.0), 1e-9);
    EXPECT_NEAR(v.hqic, kSleepRemlCrit + 8 * std::log(std::log(18.0)), 1e-9);
    EXPECT_NEAR(v.caic, kSleepRemlCrit + 4 * (std::log(18.0) + 1), 1e-9);
    EXPECT_EQ(v.lrt_written, 0);

    kor_fit_statistics_values(sleepstudy(false), &v);
    EXPECT_EQ(v.parms, 6);
    EXPECT_NEAR(v.m2ll, kSleepMlDeviance, 1e-9);
    EXPECT_NEAR(v.aic, kSleepMlAicR, 1e-9);
}

TEST(FitStatistics, EdgesOfTheCounts) {
    struct Case {
        const char* what;
        double nstar, subjects, first_random;
        int has_random;
        double expect_aicc_penalty, expect_log_s;
    } cases[] = {
        // N* <= d + 1: n = d + 2, a penalty of 2d(d + 2) with d = 4.
        {"few observations", 4, 3, 2, 1, 2 * 4 * 6.0, std::log(3.0)},
        // one subject, no RANDOM statement: log N*.
        {"one subject", 50, 1, 0, 0, 2 * 4 * 50.0 / 45.0, std::log(50.0)},
        // one subject with RANDOM effects: the first effect's columns.
        {"one subject with random", 50, 1, 3, 1, 2 * 4 * 50.0 / 45.0, std::log(3.0)},
        // one observation and no RANDOM statement: log 1 = 0, HQIC = -2LL.
        {"one observation", 1, 0, 0, 0, 2 * 4 * 6.0, 0.0},
    };
    for (const Case& c : cases) {
        KorFitStatsInput in;
        in.objective = 100;
        in.likelihood_obs = c.nstar;
        in.covparm_count = 4;
        in.subject_count = c.subjects;
        in.first_random_columns = c.first_random;
        in.has_random = c.has_random;
        KorFitStatsValues v;
        kor_fit_statistics_values(in, &v);
        const double m2 = 100 + c.nstar * kKorLog2Pi;
        EXPECT_NEAR(v.aicc - m2, c.expect_aicc_penalty, 1e-12) << c.what;
        EXPECT_NEAR(v.bic - m2, 4 * c.expect_log_s, 1e-12) << c.what;
        if (c.expect_log_s == 0) {
            EXPECT_EQ(v.hqic, m2) << c.what;
        }
    }
}

TEST(FitStatistics, MissingObjectiveLeavesEveryCriterionMissingButTheCount) {
    KorFitStatsInput in = sleepstudy(true);
    in.objective = std::nan("");
    in.null_m2ll = 2000;
    in.null_model_evaluated = 1;
    in.null_test_applicable = 1;
    KorFitStatsValues v;
    kor_fit_statistics_values(in, &v);
    for (double x : {v.m2ll, v.aic, v.aicc, v.bic, v.hqic, v.caic, v.lrt_chisq, v.lrt_p})
        EXPECT_TRUE(std::isnan(x));
    EXPECT_EQ(v.parms, 4);
    EXPECT_EQ(v.lrt_written, 1);
}

TEST(FitStatistics, NullModelTest) {
    KorFitStatsInput in = sleepstudy(true);
    in.null_model_evaluated = 1;
    KorFitStatsValues v;
    // Without PARMS statements and without the set-up's mark: no table.
    in.null_m2ll = 1900;
    kor_fit_statistics_values(in, &v);
    EXPECT_EQ(v.lrt_written, 0);
    // The null model's test: DF = q - 1.
    in.null_test_applicable = 1;
    kor_fit_statistics_values(in, &v);
    ASSERT_EQ(v.lrt_written, 1);
    EXPECT_EQ(v.lrt_df, 3);
    EXPECT_NEAR(v.lrt_chisq, 1900 - kSleepRemlCrit, 1e-9);
    EXPECT_NEAR(v.lrt_p, ovr::numeric::chisq_upper_prob(1900 - kSleepRemlCrit, 3), 1e-15);
    // With PARMS statements DF = q, unless the residual variance is profiled out.
    in.parms_statements = 1;
    kor_fit_statistics_values(in, &v);
    EXPECT_EQ(v.lrt_df, 4);
    in.residual_variance_mode = 2;
    kor_fit_statistics_values(in, &v);
    EXPECT_EQ(v.lrt_df, 3);
    // A tiny negative difference is no evidence: 0 with probability 1.
    in.null_m2ll = kSleepRemlCrit - 3e-9;
    kor_fit_statistics_values(in, &v);
    EXPECT_EQ(v.lrt_chisq, 0);
    EXPECT_EQ(v.lrt_p, 1);
}

}  // namespace

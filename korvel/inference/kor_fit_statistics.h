// The likelihood summary of a KORVEL fit: -2 (restricted) log likelihood,
// the information criteria, the ranks of X and [X Z] and the likelihood-ratio
// test against the null model, as the tables FitStatistics, Ranks, LRT and
// InfoCrit show them.
//
// The numbers come from one small record (KorFitStatsInput) so that they can
// be checked apart from the fit; kor_output_fit_statistics fills it from the
// fit context and writes the tables.
#pragma once

#include <cstdint>

struct KorFitContext;

struct KorFitStatsInput {
    int32_t reml = 1;                 // 1: REML (d = q); 0: ML or an ANOVA method
    double objective = 0;             // -2 log likelihood without the log(2 pi) term
    double likelihood_obs = 0;        // N*: N under ML, N - rank(X) under REML
    int32_t covparm_count = 0;        // q
    double fixed_rank_sum = 0;        // sum of the integer ranks of the fixed effects (ML)
    double subject_count = 0;         // effective subjects of the Dimensions table
    double first_random_columns = 0;  // columns of the first RANDOM effect (0: none)
    int32_t has_random = 0;           // RANDOM effects present
    // Null-model test
    int32_t parms_statements = 0;        // k: PARMS statements among the statements
    int32_t null_test_applicable = 0;    // the set-up marked the null-model test as applicable
    int32_t null_model_evaluated = 0;    // the fit evaluated the null model
    double null_m2ll = 0;                // null-model -2 log likelihood with its constant (0: none)
    int32_t residual_variance_mode = 0;  // 2: DF = q - 1 even with PARMS
};

struct KorFitStatsValues {
    double parms = 0;  // d
    double m2ll = 0;   // -2 (Res) Log Likelihood, missing when the objective is not finite
    double aic = 0, aicc = 0, bic = 0;  // AICC with n = max(N*, d + 2)
    double hqic = 0, caic = 0;          // InfoCrit only
    double log_subjects = 0;            // L = log s
    // LRT
    int32_t lrt_written = 0;
    double lrt_df = 0, lrt_chisq = 0, lrt_p = 0;
};

// log(2 pi), the constant of every observation's normal density.
inline constexpr double kKorLog2Pi = 1.8378770664093453;

// The values of the four tables; missing values where the objective is not finite.
void kor_fit_statistics_values(const KorFitStatsInput& in, KorFitStatsValues* out);

// Writes FitStatistics (always), Ranks (with `ranks`: rank of X, and of [X Z]
// when `rank_xz` is not negative), LRT (when out.lrt_written) and InfoCrit
// (with `ic`) through the table layer of the fit context.
void kor_write_fit_statistics_tables(KorFitContext* ctx, const KorFitStatsInput& in,
                                     const KorFitStatsValues& v, int32_t ranks, double rank_x,
                                     double rank_xz, int32_t ic);

// After the fit of a BY group: the four tables from the fit context and the
// estimation's record (nothing before a completed fit). Always 0.
int32_t kor_output_fit_statistics(KorFitContext* ctx);
// After the fit: keeps the model-based covariance of the fixed-effects
// solution for the item store (its post-fit item). Returns 0.
int32_t kor_fixed_effects_covariance(KorFitContext* ctx);

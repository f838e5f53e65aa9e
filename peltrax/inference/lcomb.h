// Inference on linear combinations L b of the PELTRAX fixed effects: one
// record carries the rows, the solution and its covariance, the
// degrees-of-freedom method with its inputs, the requests and, after a call,
// the results. The result fields double as the row buffers of the tables that
// show them (estimates, contrasts, LS-means, LSMESTIMATE rows).
//
// Values that cannot be computed are special missing values: "." (ordinary),
// ".I" (plus infinity) and ".M" (minus infinity).
#pragma once

#include <cstdint>

namespace ovr::peltrax {

struct PelFitContext;

struct PelLCombRecord {
    int32_t row_count = 0;         // k
    int32_t column_count = 0;      // m
    int32_t all_column_count = 0;  // p + random-effects columns
    const double* coef_rows = nullptr;      // k x m, by rows
    const double* estimates_cov = nullptr;  // packed, order m
    const double* estimates = nullptr;      // m
    uint8_t t_type = 0;       // t / F reference with finite df
    uint8_t one_row = 0;      // test_statistics treats L as one row
    uint8_t want_chisq = 0;
    uint8_t want_limits = 0;
    // 0 den_df as given; 1 Kenward-Roger type; 2 Satterthwaite type. In the
    // normal mode: nonzero halves the p-value, 2 selects chi-square limits.
    int32_t df_method = 0;
    int32_t covparm_count = 0;
    int32_t df_block_size = 0;
    const double* covparm_asycov = nullptr;      // packed, order covparm_count
    double* const* covparm_derivs = nullptr;     // covparm_count packed matrices
    double* df_dense_work = nullptr;
    double* df_packed_work = nullptr;
    double* covparm_work = nullptr;              // covparm_count
    const double* model_based_cov = nullptr;     // unadjusted covariance
    int32_t p_sides = 0;   // -1 lower, 0 two-sided, 1 upper
    int32_t cl_sides = 0;  // sidedness of the limits of estimate_statistics
    double df_limit = 0;
    int32_t pivot_capacity = 0;
    char* pivot_mask = nullptr;
    double num_df = 0;
    double den_df = 0;
    double alpha = 0.05;
    double f_scale = 0;
    double tolerance = 1.110223024625157e-12;
    double* sweep_work = nullptr;  // 2k
    double ilink_slope = 0;
    double ilink_sd_ratio = 0;
    double ilink_variance = 0;
    double* estimate_out = nullptr;  // k
    double* variance_out = nullptr;  // packed, order k
    double estimate = 0;
    double mu = 0;
    double std_err = 0;
    double mu_std_err = 0;
    double stat_sq = 0;
    double stat = 0;
    double p_value = 0;
    double chisq_p_value = 0;
    double lower = 0;
    double mu_lower = 0;
    double upper = 0;
    double mu_upper = 0;
};

// Clears the record and takes from the fit context the solution, the
// covariance of the estimates, the column counts, the df bound and the df
// method (DDFM codes 5 and 6 give 1, code 4 gives 2, others 0). Returns 0.
int32_t init_inference(PelFitContext* ctx, PelLCombRecord* r);

// Statistics of one estimate: parameter j of `estimates`/`estimates_cov`, or
// the estimate and variance behind estimate_out and variance_out when those
// two pointers are null.
void estimate_statistics(PelLCombRecord* r, int32_t j);

// Result fields of a row whose variance is not above the tolerance.
void lcomb_zero_variance_results(PelLCombRecord* r);

// One row (t_type or one_row set) or the joint F / chi-square test of k rows.
// The joint test leaves the generalised inverse of L C L' behind variance_out.
void test_statistics(PelLCombRecord* r);

// Denominator df of the record's rows, bounded to [1, df_limit]. The
// Kenward-Roger form also sets f_scale (0 for one row).
double lcomb_satterthwaite_df(PelLCombRecord* r);
double lcomb_kenward_roger_df(PelLCombRecord* r);

// The mean-scale limit to show at the open end of a one-sided interval, for
// the fit context's link code; lower_limit is 1 for the lower limit.
double special_missing_class(int32_t link, int32_t sides, double value, int32_t lower_limit);

}  // namespace ovr::peltrax

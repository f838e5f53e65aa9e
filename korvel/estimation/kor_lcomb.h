// Inference on linear combinations L b of the KORVEL fixed-effects solution:
// one record carries the rows of L, the solution and its covariance, the
// degrees-of-freedom method and its inputs, the request and, after the call,
// the results. Its result fields serve directly as the row buffers of the
// tables that show them (solutions, contrasts, estimates, LS-means).
//
// The driver's own KorLCombRecord (kor_neighbour_records.h) is the small view
// the item-store hand-over reads; KorLComb is the full record of the
// statistics routines; the inference fills it from the fit
// (kor_init_lcomb of kor_inference.h).
#pragma once

#include <bit>
#include <cstdint>

// Special missing values of the results: .I (positive infinity) and .M
// (negative infinity) carry the complemented letter as their kind byte.
inline double kor_missing_i() { return std::bit_cast<double>(0xFFFFB60000000000ULL); }
inline double kor_missing_m() { return std::bit_cast<double>(0xFFFFB20000000000ULL); }
double kor_missing();
bool kor_is_missing(double x);

// Share of the largest eigenvalue of L C L' below which an eigenvalue counts
// as zero.
inline constexpr double kKorEigenZero = 1.110223024625157e-12;

struct KorLComb {
    int32_t rows = 0;     // k
    int32_t columns = 0;  // n
    int32_t sparse_order = 0;
    const double* l = nullptr;    // k x n, by rows
    const double* cov = nullptr;  // packed; leading n x n block used
    const double* solution = nullptr;
    double* sparse_factor_a = nullptr;
    double* sparse_work = nullptr;
    int32_t* sparse_factor_b = nullptr;
    int32_t* sparse_factor_c = nullptr;
    uint8_t sparse_mode = 0;
    uint8_t anova_wanted = 0;
    double anova_ndf = 0, anova_ddf = 0, anova_quad = 0, anova_f = 0, anova_p = 0, anova_p_inf = 0;
    uint8_t single_row = 0;
    uint8_t chisq_wanted = 0;
    uint8_t limits_wanted = 0;
    uint8_t ordinates_wanted = 0;
    uint8_t hotelling = 0;
    uint8_t pillai_samson = 0;
    int32_t hl_dimension = 0;
    double hl_error_df = 0;
    int32_t df_method = 0;            // 0 none, 1 Kenward-Roger, 2 Satterthwaite
    int32_t parm_count = 0;           // c
    int32_t packed_size = 0;          // n(n+1)/2
    const double* w = nullptr;        // packed c x c
    double* const* derivs = nullptr;  // c packed n x n
    double* dense_work = nullptr;
    double* second_slot = nullptr;
    double* gradient = nullptr;  // c
    double* sparse_tail = nullptr;
    double* unadjusted_cov = nullptr;
    double** sparse_deriv_values = nullptr;
    int32_t** sparse_deriv_pattern = nullptr;
    int32_t sidedness = 0;  // 0 two-sided, -1 lower, 1 upper
    int32_t df_upper = 0;
    int32_t pivot_capacity = 0;
    char* pivots = nullptr;
    double ndf = 0;
    double ddf = 0;
    double alpha = 0.05;
    double f_scale = 0;
    double tolerance = 1.110223024625157e-12;
    double* sweep_work = nullptr;  // 2k
    double* estimates = nullptr;   // k
    double* lcl = nullptr;         // packed k
    double estimate = 0;
    double stderr_ = 0;
    double chisq = 0;
    double t_or_f = 0;
    double p_value = 0;
    double chisq_p = 0;
    double lower = 0;
    double upper = 0;
    double t_ordinate = 0;
    double chisq_ordinate = 0;
};

// Statistics of the k rows of L (one row with single_row set).
void kor_lcomb_statistics(KorLComb* r);
// Statistics of row i of the solution whose variance is the diagonal of cov.
void kor_lcomb_row_stats(KorLComb* r, int32_t i);

// Generalized inverse of packed a (order k) in place by sweeping every pivot
// whose value stays above tol times its initial diagonal (marked '1' in
// pivots when given, '0' and zeroed otherwise); returns the rank.
int32_t kor_packed_ginverse(double* a, int32_t k, double tol, char* pivots);

// Degrees of freedom of the record's rows (clipped to [1, df upper bound]).
double satterthwaite_spectral_df(KorLComb* r);
// Kenward-Roger: reads the unadjusted covariance (or C when it is null) and
// the derivative matrices Phi P_i Phi; stores the F scale (0 for one row).
double kenward_roger_df(KorLComb* r);

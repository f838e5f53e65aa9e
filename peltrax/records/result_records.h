// The MODEL and PROC statements' requests of the result tables (the fit
// context's fit_requests); what a fit leaves for the tables (its
// fit_summary): the estimates and their covariance, the fit statistics of
// each distribution, the covariance parameters as displayed, the options of
// the tables; and the row-label work area of a BY group that the tables share
// (its label_area).
#pragma once

#include <cstdint>

namespace ovr::peltrax {

// The MODEL and PROC statements' requests that the fit and its tables read.
struct FitRequests {
    uint8_t solution, covb, covbi, corrb, oddsratio, hessian, gradient;
    uint8_t covb_details;
    uint8_t cl, chisq, intercept;
    uint8_t tests_wanted;  // bit t-1: the Type t tests (0: Type 3)
    uint8_t coef_wanted;   // bit t-1: the coefficients of the Type t hypotheses (E1, E2, E3; E all three)
    double alpha;          // MODEL ALPHA= (0.05)
};

// The row-label work area of a BY group: one effect-name line, the level
// cells of one table row and the widths measured over the design columns.
// Cells are blank-filled and never NUL-terminated.
struct PelLabelArea {
    char* name_buffer;          // longest effect name of the fixed model + 200 bytes
    int32_t name_size;
    char* cells;                // CLASS cells, one spare byte, then the constructed cells
    int32_t cells_size;
    int32_t cell_width;         // longest formatted CLASS level text of the model (at least 1)
    int32_t constructed_at;     // where the constructed cells begin
    int32_t constructed_width;  // longest level text of a constructed variable
    int32_t class_count;
    int32_t constructed_count;
    int32_t* text_lengths;      // per CLASS variable: length of the text now in its cell
    double* values;             // per CLASS variable: its numeric level value, or ._
    int32_t* width_all;         // per CLASS variable: longest text over fixed and random columns
    int32_t* width_fixed;
    int32_t* width_random;
    int32_t* constructed_widths;  // per constructed variable, fixed model
    int32_t effect_width_all;     // 0 until label_column_widths has run
    int32_t effect_width_fixed;
    int32_t effect_width_random;
    int32_t design_columns;
};

// One distribution's fit statistics, on the scale the objective factor turns
// into the -2 log-likelihood scale (the Pearson statistic as shown).
struct PelDistStats {
    double objective;
    double aic;
    double aicc;
    double bic;
    double caic;
    double hqic;
    double reserved6;
    double cond_objective;  // the conditional log likelihood given the random effects, same scale
    double reserved8;
    double pearson_chisq;
    int32_t code;        // distribution code; any other code: the totals record
    const char* label;   // may be null
    double obs_count;    // observations of this distribution
};

// One displayed covariance parameter.
struct PelCovParmRow {
    const char* name;     // "Intercept", "Residual", ...
    const char* subject;  // subject effect name, null: none
    int32_t index;        // position in the parameter vector
    uint8_t has_se;       // a standard error applies
    uint8_t one_sided;    // tested one-sided (a variance bounded below by 0)
    const char* group = nullptr;  // GROUP= effect and level ("g a"), null: none
    // With a profiled scale: 1 when the parameter follows the scale, 2 when
    // it follows its square root, 0 otherwise; ratio_one marks the profiled
    // scale itself (its ratio to itself is 1).
    uint8_t scale_kind = 0;
    uint8_t ratio_one = 0;
};

// What a fit leaves for the result tables. Filled by the fit drivers.
struct PelFitSummary {
    // Fixed-effects solution and the covariance of the estimates.
    double* solution;     // every design column, or the non-singular ones when compressed
    double* covb;         // packed symmetric (upper triangle by columns)
    // The model-based covariance, same layout, while an adjusted one (the
    // empirical sandwich or the Kenward-Roger adjustment) stands in covb;
    // null otherwise.
    const double* covb_model;
    const char* pivots;   // one character per design column: '1' non-singular
    int32_t rank;
    uint8_t compressed;   // solution, covb and gradient hold the non-singular columns only
    uint8_t adjusted;     // an adjusted covariance is in force (the adjusted labels)
    uint8_t cl;           // confidence limits wanted
    uint8_t fixed_optimised;
    double alpha;
    double small_tolerance;     // values below it show as 0
    double singular_tolerance;
    const double* effect_df;    // per fixed effect; missing: none
    const double* gradient;     // null: no gradient column
    // Fit statistics.
    PelDistStats* dist_stats;   // one record, or one per distribution and a totals record
    int32_t dist_stat_count;
    uint8_t joint;              // a joint model of several distributions
    uint8_t true_likelihood;
    uint8_t variance_function;  // the fit has a variance function
    int32_t ic_option;          // 1 no information criteria, 2 the rank counted
    double objective_factor;    // 1 for LAPLACE, QUAD and COMPOSITE, else 2
    double residual_df;
    double freq_used;
    // Tests of fixed effects.
    const double* xpx;    // packed X'X (or X'WX) of the design, not swept; null: no tests
    uint8_t chisq;        // chi-square columns wanted
    uint8_t tests_wanted; // bit t-1: the Type t table (0 means Type 3 only)
    uint8_t coef_wanted;  // bit t-1: the Coef tables of the Type t hypotheses
    uint8_t intercept_tests;  // the intercept's row is printed too
    // Covariance parameters.
    const PelCovParmRow* cov_parms;
    int32_t cov_parm_count;
    const double* cov_values;   // the parameter vector
    const double* asy_cov;      // packed asymptotic covariance of the parameters, null: none
    const double* cov_gradient; // null: no gradient column
    uint8_t wald_z;             // the Wald Z test wanted
    uint8_t wald_cl;            // Wald confidence limits wanted
    double covparm_alpha;       // their level: COVTEST ALPHA= (0 taken as MODEL ALPHA=)
    uint8_t odds_ratios;        // the MODEL statement asked for odds ratios
    // The profiled scale the parameters were multiplied by; 0 when the fit
    // profiles none.
    double ratio_scale;
    // The optimiser's verdict.
    const char* convergence_reason;  // null: no ConvergenceStatus table
    int32_t convergence_status;      // 0 converged
    uint8_t g_side;                  // the model has a G side (the "pdG" column)
    uint8_t g_positive_definite;
    // The Hessian of a fit without random effects: the fixed effects (when
    // they are optimised) then the scale parameters, packed.
    const double* hessian;
    double hessian_scale;       // the factor of a scale parameter's rows and columns
    uint8_t hessian_label;      // the optimisation's own label
    // Scale parameter rows of a fit without random effects.
    int32_t scale_count;
    const double* scale_values;  // one per scale row
    const double* scale_se;      // one per scale row, null: missing
};

}  // namespace ovr::peltrax

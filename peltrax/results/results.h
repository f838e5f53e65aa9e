// The result tables of a PELTRAX fit and the row labels they share (over
// the label work area and the fit summary of records/result_records.h), and
// the one dispatcher through which the drivers ask for a table by its code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "peltrax/records/fit_context.h"
#include "peltrax/records/result_records.h"

namespace ovr::effects {
struct ModelDesc;
struct ModelVarEntry;
}

namespace ovr::peltrax {

struct LayoutPosition;

struct CovParmDescriptor;
struct MatrixSummary;

// The Subject column of the covariance parameters of G: the SUBJECT= effect
// the RANDOM statements share ("classroom(school)" for a nested one), null
// without one.
const char* covparm_subject(PelFitContext* ctx);
// The Subject of one covariance parameter's row: the shared SUBJECT= effect
// when there is one, else the SUBJECT= effect of the parameter's own RANDOM
// statement (crossed statements name different subjects); null for R-side
// parameters and statements without one.
const char* covparm_row_subject(PelFitContext* ctx, const CovParmDescriptor& dsc);

// The CLASS entry of a categorical response (its levels in the response's
// order), null for another response.
const effects::ModelVarEntry* response_entry(const PelFitContext* ctx);

// ---- Row labels ----

// The label area of the current group, made on first use in each group.
PelLabelArea* label_area(PelFitContext* ctx);

// The one-line text of a level combination: the effect name (left blank with
// omit_name) and its level texts, each followed by a blank, within
// (longest effect name + 200) bytes. Returns the length without the last blank.
int32_t subject_label(char* buffer, const effects::ModelDesc& model, int32_t effect, int32_t column,
                      bool omit_name);
// "RSmooth(a, b)" or "P-Spline(a, b)" of the names, within `size` bytes
// (",..." for names that do not fit). Returns the text length + 1.
int32_t smoother_effect_name(char* buffer, int32_t size, int32_t type_code, const char* const* names,
                             int32_t count);
// The label cells of design column `column` of `effect`: the effect name into
// `name` (blank-filled to name_size), and per CLASS variable its cell, text
// length and numeric value. keep: cells of other variables are left alone.
// Returns the effect-name length.
int32_t fill_level_values(PelLabelArea* area, char* name, char* cells, int32_t* lengths, double* values,
                          const effects::ModelDesc& model, int32_t effect, int32_t column, int32_t cell_width,
                          bool keep);
// As fill_level_values, with every CLASS variable's formatted text.
int32_t fill_row_label(PelLabelArea* area, char* name, char* cells, int32_t* lengths, double* values,
                       const effects::ModelDesc& model, int32_t effect, int32_t column, int32_t cell_width,
                       bool keep);

// The cursor over the fixed-effects design columns. Row 0 starts it.
struct LabelCursor {
    int32_t effect;
    int32_t column;
    int32_t columns;
};
int32_t next_by_level_values(PelFitContext* ctx, int32_t row, LabelCursor* cursor);
// One level column of the current table per CLASS variable that has a level
// in some fixed-effects design column, over the label area's cells.
void add_level_columns(PelFitContext* ctx, PelLabelArea* a);
// One column per constructed variable (a spline, a multimember effect, ...)
// that labels some fixed-effects design column, headed by its name.
void add_constructed_columns(PelFitContext* ctx, PelLabelArea* a);
// Measures the effect and level widths over every fixed and random design
// column. Returns the overall effect width.
int32_t label_column_widths(PelFitContext* ctx);

// ---- Tables ----

// Request codes of print_result_tables.
enum ResultTable : int32_t {
    kTableModelInfo = 0,
    kTableClassLevels = 1,
    kTableNObs = 2,
    kTableResponseProfile = 3,
    kTableDimensions = 4,
    kTableParameterEstimates = 5,
    kTableCovB = 6,
    kTableCorrB = 7,
    kTableCovBI = 8,
    kTableHessian = 9,
    kTableStandardized = 10,
    kTableFitStatistics = 12,
    kTableCovParms = 13,
    kTableAsyCov = 14,
    kTableAsyCorr = 15,
    kTableOptInfo = 16,
    kTableSolutionR = 17,
    kTableG = 28,
    kTableKdTree = 33,
    kTableKnotInfo = 34,
    kTableConvergence = 36,
    kTableCovParmsFixed = 37,
    kTableV = 40,
    kTableHessianCov = 45,
    kTableCondFitStatistics = 46,
    kTableCovBDetails = 47,
    kTableCovBModelBased = 48,
};

// Prints at most one table of the fit by its request code; codes outside
// 0..48 and codes without a table print nothing.
void print_result_tables(PelFitContext* ctx, int32_t code);
// The stage-table form of it.
int32_t print_result_tables_stage(PelFitContext* ctx, int32_t code);

// Writers the dispatcher hands tables to.
// kdTree (code 33) and KnotInfo (code 34) of every RSMOOTH statement that
// asks for them.
void write_knot_tables(PelFitContext* ctx, int32_t code);
void write_model_info(PelFitContext* ctx);
void write_class_levels(PelFitContext* ctx);
void write_nobs(PelFitContext* ctx);
void write_response_profile(PelFitContext* ctx);
void write_dimensions(PelFitContext* ctx);
void write_covb_table(PelFitContext* ctx, int32_t code);
// The covariance of the fixed-effects estimates as the table
// PredictionVariance (rows and columns of dropped columns 0); the driver asks
// for it after the Laplace approximation or quadrature when PREDVAR is given.
void write_prediction_variance(PelFitContext* ctx);
// CovB as the MODEL statement's COVB asks for it (code 6): with DETAILS, the
// model-based matrix first when an adjusted one is in force, and the
// CovBDetails summary after (839/909 when the two cannot be compared).
void write_covb_family(PelFitContext* ctx);
// The CovBDetails table of the model-based summary and, when not null, the
// adjusted one; the discrepancy row of the two.
void write_covb_details(PelFitContext* ctx, const MatrixSummary* model, const MatrixSummary* adjusted);
// Code 47: the summaries of the fit's matrices and their table.
void write_covb_details_of_fit(PelFitContext* ctx);
double covb_discrepancy(const MatrixSummary& model, const MatrixSummary& adjusted, double tolerance);
void write_parameter_estimates(PelFitContext* ctx, int32_t kind);
// StandardizedCoefficients: the estimates of the fit summary moved to the
// design columns (x - mean) / sd (the data pass's column statistics) for
// the table, then put back.
void write_standardized_coefficients(PelFitContext* ctx);
void write_fit_statistics(PelFitContext* ctx);
// The Hessian of a fit without random effects (code 9 with method -1);
// `compressed`: singular fixed-effects columns take no position.
void write_fixed_hessian(PelFitContext* ctx, bool compressed);
// The Hessian of a fit without random effects (code 9): of its summary, or
// of the optimisation when asked for during the fit.
void write_fit_hessian(PelFitContext* ctx);
// The Hessian of the objective over the covariance parameters the optimiser
// moves, one row each (code 9 of a fit with random effects).
void write_covparm_hessian(PelFitContext* ctx);
// The Hessian over the fixed effects and the covariance parameters together
// (code 45, after a fit by the Laplace approximation or quadrature): the
// fixed-effects rows labelled like the estimates, a singular column with no
// row.
void write_full_hessian(PelFitContext* ctx);
// Fit statistics of the conditional distribution given the random effects (code 46).
void write_cond_fit_statistics(PelFitContext* ctx);
// The set-up of the optimisation (code 16).
void write_opt_info(PelFitContext* ctx);
// The solutions for the random effects of the RANDOM statements that ask
// for them (code 17).
void write_solution_r(PelFitContext* ctx);
// A Coef table titled `title` (the next L-matrix number): the k rows over
// the p fixed-effects columns, then, when `lr` holds the rows' random part
// (k x subjects x columns per subject), over every subject's random columns
// with their Subject and Group. A multinomial response's rows run over the
// positions of its estimates' `layout` (p of them), each labelled with its
// design column and response level.
void write_coef_table(PelFitContext* ctx, const std::string& title, const std::vector<double>& l, int32_t k,
                      int32_t p, const std::vector<double>& lr = {},
                      const std::vector<LayoutPosition>* layout = nullptr);
// The ColumnNames table of the random-effects design columns (OUTDESIGN
// NAMES with Z): each column's effect, levels and group, and its variable
// name in the design data set.
void write_random_column_names(PelFitContext* ctx, const std::vector<std::string>& names);
// G of every RANDOM statement that asks for the form of the code (28 G,
// 29 its Cholesky root, 30 the root's inverse, 31 correlations, 32 inverse).
void write_g_tables(PelFitContext* ctx, int32_t code);
// V of the subjects the RANDOM statements list, in the form of the code (40
// to 44 in the order of 28 to 32).
void write_v_tables(PelFitContext* ctx, int32_t code);
// The optimiser's verdict as a text and a status code (code 36).
void write_convergence_status(PelFitContext* ctx);
// The asymptotic covariance (code 14) or correlation (15) of the covariance parameters.
void write_covparm_matrix(PelFitContext* ctx, int32_t code);
// Code 13 after an optimisation (optimised 1), code 37 otherwise (0).
void write_cov_parms(PelFitContext* ctx, int32_t optimised);

// The ParmSearch table of a PARMS search: a row per candidate point (the
// table opens with the first), closed at the end of the search.
void parm_search_row(PelFitContext* ctx, const double* point, int32_t n, double objective);
void parm_search_end(PelFitContext* ctx);
// The tests of fixed effects of Type 1, 2 and 3 (codes 18, 19 and 20) and
// the Coef tables of their L matrices, one per effect (codes 21, 22 and 23);
// other codes print nothing here.
void write_coef_tests_tables(PelFitContext* ctx, int32_t code, int32_t arg);

// The mean of each continuous variable of the model over the used
// observations, from the design's cross-products; missing where no effect
// has that variable as its only continuous one.
std::vector<double> covariate_means(PelFitContext* ctx);

// Odds ratios of the main effects of a logit model: every level of a CLASS
// effect against its last level, and a unit change of a continuous effect.
void odds_ratio_estimates(PelFitContext* ctx);

// After a successful fit: the parameter estimates and the tests of fixed
// effects, as the fit summary asks.
void postfit_inference(PelFitContext* ctx);
// The item store's part of the fit, when a STORE statement opened one: the
// solution and its packed covariance over every estimate (the hand-over's
// inference record), and after the fit the pivot mask of the fixed effects
// (with the packed matrix of a multinomial fit without random effects).
struct PelHandoverRecord;
void item_store_inference_record(PelFitContext* ctx, PelHandoverRecord* r);
void item_store_postfit(PelFitContext* ctx);
// The same after a fit whose driver has printed the estimates when they were
// asked for: the estimates (unless printed), the tests and the odds ratios. 0.
int32_t postfit_tables(PelFitContext* ctx);

// X'X of the design columns over the used observations of the group's data
// work file, not swept: the dependencies among the columns that the tests of
// fixed effects and the estimability of linear combinations read. Null when
// a record cannot be read back.
double* design_cross_products(PelFitContext* ctx);

// The summary of a fit without random effects, made after its run: the
// estimates, their covariance from the inverse of the final Hessian, the
// scale parameter, fit statistics, per-effect df and the design's
// cross-products. 0, or 1 when the final Hessian cannot be formed. Fits with
// random effects leave it alone (0).
int32_t fixed_fit_summary(PelFitContext* ctx);
// The summary of a fit of a multinomial response without random effects:
// estimates and covariance in the tables' layout (cumulative links: the
// k - 1 cut-points, then the columns after the intercept; generalized
// logits: each design column once per category other than the reference
// one), fit statistics, convergence. 0, or 1 without a Hessian.
int32_t multinomial_fit_summary(PelFitContext* ctx);
// The pieces every fit summary shares: the options of the tables the fit
// requests carry; the per-effect df (DDF= where given, else the residual df,
// none with DDFM=NONE) and the fit statistics of the one distribution.
void summary_requests(const PelFitContext* ctx, PelFitSummary* s);
void summary_tests_and_statistics(PelFitContext* ctx, PelFitSummary* s);
// The same for a pseudo-likelihood fit with random effects; 1 when the fit
// left no solution to report.
int32_t random_fit_summary(PelFitContext* ctx);
// The containment df of every fixed effect of a fit with G-side random
// effects into effect_df (one per effect). False, effect_df untouched, when
// the layout has R-side or replicated blocks or the widened design is too
// large to rank. residual_df, when given, receives the observations less
// the rank of [X Z].
bool containment_effect_df(PelFitContext* ctx, double* effect_df, double* residual_df = nullptr);
// Whether G was positive definite at the last evaluation of a fit with
// random effects.
bool g_positive_definite(const PelFitContext* ctx);

}  // namespace ovr::peltrax

// The estimation control of PELTRAX: the fixed-effects fit that opens every BY
// group, the estimation driver, the optimiser configuration and its callbacks,
// the pseudo-likelihood loop and its evaluation, the fit criteria and the
// scaling of parameters and design columns.
#pragma once

#include <cstdint>
#include <vector>

#include "peltrax/records/fit_context.h"
#include "peltrax/records/est_records.h"

namespace ovr::peltrax {

// ---- Fit drivers ----------------------------------------------------------------------
// -1 the fit without G-side random effects is complete; -2 the estimation driver
// runs next; any other value fails the group.
int32_t parms_start_values(PelFitContext* ctx);
// 0 the fit is complete, else the group's status (1, 7, 18, 23, 35, 41, ...).
int32_t estimate_model(PelFitContext* ctx);
// Closes the optimiser module when it is loaded (operation 0).
void close_optimizer(PelFitContext* ctx);

// Information criteria of the fit without random effects, per distribution and
// in the totals record of a by-observation model; of a fit with random effects
// into the first accumulator (from OptimState final_objective).
void fixed_fit_statistics(PelFitContext* ctx);
void random_fit_statistics(PelFitContext* ctx);

// Moment starts of the scale parameters into the optimisation vector x, by
// distribution (a PARMS value where one was given).
void scale_parameter_starts(PelFitContext* ctx, double* x);

// Starting fixed effects and scale parameters of a BY group into the
// optimisation vector: multinomial intercepts from the category
// frequencies; for an identity link the least-squares solution of the data
// pass; with a variance of the statements a weighted least-squares fit of
// the working response; for an intercept-only model the link of the mean
// response; else the best of the least-squares solution, zeros and ones by
// objective. 0, or 5 when no candidate gives a computable objective.
int32_t fixed_effects_start_values(PelFitContext* ctx);
// The weighted least-squares fit of the working response at the current
// fixed effects, z = x'b + (y - mu)/(dmu/deta) with weights
// w f (dmu/deta)^2 / V, accumulated over host threads when the context has
// observation chunks (serially otherwise) into xy (packed [X z], order
// p + 1), swept, its solution gathered into the vector. 0, or 5 when no
// observation was usable.
int32_t least_squares_start(PelFitContext* ctx, double* xy);
// The two routines of the threaded pass: fills a chunk with working rows
// (main thread), adds a chunk's rows into its own cross-products store.
void lsq_fill_chunk(void* chunk, int32_t* status, int32_t worker);
int32_t lsq_chunk_crossproducts(void* chunk);
// Newton fit of generalized-logit intercepts t to the category proportions
// counts / (N + 1 when a category is empty), the reference category's held at
// `held_value`: writes the K - 1 others in level order and returns 1 once
// the largest change is below 1e-4; 0 when 50 steps do not get there.
int32_t multinomial_intercept_start(const double* counts, int32_t K, int32_t reference, double held_value,
                                    double tolerance, double* intercepts);

// ---- Optimiser configuration ----------------------------------------------------------
// 0 ready, 1 failure, 16 nothing to optimise.
int32_t prepare_optimizer(PelFitContext* ctx, int32_t method, int32_t keep);
int32_t setup_optimizer_parameters(PelFitContext* ctx, int32_t from_method, int32_t to_method);

// The k - 2 rows -x_r + x_(r+1) >= 0 over n parameters that keep the
// cut-points of an ordinal model with k categories increasing (none below 3).
void build_ordinal_constraints(PelFitContext* ctx, int32_t categories, int32_t n);
// Hands the fit's equality and ordering rows to the optimiser.
void register_constraints(PelFitContext* ctx);
// Under the Laplace approximation and quadrature the cut-points of a
// cumulative response lead the vector and each must exceed the one before:
// k - 2 ordering rows for k categories, handed to the optimiser (none
// otherwise).
void ordinal_ordering_rows(PelFitContext* ctx);

// ---- Callbacks and convergence status -------------------------------------------------
int32_t optimizer_objective_callback(OptimizerBridge* bridge);
int32_t optimizer_gradient_callback(OptimizerBridge* bridge);
int32_t optimizer_hessian_callback(OptimizerBridge* bridge);
int32_t optimizer_constraint_row_callback(OptimizerBridge* bridge, int32_t index, double* row,
                                          double* rhs);
int32_t optimizer_iteration_callback(OptimizerBridge* bridge);
// 0 accepted, 7 not converged cleanly.
int32_t convergence_status_text(OptimizerBridge* bridge, int32_t code);
// Why a run of the optimiser stopped with a code from -11 to -1: the
// bridge's own text when it has one, else the procedure's text for the code;
// at most size - 1 bytes and a zero into `reason`. Its length.
int32_t optimizer_stop_reason(OptimizerBridge* bridge, int32_t code, char* reason, int32_t size);
// The status after an outer loop; rewrites *code.
void set_convergence_status(PelFitContext* ctx, int32_t iterations, int32_t converged,
                            int32_t* code, int32_t stop_reason);
// 17 when some x[i] lies outside [lower[i], upper[i]], else 0.
int32_t check_parameter_bounds(const double* x, const double* lower, const double* upper,
                               int32_t n);

// ---- Evaluation and fit criteria ------------------------------------------------------
int32_t pl_eval(PelFitContext* ctx);
int32_t reset_accumulators(PelFitContext* ctx, int32_t level);
void update_fit_criteria(PelFitContext* ctx, int32_t which);

// ---- Pseudo-likelihood loop -----------------------------------------------------------
int32_t pl_outer_loop(PelFitContext* ctx);
// After a run whose criterion was met (code 1 to 10): the point is checked
// by ridged Newton-Raphson (Newton decrement against GCONV, a positive
// definite Hessian over the free parameters), which goes on from there
// where the check fails. The run's code when the point is confirmed at
// once, else the code of the continued run.
int32_t continue_to_verified_optimum(PelFitContext* ctx, int32_t code);
// A saddle of the objective or a bound of 0 it wants to leave, at the point
// a run stopped: true, with the vector moved to a lower point off it.
bool leave_saddle(PelFitContext* ctx);
// The processing mode of the linearised engine's evaluations of a group with
// random effects: the per-subject, whole-data or block routes where they
// avoid a V of the order of a subject's rows, else the mode is left as it is.
// Called before the group's first evaluation (starting values included).
void choose_processing_mode(PelFitContext* ctx);
int32_t update_solutions(PelFitContext* ctx, int32_t subject_specific, int32_t final_pass);
// Random-effects solutions of every subject at the fixed-effects solution b
// (the response row of the swept cross-products), u_s = G Z_s'V_s^-1 (y_s -
// X_s b), into re_solution. With the prediction flag, while
// predict_by_subject is set, each subject's prediction-error terms go to
// re_cov_blocks and re_fixed_cov_blocks (phi (C_s + K_s (X'V^-1X)^- K_s') and
// -phi K_s (X'V^-1X)^-, K_s = G Z_s'V_s^-1 X_s) and re_cov_ready is set.
// 0; 2 a subject not loaded; 31 V not invertible; 1016 no storage.
int32_t predict_re_solutions(PelFitContext* ctx, double* b, int32_t prediction);
double max_parameter_change(const double* a, const double* b, int32_t n, double tolerance,
                            uint8_t* absolute);

// ---- Starting values and bounds of the covariance parameters ---------------------------
struct RandomEffectRecord;
// Fills the defaults of one parameter set by covariance type where the set's
// given characters are '0'; 0.
int32_t default_covparm_start(const RandomEffectRecord* record, const char* given, double* values);
// Bounds of every covariance parameter by covariance type; LOWERB= and UPPERB=
// when apply is set (message 100 and the end of the step for crossed bounds).
// The covariance parameters are clamped into their bounds and copied into the
// optimisation vector.
void covparm_bounds(PelFitContext* ctx, int32_t apply);
// The position of a scale that adds to the rows' variances (the negative
// binomial's k fitted by pseudo-likelihood) in the covariance-parameter
// vector, or -1; `which` counts such scales (one per scaled distribution
// taken from the data).
int32_t added_scale_position(const PelFitContext* ctx, int32_t which = 0);
// The position of a residual variance that is a parameter of the
// optimisation (NOPROFILE), or -1.
int32_t residual_variance_position(const PelFitContext* ctx);
// Its starting value: the residual variance of the least-squares fit of the
// fixed effects, else 1.
double residual_variance_start(const PelFitContext* ctx);

// The group's random effects have no layout (the data pass named the
// statement and the reason): the fit is not attempted.
inline constexpr int32_t kRandomNotLaidOut = 1918;

// The note under the iteration history of a fit that scored: for how many
// iterations (up to `last`, the run's last) or that it was every one; a line
// of the output and of the log.
void scoring_note(PelFitContext* ctx, int32_t last);

// The derivative stores of the linear model of the pseudo-data for c
// covariance parameters, zeroed, from the BY group's pool (the terms record
// is cleared first).
void new_linear_fit_stores(PelFitContext* ctx, int32_t c);

// The starting solution of an optimisation (pseudo-likelihood and composite
// methods): one evaluation at the current covariance parameters whose
// expected-information equations give new covariance parameters (and the
// profiled scale), repaired by covparm_starting_values and put into the
// optimisation vector. 0, or 23 when the evaluation fails (the parameters
// are then as they were).
int32_t start_fixed_effects(PelFitContext* ctx);
// Repairs the covariance parameters statement by statement by covariance
// type: variances below the zero tolerance, correlations at or beyond 1 in
// magnitude, Cholesky-type and spatial parameters, and blocks that are not
// positive definite (ridged).
void covparm_starting_values(PelFitContext* ctx);
// Ridges the R-side LIN blocks that are not positive definite at the
// current parameters along the identity their matrices span, so that the
// starting evaluation has a V to invert.
void ridge_r_side_lin(PelFitContext* ctx);
// 0 when the record's block is positive definite at the parameter set, else
// 1.05 times the first shift of the ridge ladder that makes it so.
double covparm_block_ridge(PelFitContext* ctx, const double* set, const RandomEffectRecord* record);

// The PARMS grid search: 0 the best point is in covparms and the optimisation
// vector; 18 no point could be used; 22 the statement gives no values.
int32_t pel_parms_grid_search(PelFitContext* ctx);

// ---- Composite loop -------------------------------------------------------------------
// 0 converged, -8 not.
int32_t composite_outer_loop(PelFitContext* ctx);
int32_t composite_eval(PelFitContext* ctx);

// ---- Scaling --------------------------------------------------------------------------
// Multiplies (any direction but 'r') or divides ('r') the covariance parameters by
// x or sqrt(x) by their scale power; copy puts them into the optimisation
// vector. Returns 0, or 12 for a factor that is not positive and finite (the
// parameters are left as they are).
int32_t scale_covparms(PelFitContext* ctx, int32_t count, char direction, double x, uint8_t copy);
// The scale of distribution `code` (its scale position in the optimisation
// vector) read from `values`, which hold that vector from position `first`
// on; 1 for a distribution without a scale parameter.
double distribution_scale(const PelFitContext* ctx, int32_t code, const double* values, int32_t first);
// The scale of `dist_code` at the current parameters into `phi_value`.
void block_scale_weight(PelFitContext* ctx, int32_t dist_code);
void unscale_solution(PelFitContext* ctx, double* b);
void scale_solution(PelFitContext* ctx, double* b);
void unscale_covariance(PelFitContext* ctx, double* v);
void scale_covariance(PelFitContext* ctx, double* v);
void unscale_hessian(PelFitContext* ctx, double* h);
// A gradient by the parameters of the centred and scaled columns made the
// gradient by those of the columns as given (the parameters behind the
// fixed effects are left as they are).
void unscale_gradient(const PelFitContext* ctx, double* g);
// Leaves the centred and scaled working form after a fit without random
// effects: the solution, its covariances, the gradient copy and the fixed
// effects of the design columns are made those of the columns as given.
void leave_scaled_columns(PelFitContext* ctx);
// scale_solution and scale_covariance for columns given one by one: the
// estimates b and their packed covariance v (either may be null) of n
// columns with centres c and scales s, the intercept at position d (-1
// none), become those of the columns (x - c) / s; the gradient g (null
// allowed) becomes the gradient by the new parameters.
void standardize_estimates(const double* c, const double* s, int32_t n, int32_t d, double* b, double* v,
                           double* g);
// The fixed-effects block (full storage, p x p) of the joint solution's
// covariance, and with `re_fixed_cov_present` its random-effects rows, to the
// unscaled columns (divide) and back (multiply).
void divide_packed_by_scales(PelFitContext* ctx, double* v);
void multiply_packed_by_scales(PelFitContext* ctx, double* v);
void cumulate_cutpoints(PelFitContext* ctx, double* v, int32_t categories);
// Derivatives by cut-point increments to derivatives by the cut-points: entry
// j less entry j + 1 for j < categories - 2, in increasing order.
void difference_cutpoint_row(double* row, int32_t categories);
// The same for a packed matrix of the optimised parameters (the multinomial
// record's categories; all columns' order with its `all_columns`): P' A P on
// the leading cut-point block, P with ones on the diagonal and -1 below it,
// and each later row differenced as above.
void difference_cutpoint_block(PelFitContext* ctx, double* a);
// The generalized logits' k - 1 parameter sets of `category_set_size` values,
// category by category, to column by column (set i, column j from i p + j to
// j (k - 1) + i); `matrix` permutes rows and columns of a packed matrix.
void reorder_category_parameters(PelFitContext* ctx, double* v, int32_t matrix);
// The values in one generalized-logit parameter set: all design columns with
// the multinomial record's `all_columns`, else the kept ones.
int32_t category_set_size(const PelFitContext* ctx);

// Scatter (gather = 0) a packed vector over a '1'/'0' mask, or gather (1) the
// masked entries; n is the mask length.
void mask_scatter_vector(const double* from, double* to, const char* mask, int32_t n,
                         int32_t gather);

// ---- Quadrature -----------------------------------------------------------------------
// Sets the n-point rule in the quadrature state: 0, 41 without a state, 35
// when no rule could be formed.
int32_t gauss_hermite_rule(PelFitContext* ctx, int32_t n);
int32_t set_one_point_rule(PelFitContext* ctx);
// The number of points of METHOD=QUAD (QPOINTS=, or chosen from QMIN= on):
// 0, 35, 41, or the code of a failed first evaluation.
int32_t select_quadrature_points(PelFitContext* ctx);
// QCHECK: the objective at the converged estimates under the points in use
// and each larger count (step 2 below 10 points, then QFAC) up to QMAX.
// RelDiffConv and RelDiffPrev are relative to the converged objective and
// to the row before; ._ where no value was computed. The rule and objective
// in use are set back afterwards.
struct QuadCheckRow {
    int32_t points;
    double objective, rel_conv, rel_prev;
};
std::vector<QuadCheckRow> quadrature_check_rows(PelFitContext* ctx);
// The QuadCheck table of those rows, or 839/765 when no count follows the
// points in use.
void quadrature_check(PelFitContext* ctx);

// ---- Gauss-Hermite rules --------------------------------------------------------------
// Nodes and weights of the n-point rule for the weight exp(-x^2): 0, or 1016
// when no memory, or 35 when the eigenvalues could not be found.
int32_t gauss_hermite_nodes(int32_t n, double* nodes, double* weights);

}  // namespace ovr::peltrax

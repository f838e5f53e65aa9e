// The routines of the fit of the covariance parameters, on the estimation
// record. Each returns 0 for success unless its line says otherwise.
#pragma once

#include <cstdint>

#include "korvel/estimation/kor_estimation.h"

// ---- Set-up ----
// Defaults of the parameters (0, the residual variance 1, UN diagonals and
// AR(1) variances 1), the bounds, and the reset of the fit bookkeeping; the
// state is left at 1. With parms (k values) those are the starting values.
int32_t kor_init_covparms(KorEstimationState* s, const double* parms);
// Default values of one structure's parameters.
int32_t default_structure_values(const KorEstStructure& st, double* theta);
// The start of the geometrically anisotropic spatial structures (SP(EXPGA),
// SP(GAUGA), SP(SPHGA)): each scale tried at 0.5 and 1.5 and, for each,
// each angle at 0, pi/4 and 3pi/4 (all structures alike); theta keeps the
// candidate whose objective (with its constant) is smallest, ties to the
// later one; an unusable objective counts as DBL_MAX. The objective comes
// from the callback (null: the objective at the parameters). Returns the
// number of candidates tried (0 without such a structure).
int32_t kor_anisotropy_start(KorEstimationState* s, double (*objective)(void*) = nullptr,
                             void* context = nullptr);
// Position within an FA structure's parameters of the loading (i, i).
int32_t fa_diagonal_loading(const KorEstStructure& st, int32_t i);
// Elements of banded UN and UNR structures outside their bands and the
// first element of UN@UN's second factor: held at their starting values,
// so not estimated.
int32_t kor_held_parameter_count(const KorEstimationState* s);

// ---- State machine ----
// One step; returns the new state (negative: load the rows of subject_index
// and call again). 0 ends the fit; fit_done tells whether with estimates.
int32_t fit_iteration_step(KorEstimationState* s);
// Runs the machine to its end, loading rows through the entries.
int32_t kor_run_fit(KorEstimationState* s);

// ---- Objective ----
void kor_objective_pass_start(KorEstimationState* s);
int32_t kor_factor_subject_v(KorEstimationState* s);
// The diagonal of V_i = Z_i G Z_i' + R_i of the loaded subject (n values into
// d) at the current parameters, in the scale of the fit's V_i, without
// forming V_i; G is built afresh into g_matrix.
void variance_diagonal(KorEstimationState* s, double* d);
int32_t kor_subject_objective(KorEstimationState* s);
// The loaded subject's terms of the objective pass, added to the record's
// sums (what kor_subject_objective does after a pass's start).
int32_t kor_objective_subject_terms(KorEstimationState* s);
int32_t kor_finish_objective(KorEstimationState* s);
// Counts an objective evaluation; 1 when MAXFUNC is passed or the time
// limit (MAXTIME=) is reached in the bounded fit.
int32_t kor_count_evaluation(KorEstimationState* s);
// The steady clock in seconds (the time limit measures the fit with it).
double kor_clock_seconds();
// -2 (restricted) log-likelihood with the constant N* log(2 pi).
double kor_minus_two_log_likelihood(const KorEstimationState* s);
// Objective, and objective with gradient and Hessian, at the parameters in
// cov_parms (whole passes over the subjects through the state machine).
double kor_objective_at_params(KorEstimationState* s);
int32_t kor_derivatives_at_params(KorEstimationState* s);

// Numerical gradient and Hessian (packed) of the objective at cov_parms by
// central differences (PNUMDER); non-zero when the objective is not usable.
int32_t kor_numerical_derivatives(KorEstimationState* s, double* gradient, double* hessian);

// ---- Derivatives ----
void kor_derivative_pass_start(KorEstimationState* s);
// With given values of the random effects (random_effect_values): their
// term sum_i b_i'G^-1 b_i at the G in g_matrix, and its derivative pieces
// added to sum_quad, sum_cross and sum_quad_ab (G and its derivatives
// prepared). Nothing without them.
double kor_random_effect_values_quad(KorEstimationState* s);
void kor_random_effect_values_derivatives(KorEstimationState* s);
// count zero-filled doubles from the estimation's pool (sizes checked; a
// failure ends the step).
double* kor_estimation_doubles(KorEstimationState* s, double count);
// The traces of the further Kenward-Roger term at the final estimates, one
// per covariance parameter: t_k = tr(P w P V_k) with P = V^-1 - V^-1 X Phi X'V^-1,
// Phi (packed) the unadjusted covariance of the fixed effects and
// w = sum_ab W_ab V_ab over the second derivatives of V, W the asymptotic
// covariance of the parameters. A pass of its own over the subjects; the
// current subject is loaded again at the end. Returns 0, 1 when it cannot
// be formed (the sparse road, or a V_i that is not positive definite).
int32_t kor_kr2_traces(KorEstimationState* s, const double* phi, double* t);
int32_t kor_subject_derivatives(KorEstimationState* s);
// The loaded subject's terms of the derivative pass (see kor_objective_subject_terms).
int32_t kor_derivative_subject_terms(KorEstimationState* s);
int32_t assemble_newton_system(KorEstimationState* s);
// The asymptotic covariance of the parameters, 2 H^-1 (H the Hessian of the
// objective, observed unless scoring), into asymptotic_cov; returns the rank.
int32_t kor_asymptotic_covariance(KorEstimationState* s);

// ---- Iterations ----
// Convergence test: 0 go on, 100 evaluate again (step halved), 2 converged,
// 3 final without iterating, -1 MAXITER, -2 halving limit, -3 no usable
// objective at the starting values; within the bounded fit 0 converged, 1 go
// on, -(k+1) release parameter k.
int32_t kor_iteration_history(KorEstimationState* s);
int32_t newton_step_with_shortening(KorEstimationState* s);
// The Newton step's parameter check: 0 when the parameters describe valid
// structures (no negative variance of VC, UN, AR(1), SP, TOEP or FA; the
// correlations of AR(1), SP(POW), SP(POWA) and SP(LEAR) inside the unit
// circle), else 1 at the first invalid structure, after a note in the log.
int32_t check_covparms(KorEstimationState* s);

// ---- Starts ----
int32_t kor_mivque0_estimates(KorEstimationState* s);
void repair_mivque0_estimates(KorEstimationState* s);
double smallest_pd_ridge(KorEstimationState* s, const KorEstStructure& st);

// ---- Bounded fit ----
struct KorActiveSetProblem {
    double* work = nullptr;              // packed n + n doubles
    double* hessian = nullptr;           // packed n
    double* gradient = nullptr;          // n
    double* reduced_gradient = nullptr;  // n
    double* previous_parameters = nullptr;
    double* parameters = nullptr;
    const double* lower_bounds = nullptr;
    const double* upper_bounds = nullptr;
    uint8_t* free_marks = nullptr;   // n
    int32_t* active_list = nullptr;  // 2n
    double objective_value = 0;
    double previous_objective_value = 0;
    // General constraints (simple_bounds 0): the rows (n coefficients each,
    // equalities first) and right-hand sides; the factorisation of the active
    // rows: their transposes reduced by Householder reflections (n x n by
    // rows, the triangle R in the leading columns), the reflections (packed
    // n) with their scales (n), and the n x n scratch of the directions
    // orthogonal to the active rows. Here work needs packed n + n doubles.
    const double* constraint_rows = nullptr;
    const double* constraint_rhs = nullptr;
    double* constraint_factor = nullptr;
    double* reflectors = nullptr;
    double* reflector_scales = nullptr;
    double* null_space = nullptr;
};
using KorObjectiveCallback = double (*)(void* context);
using KorDerivativeCallback = int32_t (*)(void* context);
using KorReportCallback = int32_t (*)(void* context);
// 0 converged, 1 iteration limit or no progress, 3 ridge limit, 4 converged
// with a Hessian not positive definite, 5 infeasible start.
int32_t active_set_minimize(void* context, KorActiveSetProblem* problem,
                            KorActiveSetOptions* options, double* ridge,
                            KorObjectiveCallback objective, KorDerivativeCallback derivatives,
                            KorReportCallback report);
// Multipliers of the active general constraints at the current gradient
// (g = sum lambda_j a_j over the active rows, in the order of active_list)
// into lambda; returns the norm of the part of g they leave unexplained.
// A negative multiplier of an inequality marks it for release.
double active_set_multipliers(const KorActiveSetProblem* problem, const KorActiveSetOptions* options,
                              double* lambda);
int32_t kor_bounded_fit(KorEstimationState* s);

// The estimation's own record: what the fit of the covariance parameters of
// one BY group reads (dimensions, structures, settings, the rows of the
// current subject) and the small state it owns (parameters, objective terms,
// gradient, Hessian, status, iteration). The driver keeps one of these as the
// estimation sub-record of its fit context and binds its fields to it; the
// estimation never reads the fit context's other fields.
//
// Storage conventions: symmetric matrices are packed (lower triangle by rows,
// element (i, j), j <= i, at i(i+1)/2 + j); dense matrices by rows.
//
// Parameters: the covariance parameters theta[0..k-1] in the order of the
// structures; the residual variance, when it is a parameter, is the last of
// them (residual_index = k-1), and the slot theta[k] always holds the residual
// variance of the last objective pass.
#pragma once

#include <cstdint>

#include "common/host/abi/host_abi.h"
#include "korvel/matrix/kor_sweep_packed.h"
#include "korvel/records/kor_covariance_types.h"

// Convergence codes beyond the bounded fit's own (0, 1, 3, 4, 5 and the stop
// codes 2 and -2): the iteration limit of the Newton road, and no code yet.
inline constexpr int32_t kConvergenceIterationLimit = -1;
inline constexpr int32_t kConvergenceNotEvaluated = 2;
inline constexpr int32_t kConvergenceDidNotConverge = 1;
inline constexpr int32_t kNoConvergenceStatus = -100;
// The stop code of a fit that passed its time limit (MAXTIME=).
inline constexpr int32_t kConvergenceTimeLimit = -3;
// The active-set minimiser's status when one line search needed more
// halvings than its options allow.
inline constexpr int32_t kActiveSetHalvingLimit = 6;

struct KorEstimationState;
struct KorFitContext;

// One covariance structure as the estimation sees it (the starting values,
// bounds and checks of its parameters); its G or R elements come from the
// covariance structures of the fit context (kor_cov_binding.h).
struct KorEstStructure {
    uint32_t type = kCovVc;        // the context's type code (kCov*)
    int32_t order = 1;             // n: the order of its block
    int32_t first_parm = 0;        // index of its first parameter
    int32_t parm_count = 1;        // d
    uint8_t r_side = 0;            // REPEATED (R) side
    uint8_t leading_variance = 1;  // v: the first parameter is its own variance
    int32_t g_offset = 0;          // G side: first random column of the block
    int32_t block_count = 1;       // G side: copies of the block along the diagonal
    int32_t subtype = 0;           // SP kind (kSp*); TOEP, UN band count
    int32_t coord_count = 0;       // SP coordinates
    int32_t variance_count = 0;    // FA: leading variances of D (0, 1 or n)
    int32_t product_order = 0;     // direct products: order of the first (UN) factor
};

// The fit state (the state machine's field).
enum KorFitState : int32_t {
    kFitStop = 0,
    kFitStart = 1,
    kFitObjectivePass = 3,
    kFitEndObjective = 4,
    kFitConvergenceTest = 5,
    kFitDerivativePass = 6,
    kFitNewtonSystem = 7,
    kFitNewtonStep = 8,
    kFitHold = 10,
    kFitMivque0 = 14,
    kFitDataPass = 15,
    kFitBounded = 16,
    kFitAnova = 17,
};

// Methods: kMethodReml and kMethodMl of the driver's records.

// The neighbours the estimation calls: the driver's row loader, the
// covariance structures' G and R builders (kor_bind_cov_structures) and the
// Cholesky factorisation.
struct KorEstimationEntries {
    // Loads the rows of subject subject_index into the record's row view.
    int32_t (*load_subject_rows)(KorEstimationState* s);
    // Packed G (order q) at the current parameters.
    void (*build_g)(KorEstimationState* s, double* g);
    // First derivative of G in parameter t (packed); returns 0 when it is identically 0.
    int32_t (*g_first_derivative)(KorEstimationState* s, int32_t t, double* out);
    // Second derivative of G in t and u (packed); returns 0 when it is identically 0.
    int32_t (*g_second_derivative)(KorEstimationState* s, int32_t t, int32_t u, double* out);
    // Packed R block of the current subject (order n) at the current parameters.
    void (*build_subject_r)(KorEstimationState* s, double* r);
    // The diagonal of that R block (n values) without forming the block; may
    // be null, and then the block is built and its diagonal read.
    void (*subject_r_diagonal)(KorEstimationState* s, double* d);
    // First and second derivatives of the R block; 0 when identically 0.
    int32_t (*build_subject_r_deriv1)(KorEstimationState* s, int32_t t, double* out);
    int32_t (*build_subject_r_deriv2)(KorEstimationState* s, int32_t t, int32_t u, double* out);
    // Cholesky factor of packed a (order n) in place, pivot tolerance tol x |diagonal|
    // (the matrix library's packed Cholesky); returns 0, or 1 when a pivot is
    // not taken or the factorisation stopped.
    int32_t (*packed_cholesky)(KorEstimationState* s, double* a, int32_t n, double tol);
    // Writes one IterHistory row (iteration, evaluations, objective with its
    // constant, criterion) from the record; may be null.
    void (*report_row)(KorEstimationState* s);
    // The label of the current subject in the notes of the fit (the level
    // of its SUBJECT= effect) into buffer, at most size - 1 characters and a
    // terminating zero; returns its length, 0 when the subject has none. May
    // be null: the subjects are then numbered.
    int32_t (*subject_label)(KorEstimationState* s, char* buffer, int32_t size);
    // Runs the whole objective or derivative pass (the state's code) at once
    // after its start: 1 when it did (the sums in place, subject_index on
    // the last subject), 0 when the pass goes on subject by subject. May be
    // null.
    int32_t (*whole_pass)(KorEstimationState* s, int32_t pass);
    // G^-1 (packed, order q) at the current parameters and log det G: 1 when
    // G is positive definite, 2 when it is diagonal with some variances 0
    // (their rows of the inverse 0, log det G over the others), 0 otherwise.
    // May be null: the equations then invert G themselves.
    int32_t (*g_inverse)(KorEstimationState* s, double* out, double* log_det);
    // Loads the current subject's rows again: with their design rows x and
    // z (design 1; the later loads give them too), or without them (design
    // 0, this load only: the equations route reads the set-up's
    // cross-products instead). 0, or 1 on failure. May be null: the loader
    // then always gives the design rows.
    int32_t (*load_rows_design)(KorEstimationState* s, int32_t design);
};

// Rows of the current subject, as the row loader delivers them.
struct KorSubjectRows {
    int32_t n = 0;
    const double* x = nullptr;          // n x p
    const double* z = nullptr;          // n x q
    const double* y = nullptr;          // n
    const double* weights = nullptr;    // n, or null
    const int32_t* position = nullptr;  // n time indexes of the R structures, or null (row order)
    // n residuals given by the caller (MODEL MODRES=), or null: with them the
    // objective's residual quadratic form is m'V^-1 m instead of that of
    // y - X beta (see caller_residual).
    const double* modres = nullptr;
};

// Options and state of the active-set minimiser.
struct KorActiveSetOptions {
    int32_t parameter_count = 0;
    int32_t active_count = 0;
    int32_t max_iterations = 50;
    int32_t recompute_on_ridge = 0;
    int32_t no_expansion = 1;
    double tolerance = 1e-6;
    double max_ridge = 1024;
    double ridge_start = 0.3125;
    double ridge_factor = 4;
    // The first trial of each line search, as a multiple of the Newton step
    // (the trial is never beyond half the largest feasible step).
    double first_step = 1.0;
    // The largest number of halvings of the step in one line search; more
    // end the minimisation with kActiveSetHalvingLimit. Negative: halve
    // until the step is below the parameters' resolution.
    int32_t max_halvings = -1;
    int32_t report_start = 0;  // report the starting point before the first iteration
    // 1: lower and upper bounds per parameter; 0: general linear constraints
    // (the first equality_count rows a'x = b, then inequality_count rows
    // a'x >= b) instead of the bounds.
    int32_t simple_bounds = 1;
    int32_t equality_count = 0;
    int32_t inequality_count = 0;
};

// Result of a fit for the tables and for inference.
struct KorEstimationState {
    // ---- Neighbours and memory ----
    KorEstimationEntries entries{};
    HostPool* pool = nullptr;  // the fit's pool: every array of the record
    KorSweepBinding sweep{};   // sweep extension and THREADEDSWEEP order
    void* driver = nullptr;    // the driver's context, for its entries
    KorFitContext* cov_context = nullptr;  // the covariance structures and their work arrays
    uint8_t residual_profiled = 0;         // residual_index scales the structures
    uint8_t* scale_parms = nullptr;        // k + 1: how the parameter scales with it (KorParmScale)
    double* cov_work = nullptr;            // a packed R_i or G of the structures
    int64_t cov_work_size = 0;             // its length (G's once G is built)
    // The sparse road (kor_sparse_route.h), or null: then every pass is one
    // call over the whole group's equations.
    struct KorSparseRoute* sparse_route = nullptr;
    // The group is one subject whose V would have the order of all its rows,
    // with R = sigma2 W^-1: the passes absorb the random effects through the
    // equations of the fixed and random effects instead (kor_mme_route.h),
    // and the buffers of order max_subject_rows squared are made only when
    // a subject falls back to V.
    uint8_t mme_route = 0;
    struct KorMmeWork* mme_work = nullptr;
    // The subject's weighted cross-products [X Z y]'W[X Z y] (packed, order
    // p + q + 1) as the set-up summed them, or null. The equations route
    // reads them when the loader left the design rows out (rows.x null), so
    // the passes never hold the rows of X and Z.
    const double* mme_equations = nullptr;

    // ---- Dimensions ----
    int32_t fixed_count = 0;           // p
    int32_t subject_random_count = 0;  // q
    int32_t cov_parm_count = 0;        // k
    int32_t residual_index = -1;       // index of the residual variance, -1 when none
    int32_t subject_count = 0;
    int32_t observation_count = 0;  // N
    int32_t max_subject_rows = 0;
    int32_t structure_count = 0;
    const KorEstStructure* structures = nullptr;

    // ---- Settings ----
    int32_t method = kMethodReml;
    int32_t criterion_kind = 2;
    int32_t max_iterations = 50;
    int32_t max_evaluations = 150;
    int32_t halving_limit = 10;  // of the Newton road's rise test
    // The bounded fit's line searches: the largest number of halvings of one
    // step (negative: no limit but the parameters' resolution) and the first
    // trial as a multiple of the Newton step.
    int32_t line_search_halvings = -1;
    double first_step = 1.0;
    double convergence_tolerance = 1e-8;
    double scoring_iterations = 0;
    // The time limit of the fit in seconds (negative: none) and the steady
    // clock's reading, in seconds, when the fit of the group started.
    double max_time = -1;
    double start_time = 0;
    double singular_tolerance = 1.110223024625157e-12;
    double chol_tolerance = 1.110223024625157e-12;
    double small_tolerance = 1.110223024625157e-12;
    uint8_t absolute_criterion = 0;
    uint8_t bounded_fit = 1;
    uint8_t mivque0_start = 1;
    uint8_t mivque0_method = 0;
    uint8_t no_bound = 0;
    uint8_t parms_given = 0;
    uint8_t newton_after_start = 0;
    uint8_t final_derivatives_wanted = 1;
    uint8_t extra_objective_pass = 0;
    uint8_t scoring = 0;
    // Under REML the expected Hessian of Fisher scoring carries the terms of
    // log det X'V^-1X with the sign of the expected information of the
    // restricted likelihood (modified scoring); when clear, with the sign of
    // their own second derivatives.
    uint8_t scoring_modified = 1;
    uint8_t report_iterations = 1;
    // The iterations show their parameters (ITDETAILS): IterHistory carries
    // one column for each, a change of the rank of X'V^-1X is noted, and so
    // is a V that is not positive definite at a trial point of the bounded fit.
    uint8_t report_parameters = 0;
    // When the first convergence test asks for more iterations, walk the
    // subjects once more (so the row loader can gather its data while
    // data_pass_active is set) and end with the estimates as they are.
    uint8_t data_pass_wanted = 0;
    uint8_t data_pass_active = 0;
    // G is diagonal (variance components only): its off-diagonal elements
    // are 0 and per-row products with it read the diagonal alone.
    uint8_t g_diagonal = 0;
    // The residuals of the objective are the caller's (rows.modres): the
    // quadratic form sums m_i'V_i^-1 m_i over the subjects, the fixed effects
    // still come from y, and the residual does not move with beta, so its
    // derivatives carry no terms through the solution.
    uint8_t caller_residual = 0;

    // ---- Rows of the current subject ----
    int32_t subject_index = 0;
    KorSubjectRows rows{};

    // ---- Fit state ----
    int32_t fit_state = kFitStop;
    int32_t fit_done = 0;
    int32_t iteration = 0;
    int32_t evaluations = 0;
    int32_t evaluations_in_iteration = 0;  // the Evaluations cell of the iteration history
    int32_t halvings = 0;
    int32_t stop_code = 0;
    int32_t objective_n = 0;
    int32_t residual_df = 0;
    int32_t x_rank = 0;
    // How the fit ended, as the ConvergenceStatus table shows it (reason
    // 337/(65 + code)): the bounded fit's status, or the Newton road's end
    // mapped onto the same codes; kNoConvergenceStatus while none is known.
    int32_t convergence_status = -100;
    uint8_t final_pass = 0;
    uint8_t mivque0_pending = 0;
    // The last objective pass profiled the residual variance out: the
    // parameters held ratios to it, and cov_parms[k] holds its estimate.
    uint8_t objective_profiled = 0;
    uint8_t bounded_fit_active = 0;
    uint8_t not_pd_message_armed = 1;
    uint8_t grid_search_active = 0;  // PARMS points are being evaluated
    // The degrees-of-freedom method that weighs its terms by the inverse
    // information (SATTERTHWAITE, KENWARDROGER, KENWARDROGER2), or null; and
    // the notes of a singular information already given in influence refits
    // (kept outside the record, which the refits copy back, or null).
    const char* ddfm_name = nullptr;
    uint8_t* refit_notes = nullptr;
    uint8_t hessian_positive_definite = 0;
    uint8_t g_positive_definite = 0;
    uint8_t derivatives_current = 0;
    double criterion = 0;
    double active_set_ridge = 0;
    KorActiveSetOptions active_set{};

    // ---- Objective terms ----
    double objective = 0;
    double previous_objective = 1e15;
    double objective_with_constant = 0;
    double log_det_sum = 0;        // p1
    double residual_quad_sum = 0;  // p2
    double log_det_xvx = 0;        // p3
    double residual_variance = 0;

    // ---- Arrays (from pool) ----
    double* cov_parms = nullptr;           // k + 1
    double* previous_cov_parms = nullptr;  // k + 1
    double* lower_bounds = nullptr;        // k
    double* upper_bounds = nullptr;        // k
    double* cross_products = nullptr;      // packed p + 1
    double* fixed_solution = nullptr;      // p
    double* xvx_inverse = nullptr;         // packed p: inverse of X'V^-1X (generalized)
    char* fixed_pivots = nullptr;          // p + 1
    char* previous_fixed_pivots = nullptr; // p + 1: the pivots of the first iteration
    const char* x_pivots = nullptr;        // p: '1' where the sweep of X'X took the column
    char* pivot_marks = nullptr;           // k + 2
    double* gradient = nullptr;            // k
    double* hessian = nullptr;             // packed k + 1: Hessian, last row the gradient
    double* grad1 = nullptr;               // k: log-determinant part
    double* grad2 = nullptr;               // k: quadratic part
    double* hess1 = nullptr;               // packed k
    double* hess2 = nullptr;               // packed k
    double* asymptotic_cov = nullptr;      // packed k
    double* derivative_work = nullptr;     // work of the minimiser and the criterion
    int32_t* active_index = nullptr;       // 2k: active list, then free indexes
    double* bounded_work = nullptr;        // 2k: reduced gradient, direction
    int32_t* work_index = nullptr;         // k
    uint8_t* free_marks = nullptr;         // k
    double* work = nullptr;                // general work (see kor_estimation_alloc)

    // Per-pass sums of the derivative pass (see kor_derivatives.cpp).
    double* sum_trace = nullptr;         // k: tr(V^-1 V_a)
    double* sum_quad = nullptr;          // k: r'V^-1 V_a V^-1 r
    double* sum_trace2 = nullptr;        // packed k: tr(V^-1 V_a V^-1 V_b)
    double* sum_trace_ab = nullptr;      // packed k: tr(V^-1 V_ab)
    double* sum_quad_ab = nullptr;       // packed k: r'V^-1 V_ab V^-1 r
    double* sum_cross = nullptr;         // packed k: s_a'V^-1 s_b
    double* fixed_a = nullptr;           // k packed p: X'V^-1 V_a V^-1 X
    double* fixed_ab = nullptr;          // packed k of packed p: X'V^-1 V_a V^-1 V_b V^-1 X
    double* fixed_second = nullptr;      // packed k of packed p: X'V^-1 V_ab V^-1 X
    double* fixed_w = nullptr;           // k x p: X'V^-1 s_a
    uint8_t* zero_derivative = nullptr;  // k

    // Per-subject work (sized by max_subject_rows).
    double* v_matrix = nullptr;       // packed n
    double* v_inverse = nullptr;      // dense n x n
    double* whitened_x = nullptr;     // n x (p + 1): L^-1 [X y], then V^-1 X and V^-1 r
    double* deriv_mats = nullptr;     // 2k dense n x n: V_a, then V^-1 V_a
    double* deriv_x = nullptr;        // 2k x (n x p): V_a V^-1 X, then V^-1 V_a V^-1 X
    double* deriv_vec = nullptr;      // 2k x n: V_a V^-1 r, then V^-1 V_a V^-1 r
    double* deriv_pair = nullptr;     // packed n + n x n: V_ab
    double* expected_info = nullptr;  // packed k: tr(P V_a P V_b)
    double* g_matrix = nullptr;       // packed q
    double* g_derivs = nullptr;       // k packed q

    // Values of the random effects given by the RANDOM statement's BDATA=
    // data set (q per subject, subject after subject), or null. With them
    // the objective carries sum_i b_i'G^-1 b_i beside r'V^-1 r (singular
    // directions of G left out), and its derivatives the matching terms.
    const double* random_effect_values = nullptr;
};

// Allocates the record's arrays from its pool for the dimensions set in it
// (a size beyond the limits issues 337/349 and ends the step with 1016).
void kor_estimation_alloc(KorEstimationState* s);
// The buffers sized by max_subject_rows (and the general work), afresh.
void kor_estimation_alloc_rows(KorEstimationState* s);
// The buffers of order max_subject_rows squared (V_i, its inverse and the
// derivative matrices), when the route has not made them yet.
void kor_estimation_alloc_v(KorEstimationState* s);

// The entries of a fit outside the driver: the row loader over in-memory
// subjects (a KorMemorySubjects in s->driver) and the matrix library's packed
// Cholesky on its serial route (the driver binds its own entries).
struct KorMemorySubject {
    int32_t n = 0;
    const double* x = nullptr;
    const double* z = nullptr;
    const double* y = nullptr;
    const double* weights = nullptr;
    const int32_t* position = nullptr;
};
struct KorMemorySubjects {
    int32_t subject_count = 0;
    const KorMemorySubject* subjects = nullptr;
};
void kor_estimation_memory_entries(KorEstimationEntries* e);

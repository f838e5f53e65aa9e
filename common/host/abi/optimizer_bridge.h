// The records exchanged between a procedure and the optimiser bridge module
// "ovrnlobr": the interface block the procedure embeds, the operation table, the
// callback table, the problem, the option record, the run state, and the
// linear-constraint set a procedure keeps for its constraint-row callback.
//
// Binding: hostLoadModule(&bridge.module, "ovrnlobr", 3, 1, null, 1), then
// hostModuleInterface(module, &entry); the entry routine (OptimizerEntryFn) is
// called once with the bridge and a scratch word and fills callbacks,
// option_table, problem, run_state and ops from the host's procedure pool.
//
// Operations (OptimizerOps, called as slot[k](bridge, argument)):
//    0 close: releases the records; the bridge's pointers are cleared.
//    1 run one optimisation from problem->params; the final point is left there
//      and the last evaluation was made at it. Returns a run code (below).
//    2 reset the problem for a new configuration: every setting back to its
//      default (technique 10, limits and criteria missing, no constraints).
//    3 apply a parsed NLOPTIONS statement (argument: its StatementNode): slots
//      1-9 ABSCONV ... XCONV, 10 MAXITER, 11 MAXFUNC, 12 MAXTIME, 13 MINITER,
//      14 MAXSTEP, 15 INSTEP, 16 LINESEARCH, 17 LSPRECISION, 18 DAMPSTEP (flag 1),
//      19 HESCAL, 20 UPDATE code, 21 RESTART, 22 FSIZE, 23 FDIGITS, 41 TECHNIQUE.
//      Non-zero for a null node or a value out of range.
//    4 apply the option record: sets the technique in use (run state) from the
//      problem's technique; 0.
//    5 reset for a further outer iteration of the same fit: like 2, but the
//      technique, the NLOPTIONS settings and max_iterations are kept.
//   10 Hessian at problem->params (see OptimizerRunState); 0 or non-zero.
//
// Run codes of operation 1:
//    1 ... 9   converged by ABSCONV, ABSFCONV, ABSGCONV, ABSXCONV, FCONV, FCONV2,
//              GCONV, GCONV2, XCONV (the first criterion met, in this order)
//   10         a criterion was met but the Hessian of the Newton techniques is not
//              positive definite over the free parameters at the end (a possible
//              saddle point): usable, callers damp
//    0         technique NONE: the objective evaluated at the (projected) start
//   -1         the objective cannot be computed at the start
//   -2         the gradient cannot be computed at the start
//   -3         the Hessian cannot be computed
//   -4         no step from the start decreases the objective
//   -5         no further decrease after progress (success for one-parameter
//              searches without gradient)
//   -6         lower > upper, or inconsistent linear constraints
//   -7         a NaN in the start, a bound or a constraint row
//   -8         MAXITER or MAXFUNC reached (usable point)
//   -9         the Newton matrix cannot be made positive definite
//  -10         nothing to optimise (no parameters, no objective callback)
//  123456      MAXTIME reached (usable point)
//  1234567     the host task was asked to stop
//  -32         memory of the host pool exhausted
//  -10000000   internal failure
// For every code but 0 the option record's reason_text says why the run stopped
// (negative codes, -8, 123456, 1234567); for 1 ... 10 note_value points to the
// criterion's threshold and the run state's note_argument names the criterion.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr char kOptimizerModuleName[] = "ovrnlobr";

struct OptimizerBridge;
struct OptimizerProblem;
struct OptimizerOptions;
struct OptimizerRunState;

// ---- Operations and callbacks ---------------------------------------------------------
inline constexpr int kNloOpClose = 0;
inline constexpr int kNloOpRun = 1;
inline constexpr int kNloOpReset = 2;
inline constexpr int kNloOpApplyNloptions = 3;
inline constexpr int kNloOpApplyOptions = 4;
inline constexpr int kNloOpResetKeep = 5;
inline constexpr int kNloOpHessian = 10;
inline constexpr int kNloOpCount = 11;

using OptimizerOpFn = int32_t (*)(OptimizerBridge* bridge, const void* argument);
struct OptimizerOps {
    OptimizerOpFn slot[kNloOpCount];  // slots 6-9 answer non-zero
};
static_assert(sizeof(OptimizerOps) == 88);

// Callbacks return 0 on success; objective, gradient and Hessian write the
// objective into run_state->objective (and objective2), the gradient into
// run_state->gradient and the packed Hessian into run_state->hessian. A non-zero
// code, a NaN or an objective >= kNloInfeasibleObjective marks the point infeasible.
using OptimizerEvalFn = int32_t (*)(OptimizerBridge* bridge);
using OptimizerRowFn = int32_t (*)(OptimizerBridge* bridge, int32_t index, double* row,
                                   double* rhs);
using OptimizerEntryFn = int32_t (*)(OptimizerBridge* bridge, int64_t* scratch);

struct OptimizerCallbacks {
    OptimizerRowFn constraint_row;  // 0: row `index` (param_count values) and its right side
    OptimizerEvalFn objective;      // 8
    OptimizerEvalFn gradient;       // 16: objective and gradient
    OptimizerEvalFn hessian;        // 24: objective, gradient and Hessian
};
static_assert(offsetof(OptimizerCallbacks, objective) == 8);
static_assert(offsetof(OptimizerCallbacks, hessian) == 24);
static_assert(sizeof(OptimizerCallbacks) == 32);

inline constexpr double kNloInfeasibleObjective = 1.3407807929942596e154;
inline constexpr double kNloUnbounded = 1.7976931348623157e308;

// ---- The interface block (embedded in the caller's fit context) -------------------------
inline constexpr int kNloOptionTableEntries = 3;
inline constexpr int kNloOptionTableOptions = 2;  // entries: problem, run state, options

struct OptimizerBridge {
    OptimizerCallbacks* callbacks;     // 0
    void** option_table;               // 8: third entry the OptimizerOptions
    OptimizerProblem* problem;         // 16
    void* module;                      // 24: handle of the loaded module
    OptimizerRunState* run_state;      // 32
    const OptimizerOps* ops;           // 40
    OptimizerEvalFn iteration_callback;  // 48: after each iteration; non-zero stops the run
};
static_assert(offsetof(OptimizerBridge, option_table) == 8);
static_assert(offsetof(OptimizerBridge, problem) == 16);
static_assert(offsetof(OptimizerBridge, module) == 24);
static_assert(offsetof(OptimizerBridge, run_state) == 32);
static_assert(offsetof(OptimizerBridge, ops) == 40);
static_assert(offsetof(OptimizerBridge, iteration_callback) == 48);
static_assert(sizeof(OptimizerBridge) == 56);

// ---- Techniques and updates ------------------------------------------------------------
inline constexpr int32_t kNloTechNone = 1;
inline constexpr int32_t kNloTechTrustRegion = 2;
inline constexpr int32_t kNloTechNewton = 3;
inline constexpr int32_t kNloTechNewtonRidge = 4;
inline constexpr int32_t kNloTechOldNewton = 6;    // runs as 3
inline constexpr int32_t kNloTechLevMar = 8;       // runs as 4
inline constexpr int32_t kNloTechDoubleDogleg = 9;
inline constexpr int32_t kNloTechQuasiNewton = 10;
inline constexpr int32_t kNloTechHybridQN = 12;    // runs as 10
inline constexpr int32_t kNloTechConjugate = 13;
inline constexpr int32_t kNloTechSimplex = 14;
inline constexpr int32_t kNloTechSimplex2 = 15;    // runs as 14
inline constexpr int32_t kNloTechQuadratic = 16;   // runs as 4
inline constexpr int32_t kNloTechLinearComp = 20;  // runs as 4
inline constexpr int32_t kNloTechVmcwd = 21;       // runs as 10

// UPDATE= codes: 1 DBFGS, 2 BFGS, 3 DDFP, 4 DFP (QUANEW, DBLDOG); 5 PB, 6 FR, 7 PR,
// 8 CD (CONGRA). 0 is the technique's default (DBFGS, PB).
inline constexpr int32_t kNloUpdateDbfgs = 1;
inline constexpr int32_t kNloUpdateBfgs = 2;
inline constexpr int32_t kNloUpdateDdfp = 3;
inline constexpr int32_t kNloUpdateDfp = 4;
inline constexpr int32_t kNloUpdatePb = 5;
inline constexpr int32_t kNloUpdateFr = 6;
inline constexpr int32_t kNloUpdatePr = 7;
inline constexpr int32_t kNloUpdateCd = 8;

// ---- Problem --------------------------------------------------------------------------
// Criteria indices (run code = index + 1).
inline constexpr int kNloCriterionCount = 9;
inline constexpr int kNloAbsConv = 0;
inline constexpr int kNloAbsFConv = 1;
inline constexpr int kNloAbsGConv = 2;
inline constexpr int kNloAbsXConv = 3;
inline constexpr int kNloFConv = 4;
inline constexpr int kNloFConv2 = 5;
inline constexpr int kNloGConv = 6;
inline constexpr int kNloGConv2 = 7;
inline constexpr int kNloXConv = 8;

// Bit 0 of flags: set by operation 3 (the settings came from NLOPTIONS).
inline constexpr int32_t kNloProblemFromStatement = 1;

// Doubles that are "missing" (any NaN) take the module's default.
struct OptimizerProblem {
    int32_t flags;                // 0
    int32_t technique;            // 4: technique code asked for
    int32_t status_word;          // 8: set to 0 by callers; the module leaves it
    int32_t technique_detail;     // 12: the update code in use (UPDATE=), 0 default
    int32_t param_count;          // 16
    int32_t callback_mode_a;      // 20: 1 the gradient callback also gives the objective;
                                  //     0 the objective callback is called as well
    int32_t callback_mode_b;      // 24: 1 (reserved)
    uint8_t bounds_present;       // 28
    uint8_t constraints_present;  // 29
    uint8_t trial_point;          // 30: set by the module while it evaluates a trial
                                  //     point of a line search or trust region, whose
                                  //     failure only shortens the step
    uint8_t reserved31;           // 31
    int32_t constraint_count;     // 32: equalities first, then rows a'x >= b
    int32_t equality_count;       // 36
    double max_iterations;        // 40: MAXITER=, missing unless given
    double objective_limit;       // 48: stop with code 1 when f <= limit (missing: none)
    double* params;               // 56: the point; every trial is written here first
    double* lower;                // 64: -kNloUnbounded: none
    double* upper;                // 72: kNloUnbounded: none
    void* user_data;              // 80: handed back in run_state->user_data
    double tolerance;             // 88: > 0: absolute objective criterion (code 1)
    double tolerance_aux;         // 96: > 0: absolute parameter criterion (code 4)
    double bound_margin;          // 104: margin callers keep between ordered parameters
                                  //      (missing: the caller's own default)
    double criteria[kNloCriterionCount];  // 112: ABSCONV ... XCONV (missing: default)
    double max_function_calls;    // 184: MAXFUNC=
    double max_time;              // 192: MAXTIME= seconds
    double min_iterations;        // 200: MINITER=
    double max_step;              // 208: MAXSTEP=
    double initial_step;          // 216: INSTEP=
    double line_search;           // 224: LINESEARCH= (1-8)
    double ls_precision;          // 232: LSPRECISION=
    double damp_step;             // 240: DAMPSTEP[=]
    double hessian_scaling;       // 248: HESCAL=
    double restart;               // 256: RESTART= (CONGRA)
    double fsize;                 // 264: FSIZE=
    double fdigits;               // 272: FDIGITS=
    int32_t update;               // 280: UPDATE= code (0 default)
    int32_t reserved284;          // 284
};
static_assert(offsetof(OptimizerProblem, technique) == 4);
static_assert(offsetof(OptimizerProblem, technique_detail) == 12);
static_assert(offsetof(OptimizerProblem, param_count) == 16);
static_assert(offsetof(OptimizerProblem, bounds_present) == 28);
static_assert(offsetof(OptimizerProblem, constraints_present) == 29);
static_assert(offsetof(OptimizerProblem, trial_point) == 30);
static_assert(offsetof(OptimizerProblem, constraint_count) == 32);
static_assert(offsetof(OptimizerProblem, equality_count) == 36);
static_assert(offsetof(OptimizerProblem, max_iterations) == 40);
static_assert(offsetof(OptimizerProblem, objective_limit) == 48);
static_assert(offsetof(OptimizerProblem, params) == 56);
static_assert(offsetof(OptimizerProblem, lower) == 64);
static_assert(offsetof(OptimizerProblem, upper) == 72);
static_assert(offsetof(OptimizerProblem, user_data) == 80);
static_assert(offsetof(OptimizerProblem, tolerance) == 88);
static_assert(offsetof(OptimizerProblem, tolerance_aux) == 96);
static_assert(offsetof(OptimizerProblem, bound_margin) == 104);
static_assert(offsetof(OptimizerProblem, criteria) == 112);
static_assert(offsetof(OptimizerProblem, max_function_calls) == 184);
static_assert(offsetof(OptimizerProblem, fdigits) == 272);
static_assert(offsetof(OptimizerProblem, update) == 280);
static_assert(sizeof(OptimizerProblem) == 288);

// ---- Option record --------------------------------------------------------------------
// Flag bits: 1 the caller reports the convergence status itself (the module issues
// no notes), 2 re-evaluate at the returned point, 4 project a start outside the
// constraints. 2 and 4 are always honoured.
inline constexpr int32_t kNloOptionQuiet = 1;
inline constexpr int32_t kNloOptionReevaluate = 2;
inline constexpr int32_t kNloOptionProject = 4;
inline constexpr int kNloOptionWorkBytes = 352;
inline constexpr int kNloTextField = 32;

struct OptimizerOptions {
    int32_t flags;                          // 0
    int32_t switch_a;                       // 4: 1 (reserved)
    int32_t switch_b;                       // 8: 1 (reserved)
    int32_t reserved12;                     // 12
    uint8_t work[kNloOptionWorkBytes];      // 16: cleared by callers at each configuration
    void* output_manager;                   // 368
    char product_word[kNloTextField];       // 376
    int32_t product_word_length;            // 408
    char procedure_label[kNloTextField];    // 412
    int32_t procedure_label_length;         // 444
    const char* reason_text;                // 448: why the last run stopped (not terminated)
    int32_t reason_length;                  // 456
    int32_t reserved460;                    // 460
    const double* note_value;               // 464: the met criterion's threshold, or null
    uint32_t criterion_flags;               // 472: bit k: criterion k (0-8) met at the end
    int32_t criterion_count;                // 476: number of criteria met
    double hessian_step;                    // 480: relative difference step of operation
                                            //      10 in mode 2 (missing or <= 0: default)
};
static_assert(offsetof(OptimizerOptions, work) == 16);
static_assert(offsetof(OptimizerOptions, output_manager) == 368);
static_assert(offsetof(OptimizerOptions, product_word) == 376);
static_assert(offsetof(OptimizerOptions, product_word_length) == 408);
static_assert(offsetof(OptimizerOptions, procedure_label) == 412);
static_assert(offsetof(OptimizerOptions, procedure_label_length) == 444);
static_assert(offsetof(OptimizerOptions, reason_text) == 448);
static_assert(offsetof(OptimizerOptions, reason_length) == 456);
static_assert(offsetof(OptimizerOptions, note_value) == 464);
static_assert(offsetof(OptimizerOptions, criterion_flags) == 472);
static_assert(offsetof(OptimizerOptions, criterion_count) == 476);
static_assert(offsetof(OptimizerOptions, hessian_step) == 480);
static_assert(sizeof(OptimizerOptions) == 488);

// ---- Run state ------------------------------------------------------------------------
// Hessian of operation 10. The mode lives here only (not in the problem):
//   mode 1: the Hessian callback; without one, differences as the method code says
//           with the module's own step;
//   mode 2: the Hessian callback when one is installed; else differences with the
//           relative step options->hessian_step (default 1e-7 for gradient
//           differences; value differences never use a step below 1e-4).
// Method codes: 1 the callback (central gradient differences without one),
//   2 forward differences of the gradient, 3 central differences of the gradient,
//   4 forward differences of values, 5 central differences of values, 6 the
//   callback in its expected form (the caller sets its own expected-form flag; the
//   module calls the callback as for 1). Any other code reads as 1. Without a
//   gradient callback, gradient differences become value differences.
// The packed Hessian (n(n+1)/2, lower triangle by rows) always goes to `hessian`;
// with request_word 2 also its generalized inverse over the optimised parameters
// (lower < upper; a sweep with a pivot mask, refused pivots give zero rows) to
// `result`, and the mask to `pivot_mask` ('1' swept, '0' not).
inline constexpr int32_t kNloHessianModeCallback = 1;
inline constexpr int32_t kNloHessianModeDifferences = 2;
inline constexpr int32_t kNloHessianCallback = 1;
inline constexpr int32_t kNloHessianForwardGradient = 2;
inline constexpr int32_t kNloHessianCentralGradient = 3;
inline constexpr int32_t kNloHessianForwardValues = 4;
inline constexpr int32_t kNloHessianCentralValues = 5;
inline constexpr int32_t kNloHessianExpected = 6;
inline constexpr int32_t kNloRequestHessian = 1;
inline constexpr int32_t kNloRequestInverse = 2;
inline constexpr double kNloDefaultHessianStep = 1e-7;

// The record the iteration history binds its Restarts and MaxGradient columns to.
struct OptimizerProgress {
    int32_t restarts;     // 0: CONGRA restarts, quasi-Newton resets
    int32_t reserved4;    // 4
    double max_gradient;  // 8: largest |g| over the free parameters
};
static_assert(sizeof(OptimizerProgress) == 16);

struct OptimizerRunState {
    double* gradient;              // 0: buffer of the current request (param_count)
    double objective;              // 8: the request's objective
    void* user_data;               // 16: the problem's user data
    const int32_t* technique;      // 24: -> technique_code
    int32_t technique_code;        // 32: technique in use (after mapping)
    int32_t evaluations;           // 36: counted by the caller's callbacks
    double iteration;              // 40: iteration number of the current run
    double objective2;             // 48: second objective slot
    double* hessian;               // 56: Hessian store (packed)
    int32_t hessian_mode;          // 64
    int32_t hessian_method;        // 68
    int32_t request_word;          // 72
    int32_t iterations;            // 76: iterations of the last run (the bridge's count)
    OptimizerProgress progress;    // 80
    double* result;                // 96: generalized inverse (packed), request word 2
    char* pivot_mask;              // 104: its pivot mask (param_count characters)
    double iteration_limit;        // 112: this run's own limit; missing after each run
    const char* note_argument;     // 120: the met criterion's name ("GCONV")
    double* final_gradient;        // 128: gradient at the returned point
    int32_t function_calls;        // 136: objective callbacks of the last run
    int32_t gradient_calls;        // 140
    int32_t hessian_calls;         // 144
    int32_t capacity;              // 148: param_count the buffers were made for
};
static_assert(offsetof(OptimizerRunState, objective) == 8);
static_assert(offsetof(OptimizerRunState, user_data) == 16);
static_assert(offsetof(OptimizerRunState, technique) == 24);
static_assert(offsetof(OptimizerRunState, technique_code) == 32);
static_assert(offsetof(OptimizerRunState, evaluations) == 36);
static_assert(offsetof(OptimizerRunState, iteration) == 40);
static_assert(offsetof(OptimizerRunState, objective2) == 48);
static_assert(offsetof(OptimizerRunState, hessian) == 56);
static_assert(offsetof(OptimizerRunState, hessian_mode) == 64);
static_assert(offsetof(OptimizerRunState, hessian_method) == 68);
static_assert(offsetof(OptimizerRunState, request_word) == 72);
static_assert(offsetof(OptimizerRunState, iterations) == 76);
static_assert(offsetof(OptimizerRunState, progress) == 80);
static_assert(offsetof(OptimizerRunState, result) == 96);
static_assert(offsetof(OptimizerRunState, pivot_mask) == 104);
static_assert(offsetof(OptimizerRunState, iteration_limit) == 112);
static_assert(offsetof(OptimizerRunState, note_argument) == 120);
static_assert(offsetof(OptimizerRunState, final_gradient) == 128);
static_assert(offsetof(OptimizerRunState, function_calls) == 136);
static_assert(offsetof(OptimizerRunState, capacity) == 148);
static_assert(sizeof(OptimizerRunState) == 152);

// ---- Linear constraints kept by a caller ----------------------------------------------
struct LinearConstraintSet {
    int32_t row_stride;    // 0
    int32_t coef_count;    // 4: values per row
    int32_t row_count;     // 8
    int32_t reserved12;    // 12
    double* coefficients;  // 16: row_count rows of row_stride doubles
    double* rhs;           // 24
};
static_assert(offsetof(LinearConstraintSet, coefficients) == 16);
static_assert(offsetof(LinearConstraintSet, rhs) == 24);
static_assert(sizeof(LinearConstraintSet) == 32);

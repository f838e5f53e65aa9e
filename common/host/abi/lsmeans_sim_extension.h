// The host's LS-means simulation extension dodevad as the modules reach it:
// loaded by name through the kernel's extension loader, its interface creates
// one handle per adjustment from a SimOptions record; the handle computes
// multiplicity-adjusted p-values and critical values (analytically or by
// simulation, optionally step-down) and hands them out through its property
// getter.
//
// The caller's SimRequest travels inside the option record (byte 248); the
// extension reads it only for what the option record does not repeat.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/host/abi/records_core.h"

inline constexpr char16_t kLsmSimExtensionName[] = u"dodevad";
inline constexpr int64_t kLsmSimExtensionNameLength = 7;

// ---- comparison kinds, methods, sides ------------------------------------------------
inline constexpr int32_t kCompareAllPairs = -1;
inline constexpr int32_t kCompareControl = -2;       // two-sided, k - c
inline constexpr int32_t kCompareControlUpper = -3;  // upper-tailed on k - c
inline constexpr int32_t kCompareControlLower = -4;  // lower-tailed on k - c
inline constexpr int32_t kCompareMean = -5;          // each estimate minus the (weighted) mean
inline constexpr int32_t kCompareEstimates = -6;     // the estimates themselves

inline constexpr int32_t kAdjustExact = 0;  // Tukey(-Kramer), Dunnett(-Hsu) or Nelson by kind
inline constexpr int32_t kAdjustBonferroni = -1;
inline constexpr int32_t kAdjustSidak = -2;
inline constexpr int32_t kAdjustGt2 = -3;  // studentized maximum modulus
inline constexpr int32_t kAdjustScheffe = -4;
inline constexpr int32_t kAdjustSimulate = -5;
inline constexpr int32_t kAdjustT = -6;  // unadjusted t
inline constexpr int32_t kAdjustNone = 1;

inline constexpr char kSidesBoth = 'B';
inline constexpr char kSidesUpperLimit = 'U';  // upper limit only: a lower-tailed test
inline constexpr char kSidesLowerLimit = 'L';  // lower limit only: an upper-tailed test

// Step-down request: 0 single-step, 1 step-down over the free subsets, 2 over
// the logically consistent subsets. Only a nonzero type asks for step-down, so
// a caller fills 1 or 2 only while STEPDOWN is in force and leaves 0 for a
// single-step adjustment (a statement that carries its STEPDOWN flag apart
// from the type passes 0 when the flag is clear). A type above 2 is refused.
inline constexpr int32_t kStepDownNone = 0;
inline constexpr int32_t kStepDownFree = 1;
inline constexpr int32_t kStepDownLogical = 2;

// Structure of the estimates (property 0 when not negative).
inline constexpr int32_t kStructureBalanced = 0;
inline constexpr int32_t kStructureUnbalanced = 1;
inline constexpr int32_t kStructureCorrelated = 2;

// ---- results of prepare, compute and simulate ------------------------------------------
inline constexpr uint32_t kSimOk = 0;
inline constexpr uint32_t kSimCompleteWithoutSampling = 0x827fe813u;  // prepare only
inline constexpr uint32_t kSimStopped = 0x827fe80au;
inline constexpr uint32_t kSimStoppedEndStep = 0x827fe80fu;
inline constexpr uint32_t kSimFailed = 0x827fe801u;

// Severities of property 20.
inline constexpr int32_t kSimSeverityNone = 0;
inline constexpr int32_t kSimSeverityNote = 1;
inline constexpr int32_t kSimSeverityWarning = 3;
inline constexpr int32_t kSimSeverityError = 4;

// ---- the caller's request ---------------------------------------------------------------
struct SimRequest {
    int32_t log_report;        // 0
    int32_t nestimates;        // 4
    int32_t sim_marker;        // 8
    int32_t adjust;            // 12
    int32_t kind;              // 16
    int32_t pass_18;           // 20
    const double* coef_rows;   // 24: nestimates x ncols, row-major
    int32_t ncols;             // 32
    int32_t pass_2c;           // 36
    char sides;                // 40
    char reserved41[3];        // 41
    int32_t stepdown_type;     // 44: kStepDownNone, kStepDownFree or kStepDownLogical
    int32_t subset_report;     // 48
    int32_t stepdown_a;        // 52: n of TYPE=LOGICAL(n), -1 when absent
    int32_t stepdown_flag1;    // 56: the letter L of TYPE=LOGICAL(n L): n counts steps
    int32_t stepdown_flag2;    // 60: ORDER=ROWS: the step-down follows the estimates' order
    int32_t stepdown_b;        // 64: MAXTIME= seconds, 60 when absent
    int32_t control_level;     // 68
    double df;                 // 72: missing: normal reference
    const double* df_each;     // 80
    const double* covariance;  // 88: packed lower triangle by rows
    const double* pass_78;     // 96: the normalised weights of the mean comparison
    double alpha;              // 104
    HostPool* result_pool;     // 112
    int32_t seed;              // 120
    int32_t reserved124;       // 124
    double acc;                // 128
    double eps;                // 136
    double sim_value;          // 144: NSAMP
    int32_t sim_report;        // 152
    int32_t cvadjust;          // 156
    int32_t pass_b8;           // 160
    int32_t sim_count;         // 164: TIMEINC seconds
    const double* estimates;   // 168
    double scale;              // 176
    double crit;               // 184
    double* crit_each;         // 192
    int32_t status;            // 200
    int32_t exact;             // 204
    char exact_name[12];       // 208
    int32_t ncompare;          // 220
    double* adj_p;             // 224
    void* output;              // 232
    int32_t pass_54;           // 240
    int32_t reserved244;       // 244
    double nsamples;           // 248
    int32_t pass_90;           // 256
    int32_t nqeval;            // 260
    void* pass_80;             // 264
    void* pass_c8;             // 272
    void* compare_ctx;         // 280
    void* compare_recs;        // 288: SimComparison array
    int32_t threaded;          // 296
    int32_t proc_status;       // 300
};
static_assert(offsetof(SimRequest, coef_rows) == 24);
static_assert(offsetof(SimRequest, sides) == 40);
static_assert(offsetof(SimRequest, stepdown_type) == 44);
static_assert(offsetof(SimRequest, control_level) == 68);
static_assert(offsetof(SimRequest, df) == 72);
static_assert(offsetof(SimRequest, alpha) == 104);
static_assert(offsetof(SimRequest, seed) == 120);
static_assert(offsetof(SimRequest, estimates) == 168);
static_assert(offsetof(SimRequest, crit) == 184);
static_assert(offsetof(SimRequest, exact_name) == 208);
static_assert(offsetof(SimRequest, ncompare) == 220);
static_assert(offsetof(SimRequest, nsamples) == 248);
static_assert(offsetof(SimRequest, compare_recs) == 288);
static_assert(offsetof(SimRequest, proc_status) == 300);
static_assert(sizeof(SimRequest) == 304);

// ---- the grid settings (served on local threads only) -----------------------------------
struct GridOptions {
    int64_t size;                     // 0: 192
    int32_t port;                     // 8
    int32_t reserved12;               // 12
    char16_t* master;                 // 16
    int32_t master_length;            // 24
    int32_t reserved28;               // 28
    char16_t* shell_command;          // 32: never run
    int32_t shell_command_length;     // 40
    int32_t reserved44;               // 44
    char16_t* install_location;       // 48: never opened
    int32_t install_location_length;  // 56
    uint8_t reserved60[120];          // 60
    int32_t grid_hosts;               // 180
    int32_t reserved_count;           // 184
    int32_t threads;                  // 188
};
static_assert(offsetof(GridOptions, port) == 8);
static_assert(offsetof(GridOptions, master) == 16);
static_assert(offsetof(GridOptions, shell_command) == 32);
static_assert(offsetof(GridOptions, install_location) == 48);
static_assert(offsetof(GridOptions, install_location_length) == 56);
static_assert(offsetof(GridOptions, grid_hosts) == 180);
static_assert(offsetof(GridOptions, threads) == 188);
static_assert(sizeof(GridOptions) == 192);

// ---- the option record handed to the interface ----------------------------------------
struct SimOptions {
    int32_t log_report;         // 0
    int32_t one;                // 4: 1
    int32_t nestimates;         // 8
    int32_t sim_marker;         // 12
    int32_t adjust;             // 16
    int32_t kind;               // 20
    int32_t pass_18;            // 24
    int32_t reserved28;         // 28
    const double* coef_rows;    // 32
    int32_t ncols;              // 40
    int32_t pass_2c;            // 44
    char sides;                 // 48
    char reserved49[3];         // 49
    int32_t nqeval;             // 52
    int32_t stepdown_type;      // 56
    int32_t subset_report;      // 60
    int32_t stepdown_a;         // 64
    int32_t stepdown_flag1;     // 68: n of LOGICAL(n) counts the steps searched
    int32_t stepdown_flag2;     // 72: steps in the estimates' order, not by evidence
    int32_t stepdown_b;         // 76
    int32_t control_level;      // 80
    int32_t pass_54;            // 84
    int64_t encoding;           // 88
    double df;                  // 96
    const double* df_each;      // 104
    const double* covariance;   // 112
    const double* weights;      // 120: the request's pass_78
    void* pass_80;              // 128
    double alpha;               // 136
    int32_t pass_90;            // 144
    int32_t seed;               // 148
    double acc;                 // 152
    double eps;                 // 160
    double sim_value;           // 168
    int32_t sim_report;         // 176
    int32_t cvadjust;           // 180
    int32_t pass_b8;            // 184
    int32_t sim_count;          // 188
    const double* estimates;    // 192
    void* pass_c8;              // 200
    double scale;               // 208
    void* compare_ctx;          // 216
    void* compare_recs;         // 224
    const char16_t* host_text;  // 232
    uint8_t reserved240[8];     // 240
    SimRequest* request;        // 248
    int32_t threaded;           // 256
    int32_t workers;            // 260
    HostPool* grid_pool;        // 264
    GridOptions* grid;          // 272
    double grid_value;          // 280
};
static_assert(offsetof(SimOptions, coef_rows) == 32);
static_assert(offsetof(SimOptions, sides) == 48);
static_assert(offsetof(SimOptions, nqeval) == 52);
static_assert(offsetof(SimOptions, stepdown_type) == 56);
static_assert(offsetof(SimOptions, control_level) == 80);
static_assert(offsetof(SimOptions, encoding) == 88);
static_assert(offsetof(SimOptions, df) == 96);
static_assert(offsetof(SimOptions, weights) == 120);
static_assert(offsetof(SimOptions, alpha) == 136);
static_assert(offsetof(SimOptions, seed) == 148);
static_assert(offsetof(SimOptions, acc) == 152);
static_assert(offsetof(SimOptions, sim_report) == 176);
static_assert(offsetof(SimOptions, sim_count) == 188);
static_assert(offsetof(SimOptions, estimates) == 192);
static_assert(offsetof(SimOptions, scale) == 208);
static_assert(offsetof(SimOptions, compare_recs) == 224);
static_assert(offsetof(SimOptions, host_text) == 232);
static_assert(offsetof(SimOptions, request) == 248);
static_assert(offsetof(SimOptions, workers) == 260);
static_assert(offsetof(SimOptions, grid) == 272);
static_assert(offsetof(SimOptions, grid_value) == 280);
static_assert(sizeof(SimOptions) == 288);

// ---- per-comparison record (72 bytes, one per comparison, filled when given) --------------
struct SimComparison {
    double estimate;   // 0: the comparison's estimate
    double adj_lower;  // 8: adjusted lower limit (.M when the lower limit is open)
    double std_error;  // 16
    double t_value;    // 24
    double adj_upper;  // 32: adjusted upper limit (.I when the upper limit is open)
    double raw_p;      // 40: unadjusted p
    double adj_p;      // 48: adjusted p
    double critical;   // 56: the comparison's critical value
    double df;         // 64
};
static_assert(offsetof(SimComparison, adj_lower) == 8);
static_assert(offsetof(SimComparison, adj_upper) == 32);
static_assert(offsetof(SimComparison, adj_p) == 48);
static_assert(sizeof(SimComparison) == 72);

// ---- simulation summary (property 17) ------------------------------------------------
// Analytic row fields (8 doubles): quantile, p and its variance are the ones read.
inline constexpr int kSimRowDoubles = 8;
inline constexpr int kSimRowQuantile = 0;
inline constexpr int kSimRowP = 3;
inline constexpr int kSimRowVariance = 6;
// Analytic rows after the ncompare per-comparison rows.
inline constexpr int kSimRowExact = 0;
inline constexpr int kSimRowT = 1;
inline constexpr int kSimRowBonferroni = 2;
inline constexpr int kSimRowSidak = 3;
inline constexpr int kSimRowGt2 = 4;
inline constexpr int kSimRowScheffe = 5;
inline constexpr int kSimRowQeval = 6;

struct SimSummary {
    int32_t seed;     // 0: the seed the samples were drawn with
    int32_t rows;     // 4: ncompare + 6 + nqeval
    double quantile;  // 8: simulated (1 - alpha) quantile
    double p;         // 16: its coverage (1 - alpha up to sampling)
    double variance;  // 24: variance of that coverage (control variate when asked)
    double* row;      // 32: rows x kSimRowDoubles
};
static_assert(offsetof(SimSummary, quantile) == 8);
static_assert(offsetof(SimSummary, variance) == 24);
static_assert(offsetof(SimSummary, row) == 32);
static_assert(sizeof(SimSummary) == 40);

// ---- step-down subsets (property 18) --------------------------------------------------
// Arrays are null when not computed; flags, partition and df are row-major by subset.
struct SimSubsets {
    int32_t steps;         // 0: ncompare
    int32_t subsets;       // 4
    int32_t* step_tested;  // 8: per step, the comparison tested (0-based)
    int32_t* flags;        // 16: subsets x ncompare, 1 in the subset
    int32_t* subset_step;  // 24: per subset, its step
    double* p_eval;        // 32: per subset, its evaluated p-value
    double* t_stat;        // 40
    double* simple;        // 48
    double* cv;            // 56
    double* cv2;           // 64
    double* p_bonferroni;  // 72
    double* adj_p;         // 80
    double* se_adj_p;      // 88
    int32_t* partition;    // 96: subsets x nestimates
    int32_t* df;           // 104
};
static_assert(offsetof(SimSubsets, flags) == 16);
static_assert(offsetof(SimSubsets, p_eval) == 32);
static_assert(offsetof(SimSubsets, se_adj_p) == 88);
static_assert(offsetof(SimSubsets, df) == 104);
static_assert(sizeof(SimSubsets) == 112);

// ---- the handle ------------------------------------------------------------------------
struct SimHandle;
// Callback slot 0: the SubsetSim report; slot 1: progress (elapsed seconds, samples done).
using SimSubsetsCallback = int32_t (*)(SimHandle* handle);
using SimProgressCallback = int32_t (*)(SimHandle* handle, double elapsed, double done);
inline constexpr int kSimCallbackSubsets = 0;
inline constexpr int kSimCallbackProgress = 1;

inline constexpr int kSimOpProperty = 0;
inline constexpr int kSimOpClose = 1;
inline constexpr int kSimOpCompute = 2;
inline constexpr int kSimOpSimulate = 3;
inline constexpr int kSimOpPrepare = 4;
inline constexpr int kSimOpCount = 5;

// (handle, property, destination, 0) -> 0, or nonzero when the property is not available.
using SimPropertyFn = int32_t (*)(SimHandle* handle, int32_t property, void* destination,
                                  int64_t zero);
using SimCloseFn = int32_t (*)(SimHandle** handle);
using SimComputeFn = uint32_t (*)(SimHandle* handle);

// The message text is a writer object (message_route.h: slots 3, 10, 11), null when
// the handle has nothing to say.
struct SimHandle {
    void* message;              // 0
    HostCallable callbacks[2];  // 8
    void* const* ops;           // 24: kSimOpCount entries
};
static_assert(offsetof(SimHandle, callbacks) == 8);
static_assert(offsetof(SimHandle, ops) == 24);

// Property numbers.
inline constexpr int32_t kSimPropStatus = 0;     // int32
inline constexpr int32_t kSimPropExact = 1;      // int32
inline constexpr int32_t kSimPropNcompare = 2;   // int32
inline constexpr int32_t kSimPropKind = 3;       // int32
inline constexpr int32_t kSimPropNcols = 4;      // int32
inline constexpr int32_t kSimPropSides = 5;      // char
inline constexpr int32_t kSimPropSeed = 6;       // int32, next seed in 1 .. 2^31 - 1
inline constexpr int32_t kSimPropEps = 7;        // double
inline constexpr int32_t kSimPropAcc = 8;        // double
inline constexpr int32_t kSimPropSimValue = 9;   // double
inline constexpr int32_t kSimPropNsamples = 10;  // double
inline constexpr int32_t kSimPropPass90 = 11;    // int32
inline constexpr int32_t kSimPropCvadjust = 12;  // int32
inline constexpr int32_t kSimPropCritEach = 13;  // const double*
inline constexpr int32_t kSimPropCrit = 14;      // double
inline constexpr int32_t kSimPropAdjP = 15;      // const double*
inline constexpr int32_t kSimPropOptions = 16;   // SimOptions*
inline constexpr int32_t kSimPropSummary = 17;   // SimSummary*
inline constexpr int32_t kSimPropSubsets = 18;   // SimSubsets*
inline constexpr int32_t kSimPropMethod = 19;    // int32: the method actually used
inline constexpr int32_t kSimPropSeverity = 20;  // int32
inline constexpr int32_t kSimPropertyUnavailable = 1;

// ---- the interface -----------------------------------------------------------------------
inline constexpr int kLsmSimInterfaceRelease = 2;
inline constexpr int kLsmSimInterfaceCreate = 11;
using LsmSimReleaseFn = int32_t (*)(void* interface_object);
// (interface, options, 0, compare_recs) -> a handle, null when none can be made.
using LsmSimCreateFn = SimHandle* (*)(void* interface_object, const SimOptions* options,
                                      int64_t zero, void* compare_recs);

// The one record of a PELTRAX invocation. Allocated zeroed from the host's
// procedure pool by the main (never on its stack: the host's termination
// callback runs after the main's frame is gone) and filled by statement
// processing. Objects that own heap memory (the model descriptions, the parse
// session, the levelization context) are held by pointer and destroyed by the
// clean-up on every road out of the step.
#pragma once

#include <cstdint>

#include "common/host/abi/host_abi.h"
#include "common/host/abi/item_store_bridge.h"
#include "common/host/abi/optimizer_bridge.h"

namespace ovr::effects {
struct ModelDesc;
class StatementParseSession;
}  // namespace ovr::effects
namespace ovr::levelize {
struct LevelContext;
struct LevelReader;
}  // namespace ovr::levelize

namespace ovr::peltrax {

struct PelFitContext;
struct OutputTableContext;
struct GroupData;
struct PelLabelArea;
struct PelFitSummary;
struct OptimState;
struct DistributionSet;
struct LinearFitTerms;
struct ParmsOptions;
struct PrintRequests;
struct ProfileBoundsState;
struct QuadratureState;
struct IntegralApproxState;
struct RandomEffectRecord;
struct CovParmEntry;
struct EngineSubject;
struct EngineCallees;
struct MbnSpec;
struct LoglikBounds;
struct EngineObservation;
struct LoglikContinuation;
struct ObsChunkSet;
struct CompositeOptions;
struct WorkRowIndex;
struct FitRequests;
struct LcombTermsCache;

// Distribution codes of the MODEL statement (DIST=).
enum DistCode : int32_t {
    kDistNormal = 1,
    kDistPoisson = 2,
    kDistBinomial = 3,
    kDistBinary = 4,
    kDistGamma = 5,
    kDistInvGauss = 6,
    kDistNegBin = 7,
    kDistGeometric = 8,
    kDistExponential = 9,
    kDistT = 10,
    kDistLognormal = 11,
    kDistBeta = 12,
    kDistMultinomial = 14,
    kDistByObs = 15,
    kDistUserLogL = 16,
    kDistNotGiven = 17,
};

// Link codes of the MODEL statement (LINK=).
enum LinkCode : int32_t {
    kLinkIdentity = 1,
    kLinkLogit = 2,
    kLinkProbit = 3,
    kLinkLog = 4,
    kLinkCloglog = 5,
    kLinkLoglog = 6,
    kLinkReciprocal = 7,
    kLinkPowerMinus2 = 8,
    kLinkPower = 9,
    kLinkCumProbit = 10,
    kLinkCumLogit = 11,
    kLinkCumCll = 12,
    kLinkCumLoglog = 13,
    kLinkGlogit = 14,
    kLinkByObs = 15,
    kLinkUserMean = 16,
};

// Estimation method codes (METHOD=); -1 without random effects.
enum MethodCode : int32_t {
    kMethodNone = -1,
    kMethodLaplace = 0,
    kMethodRspl = 1,
    kMethodMspl = 2,
    kMethodRmpl = 3,
    kMethodMmpl = 4,
    kMethodComposite = 5,
    kMethodQuad = 6,
};

// Which special variables the programming statements assign or use.
struct SpecialVarFlags {
    uint8_t variance_assigned;      // 0
    uint8_t variance_present;       // 1: present but not assigned
    uint8_t mu_assigned;            // 2
    uint8_t logl_assigned;          // 3
    uint8_t variance_needs_phi;     // 4
    uint8_t logl_needs_phi;         // 5
    uint8_t reserved6;              // 6
    uint8_t technique_given;        // 7
};

// Bounds read by the per-observation log likelihood and the generated text.
struct MeanBounds {
    double small;     // 1e-13, or C1 EPS=
    double big;       // 1.3407807929942596e+154
    double floor;     // -1e+20: the log likelihood of an impossible observation
    double singular;  // SINGULAR=
    double singchol;  // SINGCHOL=
    double singres;   // SINGRES=
    double zeta;      // MODEL ZETA=
};

struct StatementCounts {
    int32_t estimate;
    int32_t lsmeans;
    int32_t lsmestimate;
    int32_t contrast;
    int32_t covtest;
    int32_t output;
    int32_t nloptions;
    abi::StatementNode* nloptions_node;
    abi::StatementNode* output_node;
    abi::StatementNode* first_node;
};

// The utility files of the fit: slots 1-10 and 12-14 are closed by the
// clean-up, slot 11 is not.
inline constexpr int kWorkFileSlots = 14;
struct WorkFileSet {
    HostUtilFile* files[kWorkFileSlots];
};

// The response: its class entry and levels (per BY group) and the options of
// the MODEL statement's response.
struct ResponseSpec {
    void* class_entry;
    int32_t level_count;
    int32_t ref_kind;    // REFERENCE=: 0 not given, 1 FIRST, 2 LAST, 3 a formatted value (ref_text)
    int32_t event_kind;  // EVENT=: 0 not given, 1 FIRST, 2 LAST, 3 a formatted value (event_text)
    int32_t descending;
    int32_t order;  // ORDER=: 0 not given, 1 DATA, 2 FORMATTED, 3 FREQ, 4 INTERNAL
    int32_t kind;  // 1 generalized logit, 2 cumulative, 3 other
    double* level_freqs;
    int32_t class_index;  // -1: not a CLASS variable
    uint8_t is_class;
    // EVENT='value': the formatted value of the event level (event_kind 3).
    char* event_text;
    // The level of a binary CLASS response that is the event (the data pass
    // sets it for each BY group; the Response Profile names it).
    int32_t event_level;
    // REFERENCE='value': the formatted value of the reference level.
    char* ref_text;
    // The level of a multinomial response that generalized logits are taken
    // against (the data pass sets it for each BY group).
    int32_t reference_level;
};


// Counts and sizes the data pass leaves for the work arrays.
struct GroupSizes {
    double largest_subject;   // observations of the largest subject
    double block_rows;        // rows of a per-subject work-file block
    double largest_freq;      // largest frequency value read
    double observations;      // observations of the group
    int32_t mode;             // 0 in memory, 1-4 work files, -1 without random effects
    int32_t variant;
    int32_t p;                // fixed-effects columns
    int32_t p_packed;         // p(p+1)/2
    int32_t p1_packed;        // (p+1)(p+2)/2
    int32_t q;                // random-effects columns per subject
    int32_t subjects;
    int32_t cov_params;
};

// The observation arrays of one BY group (from the large-block pool).
struct ObsArrays {
    double* effect_df;  // per-effect denominator degrees of freedom
    uint8_t in_memory;  // the engines' rows hold every observation of a subject
};

// A RANDOM statement's parsed options that later steps read.
inline constexpr int32_t kMaxCoordinates = 16;

struct RandomStatement {
    const abi::StatementNode* node;
    int32_t cov_type;
    int32_t type_param;
    int32_t fa_variant;  // TYPE=FA: 0; FA0: 1; FA1: 2 (their diagonal counts n, 0 and 1)
    uint8_t residual;    // R-side
    uint8_t nofullz;
    int32_t weight_var;  // WEIGHT= data-set variable number, 0 none
    const char* weight_name;  // WEIGHT= variable (NUL-terminated), null without one
    // TYPE=SP: the coordinate variables, as positions among the model's
    // continuous variables, and the rule that gives a level of a G-side
    // effect its coordinates (1 first, 2 last, 3 mean of its observations).
    int32_t coord_count;
    int32_t coord_at[kMaxCoordinates];
    int32_t coord_rule;
    // TYPE=LIN: the LDATA= data set of the coefficient matrices.
    HostDataSet* ldata;
    // TYPE=PSPLINE: degree, interior knots, difference order, penalty kind
    // and the largest condition number of the ridged penalty.
    int32_t spline_degree;
    int32_t spline_knots;
    int32_t spline_difference;
    int32_t spline_penalty;
    double spline_condition;
    // TYPE=RSMOOTH: the order m of the kernel (NaN: the default), the knot
    // method (0 k-d tree, 1 knot data set, 2 equally spaced grid), the cell
    // knots (0 vertices, 1 centres), the bucket size (NaN: the default), a
    // requested knot count (-1 none), the knot data set, the grid counts and
    // the knot bounds (NaN where not given).
    double smoother_order;
    int32_t knot_method;
    int32_t knot_type;
    double bucket_size;
    int64_t requested_knots;
    HostDataSet* knot_data;
    int32_t grid_count_n;
    int32_t grid_counts[kMaxCoordinates];
    double knot_lower[kMaxCoordinates];
    double knot_upper[kMaxCoordinates];
    uint8_t knot_nearest;
    uint8_t no_log_term;
    uint8_t print_tree;
    uint8_t print_knots;
};

// The threaded data passes: chunks and buffer size.
struct ChunkThreadInfo {
    int32_t chunks;
    int32_t buffer_size;
};

// The stages that the BY-group loop runs, reported in order (the call
// sequence that tests read). Filled only when a recorder is installed.
using StageRecorder = void (*)(PelFitContext* ctx, const char* stage, int32_t result);

struct PelFitContext {
    // ---- Status and lifecycle ----
    int32_t status;          // highest status of the invocation
    int32_t running_status;  // highest warning status (4 after a warning)
    uint8_t clean;           // the clean-up has begun
    uint8_t clean_done;      // the clean-up has released everything
    uint8_t optimizer_closed;
    uint8_t group_stop;
    uint8_t first_obs;       // first-observation switch of the program run
    uint8_t once_warned;     // 839/80 or 839/81 issued
    uint8_t run_reported;    // a run status was reported in this BY group
    int32_t mu_sign;         // sign code of d_MU_/d_LINP_ on the first observation
    int32_t run_errors;
    int32_t run_status;

    // ---- Procedure options ----
    int32_t method;       // MethodCode; -1 without random effects
    int32_t method_given; // -2 after statement processing
    int32_t pl_variant;   // 1 RSPL, 2 MSPL, 3 RMPL, 4 MMPL
    uint8_t restricted;
    uint8_t no_profile;  // NOPROFILE: the residual scale is a parameter of the optimisation
    uint8_t nofit;
    uint8_t lognote;
    uint8_t graphics_enabled;
    uint8_t threads_on;
    int32_t namelen;
    // NOCLPRINT: given (no Class Level Information), =n: the levels of a
    // variable with n levels or more are not listed.
    uint8_t noclprint_given;
    int32_t noclprint_levels;
    int32_t qmin;
    int32_t qmax;
    ChunkThreadInfo chunk_info;
    int32_t order_code;
    double singular;
    double singres;
    double singchol;
    double pconv;      // PCONV=: the outer loop's relative parameter change
    double abspconv;   // ABSPCONV= (missing: none)
    double maxopt;     // MAXOPT=: outer iterations (missing: the optimiser's limit)
    int32_t inititer;  // INITITER=: iterations of the fit that gives the starting values

    // ---- MODEL statement ----
    int32_t dist;
    int32_t link;
    double link_exponent;
    double t_df;
    // REFLINP=: the linear predictor of the reference category that the
    // generalized-logit intercepts start about (missing when not given).
    double start_linear_predictor;
    uint8_t no_intercept;
    uint8_t has_trials;
    uint8_t has_offset;
    uint8_t categorical;
    uint8_t cumulative;
    uint8_t closed_form_deviance;
    uint8_t ordinal_response;
    uint8_t mean_second_derivs;
    uint8_t variance_code;   // a variance program exists
    uint8_t pl_refused_t;    // t with DF <= 2: a pseudo-likelihood fit is refused
    // STDCOEF: the StandardizedCoefficients table is written after the fit;
    // its column statistics are gathered by the data pass.
    uint8_t standardized_coefficients;
    // The fixed-effects design columns are to be centred (STDCOEF or CENTER).
    uint8_t centre_design;
    int32_t ddfm;
    uint8_t kr_variant;  // KENWARDROGER(FIRSTORDER|LINEAR): no second-derivative terms
    double* ddf;  // MODEL DDF= values, negative ones made missing
    size_t ddf_count;
    ResponseSpec* response;
    int32_t response_var;    // data-set number of the response, <= 0 computed
    int32_t trials_var;      // data-set number of the trials variable, <= 0 computed or none
    int32_t offset_var;      // data-set number of the OFFSET= variable, <= 0 computed or none
    const char* offset_name; // OFFSET= variable (NUL-terminated), null without one
    int32_t weight_var;      // data-set number of the WEIGHT variable, <= 0 computed or none
    int32_t freq_var;        // data-set number of the FREQ variable, <= 0 computed or none
    const char* weight_name; // WEIGHT variable (NUL-terminated), null without one
    // MODEL OBSWEIGHT=: the observation-level weight of METHOD=QUAD.
    int32_t obs_weight_var;       // data-set number, <= 0 computed or none
    const char* obs_weight_name;  // null without one
    const char* freq_name;   // FREQ variable (NUL-terminated), null without one
    const char* trials_name; // trials variable of an events/trials response
    const char* response_name;  // a numeric response's name; null for a character one
    const abi::StatementNode* model_node;
    SpecialVarFlags* specials;
    MeanBounds* bounds;
    StatementCounts* counts;
    WorkFileSet* work_files;

    // ---- RANDOM statements ----
    RandomStatement* randoms;
    int32_t random_count;
    uint8_t nofullz;
    // 0 no RANDOM statement that counts, 1 one plain R-side statement only,
    // 2 G-side effects (beside plain R-side statements at most), 3 R-side
    // statements only, several plain ones or one that is not plain, 4 G-side
    // effects and R-side statements that are not plain. Plain: TYPE=VC,
    // neither SUBJECT= nor GROUP=, at most one effect.
    int32_t random_kind;

    // ---- Input, BY, seed ----
    HostDataSet* input;
    int32_t by_count;
    int32_t seed;
    uint8_t has_store;
    uint8_t has_code;
    uint8_t has_slice;
    uint8_t slice_logical_stepdown;

    // ---- Programs ----
    HostProgram* program;
    void* parse_block;
    char* statement_label;  // 6 bytes: "MODE", "RAND", ...
    // Cells the program variables are bound to.
    double cell_w, cell_f, cell_o, cell_t, cell_y, cell_remlfac, cell_calcmu, cell_mixlink;
    double cell_mean, cell_xbeta, cell_zgamma, cell_variance, cell_mu, cell_eta, cell_linp, cell_phi;
    ::ProgramSymbol* sym_n;
    ::ProgramSymbol* sym_censor;
    ::ProgramSymbol* sym_mu;
    ::ProgramSymbol* sym_linp;
    ::ProgramSymbol* sym_logl;
    ::ProgramSymbol* sym_variance;
    ::ProgramSymbol* sym_phi;
    ::ProgramSymbol* sym_y;
    // Data-set variables that the user's _LOGL_, _MU_ or _VARIANCE_ read
    // besides the response and the trials. The fit runs those statements
    // again for each observation, long after the data were read: the data
    // pass keeps these values per observation and each run puts them back.
    ::ProgramSymbol** fit_reads;
    int32_t fit_read_count;
    int32_t fit_read_bytes;  // one observation's values, 8 per numeric variable
    ::ProgramSymbol* dist_var;  // DIST=BYOBS variable when the statements compute it
    ::ProgramSymbol* link_var;  // LINK=BYOBS variable when computed, or "_MIXLINK_"
    const char* dist_var_name;  // DIST=BYOBS variable (NUL-terminated)
    const char* link_var_name;  // LINK=BYOBS variable or "_MIXLINK_"
    uint8_t dist_var_numeric;
    uint8_t link_var_numeric;
    ::ProgramArray* arr_mean;
    ::ProgramArray* arr_variance;
    ::ProgramArray* arr_logl;
    ::ProgramArray* arr_params;  // _LINP_, _PHI_
    ::ProgramArray* arr_scale;   // _PHI_
    ::DerivativeProgram* d_mean[3];
    ::DerivativeProgram* d_variance[2];
    ::DerivativeProgram* d_logl[3];
    uint8_t logl_code_wanted;

    // ---- Model descriptions and levelization ----
    effects::ModelDesc* model;      // fixed effects
    effects::ModelDesc* g_model;    // G-side random effects
    effects::ModelDesc* r_model;    // R-side random effects
    effects::ModelDesc* subject_model;
    effects::ModelDesc* group_model;
    effects::StatementParseSession* session;
    levelize::LevelContext* levels;
    levelize::LevelReader* reader;
    HostVarDescriptor** computed_descs;  // one per computed continuous variable
    int32_t computed_count;
    uint8_t levels_need_program;  // the levelization reads values the statements compute

    // ---- BY groups ----
    HostPool* group_pool;
    HostPool* large_pool;
    int32_t group_index;
    int32_t fixed_columns;
    GroupData* data;  // what the data pass leaves for the group (group pool)
    void* tree_extension;  // the host's tree extension, loaded once, released at clean-up
    GroupSizes sizes;
    ObsArrays obs;
    int32_t ddfm_default_done;

    // ---- Results of the data pass and the fit that the item store reads ----
    double events_total;
    double trials_total;
    double mean_response;
    double residual_variance;
    double* tests_matrix;
    double* post_fit;

    // ---- Output and the item store ----
    OutputTableContext* output;   // the procedure's tables
    OutputTableContext* output2;  // same manager: iteration history, graphics, LS-means
    void* output_manager;
    ItemStoreBridge* bridge;
    HostPool* handover_pool;

    // ---- Tests ----
    StageRecorder recorder;

    // results
    PelLabelArea* label_area;   // row-label work area of the group's tables (group pool)
    int32_t label_group;        // the group the label area was made for
    PelFitSummary* fit_summary; // what a fit leaves for the result tables; null before a fit
    // The subjects' terms and Kenward-Roger terms the result tables share,
    // formed once per state of the fit (group pool; null until first asked).
    LcombTermsCache* lcomb_terms_cache;
    FitRequests* fit_requests;  // the MODEL and PROC requests of the fit's tables (procedure pool)

    // estimation
    int32_t method_code;      // -1 no G-side effects, 0 LAPLACE, 1 pseudo-likelihood, 5, 6
    int32_t layout_method;    // method whose layout the parameter vector has (-2 none yet)
    int32_t technique;        // NLOPTIONS TECHNIQUE=, -1 not given
    int32_t technique_detail;
    int32_t request_level;    // 1 objective, 2 gradient, 3 Hessian
    uint8_t bridge_loaded;
    uint8_t normal_linear;
    uint8_t normal_linear_b;
    uint8_t fixed_only_mode;
    uint8_t fixed_start_pass;
    uint8_t no_gradient;
    uint8_t no_hessian;
    uint8_t parms_noiter;
    uint8_t tolerate_g_a;
    uint8_t initpl_pass;
    uint8_t trial_evaluation;
    uint8_t iteration_notes;
    uint8_t procedure_history;
    uint8_t suspend_iteration_callback;
    uint8_t hessian_in_iteration;
    uint8_t fixed_leading;
    uint8_t no_bounds;
    uint8_t fixed_refit_flag;
    uint8_t fixed_effects_optimized;
    uint8_t scale_in_optimisation;
    uint8_t covparms_from_vector;
    uint8_t derivatives_wanted;
    uint8_t scale_derivatives;
    uint8_t scale_covparm_flag;
    uint8_t keep_r;           // the evaluation keeps R for the derivative passes
    uint8_t subject_specific;
    uint8_t transform_response;
    uint8_t scoring_final_hessian;
    uint8_t scale_start_pending;
    uint8_t pearson_scale_held;
    uint8_t history_open;
    uint8_t dist_variable;
    uint8_t scaled_columns;
    uint8_t solution_tag;
    uint8_t stored_solution_tag;
    uint8_t fixed_plain_copy;
    uint8_t cumulative_response;
    uint8_t full_joint_solution;
    uint8_t predict_by_subject;
    // re_fixed_cov_blocks is wanted with the prediction-error blocks, which
    // are then packed q x q per subject (else q variances per subject).
    uint8_t re_fixed_cov_present;
    uint8_t re_cov_blocked;  // re_cov_blocks holds packed blocks
    uint8_t re_cov_ready;    // the blocks are those of the final solutions
    uint8_t default_starts;
    uint8_t params_unscaled;  // covariance parameters held divided by the profiled scale
    uint8_t ls_start_rescale;
    uint8_t subject_specific_requested;
    uint8_t output_solutions;  // the OUTPUT statement asks for solutions
    uint8_t has_subject_effect;
    uint8_t work_file_flag;
    uint8_t ic_mode;
    uint8_t scale_separate;
    uint8_t pl_failed_prefit;
    int32_t scoring;
    int32_t saved_scoring;
    int32_t scoring_left;
    int32_t scoring_count;  // SCORING=: the iterations of each fit that score (-1 not given)
    int32_t convergence_status;  // 0 converged, 1 stopped with a reason, 2 failed, 3 limit
    char* status_text;
    int32_t status_text_length;
    int32_t label_buffer_size;
    int32_t init_iterations;
    int32_t debug_level;         // 2 lists the initial covariance parameters in the log
    int32_t scale_handling;      // 2: the residual scale is profiled out
    int32_t processing_mode;
    int32_t pass_kind;
    int32_t processing_submode;
    int32_t re_count;
    int32_t subject_count;
    int32_t re_total;
    int32_t hold_count;
    int32_t lowerb_count;
    int32_t upperb_count;
    const double* lowerb_values;
    const double* upperb_values;
    double objective_limit;
    double zero_tolerance;
    int32_t lmatrix_number;      // the last "LMatrix" number a Coef table showed
    double singular_tolerance;
    double relative_tolerance;
    double absolute_tolerance;
    double max_outer_iterations;
    double profiled_scale;
    double inverse_scale;
    double phi_value;
    // Set while a caller runs the statements at its own scale (phi_value):
    // the statements' _PHI_ is then not taken from the parameter vector.
    uint8_t phi_given;
    double pearson_total;
    double pearson_scale;
    double response_ss;
    double residual_df;
    double used_obs;
    double logdet_r;
    double column_scale_term;
    // Covariance parameters: counts, values, masks, scale powers (0 none, 1 phi,
    // 2 sqrt(phi)) and bounds of the list in parameter order.
    int32_t structure_param_count;
    int32_t profiled_param_count;
    int32_t scale_param_total;
    int32_t scale_in_covparms;
    int32_t covparm_count;
    int32_t opt_covparm_count;
    int32_t g_param_count;
    int32_t r_param_count;
    int32_t g_active_count;
    int32_t r_active_count;
    double* covparms;
    const int8_t* covparm_scale_power;
    RandomEffectRecord** re_records;  // every G-side and R-side record, in parameter order
    int32_t re_record_count;
    char* deriv_mask;   // per covariance parameter '1' optimised, '0' held
    char* second_mask;  // per covariance parameter '1' when its starting value was given
    // Fixed effects.
    int32_t optimized_fixed_count;
    int32_t fixed_param_count;
    int32_t fixed_column_count;
    int32_t fixed_count;
    char* fixed_pivot_mask;
    double* fixed_solution;
    double* fixed_covariance;
    // The model-based covariance (same layout) while an empirical one stands
    // in fixed_covariance; null otherwise.
    double* model_covariance;
    // After a fit by the Laplace approximation or quadrature, the records of
    // its subjects at the estimates read back from the work files: per
    // subject the inverse Hessian of its random effects at the mode (packed,
    // q(q+1)/2) and the derivatives of its mode by each parameter of the
    // optimisation vector (npar rows of q); null when not read.
    struct ModeRecords {
        int32_t subjects, q, npar;
        double* inverse_hessians;
        double* mode_derivatives;
    };
    ModeRecords* mode_records;
    double* column_centres_scales;
    int32_t intercept_column;
    // Solutions of the swept equations.
    double* xy_store;
    int64_t xy_response_offset;
    double* xy_swept;
    int64_t joint_solution_offset;
    double* re_solution;
    int64_t re_solution_length;
    double* objective_params;
    // Records.
    double* params;  // the optimisation vector (also OptimState params)
    OptimizerBridge optimizer;
    OptimState* optim;
    LinearFitTerms* fit_terms;
    DistributionSet* dist_set;
    LinearConstraintSet* equality_constraints;
    LinearConstraintSet* ordinal_constraints;
    ProfileBoundsState* profile_bounds;
    QuadratureState* quadrature;
    ParmsOptions* parms;
    PrintRequests* print_requests;
    void* subject_gradient_spec;
    // Appended: the state of the integral approximation (LAPLACE, QUAD).
    IntegralApproxState* intapprox;
    // The asymptotic covariance of the covariance parameters of a
    // pseudo-likelihood fit (packed, the profiled scale last), null: none.
    double* covparm_asy_cov;
    int32_t covparm_asy_order;

    // engine
    int64_t joint_order;
    int64_t xy_packed_size;      // (p+1)(p+2)/2
    int64_t max_subject_rows;
    int64_t re_packed_size;
    uint8_t xy_store_state;      // 3 accumulating, 1 swept, 2 X block factored
    uint8_t subject_messages;
    uint8_t fixed_only_pass;
    uint8_t accumulate_logdet_v;
    uint8_t single_obs_mode;
    uint8_t rows_from_work_file;
    uint8_t obs_arrays_flag;
    uint8_t subject_gradients;
    double chol_tolerance;
    double* re_cov_blocks;
    double* re_fixed_cov_blocks;
    char* deriv_zero;
    char* label_buffer;
    CovParmEntry* covparm_list;
    EngineSubject* engine_subject;
    const EngineCallees* engine_callees;  // null: the bound defaults
    MbnSpec* mbn;
    LoglikBounds* loglik_bounds;
    HostPool* procedure_pool;
    uint8_t user_variance;
    uint8_t variance_form_fixed;  // the quasi-likelihood's variance form is kept for the fit
    int32_t variance_form;        // recognised form of the statements' variance (kVariance*)
    uint8_t events_trials;
    int64_t obs_count;
    double scale_parm_factor;
    double* covparm_values;
    EngineObservation* engine_obs;
    LoglikContinuation* loglik_continuation;
    ObsChunkSet* obs_chunks;
    double* category_values;     // per category of the loaded observation
    double* category_d1;
    double* category_d2;
    int64_t joint_packed_size;   // (N+1)(N+2)/2
    int64_t xy_swept_len;        // doubles xy_swept holds
    uint8_t empirical_covariance;
    uint8_t empirical_requested;  // the PROC statement's kind plus one, put back for every BY group
    double empirical_bound;       // FIROEEQ(r): the leverage bound of kind 4
    double pair_count;           // composite: sum of f_i f_j over the pairs used
    CompositeOptions* composite_options;
    WorkRowIndex* work_row_index;
    HostUtilFile* row_files[4];  // "UTWTR", "UTWTRI", "UTWTRS", "UTWTRIS"
    double sparse_threshold;     // share of zeros above which a row is stored as pairs
    uint8_t rows_ready;          // the subjects' cross-products are stored
    uint8_t scoring_reml_minus;  // scoring: the restricted term enters as tr(P V_j P V_k)
    uint8_t single_block;        // all rows form one block read as sub-subject blocks
    int64_t rows_loaded;         // rows gathered by the pass over the blocks
    double* all_response;        // gathered pseudo-responses
    double* x_all;               // gathered X rows (stride fixed_count)
    double* z_all;               // gathered Z rows (stride re_count)
    // The covariance parameters the fit started from (covparm_count, then
    // a profiled scale), in the form the optimisation starts them; COVTEST
    // START reads them. Null before the start is set.
    double* start_covparms;
    int32_t start_covparm_count;
};

// The statement-list record of the current step, as the parser fills it.
abi::StatementListRecord* parse_list();

// The item-store bridge's operation table when it is loaded, or null.
inline ItemStoreOps* item_store_ops(PelFitContext* ctx) {
    return ctx->bridge != nullptr ? ctx->bridge->ops : nullptr;
}

// Raises the invocation status to at least `status`.
inline void raise_status(PelFitContext* ctx, int32_t status) {
    if (ctx->status < status) ctx->status = status;
}

// Raises the status of a group that is not fitted: 108 within BY groups (the
// next group still runs), 1008 without them.
inline void skip_status(PelFitContext* ctx) { raise_status(ctx, ctx->by_count > 0 ? 108 : 1008); }

// The generated link statements follow the user's, so a _VARIANCE_ or _LOGL_
// of the user's own that reads _MU_ sees the mean of the current linear
// predictor (and its derivatives) only on a second run at the same point.
// The number of runs an evaluation of one observation needs.
inline int32_t statement_runs(const PelFitContext* ctx) {
    const SpecialVarFlags* sp = ctx->specials;
    return sp != nullptr && !sp->mu_assigned && (sp->logl_assigned || sp->variance_assigned) ? 2 : 1;
}

}  // namespace ovr::peltrax

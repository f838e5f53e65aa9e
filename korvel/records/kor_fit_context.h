// The one record of a KORVEL invocation: statement settings, the run state of
// the BY-group loop, the dimensions and work storage of the current BY group,
// the embedded level context of the input data, the statement-level records,
// the handles of the host extensions, the item store and the table layer, and
// the pools of the group.
//
// Field names are the procedure's own (snake_case), in the order of their
// roles. Subsystems built on top of the set-up (estimation, inference,
// influence, posterior sampling, covariance caches) keep their own arrays in
// sub-records reached through the pointers of the last block; they never add
// fields in between. Names used elsewhere map to these fields once:
// responseCount -> level_context.responseCount (`response_count`),
// responses -> `response_vars`, weights -> `weight_var`, model ->
// `fixed_model` (the current model of level_context).
//
// Pointers of the BY-group block come from `group_memory_pool`, `group_pool`
// or `fit_pool`, which are renewed at the start of every group: they are valid
// within their group only.
#pragma once

#include <algorithm>
#include <cstdint>

#include "common/host/abi/host_abi.h"
#include "common/levelize/level_context.h"
#include "korvel/records/kor_covariance_types.h"

struct ItemStoreBridge;
struct KorEntryPoints;
struct KorTableWriter;
struct KorPlotRequests;
struct SubjectEffectList;
struct KorDdfmTerms;
struct KorInfluenceOptions;
struct KorMatLibHandle;
struct KorPoolObject;
struct KorUtilFile;
struct MaternCache;
struct AnisoWork;
struct KorEstimationState;
struct KorInferenceState;
struct KorInfluenceState;
struct KorPosteriorState;
struct KorCovarianceState;
struct KorMatrixState;
struct KorSetupState;

namespace ovr::effects {
struct ModelDesc;
}

struct KorFitContext {
    // ---- Run state and integer options ----
    int32_t model_kind = 0;
    int32_t by_group_count = 0;
    int32_t cl_kind = 0;
    int32_t cov_cache_stale = 0;
    int32_t covtest_kind = 0;
    int32_t conv_criterion = 0;
    int32_t ddfm = 0;
    int32_t profile_kind = 0;
    int32_t profile_kind_default = 0;
    int32_t iteration_count = 0;
    int32_t item_store_result = 0;
    int32_t weight_mode = 0;
    int32_t max_iter = 0;
    int32_t max_subiter = 0;
    int32_t max_class_level_width = 0;
    int32_t estimation_method = 0;
    int32_t method_option = 0;
    int32_t ldata_r_order = 0;
    int32_t class_order = 0;
    int32_t prior_present = 0;
    int32_t fit_path = 0;
    int32_t run_status = 0;
    int32_t fit_state = 0;
    int32_t g_form = 0;
    int32_t fit_complete = 0;
    int32_t technique = 0;
    int32_t class_truncate = 0;
    int32_t* repeated_r_list = nullptr;
    int32_t* repeated_rc_list = nullptr;
    int32_t* repeated_rci_list = nullptr;
    int32_t* repeated_rcorr_list = nullptr;
    int32_t* repeated_ri_list = nullptr;
    int32_t* random_v_list = nullptr;
    int32_t* random_vc_list = nullptr;
    int32_t* random_vci_list = nullptr;
    int32_t* random_vcorr_list = nullptr;
    int32_t* random_vi_list = nullptr;
    int32_t thread_count = 0;
    int32_t threaded_sweep_size = 0;
    int32_t threaded_chol_size = 0;
    int32_t max_func = 0;
    int32_t sim_seed = 0;
    int32_t prior_seed = 0;

    // ---- Tolerances and other doubles ----
    double alpha = 0;
    double model_alpha = 0;
    // MODEL ALPHAP=: the alpha of the prediction limits of OUTP= and OUTPM=
    // (the MODEL ALPHA= when not given).
    double prediction_alpha = 0;
    double random_alpha = 0;
    double conv_value = 0;
    double singular_tol = 0;
    double singchol_tol = 0;
    double singres_tol = 0;
    double scoring_iterations = 0;
    double response_mean = 0;
    double zeta = 0;

    // ---- Flags ----
    uint8_t absolute_conv = 0;
    uint8_t allow_type_un = 0;
    uint8_t anovaf = 0;
    uint8_t anovafr = 0;
    uint8_t influence_result = 0;
    uint8_t nested_repeated = 0;
    uint8_t model_chisq = 0;
    uint8_t model_cl = 0;
    uint8_t random_cl = 0;
    uint8_t cleaned_up = 0;
    uint8_t contrast_random_part = 0;
    uint8_t g_nonlinear = 0;
    uint8_t r_nonlinear = 0;
    uint8_t asymptotic_cov_needed = 0;
    uint8_t g_all_diagonal = 0;
    uint8_t parms_hold = 0;
    uint8_t levelize_flag8_model = 0;
    uint8_t hlm_requested = 0;
    uint8_t hlps_requested = 0;
    uint8_t id_present = 0;
    uint8_t influence_requested = 0;
    uint8_t influence_active = 0;
    uint8_t iterate = 0;
    uint8_t fit_weight_flag = 0;
    uint8_t missing_rows_kept = 0;
    uint8_t general_cov_path = 0;
    uint8_t residual_fixed_flag = 0;
    uint8_t repeated_cs_seen = 0;
    uint8_t repeated_cs_seen_default = 0;
    uint8_t mivque0 = 0;
    uint8_t mivque0_start = 0;
    uint8_t modres_present = 0;
    uint8_t derivatives_needed = 0;
    uint8_t derivatives_active = 0;
    uint8_t levelize_flag8_off = 0;
    uint8_t skip_utraw_read = 0;
    uint8_t g_absolute = 0;
    uint8_t no_tests = 0;
    uint8_t parms_logdeth = 0;
    uint8_t pd_g = 0;
    uint8_t pd_h = 0;
    uint8_t pom_requested = 0;
    uint8_t print_all = 0;
    uint8_t asycov = 0;
    uint8_t asycorr = 0;
    uint8_t contrast_present = 0;
    uint8_t print_derivatives = 0;
    uint8_t print_g = 0;
    uint8_t print_gc = 0;
    uint8_t print_gci = 0;
    uint8_t print_gciu = 0;
    uint8_t print_gcorr = 0;
    uint8_t print_gi = 0;
    uint8_t print_giu = 0;
    uint8_t print_ic = 0;
    uint8_t print_model_info = 0;
    uint8_t model_intercept = 0;
    uint8_t print_iterations = 0;
    uint8_t iteration_details = 0;
    uint8_t plik = 0;
    uint8_t local_var = 0;
    uint8_t no_bounded_vc = 0;
    uint8_t lsmeans_present = 0;
    uint8_t lsmeans_at_values = 0;
    uint8_t print_mmeq = 0;
    uint8_t print_mmeqsol = 0;
    uint8_t parms_numder = 0;
    uint8_t print_other = 0;
    uint8_t ord = 0;
    uint8_t outp_requested = 0;
    uint8_t outpm_requested = 0;
    uint8_t print_r = 0;
    uint8_t print_ratio = 0;
    uint8_t print_rc = 0;
    uint8_t print_rci = 0;
    uint8_t print_rcir = 0;
    uint8_t print_rciy = 0;
    uint8_t print_rcorr = 0;
    uint8_t print_ri = 0;
    uint8_t print_rir = 0;
    uint8_t print_riy = 0;
    uint8_t print_rdiag = 0;
    uint8_t print_lcomponents = 0;
    uint8_t print_solution = 0;
    uint8_t random_solution = 0;
    uint8_t htype1 = 0;
    uint8_t e1 = 0;
    uint8_t htype2 = 0;
    uint8_t e2 = 0;
    uint8_t htype3 = 0;
    uint8_t e3 = 0;
    uint8_t lognote = 0;
    uint8_t print_v = 0;
    uint8_t print_vc = 0;
    uint8_t print_vci = 0;
    uint8_t model_vciry = 0;
    uint8_t model_vciy = 0;
    uint8_t print_vcorr = 0;
    uint8_t print_vi = 0;
    uint8_t model_vir = 0;
    uint8_t model_viy = 0;
    uint8_t model_vdiag = 0;
    uint8_t print_covbi = 0;
    uint8_t print_covb = 0;
    uint8_t print_corrb = 0;
    uint8_t rational = 0;
    uint8_t random_ratios = 0;
    uint8_t sweep_path = 0;
    uint8_t mme_path = 0;
    uint8_t fit_path_aux = 0;
    uint8_t subject_path = 0;
    uint8_t model_residual = 0;
    uint8_t subject_required = 0;
    uint8_t scoring_active = 0;
    uint8_t seq = 0;
    uint8_t g_singular = 0;
    uint8_t sparse = 0;
    uint8_t sscp_pass = 0;
    uint8_t repeated_sscp = 0;
    // REPEATED SSCP: the estimates of the covariance parameters taken from
    // the residuals' crossproducts (group pool), which the fit evaluates
    // without iterating.
    double* sscp_estimates = nullptr;
    uint8_t no_bound = 0;
    uint8_t unique_names = 0;
    uint8_t unstructured_residual_only = 0;
    uint8_t has_weight = 0;
    uint8_t by_subject = 0;
    uint8_t rv_tables_pass = 0;
    uint8_t no_threads = 0;
    uint8_t ranks = 0;

    // ---- Handles and per-parameter flags ----
    uint8_t* record_excluded = nullptr;
    void* influence_deletion = nullptr;
    uint8_t* effect_varies_within = nullptr;
    uint8_t* param_held = nullptr;
    uint8_t* zero_derivative_flags = nullptr;
    uint8_t* param_flags_kind2 = nullptr;
    char* blank_name = nullptr;
    ItemStoreBridge* item_store = nullptr;
    void* sweep_ext = nullptr;
    double sweep_tol = 0;
    int32_t sweep_threads = 0;
    int32_t sweep_flag_a = 0;
    int32_t sweep_flag_b = 0;
    KorMatLibHandle* matlib = nullptr;
    // The driver's table of stage entries (kor_entry_table.h), set when the
    // invocation starts: the stages call the driver back through it.
    KorEntryPoints* entry_points = nullptr;

    // ---- Dimensions of the BY group ----
    int32_t df_after_fixed = 0;
    int32_t df_after_all = 0;
    int32_t empirical_counter = 0;
    int32_t current_subject = 0;
    int32_t current_r_subject = 0;
    int32_t subject_index = 0;
    int32_t subject_label_width = 0;
    int32_t group_label_width = 0;
    int32_t n_obs_used = 0;
    int32_t n_subject_columns = 0;
    int32_t n_subject_columns_plus1 = 0;
    int32_t ddfm_order = 0;
    int32_t n_gcoords = 0;
    int32_t n_rcoords = 0;
    int32_t ddf_count = 0;
    int32_t n_z_columns_per_subject = 0;
    int32_t n_rslot_values = 0;
    int32_t n_random_structures = 0;
    int32_t lowerb_count = 0;
    int32_t n_obs_read = 0;
    int32_t n_x_columns = 0;
    int32_t n_x_columns_plus1 = 0;
    int32_t n_cov_params = 0;
    int32_t n_cov_params_plus1 = 0;
    int32_t n_r_params = 0;
    int32_t n_cov_structures = 0;
    int32_t random_statement_count = 0;
    int32_t n_repeated_structures = 0;
    int32_t n_subjects = 0;
    int32_t n_subjects_seen = 0;
    int32_t r_subjects_in_block = 0;
    int32_t max_blocks_per_subject = 0;
    int32_t rows_loaded = 0;
    int32_t max_obs_per_subject = 0;
    int32_t max_valid_obs_per_repeated_subject = 0;
    int32_t max_obs_per_repeated_subject = 0;
    int32_t max_incomplete_per_repeated_subject = 0;
    int32_t* subject_obs_counts = nullptr;
    int32_t* subject_missing_counts = nullptr;
    int32_t upperb_count = 0;
    int32_t n_mme_columns = 0;
    int32_t n_mme_columns_plus1 = 0;
    int32_t common_subject_index = 0;
    int32_t anova_type = 0;
    int32_t* theta_int_work = nullptr;
    int32_t** subject_rank_tables = nullptr;
    int32_t ddfm_packed_size = 0;
    int32_t total_packed_size = 0;
    int32_t subject_packed_size = 0;
    int32_t subject_xzy_packed_size = 0;
    int32_t g_packed_size = 0;
    int32_t x_packed_size = 0;
    int32_t xy_packed_size = 0;
    int32_t theta_packed_size = 0;
    int32_t theta_work_size = 0;
    int32_t subject_r_size = 0;
    int32_t r_packed_size = 0;

    // ---- Work storage of the BY group ----
    double* y_rows = nullptr;
    double* residuals = nullptr;
    double* modres_values = nullptr;
    int32_t* row_drop_count = nullptr;
    double* obs_weights = nullptr;
    double* x_rows = nullptr;
    double* z_rows = nullptr;
    // One subject of all rows without REPEATED structures (the equations
    // route): the set-up keeps the design rows compressed and writes no
    // observation records; x_rows and z_rows are made from the compressed
    // rows at the first load that wants them.
    uint8_t design_rows_on_demand = 0;
    // The loads leave x_rows and z_rows out (set while the fit's passes read
    // the set-up's cross-products instead).
    uint8_t design_rows_skipped = 0;
    // The last load filled x_rows and z_rows.
    uint8_t design_rows_loaded = 0;
    double* obs_weights_saved = nullptr;
    double* x_rows_saved = nullptr;
    double* pom_means = nullptr;
    KorDdfmTerms* ddfm_terms = nullptr;
    KorInfluenceOptions* influence_options = nullptr;
    KorCovStructure* cov_structures = nullptr;
    double* beta = nullptr;
    double* xy_crossproducts_work = nullptr;
    double* covparms = nullptr;
    double* covparms_previous = nullptr;
    double* pom_beta = nullptr;
    double* empirical_crossproducts = nullptr;
    double* xy_crossproducts = nullptr;
    double residual_ss = 0;
    double g_logdet = 0;
    double lin_logdet = 0;
    double logdet_xx = 0;
    double pom_der = 0;
    double pom_tol = 0;
    double ss_after_fixed = 0;
    double residual_variance = 0;
    double modres_sum = 0;
    double log_weight_sum = 0;
    char* x_pivots = nullptr;
    char* sweep_pivots = nullptr;
    char* pivot_mask = nullptr;
    char* theta_pivots = nullptr;
    double* info_matrix = nullptr;
    double* covparm_gradient = nullptr;
    double* grad1 = nullptr;
    double* grad2 = nullptr;
    double* grad3 = nullptr;
    double* hessian_gradient = nullptr;
    double* hess1 = nullptr;
    double* hess2 = nullptr;
    double* hess3 = nullptr;
    double* theta_packed_d = nullptr;
    double* theta_packed_e = nullptr;
    double* theta_x_work = nullptr;
    double* hess2add = nullptr;
    double* subject_r = nullptr;
    double* subject_r_saved = nullptr;
    double* subject_r_saved_b = nullptr;
    double* r_vector_work = nullptr;
    double* subject_r_part = nullptr;
    double* x_r_work = nullptr;
    double* subject_r_derivs = nullptr;
    double* subject_r_deriv2 = nullptr;
    double* r_deriv_vectors = nullptr;
    double* theta_xpacked_work = nullptr;
    double* repeated_subject_keys = nullptr;
    double* repeated_group_keys = nullptr;
    uint8_t* param_is_r = nullptr;
    int32_t* repeated_coord_vars = nullptr;
    double* g_matrix = nullptr;
    int32_t* g_factor_profile = nullptr;
    double* gdata_cache = nullptr;
    double* g_derivs_packed = nullptr;
    double** ldata_matrices = nullptr;
    double* lin_inverse = nullptr;
    double** ldata_r_matrices = nullptr;
    double* bdata_values = nullptr;
    double* mme_random_work_a = nullptr;
    double* mme_random_work_b = nullptr;
    double* subject_xz_store = nullptr;
    double* random_subject_keys = nullptr;
    double* random_group_keys = nullptr;
    double* subject_crossproducts = nullptr;
    double* subject_crossproducts_copy = nullptr;
    int32_t* random_coord_vars = nullptr;
    double* g_packed_work = nullptr;
    double* z_r_work_b = nullptr;
    double* z_r_work_a = nullptr;
    double* z_vector_work = nullptr;
    double* g_packed_work_b = nullptr;
    double* xz_work_a = nullptr;
    double* z_rparam_work = nullptr;
    double* g_rparam_work = nullptr;
    double* xz_rparam_work = nullptr;
    double* r_square_work = nullptr;
    double* x1_r_work = nullptr;
    double* record_buffer = nullptr;
    double* xy_work_vector = nullptr;
    double* g_work_diag = nullptr;
    double* g_work = nullptr;
    double* g_work_square = nullptr;
    double* xz_work_b = nullptr;
    double* g_deriv_work = nullptr;
    double* x_square_work = nullptr;
    double* z_square_work = nullptr;
    double* x_packed_work = nullptr;
    double* theta_work_a = nullptr;
    double* theta_work_b = nullptr;
    int32_t* theta_index_work = nullptr;
    double* zg_work = nullptr;
    double* theta1_square = nullptr;
    double* ddfm_square_work = nullptr;
    double* ddfm_term_work = nullptr;
    double* cont_means = nullptr;
    double* cont_means_resp = nullptr;
    int32_t cont_means_count = 0;  // continuous variables of the fixed model (items 14 and 15)
    void* variable_value_cells = nullptr;
    void* store_item18 = nullptr;
    double* ddf_values = nullptr;
    double* effect_means = nullptr;
    double* anova_ems = nullptr;
    void* store_item16 = nullptr;
    double* powa_log_table = nullptr;
    double* param_lower_bounds = nullptr;
    double* lowerb = nullptr;
    double* mme_crossproducts = nullptr;
    double* anova_df = nullptr;
    // METHOD=TYPE1-3 with CL: degrees of freedom of each estimate for its
    // confidence limits (the residual's last); null otherwise.
    double* covparm_df = nullptr;
    int32_t* betwithin_counts = nullptr;
    double* param_upper_bounds = nullptr;
    double* upperb = nullptr;
    double* x_column_sums = nullptr;
    double* total_crossproducts = nullptr;
    double* influence_crossproducts = nullptr;
    void* store_item9 = nullptr;
    int32_t sparse_factor_size = 0;
    int32_t sparse_nnz = 0;
    int32_t* sparse_work = nullptr;
    int32_t* sparse_index = nullptr;
    int32_t* sparse_perm = nullptr;
    int32_t** ddfm_sparse_index = nullptr;
    double* sparse_diag = nullptr;
    double* sparse_values = nullptr;
    double* sparse_work_a = nullptr;
    double* sparse_rhs = nullptr;
    double** ddfm_sparse_values = nullptr;

    // ---- Level context and statement-level records ----
    // response_count, response_vars, weight_var and fixed_model live in it.
    ovr::levelize::LevelContext level_context;
    int32_t n_obs_used_copy = 0;
    ovr::effects::ModelDesc* fixed_model = nullptr;  // MODEL effects (level_context.model between steps)
    ovr::effects::ModelDesc* random_effects = nullptr;
    ovr::effects::ModelDesc* repeated_effects = nullptr;
    ovr::effects::ModelDesc* local_add_effects = nullptr;
    ovr::effects::ModelDesc* local_exp_effects = nullptr;
    ovr::effects::ModelDesc* local_quad_effects = nullptr;
    MaternCache* matern_cache = nullptr;
    AnisoWork* aniso_work = nullptr;
    KorPlotRequests* plot_requests = nullptr;
    SubjectEffectList* random_subjects = nullptr;
    SubjectEffectList* repeated_subjects = nullptr;
    SubjectEffectList* random_groups = nullptr;
    SubjectEffectList* repeated_groups = nullptr;
    KorTableWriter* table_writer = nullptr;
    HostDataSet* bdata = nullptr;

    // ---- Buffers, data sets, pools and utility files ----
    char* text_buffer = nullptr;
    char* class_value_buffer = nullptr;
    char* group_text_buffer = nullptr;
    HostDataSet* gdata = nullptr;
    HostDataSet** random_ldata = nullptr;
    HostDataSet* repeated_ldata = nullptr;
    double* utobs_buffer = nullptr;
    HostDataSet* outp_data = nullptr;
    HostDataSet* outpm_data = nullptr;
    HostDataSet* pom_data = nullptr;
    HostPool* group_memory_pool = nullptr;
    KorPoolObject* group_pool = nullptr;
    KorPoolObject* fit_pool = nullptr;
    KorUtilFile* utdata_file = nullptr;
    KorUtilFile* utraw_file = nullptr;
    KorUtilFile* utobs_file = nullptr;
    char* subject_text_buffer = nullptr;
    int32_t record_length = 0;
    int32_t text_buffer_size = 0;
    int32_t utobs_record_length = 0;
    int32_t by_var_count = 0;
    int32_t id_var_count = 0;
    int32_t* by_vars = nullptr;
    int32_t* id_vars = nullptr;
    int32_t* modres_vars = nullptr;
    int32_t record_cursor = 0;

    // ---- Sub-records of the subsystems built on the set-up ----
    // Each subsystem allocates and owns its own record; null until it does.
    KorSetupState* setup = nullptr;            // driver's own per-invocation state
    KorCovarianceState* covariance = nullptr;  // covariance structures
    KorMatrixState* matrix = nullptr;          // matrix library
    KorEstimationState* estimation = nullptr;  // estimation state machine
    KorInferenceState* inference = nullptr;    // inference and output
    KorInfluenceState* influence = nullptr;    // influence diagnostics
    KorPosteriorState* posterior = nullptr;    // posterior sampling
};

// Members of the embedded level context under their procedure names.
inline int32_t& kor_response_count(KorFitContext* ctx) { return ctx->level_context.responseCount; }
inline ovr::effects::ModelVarEntry*& kor_response_vars(KorFitContext* ctx) {
    return ctx->level_context.responses;
}
inline ovr::effects::ModelVarEntry*& kor_weight_var(KorFitContext* ctx) {
    return ctx->level_context.weights;
}

// Doubles of the context's G: its diagonal alone when every G block is
// diagonal, else the packed matrix.
inline int64_t kor_g_matrix_length(const KorFitContext* ctx) {
    return ctx->g_all_diagonal ? std::max(ctx->n_z_columns_per_subject, 1) : std::max(ctx->g_packed_size, 1);
}

// The REPEATED record of a statement without effects and without TYPE= is
// the residual variance itself, unless R carries an identity of its own
// beside it (LOCAL, LOCALW, NONLOCALW): the record is then a variance of R,
// and the residual variance is profiled as usual.
inline bool kor_is_residual_variance(const KorFitContext* ctx, const KorCovStructure& c) {
    return c.is_residual && c.type_code == kCovVc && !ctx->repeated_cs_seen;
}

// The records the covariance kernels read: the fit context and the
// covariance-structure record. The driver owns both; until its header is on
// this branch, the fields used here are declared below with the driver's own
// names and types, so that the kernels compile unchanged against either.
#pragma once

#include <cstdint>

#include "korvel/covariance/kor_cov_caches.h"

#if __has_include("korvel/driver/kor_fit_context.h")
#include "korvel/driver/kor_fit_context.h"
#else

struct KorMatLibHandle;
struct HostDataSet;

struct KorCovStructure {
    std::int32_t group_entry;
    std::int32_t group_effect;
    std::int32_t group_level;
    std::int32_t statement_index;
    std::int32_t subject_count;
    std::int32_t effect_count;
    std::int32_t coord_count;
    std::int32_t order;
    std::int32_t product_order_a;
    std::int32_t product_order_b;
    std::int32_t columns_per_subject;
    std::int32_t param_count;
    std::int32_t ldata_index;
    std::int32_t subtype;
    std::int32_t first_param;
    std::int32_t subject_entry;
    std::uint32_t type_code;
    std::int32_t fa_diag_count;
    std::int32_t* effects;
    std::int32_t* obs_flags;
    std::int32_t* obs_position;
    double* coords;
    std::uint8_t has_continuous;
    std::uint8_t is_residual;
    std::uint8_t r_side;
    std::uint8_t has_variance;
    double* lear_range;
};

struct KorFitContext {
    // Covariance parameters and tolerances.
    double* covparms;
    double singular_tol;
    double singchol_tol;
    double singres_tol;
    std::int32_t cov_cache_stale;
    std::uint8_t mivque0_start;
    std::uint8_t scoring_active;
    // Weights.
    std::uint8_t has_weight;
    std::int32_t weight_mode;
    std::uint8_t fit_weight_flag;
    std::uint8_t unstructured_residual_only;
    std::uint8_t repeated_cs_seen;
    // Structures.
    KorCovStructure* cov_structures;
    std::int32_t n_cov_structures;
    double** ldata_matrices;
    double* ldata_r_matrices;
    std::int32_t ldata_r_order;
    double* powa_log_table;
    MaternCache* matern_cache;
    AnisoWork* aniso_work;
    // The loaded subject.
    std::int32_t subject_index;
    std::int32_t* subject_obs_counts;
    std::int32_t* subject_missing_counts;
    std::uint8_t missing_rows_kept;
    double* obs_weights;
    double* pom_means;
    double* subject_r;
    double* subject_r_deriv2;
    std::uint8_t* zero_derivative_flags;
    // G.
    std::int32_t model_kind;
    std::uint8_t nested_repeated;
    std::int32_t g_form;
    double* g_matrix;
    std::int32_t n_z_columns_per_subject;
    std::int32_t g_packed_size;
    std::uint8_t g_all_diagonal;
    std::uint32_t* g_factor_profile;
    double g_logdet;
    std::uint8_t pd_g;
    std::uint8_t g_singular;
    HostDataSet* gdata;
    double* gdata_cache;
    double residual_variance;
    std::int32_t profile_kind;
    std::uint8_t random_ratios;
    std::uint8_t g_absolute;
    std::int32_t threaded_chol_size;
    KorMatLibHandle* matlib;
    double* g_work_diag;
    double* g_work;
    double* g_work_square;
    double* g_deriv_work;
    double* lin_inverse;
    double lin_logdet;
    char* sweep_pivots;
    // R and V tables.
    double* subject_r_part;
    std::int32_t r_subjects_in_block;
    std::uint8_t no_bound;
    std::uint8_t rv_tables_pass;
    void* table_writer;
    char* text_buffer;
    std::int32_t text_buffer_size;
};

#endif

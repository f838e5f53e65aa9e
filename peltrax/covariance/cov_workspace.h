// The covariance matrices of the current subject and the state machine that
// says what the workspace holds: G per RANDOM statement (two stores per
// block), R and V of a subject, their factors, inverse factors, inverses and
// log-determinants. A producer returns at once when its state is held for the
// subject asked for, else derives it from the nearest earlier state, else
// rebuilds from the covariance parameters.
#pragma once

#include <cstdint>

#include "peltrax/covariance/cov_records.h"

namespace ovr::peltrax {

// States of the subject matrix and of the G stores.
inline constexpr int32_t kStateNone = 17;
inline constexpr int32_t kStateFailed = -1;
inline constexpr int32_t kStateR = 0;
inline constexpr int32_t kStateRInverse = 1;
inline constexpr int32_t kStateRFactor = 2;
inline constexpr int32_t kStateRInverseFactor = 3;
inline constexpr int32_t kStateV = 4;
inline constexpr int32_t kStateVInverse = 5;
inline constexpr int32_t kStateVFactor = 6;
inline constexpr int32_t kStateVInverseFactor = 7;
inline constexpr int32_t kStateG = 8;
inline constexpr int32_t kStateGInverse = 9;
inline constexpr int32_t kStateGFactor = 10;
inline constexpr int32_t kStateGInverseFactor = 11;
inline constexpr int32_t kStateDerivative = 12;
inline constexpr int32_t kStateSecondDerivative = 13;

// Flag bits of r_flags, v_flags and block_flags.
inline constexpr int32_t kFlagRFailed = 1;
inline constexpr int32_t kFlagPositiveDefinite = 8;
inline constexpr int32_t kFlagSingular = 0x10;

// Store arguments.
inline constexpr int32_t kStoreSecondary = 1;
inline constexpr int32_t kStorePrimary = 2;

struct CovWorkspace {
    char* block_diagonal;
    uint8_t r_diagonal;
    uint8_t direct_v_sweep;
    uint8_t g_positive_definite;
    uint8_t g_indefinite_nonsingular;
    uint8_t full_factor_built;
    uint8_t simple_g;
    int32_t* block_order;
    int32_t block_count;
    int32_t rv_state;
    int32_t g_state[2];  // [store - 1]
    int32_t* block_flags;
    int32_t r_flags;
    int32_t v_flags;
    int32_t column_offset;
    double** g_primary;
    double* full_g_factor;
    double** g_secondary;
    double* subject_matrix;  // made by the first build of R or V (cov_subject_matrix)
    double** z_block;  // per block: rows of block_order doubles
    double* block_log_det;
    double r_log_det;
    double v_log_det;
    int64_t matrix_order;
    int32_t held_subject;
    int32_t held_subsubject;
    HostPool* pool;
    RandomEffectRecord** block_record;
};

// Sets up the workspace of ctx from its G-side records (one block per
// statement with G-side effects), with every state at 17. The stores
// themselves belong to the records.
void cov_workspace_create(PelCovContext* ctx);
// The packed subject matrix, sized for the largest subject, made on first
// use: fits that never form R or V (the integral approximation) do without
// its n(n+1)/2 doubles.
double* cov_subject_matrix(PelCovContext* ctx);
// Every state back to 17: the covariance parameters changed.
void cov_workspace_invalidate(CovWorkspace* ws);

// Procedures shared by R, V and G. flags gets bit 8 (positive definite) and
// 0x10 (a singular pivot); diagonal: the matrix is stored packed but only its
// diagonal counts.
// A: Cholesky factor in place with its log-determinant.
void cov_factor_logdet(PelCovContext* ctx, double* P, int64_t n, bool diagonal, int32_t* flags,
                       double* log_det);
// B: the factor replaced by its inverse; rows of singular pivots become zero.
void cov_invert_factor(PelCovContext* ctx, double* P, int64_t n, bool diagonal, int32_t flags);
// C: the matrix replaced by its inverse by sweeping, with log|det|.
void cov_inverse_by_sweep(PelCovContext* ctx, double* P, int64_t n, bool diagonal, int32_t* flags,
                          double* log_det);

// G per RANDOM statement in store s.
void build_g(PelCovContext* ctx, int32_t s);
void chol_g(PelCovContext* ctx, int32_t s);
int32_t inverse_g(PelCovContext* ctx, int32_t s);
void inverse_factor_g(PelCovContext* ctx, int32_t s);

// R of subject a (block b: 0 the whole subject).
void build_r_subsubject(PelCovContext* ctx, int32_t a, int32_t b);
void factor_r_block(PelCovContext* ctx, int32_t a, int32_t b);
int32_t inverse_factor_r_block(PelCovContext* ctx, int32_t a, int32_t b);
void r_inverse_subject(PelCovContext* ctx, int32_t a, int32_t b);
inline void factor_r_subject(PelCovContext* ctx, int32_t a) { factor_r_block(ctx, a, 0); }
inline void inverse_factor_r_subject(PelCovContext* ctx, int32_t a) {
    inverse_factor_r_block(ctx, a, 0);
}

// R of a blocked subject assembled from its sub-subject blocks: R (mode 0),
// its factor (2) or its inverse factor (3), block diagonal; the
// log-determinant sums the blocks'.
void assemble_r_blocked(PelCovContext* ctx, int32_t a, int32_t mode);

// V = Z G Z' + R of subject a.
void build_v_subject(PelCovContext* ctx, int32_t a);
void factor_v_subject(PelCovContext* ctx, int32_t a);
int32_t inverse_factor_v_subject(PelCovContext* ctx, int32_t a);
void invert_v_subject(PelCovContext* ctx, int32_t a);

// Adds Z_b K Z_b' of G block b (K in the block's store layout: its diagonal
// or packed) onto the packed matrix P of the loaded subject's order.
void add_zgz_block(PelCovContext* ctx, int32_t b, const double* K, double* P);

// Adds each block's secondary store (G^-1) onto the diagonal blocks of the
// packed q x q matrix W.
void add_g_inverse_blocks(const CovWorkspace* ws, double* W);

// U = L^-1 Z (n x q by rows) for the loaded subject, the subject matrix
// holding L^-1 of R; U from the pool (the caller gives it back).
double* inverse_factor_times_z(PelCovContext* ctx);

// The full Cholesky factor of G over every random-effect column (q x q by
// rows, or q values when every structure is diagonal), assembled from the
// primary store's block factors; the store keeps the state it had. Returns
// the count of non-zero entries, or -1 when it exists and a is not 0.
int32_t assemble_full_g_factor(PelCovContext* ctx, int32_t a);
// The subject's random-effects block, the subject matrix holding the inverse
// Cholesky factor of R: with U = L_R^-1 Z, W = U'U + G^-1 (ginverse_form) or,
// scaled, U = U L_G and W = U'U + I; with Xt (n x fixed_columns) and yt (n)
// also U'Xt and U'yt.
void subject_random_block(PelCovContext* ctx, uint8_t ginverse_form, int32_t a, const double* Xt,
                          const double* yt);

}  // namespace ovr::peltrax

// The type of the driver's table of stage entries: the estimation, the
// inference and output, the influence diagnostics, the posterior sampling and
// the matrix library as the driver calls them, and the services of the driver
// that the stages call back. The driver fills the table
// (korvel/driver/kor_entry_points.h) and hands it to the stages as the fit
// context's `entry_points`. The stages call the driver back through it (its
// row loader), and take the matrix library's entries from it where the table
// in use must decide (V_i's packed Cholesky, the sparse ordering and symbolic
// factor). The signatures below are the contract.
#pragma once

#include <cstdint>

#include "korvel/records/kor_fit_context.h"
#include "korvel/records/kor_neighbour_records.h"

struct KorEntryPoints {
    // ---- Estimation ----
    // Starting values and fit state 1 of the BY group; non-zero ends the group.
    int32_t (*init_covparms)(KorFitContext* ctx);
    // One step of the fit state machine; 0 when the fit is over. A negative
    // `fit_state` asks the driver for load_subject_rows before the next step.
    int32_t (*fit_iteration_step)(KorFitContext* ctx);
    // Derivatives at the solution; non-zero ends the group.
    int32_t (*final_derivatives)(KorFitContext* ctx);
    // Label of parameter `index` (within the structure) of structure `s` into
    // buf (size bytes); returns its length.
    int32_t (*covparm_name)(KorFitContext* ctx, const KorCovStructure* s, int32_t index, char* buf,
                            int32_t size);
    // Sweeps packed A (order n) on pivots first..first+count-1; returns the
    // pivots taken; log|pivot| of the taken ones added to *logdet (from 0).
    int32_t (*sweep_packed_threaded)(KorFitContext* ctx, double* a, int32_t first, int32_t count,
                                     int32_t n, char* pivots, double* work, double* saved_diag,
                                     double tolerance, double* logdet, int32_t mode);

    // ---- Inference and output ----
    int32_t (*alloc_inference_storage)(KorFitContext* ctx);
    int32_t (*fixed_effects_covariance)(KorFitContext* ctx);
    int32_t (*solve_mmeq)(KorFitContext* ctx);
    int32_t (*output_fit_statistics)(KorFitContext* ctx);
    int32_t (*contrast_estimate)(KorFitContext* ctx);
    int32_t (*lsmeans)(KorFitContext* ctx);
    int32_t (*predicted_residuals)(KorFitContext* ctx, int32_t variant);  // 0 marginal, 1 conditional
    int32_t (*init_inference)(KorFitContext* ctx, KorLCombRecord* record);

    // ---- Influence diagnostics and posterior sampling ----
    uint8_t (*influence_diagnostics)(KorFitContext* ctx);
    int32_t (*sample_posterior_covparms)(KorFitContext* ctx);

    // ---- Services of the driver the stages call back ----
    // Loads the rows of subject `current_subject` (the row contract of
    // kor_subject_rows.h); 0 or a status.
    int32_t (*load_subject_rows)(KorFitContext* ctx);

    // ---- Matrix library ----
    KorMatLibHandle* (*matlib_handle_create)(KorPoolObject* pool, void* loader, int32_t* status);
    void (*matlib_handle_destroy)(KorMatLibHandle** handle);
    void (*configure_matlib)(KorMatLibHandle* handle, int32_t threads, double pivot_tolerance);
    // Lower Cholesky factor of packed A in place; rank, pivots and logdet optional.
    int32_t (*packed_cholesky)(KorFitContext* ctx, double* a, int32_t n, int32_t* rank,
                               char* pivots, double* logdet);
    // Minimum-degree ordering of a symmetric pattern (the sparse library's
    // storage) into lists[0] (order) and lists[1] (position), lists[2..4] its
    // elimination lists' work; *room = the estimated length of the factor.
    // Non-zero when the fill outgrows 32-bit entry numbers.
    int32_t (*sparse_order_mindeg)(int32_t n, int32_t* room, const int32_t* pattern, int32_t* lists[5]);
    // The Cholesky factor's pattern for an order (work: n ints); non-zero when
    // *room is too small, else *room = its length.
    int32_t (*sparse_symbolic_factor)(int32_t n, int32_t* room, const int32_t* pattern,
                                      const int32_t* order, int32_t* position, int32_t* work,
                                      int32_t* factor_pattern);
};

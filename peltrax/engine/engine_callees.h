// What the engine calls in its neighbours, as one table of function
// pointers: the loader of a subject, the inversion of its V and the
// derivative matrices of V, labels and subject-gradient records, and the
// scaling and fit criteria of the estimation control. The procedure's table
// is the estimation's (estimation_engine_callees): the data pass's loader and
// the covariance structures bound through the fit adapter, the estimation's
// scaling and criteria. The engine's own defaults hold the host services;
// their loader and covariance entries fail, so the engine used on its own
// (without a table) never runs on an unloaded subject.
#pragma once

#include <cstdint>

struct ThreadRunSpec;
struct HostUtilFile;

namespace ovr::peltrax {

struct PelFitContext;
struct CovParmEntry;
struct EngineRow;

struct EngineCallees {
    // Loads subject i into ctx->engine_subject (rows, pseudo-responses,
    // design rows). 0, or 2 when it cannot be loaded.
    int32_t (*load_subject)(PelFitContext* ctx, int32_t subject);
    // The packed inverse Cholesky factor T of V (V^-1 = T'T) with log|V|:
    // sets rv_state 7 and the flag value 8 of v_flags when V is positive
    // definite.
    void (*invert_v_from_factor)(PelFitContext* ctx, int32_t subject);
    // The packed V^-1 by sweeping with log|V| (rv_state 5, v_flags).
    void (*invert_v_subject)(PelFitContext* ctx, int32_t subject);
    // dV/d(theta) of the loaded subject for the parameter (packed, order
    // subject_rows). 0, or non-zero when it cannot be formed.
    int32_t (*v_derivative)(PelFitContext* ctx, const CovParmEntry* entry, double* out);
    // d2V/d(theta_a)d(theta_b); returns 1 when the pair has a non-zero second
    // derivative (out filled), 0 when it has none, negative on failure.
    int32_t (*v_second_derivative)(PelFitContext* ctx, const CovParmEntry* a,
                                   const CovParmEntry* b, double* out);
    // The label of a subject named by a SUBJECT= effect into the buffer.
    void (*subject_label)(PelFitContext* ctx, int32_t subject, char* buffer, int32_t size);
    // Starts the subject-gradient file afresh (restart 1) or writes a record.
    int32_t (*write_subject_gradients)(PelFitContext* ctx, int32_t restart, int32_t flag);
    // Divides ('r') or multiplies the scale-type parameters by the scale.
    void (*scale_covparms)(PelFitContext* ctx, int32_t count, char direction, double scale,
                           int32_t flag);
    // The fit criteria from the engine's terms (kind 1: the profiled scale).
    int32_t (*update_fit_criteria)(PelFitContext* ctx, int32_t kind);
    // Sub-subject blocks of subject a, and selection of one of them.
    int32_t (*subject_block_list)(PelFitContext* ctx, int32_t subject);
    int32_t (*select_subject_block)(PelFitContext* ctx, int32_t block, int64_t* rows);
    // Sizes the observation arrays for the in-memory processing.
    int32_t (*manage_obs_arrays)(PelFitContext* ctx, int32_t flag);
    // Loads observation k of the data (in data order) into
    // ctx->engine_obs, running the statements for it. 0, or 2.
    int32_t (*load_observation)(PelFitContext* ctx, int64_t k);
    // The inverse Cholesky factor of R of the loaded subject (packed, order
    // subject_rows, into engine_subject v_or_r_inverse) with log|R| in
    // logdet_r; rv_state 3 and the flag value 8 of r_flags when R is
    // positive definite.
    void (*invert_r_block)(PelFitContext* ctx, int32_t subject);
    // G^-1 over the q random-effect columns of a subject (packed q x q) and
    // log|G|. 0, or non-zero when G cannot be inverted.
    int32_t (*g_inverse)(PelFitContext* ctx, double* out, double* logdet_g);
    // Writes one subject-gradient record to its file. 0, or the file's
    // failure status.
    int32_t (*write_record)(PelFitContext* ctx, HostUtilFile* file, const void* record,
                            int64_t bytes);
    // Composite passes: the row count of a subject, one row of it, G (entry
    // null) or dG for a G-side entry over the q columns (packed; 0, or 1
    // when the entry is not G-side), and the residual triple (r_ii, r_jj,
    // r_ij) of a pair or its first (b null) or second derivatives (returns 1
    // when a second derivative exists, else 0).
    int32_t (*subject_row_count)(PelFitContext* ctx, int32_t subject);
    int32_t (*load_row)(PelFitContext* ctx, int32_t subject, int32_t row, EngineRow* out);
    int32_t (*g_matrix)(PelFitContext* ctx, const CovParmEntry* entry, double* out);
    int32_t (*pair_residual)(PelFitContext* ctx, int32_t subject_i, int32_t row_i,
                             int32_t subject_j, int32_t row_j, const CovParmEntry* a,
                             const CovParmEntry* b, double* triple);
    // Utility-file access of the stored rows: 0, or non-zero on failure.
    int32_t (*file_seek)(HostUtilFile* file, double offset);
    int32_t (*file_read)(HostUtilFile* file, void* buffer, int64_t bytes);
    int32_t (*file_write)(HostUtilFile* file, const void* buffer, int64_t bytes);
    // Runs a threaded pass (the host's run_thread_pool).
    int32_t (*run_threads)(ThreadRunSpec* spec);
    // Issues a catalogue 839 message with up to one integer and one text.
    void (*issue_message)(PelFitContext* ctx, int32_t number, int32_t value, const char* text);
    // Ends the step with a status (message 174 with the thread run's result
    // first); does not return in the procedure.
    void (*end_step)(PelFitContext* ctx, int32_t result, int32_t status);
    // The statements' variance of the loaded observation at the mean t
    // (into *v). 0, or non-zero when no linear predictor gives that mean.
    int32_t (*variance_at_mean)(PelFitContext* ctx, double t, double* v);
    // The memory available to the procedure in kilobytes (the host's
    // --memsize when given). 0, or non-zero when it cannot be told.
    int32_t (*memory_kilobytes)(PelFitContext* ctx, int32_t* kilobytes);
    // A private utility file of the 8-character blank-padded name: 0 with
    // the handle, or non-zero when it cannot be created; and its closing
    // (the file deleted).
    int32_t (*file_create)(const char* name, HostUtilFile** file);
    void (*file_delete)(HostUtilFile* file);
    // d2G/d(theta_a)d(theta_b) over the q columns (packed) of two G-side
    // parameters: 1 when it has a non-zero element (out filled), 0 when it
    // has none (out untouched), negative on failure.
    int32_t (*g_second_matrix)(PelFitContext* ctx, const CovParmEntry* a, const CovParmEntry* b, double* out);
    // Composite passes: the coordinates of one row that the distance of a
    // pair is measured in, one set per covariance structure that has them
    // (its value count, then the values). Returns the number of doubles the
    // sets take, the same for every row, and writes them when `out` is not
    // null and `size` holds them (with `out` null nothing is loaded); -1
    // when the row cannot be loaded.
    int32_t (*row_coordinates)(PelFitContext* ctx, int32_t subject, int32_t row, double* out, int32_t size);
};

// The table the fit context names, or the defaults when it names none.
const EngineCallees* engine_callees(const PelFitContext* ctx);
const EngineCallees* engine_default_callees();

}  // namespace ovr::peltrax

// The covariance structures and the subject loader of the data pass as the
// linearised engine calls them: one binding per BY group between the fit
// context and the covariance context, made when the engine first loads a
// subject of the group, and the engine's callee entries over it.
#pragma once

#include <cstdint>
#include <vector>

#include "peltrax/covariance/cov_records.h"
#include "peltrax/records/fit_context.h"

namespace ovr::peltrax {

struct EngineCallees;
struct RandomEffectsSetup;

// The standardised residual covariances of one subject's rows (each element
// divided by the two rows' pseudo-scales) at the parameters they were formed
// at, kept for the pairs of a composite pass: R and, as they are asked for,
// its first and second derivatives, each packed over the subject's rows.
// Kind 0 is R, 1 + p the derivative by parameter p, 1 + P + a P + b the
// second derivative by a and b (P parameters).
struct PairResidualSlot {
    int32_t subject;     // -1 when the slot holds nothing
    int64_t rows;
    uint64_t last_use;   // the binding's clock at the slot's last use
    double* params;      // the parameters the matrices belong to
    double* row_arrays;  // the rows' values R was formed from (see fit_adapter.cpp)
    uint8_t arrays_present;  // which of those arrays the rows had, one bit each
    double** matrix;     // per kind: packed standardised matrix, made on first use
    int8_t* state;       // per kind: 0 not formed, 1 formed, 2 zero throughout, 3 cannot be formed
};

struct CovFitBinding {
    PelCovContext cov;  // first: the covariance routines call back with it
    PelFitContext* fit;
    RandomEffectsSetup* setup;
    int64_t capacity;       // rows of the largest subject
    double* block_rows;     // every block's Z rows, capacity rows each; made on first use
    bool block_rows_current;  // block_rows hold the loaded subject's rows
    double* params_held;    // the parameters the held matrices were built at
    int32_t param_count;
    bool scale_reads_r;     // a Scale parameter beside R-side structures: its derivative reads the kept R
    double* packed_g;       // q(q+1)/2: G or a derivative, packed, made on first use
    // Composite passes: the subjects' standardised residual covariances (at
    // least the two subjects of a pair), a packed work matrix of the largest
    // subject, the clock of the slots' use and the bytes their matrices take.
    PairResidualSlot* pair_slots;
    int32_t pair_slot_count;
    double* pair_work;
    uint64_t pair_clock;
    int64_t pair_bytes;
    // Composite distances over G-side spatial coordinates: each index
    // record's observation number and its G-side coordinate values, read a
    // subject at a time (g_coord_read: one flag per subject).
    int64_t* g_coord_obs;
    double* g_coord_values;
    uint8_t* g_coord_read;
};

// The binding of the fit context's group, made on first use; null when the
// group has no random-effects layout.
CovFitBinding* covariance_binding(PelFitContext* ctx);

// Fills the entries of the loader, the V and R inversions, the derivative
// matrices, G, the subject labels and the sub-subject blocks with the bound
// routines.
void bind_covariance_callees(EngineCallees* table);

// Loads subject `subject` (from 0) of the bound group at the current fixed
// effects for a caller outside the engine: its row count (the rows in
// ctx->data->rows), or -1 when there is no binding or the load fails.
int32_t bound_subject_rows(PelFitContext* ctx, int32_t subject);

// The part of each used observation's residual variance that its variance
// function does not give: the diagonal element of R at the fit's covariance
// parameters divided by the row's squared pseudo-scale, indexed by the
// observation's number less 1 (`count` values, NaN for an observation no
// subject holds or whose pseudo-scale is 0). False when there is no binding,
// the model has no R-side structure, or a subject cannot be loaded or its R
// formed.
bool bound_residual_diagonals(PelFitContext* ctx, int64_t count, std::vector<double>* out);

// G of one subject (l < 0) or dG/dtheta_l for G-side parameter l, dense
// q x q by rows, at the covariance-parameter vector `theta`. 0; 1 when there
// is no binding, l is not a G-side parameter, or the derivative is all zero.
int32_t bound_g_dense(PelFitContext* ctx, const double* theta, int32_t l, double* out);

// G of one subject by the blocks of the covariance structures, in their
// order along its diagonal: the number of blocks (their orders and whether
// each holds its diagonal alone into `order` and `diagonal`, as far as
// `capacity` reaches), or -1 when there is no binding or the blocks do not
// fill the q columns.
int32_t bound_g_layout(PelFitContext* ctx, int32_t capacity, int32_t* order, char* diagonal);

// G (l < 0) or dG/dtheta_l at `theta` in that layout: the blocks one after
// another, a diagonal block's h values, another's lower triangle packed by
// rows (h(h+1)/2 values). Returns as bound_g_dense.
int32_t bound_g_blocks(PelFitContext* ctx, const double* theta, int32_t l, double* out);

}  // namespace ovr::peltrax

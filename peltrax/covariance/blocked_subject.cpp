// Subjects read as a sequence of sub-subject blocks: R (or its factor, or its
// inverse factor) assembled block-diagonally, and the derivative blocks of R
// over the blocks.
#include <cmath>
#include <cstring>

#include "common/host/abi/service_stubs.h"
#include "common/host/matrix_printers.h"
#include "common/numeric/chol_row.h"
#include "peltrax/covariance/cov_derivatives.h"
#include "peltrax/covariance/cov_memory.h"
#include "peltrax/covariance/cov_workspace.h"
#include "peltrax/engine/engine_kernels.h"

namespace ovr::peltrax {
namespace {

// A count of 0 or less still requests one double, so the allocation is never of zero bytes.
double* take(PelCovContext* ctx, int64_t count) {
    return static_cast<double*>(cov_alloc(ctx, ctx->pool, 8 * (count > 0 ? count : 1), true));
}

int64_t packed_size(int64_t n) { return n * (n + 1) / 2; }

// Walks the blocks of the current subject: f(block matrix scratch, m)
// returns whether to place the block; placed blocks go on the diagonal of
// out at the running row.
template <typename F>
void walk_blocks(PelCovContext* ctx, int32_t a, double* out, F&& f) {
    // One scratch block of the largest order serves all blocks in turn, so f must fill it afresh
    // for each block it wants placed.
    const int64_t largest = ctx->largest_block;
    double* scratch = largest > 0 ? take(ctx, packed_size(largest)) : nullptr;
    ctx->block_start_row = 0;
    const int32_t blocks = ctx->subject_block_list(ctx, a);
    for (ctx->current_block = 0; ctx->current_block < blocks; ++ctx->current_block) {
        const int32_t m = ctx->select_subject_block(ctx, ctx->current_block);
        // An empty block takes no rows, so the running row stays where it is.
        if (m <= 0) continue;
        if (f(scratch, m)) packed_put_triangle(scratch, m, out, ctx->block_start_row, 0);
        // The row advances even when f declined the block, which keeps later blocks in position.
        // With blocks of order 2 and 3 the second starts at row 2, and its first element lands at
        // packed index 2 * 3 / 2 + 2 = 5.
        ctx->block_start_row += m;
    }
    cov_free(ctx->pool, scratch);
}

}  // namespace

// Builds each block's R in the workspace, copies it out, factors or inverts it there when `mode`
// asks for it, and collects the blocks in `whole`. The result replaces ws->subject_matrix only
// after the walk, because every block build uses that matrix.
void assemble_r_blocked(PelCovContext* ctx, int32_t a, int32_t mode) {
    CovWorkspace* ws = ctx->ws;
    const int64_t n = ctx->subject_total_rows;
    // While block_mode is set, the derivative functions below handle a single block directly
    // instead of starting a walk of their own.
    ctx->block_mode = 1;
    double* whole = take(ctx, packed_size(n));
    if (mode != kStateR) {
        // Start values for the accumulation: the subject counts as positive definite until a block
        // is not, and the log determinants add up from 0.
        ws->r_flags = kFlagPositiveDefinite;
        ws->r_log_det = 0.0;
    }
    if (ws->block_count > 0) build_g(ctx, kStorePrimary);
    bool failed = false;
    walk_blocks(ctx, a, whole, [&](double* block, int32_t m) {
        build_r_subsubject(ctx, a, ctx->current_block);
        if (ws->r_flags & kFlagRFailed) failed = true;
        std::memcpy(block, ws->subject_matrix, sizeof(double) * packed_size(m));
        if (mode != kStateR) {
            int32_t flags = 0;
            double log_det = 0.0;
            cov_factor_logdet(ctx, block, m, false, &flags, &log_det);
            if (!(flags & kFlagPositiveDefinite)) ws->r_flags &= ~kFlagPositiveDefinite;
            ws->r_flags |= flags & kFlagSingular;
            // The determinant of a block-diagonal matrix is the product of its blocks'
            // determinants, so the logarithms add: determinants 2 and 3 give ln 2 + ln 3 = ln 6.
            ws->r_log_det += log_det;
            if (mode == kStateRInverseFactor) cov_invert_factor(ctx, block, m, false, flags);
        }
        return true;
    });
    std::memcpy(ws->subject_matrix, whole, sizeof(double) * packed_size(n));
    cov_free(ctx->pool, whole);
    if (ctx->debug_level >= 5) {
        hostLogPrintf("%nR matrix for subject %d", a);
        print_packed_lower("%-6g ", ws->subject_matrix, packed_size(n));
    }
    // Records what the workspace matrix now holds: the whole subject, its order and the form in
    // which it is stored.
    ws->held_subject = a;
    ws->held_subsubject = 0;
    ws->matrix_order = n;
    ws->rv_state = mode;
    if (failed) {
        ws->r_flags |= kFlagRFailed;
        // One failed block fails the whole subject. A plain R keeps its state and carries the flag
        // alone; a factored form is also marked as failed.
        if (mode != kStateR) ws->rv_state = kStateFailed;
    }
    if (mode != kStateR && (ws->r_flags & kFlagPositiveDefinite)) ws->r_flags &= ~kFlagSingular;
    ctx->block_mode = 0;
}

// Without a blocked layout, or inside a walk already under way, the request goes straight to the
// block routine.
int32_t r_derivative_subject(PelCovContext* ctx, const CovParmDescriptor* d, double* out) {
    if (!ctx->blocked || ctx->block_mode) return r_derivative_block(ctx, d, out);
    ctx->block_mode = 1;
    // The walk writes the diagonal blocks only, so the cells between different blocks get their
    // zeros here.
    std::memset(out, 0, sizeof(double) * packed_size(ctx->subject_total_rows));
    // The subject's derivative is zero only when every block's is.
    int32_t zero = 1;
    walk_blocks(ctx, ctx->current_subject, out, [&](double* block, int32_t) {
        zero &= r_derivative_block(ctx, d, block);
        return true;
    });
    // Stored after the walk, so that the byte answers for the whole subject and not for a single
    // block.
    if (ctx->zero_derivative != nullptr)
        ctx->zero_derivative[d->position] = static_cast<uint8_t>(zero);
    ctx->block_mode = 0;
    return zero;
}

// Works like r_derivative_subject, but the result has the opposite sense: 0 means that all blocks
// were zero, and a positive value says how many were not. Callers should test against 0, not
// against 1.
int32_t r_second_derivative_subject(PelCovContext* ctx, const CovParmDescriptor* k,
                                    const CovParmDescriptor* l, double* out) {
    if (!ctx->blocked || ctx->block_mode) return r_second_derivative_block(ctx, k, l, out);
    ctx->block_mode = 1;
    std::memset(out, 0, sizeof(double) * packed_size(ctx->subject_total_rows));
    int32_t count = 0;
    walk_blocks(ctx, ctx->current_subject, out, [&](double* block, int32_t) {
        const int32_t any = r_second_derivative_block(ctx, k, l, block);
        count += any;
        // A block without a non-zero element is not placed; its cells in `out` are already 0 from
        // the memset.
        return any != 0;
    });
    ctx->block_mode = 0;
    return count;
}

}  // namespace ovr::peltrax

// G per RANDOM statement: each G-side statement's block built from its
// structure, replicated over its groups and replicates, factored, inverted,
// with per-block flags and log-determinants, in one of two stores per block.
#include <cmath>
#include <cstring>

#include "common/host/abi/service_stubs.h"
#include "common/host/matrix_printers.h"
#include "common/numeric/chol_row.h"
#include "common/numeric/packed_kernels.h"
#include "common/numeric/sweep_packed.h"
#include "peltrax/covariance/cov_element.h"
#include "peltrax/covariance/cov_memory.h"
#include "peltrax/covariance/cov_workspace.h"
#include "peltrax/engine/engine_kernels.h"

namespace ovr::peltrax {
namespace {

constexpr const char* kElementFormat = "%-6g ";

// Packed index of diagonal entry i, with the lower triangle stored by rows: i(i+1)/2 + i, giving
// 0, 2, 5, 9.
int64_t diag_at(int64_t i) { return i * (i + 3) / 2; }

// Clears one entry even when there are no blocks, so the array must hold at least one.
void clear_block_flags(CovWorkspace* ws) {
    std::memset(ws->block_flags, 0, sizeof(int32_t) * (ws->block_count > 0 ? ws->block_count : 1));
}

// Any s other than kStorePrimary selects the secondary store.
double*& store_of(CovWorkspace* ws, int32_t s, int32_t b) {
    return s == kStorePrimary ? ws->g_primary[b] : ws->g_secondary[b];
}
// s must be 1 or 2. The result is a reference, so a caller that keeps it sees the state change
// when another producer runs on the same store.
int32_t& state_of(CovWorkspace* ws, int32_t s) { return ws->g_state[s - 1]; }
// Number of doubles in a block's store: for order 4 it is 4 when diagonal and 10 when packed.
int64_t store_size(const CovWorkspace* ws, int32_t b) {
    const int64_t h = ws->block_order[b];
    return ws->block_diagonal[b] ? h : h * (h + 1) / 2;
}

void print_block(PelCovContext* ctx, const char* title, int32_t number, const CovWorkspace* ws,
                 int32_t b, const double* store) {
    if (ctx->debug_level < 5) return;
    hostLogPrintf(title, number);
    if (ws->block_diagonal[b])
        print_row_blocks(kElementFormat, store, 1, ws->block_order[b]);
    else
        print_packed_lower(kElementFormat, store, store_size(ws, b));
}

// The Matern check of the builders: per GROUP= level, the pair (range,
// smoothness) after the leading variance.

void fill_block(PelCovContext* ctx, const RandomEffectRecord& rec, const int32_t* vc_rows,
                double* t) {
    // The store order splits evenly into ng groups, and each group holds its replicates one after
    // another. With h = 12, two groups, three replicates and ns = 2, a group has 6 rows and the
    // last replicate of the second group starts at row 6 + 4 = 10. Each group reads its own slice
    // of param_count / ng parameters. Only entries within a replicate are written, so the caller
    // must have zeroed t.
    const int32_t h = rec.store_order;
    const int32_t ns = rec.struct_order;
    const int32_t ng = rec.group_count > 0 ? rec.group_count : 1;
    const int32_t per = rec.param_count / ng;
    const int32_t reps = ctx->has_subject_effect ? rec.replicates_subject : rec.replicates_none;
    const int32_t rows_per_group = h / ng;
    const bool sp = rec.type == kCovSP;
    for (int32_t k = 0; k < ng; ++k) {
        const double* slice = ctx->params + rec.first_param + static_cast<int64_t>(k) * per;
        int32_t vc = 0;
        for (int32_t l = 0; l < ns; ++l) {
            // vc_rows holds the running end row of each variance component. With ends 2 and 5,
            // rows 0 and 1 take the first parameter and rows 2 to 4 the second. vc only moves
            // forward because l rises, and the last end must exceed every l or the search runs
            // past the array.
            if (rec.type == kCovVC && vc_rows != nullptr) {
                while (l >= vc_rows[vc]) ++vc;
            }
            const double* th = rec.type == kCovVC ? slice + vc : slice;
            for (int32_t m = rec.diagonal ? l : 0; m <= l; ++m) {
                // Outside SP an element depends only on l and m, so it is computed once and copied
                // to each replicate. An SP element depends on the coordinates of the actual rows
                // and is computed inside the replicate loop.
                const double plain = sp ? 0.0 : cov_element(ctx, &rec, th, l, m, l, m, 0);
                for (int32_t r = 0; r < reps; ++r) {
                    const int64_t base = static_cast<int64_t>(k) * rows_per_group + r * ns;
                    double v = plain;
                    if (sp) {
                        // Without a subject effect the replicate offset is dropped, so each
                        // replicate uses the coordinates of the first ns rows of its group.
                        const int32_t c = ctx->has_subject_effect ? r * ns : 0;
                        const int32_t rl = k * rows_per_group + l + c;
                        const int32_t rm = k * rows_per_group + m + c;
                        // Only the first coordinate of a row is tested. A row where it is not
                        // finite gets zeros throughout, its diagonal included, and so becomes a
                        // zero pivot when the block is factored.
                        const bool finite =
                            std::isfinite(rec.coords[static_cast<int64_t>(rl) * rec.coord_count]) &&
                            std::isfinite(rec.coords[static_cast<int64_t>(rm) * rec.coord_count]);
                        v = finite ? cov_element(ctx, &rec, th, l, m, rl, rm, 0) : 0.0;
                    }
                    if (rec.diagonal)
                        t[base + l] = v;
                    else
                        t[(base + l) * (base + l + 1) / 2 + base + m] = v;
                }
            }
        }
    }
}

}  // namespace

// The secondary store must already hold the inverse, because its state is not checked here. Blocks
// lie along the diagonal of W in statement order, and entries between blocks are left alone. With
// blocks of order 2 and 3, the second block starts at row 2, whose diagonal is packed entry 5.
void add_g_inverse_blocks(const CovWorkspace* ws, double* W) {
    int64_t offset = 0;
    for (int32_t b = 0; b < ws->block_count; ++b) {
        const int32_t h = ws->block_order[b];
        const double* Gi = ws->g_secondary[b];
        for (int32_t i = 0; i < h; ++i) {
            const int64_t r = offset + i;
            if (ws->block_diagonal[b]) {
                W[r * (r + 3) / 2] += Gi[i];
                continue;
            }
            for (int32_t j = 0; j <= i; ++j)
                W[r * (r + 1) / 2 + offset + j] += Gi[i * (i + 1) / 2 + j];
        }
        offset += h;
    }
}

// A statement may span several records: the opening one supplies vc_rows, and the closing one
// supplies the structure and triggers the build. b counts closed statements, so it must follow the
// same order as the blocks of the workspace.
void build_g(PelCovContext* ctx, int32_t s) {
    CovWorkspace* ws = ctx->ws;
    if (state_of(ws, s) == kStateG) return;
    const int32_t* vc_rows = nullptr;
    int32_t b = 0;
    for (int32_t r = 0; r < ctx->record_count; ++r) {
        const RandomEffectRecord& rec = ctx->records[r];
        if (rec.r_side) continue;
        if (rec.opens_statement) vc_rows = rec.vc_rows;
        if (!rec.closes_statement) continue;
        double* t = store_of(ws, s, b);
        // fill_block leaves the entries between replicates and groups untouched, and the store may
        // still hold a factor or an inverse, so it is zeroed first.
        std::memset(t, 0, sizeof(double) * store_size(ws, b));
        matern_cache_check_record(ctx, rec);
        fill_block(ctx, rec, vc_rows, t);
        print_block(ctx, "%nG matrix for stmt %d", b + 1, ws, b, t);
        ++b;
    }
    state_of(ws, s) = kStateG;
    // The diagonal test belongs to an actual build; when G is already held the function has
    // returned and the earlier g_diag_result stands.
    if (!ctx->g_diag_option) return;
    // Every off-diagonal entry of a packed block counts, the ones next to the
    // diagonal included: a tridiagonal G is not diagonal.
    ctx->g_diag_result = 1;
    if (ws->simple_g) return;
    for (int32_t k = 0; k < ws->block_count && ctx->g_diag_result; ++k) {
        if (ws->block_diagonal[k]) continue;
        const double* t = store_of(ws, s, k);
        for (int64_t i = 1; i < ws->block_order[k] && ctx->g_diag_result; ++i)
            for (int64_t j = 0; j < i; ++j)
                if (t[i * (i + 1) / 2 + j] != 0.0) {
                    ctx->g_diag_result = 0;
                    break;
                }
    }
}

// The factor overwrites G in the store. When the store holds anything but G or its factor, G is
// rebuilt first.
void chol_g(PelCovContext* ctx, int32_t s) {
    CovWorkspace* ws = ctx->ws;
    if (state_of(ws, s) == kStateGFactor) return;
    if (state_of(ws, s) != kStateG) build_g(ctx, s);
    // The flags, like the log-determinants, exist once per block and not once per store, so they
    // describe whichever store was worked on last.
    clear_block_flags(ws);
    ws->g_positive_definite = 1;
    // Every column starts as swept, and a failing pivot below marks its own column. c counts
    // columns across all blocks, which is why both branches advance it.
    if (!ctx->all_diagonal && ctx->q > 0)
        std::memset(ctx->pivot_mask, numeric::kPivotSwept, ctx->q);
    const double tolC = ctx->tol_chol;
    int32_t c = 0;
    for (int32_t b = 0; b < ws->block_count; ++b) {
        const int32_t n = ws->block_order[b];
        double* t = store_of(ws, s, b);
        int32_t& flags = ws->block_flags[b];
        flags = kFlagPositiveDefinite;
        double sum = 0.0;
        if (ws->block_diagonal[b]) {
            for (int32_t k = 0; k < n; ++k, ++c) {
                const double x = t[k];
                // A negative variance and a zero one both become 0 and end positive definiteness,
                // but only a value within the tolerance of 0 counts as singular. A variance of 4
                // is stored as 2 and adds 2 ln 2 = ln 4 to the log-determinant.
                if (x < tolC) {
                    t[k] = 0.0;
                    flags &= ~kFlagPositiveDefinite;
                    if (std::fabs(x) < tolC) flags |= kFlagSingular;
                } else {
                    t[k] = std::sqrt(x);
                }
                if (t[k] > tolC) sum += 2.0 * std::log(t[k]);
            }
        } else {
            auto* d =
                static_cast<double*>(cov_alloc(ctx, ctx->pool, 8 * static_cast<int64_t>(n), false));
            // The original diagonal is saved because the factor overwrites it, and each pivot is
            // judged relative to it. With a tolerance of 1e-8, a diagonal of 400 gives a threshold
            // of 4e-6; a diagonal at or below the tolerance uses the tolerance itself.
            for (int32_t k = 0; k < n; ++k) d[k] = t[diag_at(k)];
            for (int32_t k = 0; k < n; ++k, ++c) {
                const double tk = d[k] > tolC ? tolC * std::fabs(d[k]) : tolC;
                const double r = numeric::packed_chol_row(k, t, tk);
                const double pivot = t[diag_at(k)];
                if (tk > pivot) {
                    if (ctx->pivot_mask != nullptr && c < ctx->q)
                        ctx->pivot_mask[c] = numeric::kPivotUnswept;
                    flags &= ~kFlagPositiveDefinite;
                }
                if (tk > std::fabs(r)) flags |= kFlagSingular;
                // The pivot is a diagonal entry of the factor, hence a square root, so its
                // logarithm counts twice. Tiny pivots are left out of the sum.
                if (pivot > tolC) sum += 2.0 * std::log(pivot);
            }
            cov_free(ctx->pool, d);
        }
        if (!(flags & kFlagPositiveDefinite)) ws->g_positive_definite = 0;
        ws->block_log_det[b] = std::fabs(sum) < ctx->tol ? 0.0 : sum;
        // A block that stayed positive definite does not keep a singular mark set along the way.
        if (flags & kFlagPositiveDefinite) flags &= ~kFlagSingular;
        print_block(ctx, "%nChol(G) matrix for stmt %d", b + 1, ws, b, t);
    }
    state_of(ws, s) = kStateGFactor;
}

// Takes one of two routes. A store holding a factor of a positive definite G is inverted through
// that factor; otherwise G itself is inverted by sweeping, which also copes with an indefinite G.
// Starting from neither G nor its factor, the primary store is factored first and the secondary
// only built.
int32_t inverse_g(PelCovContext* ctx, int32_t s) {
    CovWorkspace* ws = ctx->ws;
    int32_t& state = state_of(ws, s);
    if (state == kStateGInverse) return kStateGInverse;
    if (state != kStateGFactor && state != kStateG) {
        if (s == kStorePrimary)
            chol_g(ctx, s);
        else
            build_g(ctx, s);
    }
    // Read after the calls above, since state is a reference that they update.
    const bool factor_held = state == kStateGFactor;
    clear_block_flags(ws);
    const double tolS = ctx->tol;
    int64_t rank = 0;
    // This route does not write block_log_det, so the values from the factorization stay in place.
    if (factor_held && ws->g_positive_definite) {
        for (int32_t b = 0; b < ws->block_count; ++b) {
            const int32_t n = ws->block_order[b];
            double* t = store_of(ws, s, b);
            int32_t& flags = ws->block_flags[b];
            flags = kFlagPositiveDefinite;
            if (ws->block_diagonal[b]) {
                for (int32_t k = 0; k < n; ++k) {
                    const double x = t[k];
                    // The store holds the square root of the variance, so the limit is the root of
                    // the tolerance. A root of 2 gives 1 / 4. A variance so large that its inverse
                    // falls below the tolerance keeps that inverse but is flagged and not counted
                    // in the rank.
                    if (std::fabs(x) >= std::sqrt(tolS)) {
                        t[k] = 1.0 / (x * x);
                        if (t[k] >= tolS) {
                            ++rank;
                        } else {
                            flags &= ~kFlagPositiveDefinite;
                            if (std::fabs(t[k]) < tolS) flags |= kFlagSingular;
                        }
                    } else {
                        t[k] = 0.0;
                        flags &= ~kFlagPositiveDefinite;
                        flags |= kFlagSingular;
                    }
                }
            } else {
                rank += n;
                auto* work = static_cast<double*>(
                    cov_alloc(ctx, ctx->pool, 8 * static_cast<int64_t>(n), true));
                // Two steps in the same storage: L becomes its inverse, then the transposed
                // inverse times the inverse gives the inverse of G. The order cannot be changed,
                // as each step consumes what the store held.
                numeric::lower_invert_inplace(t, n, work, ctx->tol_chol);
                cov_free(ctx->pool, work);
                numeric::lower_t_times_lower_inplace(t, n);
            }
            print_block(ctx, "%nInv(G) matrix for stmt %d", b + 1, ws, b, t);
        }
    } else {
        // The factor has replaced G, and one with failed pivots cannot give the inverse, so G is
        // built again for the sweep.
        if (factor_held) {
            state = kStateNone;
            build_g(ctx, s);
        }
        ws->g_positive_definite = 1;
        for (int32_t b = 0; b < ws->block_count; ++b) {
            const int32_t n = ws->block_order[b];
            double* t = store_of(ws, s, b);
            int32_t& flags = ws->block_flags[b];
            flags = kFlagPositiveDefinite;
            double sum = 0.0;
            if (ws->block_diagonal[b]) {
                for (int32_t k = 0; k < n; ++k) {
                    const double x = t[k];
                    // A negative value is still inverted and counted: -2 becomes -0.5, adds ln 2
                    // to the log-determinant and only ends positive definiteness. A value within
                    // the tolerance of 0 becomes 0 and adds nothing to the rank.
                    if (std::fabs(x) >= tolS) {
                        if (x < tolS) flags &= ~kFlagPositiveDefinite;
                        t[k] = 1.0 / x;
                        ++rank;
                        sum += std::log(std::fabs(x));
                    } else {
                        t[k] = 0.0;
                        flags &= ~kFlagPositiveDefinite;
                        flags |= kFlagSingular;
                    }
                }
            } else {
                const int64_t packed = static_cast<int64_t>(n) * (n + 1) / 2;
                // The sweep's count of pivots taken does not tell an indefinite block from a
                // positive definite one. A Cholesky pass on a copy decides that, stopping at the
                // first failing pivot, while t keeps G for the sweep.
                auto* copy = static_cast<double*>(cov_alloc(ctx, ctx->pool, 8 * packed, false));
                std::memcpy(copy, t, sizeof(double) * packed);
                // One allocation of three parts: the first n doubles keep the original diagonal
                // for the pivot thresholds, and the other two are handed to the sweep.
                auto* d = static_cast<double*>(
                    cov_alloc(ctx, ctx->pool, 8 * (3 * static_cast<int64_t>(n)), false));
                for (int32_t k = 0; k < n; ++k) d[k] = copy[diag_at(k)];
                for (int32_t k = 0; k < n; ++k) {
                    const double tk =
                        d[k] > ctx->tol_chol ? ctx->tol_chol * std::fabs(d[k]) : ctx->tol_chol;
                    numeric::packed_chol_row(k, copy, tk);
                    if (tk > copy[diag_at(k)]) {
                        flags &= ~kFlagPositiveDefinite;
                        break;
                    }
                }
                cov_free(ctx->pool, copy);
                auto* mask = static_cast<char*>(cov_alloc(ctx, ctx->pool, n, false));
                const int32_t taken =
                    sweep_packed(t, 0, n, n, mask, d + n, d + 2 * n, tolS, &sum, 0);
                rank += taken;
                // Fewer pivots taken than the order means a singular block, whatever the Cholesky
                // pass found.
                if (taken < n) {
                    flags |= kFlagSingular;
                    flags &= ~kFlagPositiveDefinite;
                }
                cov_free(ctx->pool, mask);
                cov_free(ctx->pool, d);
            }
            if (!(flags & kFlagPositiveDefinite)) ws->g_positive_definite = 0;
            ws->block_log_det[b] = std::fabs(sum) < tolS ? 0.0 : sum;
            print_block(ctx, "%nInv(G) matrix for stmt %d", b + 1, ws, b, t);
        }
    }
    // Tells an indefinite G that still has a true inverse from a singular one: with q = 3 and a
    // diagonal of 2, -1 and 4, all three pivots count, so the flag is 1.
    ws->g_indefinite_nonsingular = !ws->g_positive_definite && rank == ctx->q ? 1 : 0;
    state = kStateGInverse;
    return kStateGInverse;
}

// Works from the Cholesky factor, building it when needed, and overwrites it. Clearing the flags
// drops the per-block marks of the factorization, while g_positive_definite and the
// log-determinants keep their values.
void inverse_factor_g(PelCovContext* ctx, int32_t s) {
    CovWorkspace* ws = ctx->ws;
    if (state_of(ws, s) == kStateGInverseFactor) return;
    if (state_of(ws, s) != kStateGFactor) chol_g(ctx, s);
    clear_block_flags(ws);
    for (int32_t b = 0; b < ws->block_count; ++b) {
        const int32_t n = ws->block_order[b];
        double* t = store_of(ws, s, b);
        if (ws->block_diagonal[b]) {
            for (int32_t k = 0; k < n; ++k) {
                const double x = t[k];
                // A zero left by a failed pivot stays 0 and marks the block singular. A root so
                // large that its reciprocal falls below the tolerance is marked too, but keeps the
                // reciprocal.
                t[k] = std::fabs(x) < ctx->tol ? 0.0 : 1.0 / x;
                if (std::fabs(t[k]) < ctx->tol) ws->block_flags[b] |= kFlagSingular;
            }
        } else {
            // Flags go in as 0 by value, so a packed block's entry in block_flags stays cleared.
            cov_invert_factor(ctx, t, n, false, 0);
        }
    }
    state_of(ws, s) = kStateGInverseFactor;
}

}  // namespace ovr::peltrax

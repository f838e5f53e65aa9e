// The workspace's set-up and the three procedures that R, V and G share:
// factor with log-determinant, inverse of a factor, inverse by sweeping.
// Singular or indefinite matrices are recorded in the flags, never failed.
#include <cmath>
#include <cstring>

#include "common/numeric/chol_row.h"
#include "common/numeric/packed_kernels.h"
#include "common/numeric/sweep_packed.h"
#include "peltrax/covariance/cov_memory.h"
#include "peltrax/covariance/cov_workspace.h"
#include "peltrax/engine/engine_kernels.h"

namespace ovr::peltrax {
namespace {

// Row i of the packed lower triangle starts at i(i+1)/2 and its diagonal lies i further on: for i
// = 2, 3 + 2 = 5.
int64_t diag_at(int64_t i) { return i * (i + 3) / 2; }

// From this order on a factor and its inverse are formed by blocks with
// level-3 products; below it, row by row.
constexpr int64_t kBlockedOrder = 256;

// The blocks come zeroed, and callers rely on it: the marks in cov_invert_factor are set only for
// the rows that fail.
template <typename T>
T* alloc_array(PelCovContext* ctx, int64_t count) {
    return static_cast<T*>(
        cov_alloc(ctx, ctx->pool, count * static_cast<int64_t>(sizeof(T)), true));
}

// Row by row Cholesky with the relative tolerance of procedure A: returns
// false at the first row whose pivot falls below its tolerance when
// stop_early, else runs through and updates the flags.
bool factor_rows(PelCovContext* ctx, double* P, int64_t n, bool stop_early, int32_t* flags) {
    double* d = alloc_array<double>(ctx, n);
    // Factoring overwrites P, so the original diagonal is saved first; each row's tolerance is
    // relative to it.
    for (int64_t i = 0; i < n; ++i) d[i] = P[diag_at(i)];
    bool ok = true;
    // A caller that stops early wants the first failing row, so it stays with the row loop at any
    // order.
    if (!stop_early && n >= kBlockedOrder) {
        // The same row rule by blocks of columns: d[i] becomes the row's
        // tolerance, then the d of its pivot.
        double* t = alloc_array<double>(ctx, n);
        // A zero diagonal would make the relative tolerance 0, so the absolute tol_chol stands in
        // for it.
        for (int64_t i = 0; i < n; ++i) t[i] = d[i] != 0.0 ? ctx->tol_chol * std::fabs(d[i]) : ctx->tol_chol;
        // On a nonzero return the row loop below starts over from P and d, so it relies on both
        // still holding their input values.
        if (packed_chol_blocked(P, n, t, d, ctx->pool) == 0) {
            for (int64_t i = 0; i < n; ++i) {
                if (t[i] > P[diag_at(i)]) {
                    *flags &= ~kFlagPositiveDefinite;
                    ok = false;
                }
                // The two flags test different values: the stored pivot decides definiteness, the
                // magnitude of d singularity. A clearly negative d therefore does not count as
                // singular.
                if (t[i] > std::fabs(d[i])) *flags |= kFlagSingular;
            }
            cov_free(ctx->pool, t);
            cov_free(ctx->pool, d);
            return ok;
        }
        cov_free(ctx->pool, t);
    }
    for (int64_t i = 0; i < n; ++i) {
        const double t = d[i] != 0.0 ? ctx->tol_chol * std::fabs(d[i]) : ctx->tol_chol;
        const double r = numeric::packed_chol_row(static_cast<int>(i), P, t);
        const double pivot = P[diag_at(i)];
        if (t > pivot) {
            *flags &= ~kFlagPositiveDefinite;
            ok = false;
        }
        if (t > std::fabs(r)) *flags |= kFlagSingular;
        // Leaves P partly factored, so a caller that stops early must pass a copy if it still
        // needs the matrix.
        if (!ok && stop_early) break;
    }
    cov_free(ctx->pool, d);
    return ok;
}

double small_to_zero(double v, double tol) { return std::fabs(v) < tol ? 0.0 : v; }

}  // namespace

void cov_workspace_create(PelCovContext* ctx) {
    auto* ws = alloc_array<CovWorkspace>(ctx, 1);
    ctx->ws = ws;
    ws->pool = ctx->pool;
    int32_t blocks = 0;
    for (int32_t r = 0; r < ctx->record_count; ++r) {
        const RandomEffectRecord& rec = ctx->records[r];
        // Must stay the same test as in the filling loop below, since this count sizes the arrays
        // that b indexes there.
        if (!rec.r_side && rec.closes_statement) ++blocks;
    }
    ws->block_count = blocks;
    const int64_t b1 = blocks > 0 ? blocks : 1;
    ws->block_diagonal = alloc_array<char>(ctx, b1);
    ws->block_order = alloc_array<int32_t>(ctx, b1);
    ws->block_flags = alloc_array<int32_t>(ctx, b1);
    ws->g_primary = alloc_array<double*>(ctx, b1);
    ws->g_secondary = alloc_array<double*>(ctx, b1);
    ws->z_block = alloc_array<double*>(ctx, b1);
    ws->block_log_det = alloc_array<double>(ctx, b1);
    ws->block_record = alloc_array<RandomEffectRecord*>(ctx, b1);
    int32_t b = 0;
    bool all_diagonal = true;
    for (int32_t r = 0; r < ctx->record_count; ++r) {
        RandomEffectRecord& rec = ctx->records[r];
        if (rec.r_side || !rec.closes_statement) continue;
        ws->block_diagonal[b] = rec.diagonal ? 1 : 0;
        ws->block_order[b] = rec.store_order;
        // The workspace borrows the record's stores by pointer; if a record gets a new store
        // later, this entry still points to the old one.
        ws->g_primary[b] = rec.g_primary;
        ws->g_secondary[b] = rec.g_secondary;
        ws->block_record[b] = &rec;
        all_diagonal = all_diagonal && rec.diagonal;
        ++b;
    }
    // With no G block the flag is 0, although all_diagonal is still true then.
    ctx->all_diagonal = blocks > 0 && all_diagonal ? 1 : 0;
    ws->subject_matrix = nullptr;
    cov_workspace_invalidate(ws);
}

// Allocated on first use and kept, with its size fixed by largest_subject at that moment; a later
// increase does not enlarge it.
double* cov_subject_matrix(PelCovContext* ctx) {
    CovWorkspace* ws = ctx->ws;
    if (ws->subject_matrix == nullptr) {
        const int64_t n = ctx->largest_subject > 0 ? ctx->largest_subject : 1;
        ws->subject_matrix = alloc_array<double>(ctx, n * (n + 1) / 2);
    }
    return ws->subject_matrix;
}

void cov_workspace_invalidate(CovWorkspace* ws) {
    ws->rv_state = kStateNone;
    ws->g_state[0] = kStateNone;
    ws->g_state[1] = kStateNone;
}

// Replaces P by its factor and sums 2 log(l) over the diagonal: pivots 2 and 3 give log 4 + log 9
// = log 36, the log-determinant of the matrix before factoring.
void cov_factor_logdet(PelCovContext* ctx, double* P, int64_t n, bool diagonal, int32_t* flags,
                       double* log_det) {
    *flags = kFlagPositiveDefinite;
    if (diagonal) {
        for (int64_t i = 0; i < n; ++i) {
            double& x = P[diag_at(i)];
            // An absolute test, unlike the relative one of factor_rows. Negative values fail it
            // too, so they become 0 and are flagged singular.
            if (x < ctx->tol_chol) {
                x = 0.0;
                *flags &= ~kFlagPositiveDefinite;
                *flags |= kFlagSingular;
            } else {
                x = std::sqrt(x);
            }
        }
    } else {
        factor_rows(ctx, P, n, false, flags);
    }
    double sum = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        const double l = P[diag_at(i)];
        if (std::fabs(l) > ctx->tol_chol) sum += 2.0 * std::log(l);
    }
    *log_det = small_to_zero(sum, ctx->tol);
    // Both flags can be left standing because they test different values; positive definite wins.
    if (*flags & kFlagPositiveDefinite) *flags &= ~kFlagSingular;
}

// Expects the factor left by cov_factor_logdet and its flags, and yields the inverse of the
// factor, not of the matrix: a diagonal variance of 9 is stored as 3 and becomes 1/3.
void cov_invert_factor(PelCovContext* ctx, double* P, int64_t n, bool diagonal, int32_t flags) {
    if (diagonal) {
        for (int64_t i = 0; i < n; ++i) {
            double& x = P[diag_at(i)];
            x = x > ctx->tol ? 1.0 / x : 0.0;
        }
        return;
    }
    char* marked = nullptr;
    if (flags & kFlagSingular) {
        marked = alloc_array<char>(ctx, n);
        // The stored pivots are on the square-root scale, so the variance floor is rooted to
        // compare with them.
        const double limit = std::sqrt(ctx->floor);
        for (int64_t i = 0; i < n; ++i) {
            if (P[diag_at(i)] > limit) continue;
            marked[i] = 1;
            double* row = P + i * (i + 1) / 2;
            for (int64_t j = 0; j < i; ++j) row[j] = 0.0;
            // A failed row and column become those of the identity, so the inversion can pass
            // through without touching the others. The 1 that this leaves on the diagonal is set
            // to 0 at the end.
            row[i] = 1.0;
            for (int64_t k = i + 1; k < n; ++k) P[k * (k + 1) / 2 + i] = 0.0;
        }
    }
    // The inverse by blocks needs every pivot to pass the tolerance, where
    // the row by row inverse runs through to the end.
    bool blocked = n >= kBlockedOrder;
    for (int64_t i = 0; i < n && blocked; ++i) blocked = std::fabs(P[diag_at(i)]) > ctx->tol_chol;
    if (!blocked || packed_lower_invert_blocked(P, n, ctx->pool) != 0) {
        double* work = alloc_array<double>(ctx, n);
        numeric::lower_invert_inplace(P, static_cast<int>(n), work, ctx->tol_chol);
        cov_free(ctx->pool, work);
    }
    if (marked != nullptr) {
        for (int64_t i = 0; i < n; ++i)
            if (marked[i]) P[diag_at(i)] = 0.0;
        cov_free(ctx->pool, marked);
    }
}

void cov_inverse_by_sweep(PelCovContext* ctx, double* P, int64_t n, bool diagonal, int32_t* flags,
                          double* log_det) {
    *flags = kFlagPositiveDefinite;
    double sum = 0.0;
    if (diagonal) {
        for (int64_t i = 0; i < n; ++i) {
            double& x = P[diag_at(i)];
            if (std::fabs(x) < ctx->tol) {
                x = 0.0;
                *flags &= ~kFlagPositiveDefinite;
                *flags |= kFlagSingular;
                continue;
            }
            // A negative value is still inverted and adds the log of its magnitude; it only costs
            // the positive definite flag.
            if (x < ctx->tol) *flags &= ~kFlagPositiveDefinite;
            sum += std::log(std::fabs(x));
            x = 1.0 / x;
        }
    } else {
        const int64_t packed = n * (n + 1) / 2;
        double* copy = alloc_array<double>(ctx, packed);
        std::memcpy(copy, P, sizeof(double) * packed);
        int32_t scratch = kFlagPositiveDefinite;
        // The sweep does not judge definiteness here, so a trial factorization does. It runs on a
        // copy because it overwrites its input while the sweep needs P intact, and its own flags
        // are dropped in favour of the returned bool.
        if (!factor_rows(ctx, copy, n, true, &scratch)) *flags &= ~kFlagPositiveDefinite;
        cov_free(ctx->pool, copy);
        char* mask = alloc_array<char>(ctx, n);
        double* work = alloc_array<double>(ctx, 2 * n);
        // The one work block serves as two arrays of n, and the sweep adds up the log-determinant
        // in sum.
        sweep_packed(P, 0, static_cast<int32_t>(n), static_cast<int32_t>(n), mask, work, work + n,
                     ctx->tol, &sum, 0);
        for (int64_t i = 0; i < n; ++i) {
            // One pivot left unswept is enough to call the matrix singular, whatever the trial
            // factorization found.
            if (mask[i] != numeric::kPivotSwept) {
                *flags &= ~(kFlagPositiveDefinite | kFlagSingular);
                *flags |= kFlagSingular;
                break;
            }
        }
        cov_free(ctx->pool, work);
        cov_free(ctx->pool, mask);
    }
    *log_det = small_to_zero(sum, ctx->tol);
}

}  // namespace ovr::peltrax

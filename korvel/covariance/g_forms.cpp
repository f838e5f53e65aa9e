// G in its three forms. Each structure's block is evaluated once and copied
// to its t blocks, except SP blocks, whose elements depend on each block's
// own coordinates and are evaluated block by block in every form.
#include <cmath>
#include <cstring>

#include "common/numeric/chol_row.h"
#include "korvel/covariance/kor_cov_element.h"
#include "korvel/covariance/kor_cov_g.h"
#include "korvel/covariance/kor_cov_services.h"

namespace {

// Index of element (i, j) in a lower triangle packed row by row; j must not exceed i. pk(2, 1) is
// 3 + 1 = 4, and pk(n, 0) doubles as the length of a packed triangle of order n, 6 for n = 3.
inline std::int64_t pk(std::int64_t i, std::int64_t j) { return i * (i + 1) / 2 + j; }

std::int64_t g_size(const KorFitContext* ctx) {
    return ctx->g_all_diagonal ? ctx->n_z_columns_per_subject : ctx->g_packed_size;
}

void zero(double* x, std::int64_t n) { std::memset(x, 0, sizeof(double) * static_cast<std::size_t>(n)); }

// Block l of structure s into `out` (its n diagonal values when diagonal,
// else packed), straight from the element kernel.
void form_block(KorFitContext* ctx, const KorCovStructure* s, std::int32_t l, bool diagonal,
                double* out) {
    const std::int32_t n = s->order;
    // Only SP elements get indices that move with the block: with n = 3 and l = 2 the shift is 6,
    // so element (2, 1) is evaluated at positions 8 and 7.
    const std::int32_t shift = s->type_code == kCovSp ? l * n : 0;
    for (std::int32_t j = 0; j < n; ++j) {
        if (diagonal) {
            out[j] = kor_cov_element(ctx, s, j, j, j + shift, j + shift, 0, 0);
            continue;
        }
        for (std::int32_t k = 0; k <= j; ++k) {
            out[pk(j, k)] = kor_cov_element(ctx, s, j, k, j + shift, k + shift, 0, 0);
        }
    }
}

// Copies a block (diagonal or packed, order n) to the diagonal block at column b.
void place_block(KorFitContext* ctx, const double* block, std::int32_t n, std::int64_t b) {
    double* g = ctx->g_matrix;
    for (std::int32_t j = 0; j < n; ++j) {
        if (ctx->g_all_diagonal) {
            g[b + j] = block[j];
            continue;
        }
        // The block's j + 1 values go into row b + j from column b on; the columns to their left
        // keep the zeros the builder wrote first. For b = 3 and j = 1 the two values from block[1]
        // land in g[13] and g[14].
        std::memcpy(g + pk(b + j, b), block + pk(j, 0), sizeof(double) * (j + 1));
    }
}

bool evaluated_per_block(const KorCovStructure* s) { return s->type_code == kCovSp; }

// Row-by-row Cholesky of packed A (order k) in place, or through the matrix
// library for large blocks; the diagonal is kept in diag. Returns the rows
// factored before the first pivot below its tolerance.
std::int32_t factor_block(KorFitContext* ctx, double* A, std::int32_t k, double* diag) {
    if (ctx->matlib != nullptr && k >= ctx->threaded_chol_size) {
        std::int32_t rank = 0;
        kor_cov_services()->packed_cholesky(ctx, A, k, &rank, nullptr, nullptr);
        return rank;
    }
    for (std::int32_t i = 0; i < k; ++i) diag[i] = A[pk(i, i)];
    std::int32_t good = k;
    for (std::int32_t i = 0; i < k; ++i) {
        // Each pivot is judged against the diagonal saved before A was overwritten; a zero
        // diagonal falls back to the absolute tolerance.
        const double tol = diag[i] != 0.0 ? ctx->singchol_tol * std::fabs(diag[i]) : ctx->singchol_tol;
        const double d = ovr::numeric::packed_chol_row(i, A, tol);
        // The negated comparison also counts a NaN pivot as failed. The loop goes on after a
        // failure, so every row is processed, while good keeps the index of the first one.
        if (!(d > tol) && good == k) good = i;
    }
    return good;
}

double root_or_zero(const KorFitContext* ctx, double v) {
    return ctx->singchol_tol > v ? 0.0 : std::sqrt(v);
}

// Inverse of one diagonal value, with the bookkeeping of form 2.
double invert_value(KorFitContext* ctx, double c, double* logdet) {
    if (std::fabs(c) < ctx->singres_tol) {
        ctx->g_singular = 1;
        ctx->pd_g = 0;
        return 0.0;
    }
    // A value that gets here below singres_tol is negative. It is still inverted: c = -4 returns
    // -0.25 and adds log 4, and only pd_g records the sign.
    if (c < ctx->singres_tol) ctx->pd_g = 0;
    *logdet += std::log(std::fabs(c));
    return 1.0 / c;
}

// Inverts packed A (order k) in place by the sweep after a Cholesky test of
// its copy; returns the sum of the logarithms of the pivots taken.
double invert_block(KorFitContext* ctx, double* A, std::int32_t k) {
    // The copy is spent on the definiteness test, after which the sweep takes the same buffer as
    // work space. A must therefore be neither g_work_square nor g_work_diag; the callers pass
    // g_matrix or g_work.
    double* copy = ctx->g_work_square;
    std::memcpy(copy, A, sizeof(double) * static_cast<std::size_t>(pk(k, 0)));
    if (factor_block(ctx, copy, k, ctx->g_work_diag) < k) ctx->pd_g = 0;
    double total = 0.0;
    kor_cov_services()->sweep_packed_threaded(ctx, A, 0, k, k, ctx->sweep_pivots, ctx->g_work_diag,
                                              ctx->g_work_square, ctx->singular_tol, &total, 0);
    for (std::int32_t i = 0; i < k; ++i) {
        if (ctx->sweep_pivots[i] == '0') {
            ctx->g_singular = 1;
            ctx->pd_g = 0;
            break;
        }
    }
    return total;
}

void add_logdet(KorFitContext* ctx, double amount) {
    // Once the running total is infinite or NaN it stays as it is, so a later block cannot turn an
    // infinity into a NaN.
    if (std::isfinite(ctx->g_logdet)) ctx->g_logdet += amount;
}

}  // namespace

void kor_build_g(KorFitContext* ctx) {
    // Zeroing must come first: place_block writes only inside the diagonal blocks, and the GDATA=
    // reader stores only the cells it finds, so all other elements rely on these zeros.
    zero(ctx->g_matrix, g_size(ctx));
    ctx->g_form = 0;
    if (ctx->gdata != nullptr) {
        kor_load_gdata(ctx);
        return;
    }
    // off is the first column of the current structure. It advances by n * t for each G-side
    // structure and not at all for R-side ones, which take up no columns of G.
    std::int64_t off = 0;
    for (std::int32_t i = 0; i < ctx->n_cov_structures; ++i) {
        const KorCovStructure* s = &ctx->cov_structures[i];
        if (s->r_side) continue;
        const std::int32_t n = s->order;
        const std::int32_t t = s->subject_count;
        for (std::int32_t l = 0; l < t; ++l) {
            if (l == 0 || evaluated_per_block(s)) {
                form_block(ctx, s, l, ctx->g_all_diagonal, ctx->g_work);
                const std::int64_t m = ctx->g_all_diagonal ? n : pk(n, 0);
                for (std::int64_t x = 0; x < m; ++x) {
                    if (std::fabs(ctx->g_work[x]) <= kGTinyElement) ctx->g_work[x] = 0.0;
                }
            }
            place_block(ctx, ctx->g_work, n, off + static_cast<std::int64_t>(l) * n);
        }
        off += static_cast<std::int64_t>(n) * t;
    }
}

void kor_build_g_with_factor(KorFitContext* ctx) {
    const std::int64_t size = g_size(ctx);
    zero(ctx->g_matrix, size);
    zero(ctx->g_work, size);
    ctx->g_form = 1;
    const std::int32_t q = ctx->n_z_columns_per_subject;
    if (ctx->gdata != nullptr) {
        kor_load_gdata(ctx);
        if (ctx->g_all_diagonal) {
            for (std::int32_t i = 0; i < q; ++i) ctx->g_matrix[i] = root_or_zero(ctx, ctx->g_matrix[i]);
        } else {
            factor_block(ctx, ctx->g_matrix, q, ctx->g_work);
            zero(ctx->g_work, q);
            for (std::int32_t i = 0; i < q; ++i) ctx->g_factor_profile[i] = i + 1;
        }
        return;
    }
    std::int64_t off = 0;
    for (std::int32_t i = 0; i < ctx->n_cov_structures; ++i) {
        const KorCovStructure* s = &ctx->cov_structures[i];
        if (s->r_side) continue;
        const std::int32_t n = s->order;
        const std::int32_t t = s->subject_count;
        if (s->type_code == kCovVc) {
            // A VC block is a multiple of the identity, so its factor has the root of the one
            // parameter on each diagonal: 9 gives 3. The absolute value keeps the root real for a
            // negative parameter.
            const double v = std::sqrt(std::fabs(ctx->covparms[s->first_param]));
            for (std::int64_t a = off; a < off + static_cast<std::int64_t>(n) * t; ++a) {
                if (ctx->g_all_diagonal) {
                    ctx->g_matrix[a] = v;
                } else {
                    ctx->g_matrix[pk(a, a)] = v;
                    ctx->g_factor_profile[a] = 1;
                }
            }
            off += static_cast<std::int64_t>(n) * t;
            continue;
        }
        for (std::int32_t l = 0; l < t; ++l) {
            const std::int64_t b = off + static_cast<std::int64_t>(l) * n;
            if (l == 0 || evaluated_per_block(s)) {
                form_block(ctx, s, l, ctx->g_all_diagonal, ctx->g_work);
                if (ctx->g_all_diagonal) {
                    for (std::int32_t j = 0; j < n; ++j) ctx->g_work[j] = root_or_zero(ctx, ctx->g_work[j]);
                } else {
                    // Factoring the block before it is copied is enough, because the Cholesky
                    // factor of a block diagonal matrix consists of the factors of its blocks.
                    factor_block(ctx, ctx->g_work, n, ctx->g_work_diag);
                }
            }
            place_block(ctx, ctx->g_work, n, b);
            if (!ctx->g_all_diagonal) {
                for (std::int32_t j = 0; j < n; ++j)
                    ctx->g_factor_profile[b + j] = static_cast<std::int32_t>(b + j + 1);
            }
        }
        off += static_cast<std::int64_t>(n) * t;
    }
}

void kor_build_g_inverse(KorFitContext* ctx) {
    const std::int64_t size = g_size(ctx);
    zero(ctx->g_matrix, size);
    ctx->g_form = 2;
    // The helpers only ever raise g_singular and lower pd_g, so both must be reset here before any
    // value is inverted.
    ctx->g_singular = 0;
    ctx->g_logdet = 0.0;
    ctx->pd_g = 1;
    const std::int32_t q = ctx->n_z_columns_per_subject;
    if (ctx->gdata != nullptr) {
        kor_load_gdata(ctx);
        if (ctx->g_all_diagonal) {
            double ld = 0.0;
            for (std::int32_t i = 0; i < q; ++i) ctx->g_matrix[i] = invert_value(ctx, ctx->g_matrix[i], &ld);
            ctx->g_logdet = ld;
        } else {
            const double total = invert_block(ctx, ctx->g_matrix, q);
            if (!std::isfinite(total)) ctx->pd_g = 0;
            ctx->g_logdet = total;
        }
        return;
    }
    std::int64_t off = 0;
    for (std::int32_t i = 0; i < ctx->n_cov_structures; ++i) {
        const KorCovStructure* s = &ctx->cov_structures[i];
        if (s->r_side) continue;
        const std::int32_t n = s->order;
        const std::int32_t t = s->subject_count;
        const std::int64_t cols = static_cast<std::int64_t>(n) * t;
        const double theta = ctx->covparms[s->first_param];
        if (s->type_code == kCovVc) {
            double value = 0.0;
            if (std::fabs(theta) < ctx->singres_tol) {
                ctx->g_singular = 1;
                ctx->pd_g = 0;
            } else {
                // The determinant of theta times an identity of order cols is theta to that power.
                // With n = 2, t = 3 and theta = 0.5 the term is 6 log 0.5, about -4.16, and each
                // diagonal becomes 2.
                add_logdet(ctx, static_cast<double>(cols) * std::log(std::fabs(theta)));
                if (theta < -ctx->singres_tol) ctx->pd_g = 0;
                value = 1.0 / theta;
            }
            for (std::int64_t a = off; a < off + cols; ++a) {
                ctx->g_matrix[ctx->g_all_diagonal ? a : pk(a, a)] = value;
            }
            off += cols;
            continue;
        }
        // As the only structure, this makes G theta times a fixed matrix whose inverse and log
        // determinant are already in ctx, so one division fills all of g_matrix. lin_inverse must
        // have the same layout as g_matrix. For q = 4 and theta = 2 the log determinant is 4 log
        // 2, about 2.77, plus lin_logdet.
        if (s->type_code == kCovLin && s->subtype == 1 && ctx->n_cov_structures == 1) {
            if (std::fabs(theta) < ctx->singres_tol) {
                ctx->g_singular = 1;
                ctx->pd_g = 0;
                ctx->g_logdet = 0.0;
                return;
            }
            for (std::int64_t x = 0; x < size; ++x) ctx->g_matrix[x] = ctx->lin_inverse[x] / theta;
            ctx->g_logdet = q * std::log(std::fabs(theta)) + ctx->lin_logdet;
            if (theta <= -ctx->singres_tol) ctx->pd_g = 0;
            return;
        }
        const bool per_block = evaluated_per_block(s);
        double block_total = 0.0;
        for (std::int32_t l = 0; l < t; ++l) {
            if (l == 0 || per_block) {
                form_block(ctx, s, l, ctx->g_all_diagonal, ctx->g_work);
                if (ctx->g_all_diagonal) {
                    // invert_value adds to block_total, so the sum restarts for each evaluated
                    // block; invert_block returns a fresh sum instead.
                    block_total = 0.0;
                    for (std::int32_t j = 0; j < n; ++j) ctx->g_work[j] = invert_value(ctx, ctx->g_work[j], &block_total);
                } else {
                    block_total = invert_block(ctx, ctx->g_work, n);
                }
                // This runs once per evaluation, not once per copy: a shared block total of 1.2
                // with t = 5 contributes 6 at l = 0, while each SP block contributes its own
                // total.
                add_logdet(ctx, per_block ? block_total : block_total * t);
            }
            place_block(ctx, ctx->g_work, n, off + static_cast<std::int64_t>(l) * n);
        }
        off += cols;
    }
}

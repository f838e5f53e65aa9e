// R_i of the loaded subject and its derivatives. Rows of the per-observation
// arrays: observation j of the subject is row base + j, base counting the rows
// of the segments before the current one.
#include "korvel/covariance/kor_cov_r.h"

#include <cmath>
#include <cstring>

#include "korvel/covariance/kor_cov_element.h"
#include "korvel/covariance/kor_cov_services.h"

namespace {

// Missing rows count towards the base when they are kept in the arrays. Segments of 3 and 2
// observations with 1 missing row in the first give base 6 for the third segment.
std::int32_t subject_base(const KorFitContext* ctx) {
    std::int32_t base = 0;
    for (std::int32_t s = 0; s < ctx->subject_index; ++s) {
        base += ctx->subject_obs_counts[s];
        if (ctx->missing_rows_kept && ctx->subject_missing_counts != nullptr) {
            base += ctx->subject_missing_counts[s];
        }
    }
    return base;
}

std::int32_t subject_rows(const KorFitContext* ctx) {
    return ctx->subject_obs_counts[ctx->subject_index];
}

// Checks the packed size before clearing, because the builders below accumulate into the matrix
// and need it to start at zero.
void start_matrix(double* m, std::int32_t n) {
    kor_cov_check_packed_size(n, kStatusNoMemory);
    std::memset(m, 0, sizeof(double) * static_cast<std::size_t>(n) * (n + 1) / 2);
}

double weight(const KorFitContext* ctx, std::int32_t base, std::int32_t j) {
    return ctx->obs_weights[base + j];
}

// Element (j, k) is divided by sqrt(wj * wk). Weights 4 and 9 divide the diagonal by 4 and 9 and
// the covariance by 6, which keeps the matrix symmetric.
void divide_by_root_weights(const KorFitContext* ctx, double* m, std::int32_t n, std::int32_t base) {
    std::int64_t at = 0;
    for (std::int32_t j = 0; j < n; ++j) {
        const double wj = std::sqrt(weight(ctx, base, j));
        for (std::int32_t k = 0; k <= j; ++k, ++at) m[at] /= wj * std::sqrt(weight(ctx, base, k));
    }
}

// Accumulates f(structure, position j, position k, j, k) over the flagged pairs.
template <class F>
void over_pairs(const KorCovStructure* s, double* m, std::int32_t n, std::int32_t base, F f) {
    std::int64_t at = 0;
    for (std::int32_t j = 0; j < n; ++j) {
        // An unflagged row is skipped whole, so the packed offset must still move past its j + 1
        // elements. In the inner loop the increment does this for a skipped column.
        if (s->obs_flags[base + j] == 0) {
            at += j + 1;
            continue;
        }
        const std::int32_t pj = s->obs_position[base + j];
        for (std::int32_t k = 0; k <= j; ++k, ++at) {
            if (s->obs_flags[base + k] == 0) continue;
            m[at] += f(pj, s->obs_position[base + k], j, k);
        }
    }
}

// A NaN counts as nonzero, so a derivative that could not be computed is not mistaken for a zero
// one.
bool all_zero(const double* m, std::int64_t size) {
    for (std::int64_t i = 0; i < size; ++i)
        if (m[i] != 0.0 || std::isnan(m[i])) return false;
    return true;
}

}  // namespace

// Picks the last structure whose first parameter is not beyond p. With first parameters 0 and 3, p
// = 2 belongs to structure 0 and p = 3 to structure 1. On equal first parameters the later
// structure wins.
std::int32_t kor_cov_owner(const KorFitContext* ctx, std::int32_t p) {
    std::int32_t owner = 0;
    for (std::int32_t s = 0; s < ctx->n_cov_structures; ++s) {
        if (ctx->cov_structures[s].first_param <= p) owner = s;
    }
    return owner;
}

// Sums the R-side structures, then applies weights and the extra residual diagonal in an order set
// by weight_mode. Take a structure diagonal of 3, weight 4, repeated_cs_seen set and no plain
// unstructured residual: mode 0 gives (3 + 1) / 4 = 1, mode 1 gives 3 + 1 / 4 = 3.25, and mode 2
// gives 3 / 4 + 1 = 1.75. Moving an addition across the division changes the result.
void kor_build_subject_r(KorFitContext* ctx) {
    const std::int32_t n = subject_rows(ctx);
    const std::int32_t base = subject_base(ctx);
    double* r = ctx->subject_r;
    start_matrix(r, n);
    for (std::int32_t i = 0; i < ctx->n_cov_structures; ++i) {
        const KorCovStructure* s = &ctx->cov_structures[i];
        if (!s->r_side) continue;
        over_pairs(s, r, n, base, [&](std::int32_t pj, std::int32_t pk, std::int32_t j, std::int32_t k) {
            return kor_cov_element(ctx, s, pj, pk, j, k, base, 1);
        });
    }
    if (ctx->repeated_cs_seen && ctx->weight_mode == 0) {
        // j * (j + 3) / 2 is the packed index of diagonal element j: for j = 2 it is 5.
        for (std::int32_t j = 0; j < n; ++j) r[static_cast<std::int64_t>(j) * (j + 3) / 2] += 1.0;
    }
    const bool plain_unstructured = ctx->unstructured_residual_only && !ctx->fit_weight_flag;
    if (ctx->has_weight) {
        if (ctx->weight_mode == 1) {
            if (ctx->repeated_cs_seen) {
                for (std::int32_t j = 0; j < n; ++j)
                    r[static_cast<std::int64_t>(j) * (j + 3) / 2] += 1.0 / weight(ctx, base, j);
            }
        } else if (!plain_unstructured) {
            divide_by_root_weights(ctx, r, n, base);
        }
    }
    // When the division was skipped, adding the weight instead of 1 gives r + w on the diagonal,
    // which is w times the divided form r / w + 1.
    if (ctx->repeated_cs_seen && ctx->weight_mode == 2) {
        for (std::int32_t j = 0; j < n; ++j) {
            r[static_cast<std::int64_t>(j) * (j + 3) / 2] +=
                plain_unstructured ? weight(ctx, base, j) : 1.0;
        }
    }
}

// The residual diagonal added to R does not depend on the parameters, so it has no part here. A
// parameter of a structure that is not on the R side leaves out at zero and sets its flag.
void kor_build_subject_r_deriv1(KorFitContext* ctx, std::int32_t parameter, double* out) {
    const std::int32_t n = subject_rows(ctx);
    const std::int32_t base = subject_base(ctx);
    start_matrix(out, n);
    const KorCovStructure* s = &ctx->cov_structures[kor_cov_owner(ctx, parameter)];
    // The element functions count parameters from the start of their own structure.
    const std::int32_t p = parameter - s->first_param;
    if (s->r_side) {
        over_pairs(s, out, n, base, [&](std::int32_t pj, std::int32_t pk, std::int32_t j, std::int32_t k) {
            return kor_cov_element_deriv1(ctx, s, p, pj, pk, j, k, base, 1);
        });
    }
    // Tested before weighting, which then has nothing to do for a zero matrix. The flag is
    // rewritten on each call, so it describes the subject loaded now.
    const bool zero = all_zero(out, static_cast<std::int64_t>(n) * (n + 1) / 2);
    ctx->zero_derivative_flags[parameter] = zero ? 1 : 0;
    if (!zero && ctx->has_weight && ctx->weight_mode != 1 && !ctx->unstructured_residual_only) {
        divide_by_root_weights(ctx, out, n, base);
    }
}

// Fills subject_r_deriv2 and returns 1 when it holds a nonzero element. The matrix is cleared
// before the early returns, so a return of 0 leaves zeros and not the values of an earlier pair.
std::int32_t kor_build_subject_r_deriv2(KorFitContext* ctx, std::int32_t parameter1,
                                        std::int32_t parameter2) {
    const std::int32_t n = subject_rows(ctx);
    const std::int32_t base = subject_base(ctx);
    double* out = ctx->subject_r_deriv2;
    start_matrix(out, n);
    const std::int32_t owner = kor_cov_owner(ctx, parameter1);
    // R is a sum over structures, so a mixed derivative across two of them is zero.
    if (kor_cov_owner(ctx, parameter2) != owner) return 0;
    const KorCovStructure* s = &ctx->cov_structures[owner];
    if (!s->r_side || !kor_cov_type_nonlinear(s->type_code) || ctx->scoring_active) return 0;
    if (ctx->mivque0_start && !(s->type_code == 14 && s->fa_diag_count != 0)) return 0;
    const std::int32_t p1 = parameter1 - s->first_param;
    const std::int32_t p2 = parameter2 - s->first_param;
    const std::uint32_t t = s->type_code;
    // A variance that multiplies the whole element enters linearly, so its second derivative with
    // itself is zero and the pair loop can be skipped.
    if (s->has_variance && p1 == 0 && p2 == 0 && (t == 4 || t == 7 || t == 9 || t == 10 || t == 13)) {
        return 0;
    }
    over_pairs(s, out, n, base, [&](std::int32_t pj, std::int32_t pk, std::int32_t j, std::int32_t k) {
        return kor_cov_element_deriv2(ctx, s, p1, p2, pj, pk, j, k, base, 1);
    });
    if (ctx->has_weight && ctx->weight_mode != 1) divide_by_root_weights(ctx, out, n, base);
    return all_zero(out, static_cast<std::int64_t>(n) * (n + 1) / 2) ? 0 : 1;
}

// Adds the diagonal that kor_build_subject_r would give, without building the matrix. The weight
// and residual steps follow the same order, so a change to one function has to be made in the
// other.
void add_structure_diagonals(KorFitContext* ctx, double* values, std::int32_t base,
                             std::int32_t count) {
    // values is indexed by BY-group observation; the row arrays by the loaded subject's rows.
    const std::int32_t rows = subject_base(ctx);
    double* v = values + base;
    for (std::int32_t i = 0; i < ctx->n_cov_structures; ++i) {
        const KorCovStructure* s = &ctx->cov_structures[i];
        if (!s->r_side) continue;
        for (std::int32_t j = 0; j < count; ++j) {
            if (s->obs_flags[rows + j] == 0) continue;
            const std::int32_t p = s->obs_position[rows + j];
            v[j] += kor_cov_element(ctx, s, p, p, j, j, rows, 1);
        }
    }
    const bool plain_unstructured = ctx->unstructured_residual_only && !ctx->fit_weight_flag;
    for (std::int32_t j = 0; j < count; ++j) {
        if (ctx->repeated_cs_seen && ctx->weight_mode == 0) v[j] += 1.0;
        if (ctx->has_weight) {
            const double w = ctx->obs_weights[rows + j];
            if (ctx->weight_mode == 1) {
                if (ctx->repeated_cs_seen) v[j] += 1.0 / w;
            } else if (!plain_unstructured) {
                // Both root weights of a diagonal element are the same, so their product is the
                // weight itself.
                v[j] /= w;
            }
        }
        if (ctx->repeated_cs_seen && ctx->weight_mode == 2) {
            v[j] += plain_unstructured ? ctx->obs_weights[rows + j] : 1.0;
        }
    }
}

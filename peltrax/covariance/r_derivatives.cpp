// Derivative blocks of R for the loaded subject: the element derivatives of
// the R-side structures scaled by the pseudo-response scales, and the closed
// forms of the Residual and Scale parameters without R-side structures.
#include <cstring>
#include <utility>

#include "peltrax/covariance/cov_derivatives.h"
#include "peltrax/covariance/cov_element.h"
#include "peltrax/covariance/cov_workspace.h"
#include "peltrax/covariance/r_file.h"

namespace ovr::peltrax {
namespace {

const RandomEffectRecord* closing_record(const RandomEffectRecord* r) {
    while (!r->closes_statement) ++r;
    return r;
}

// Adds v_i v_j f(record, slice, positions, rows) over the record's blocks,
// for the rows of the parameter's GROUP= level; whether some value is not 0.
template <typename F>
bool structure_block(PelCovContext* ctx, const RandomEffectRecord& rec, int32_t group, double* out,
                     F&& f) {
    const double* v = ctx->row_pseudo_scale;
    const int64_t n = ctx->subject_obs_count;
    const int32_t ng = rec.group_count > 0 ? rec.group_count : 1;
    const double* slice =
        ctx->params + rec.first_param + static_cast<int64_t>(group) * (rec.param_count / ng);
    const int32_t blocks = rec.r_block_count < 2 ? 1 : rec.r_block_count;
    const bool diagonal = ctx->ws != nullptr && ctx->ws->r_diagonal;
    bool nonzero = false;
    int64_t t = 0;
    for (int32_t b = 0; b < blocks; ++b) {
        const int64_t size = rec.r_block_count < 2 ? n : rec.r_block_sizes[b];
        for (int64_t k = 0; k < size; ++k) {
            const int32_t gk = rec.row_group != nullptr ? rec.row_group[t + k] : 0;
            if (gk != group) continue;
            const int32_t pk =
                rec.row_position != nullptr ? rec.row_position[t + k] : static_cast<int32_t>(k);
            for (int64_t l = diagonal ? k : 0; l <= k; ++l) {
                const int32_t gl = rec.row_group != nullptr ? rec.row_group[t + l] : 0;
                if (gl != group || !same_row_block(rec, t + k, t + l)) continue;
                const int32_t pl =
                    rec.row_position != nullptr ? rec.row_position[t + l] : static_cast<int32_t>(l);
                const double x = f(slice, pk, pl, static_cast<int32_t>(k), static_cast<int32_t>(l),
                                   static_cast<int32_t>(t));
                out[(t + k) * (t + k + 1) / 2 + t + l] += v[t + k] * v[t + l] * x;
                nonzero = nonzero || x != 0.0;
            }
        }
        t += size;
    }
    return nonzero;
}

// Row i's phi term for the Scale parameter d: 0 on a row of another
// distribution's scale.
double own_phi_term(const PelCovContext* ctx, const CovParmDescriptor* d, int64_t i) {
    if (ctx->row_scale_index != nullptr && ctx->row_scale_index[i] != d->slice_index) return 0.0;
    return ctx->row_phi_term[i];
}

// Whether the R kept in the utility file is the loaded subject's at the
// current parameters: a load or new parameters clear the workspace's state,
// and every build of R either keeps its copy or forgets the file's.
bool kept_r_current(const PelCovContext* ctx) {
    const CovWorkspace* ws = ctx->ws;
    return ctx->keep_r && ctx->r_file != nullptr && ws != nullptr && ctx->r_file_subject == ctx->current_subject &&
           ctx->r_file_block == 0 && ws->held_subject == ctx->current_subject && ws->held_subsubject == 0 &&
           ws->rv_state >= kStateR && ws->rv_state <= kStateVInverseFactor;
}

// The loaded subject's R with R-side structures, R_ij = v_i v_j C_ij: the R
// of the objective's pass kept in the utility file or, when the file holds no
// copy of the current rows and parameters, formed again from every R-side
// statement (and each of its GROUP= levels).
void current_r(PelCovContext* ctx, double* out, int64_t n) {
    if (kept_r_current(ctx)) {
        read_kept_r(ctx, out, n, ctx->ws->r_diagonal);
        return;
    }
    for (int32_t r = 0; r < ctx->record_count; ++r) {
        const RandomEffectRecord& rec = ctx->records[r];
        if (!rec.r_side || !rec.closes_statement) continue;
        const int32_t groups = rec.group_count > 0 ? rec.group_count : 1;
        for (int32_t g = 0; g < groups; ++g)
            structure_block(ctx, rec, g, out,
                            [&](const double* slice, int32_t pk, int32_t pl, int32_t k, int32_t l, int32_t t) {
                                return cov_element(ctx, &rec, slice, pk, pl, k, l, t);
                            });
    }
    if (const int32_t extra = shared_unit_diagonals(ctx->records, ctx->record_count); extra > 0)
        for (int64_t i = 0; i < n; ++i) {
            const double v = ctx->row_pseudo_scale[i];
            out[i * (i + 3) / 2] -= extra * v * v;
        }
}

// out_ij *= (g_i + g_j) for the Scale parameter d: the derivative in the
// scale of the rows' scale factors v_i v_j.
void times_phi_terms(const PelCovContext* ctx, const CovParmDescriptor* d, double* out, int64_t n) {
    for (int64_t i = 0; i < n; ++i)
        for (int64_t j = 0; j <= i; ++j) out[i * (i + 1) / 2 + j] *= own_phi_term(ctx, d, i) + own_phi_term(ctx, d, j);
}

// d(g_i)/d(phi) of row i in its own scale: with u_i = v_i^2 the row's
// variance, g_i = u_i' / (2 u_i) and h_i = u_i'', it is h_i / (2 u_i) - 2 g_i^2
// (0 on a row of another scale and where the variance is not positive).
double own_phi_slope(const PelCovContext* ctx, const CovParmDescriptor* d, int64_t i) {
    if (ctx->row_scale_index != nullptr && ctx->row_scale_index[i] != d->slice_index) return 0.0;
    const double u = ctx->row_pseudo_scale[i] * ctx->row_pseudo_scale[i];
    if (!(u > 0.0)) return 0.0;
    const double g = ctx->row_phi_term[i];
    const double h = ctx->row_scale_curvature != nullptr ? ctx->row_scale_curvature[i] : 0.0;
    return h / (2.0 * u) - 2.0 * g * g;
}

// Second derivatives that involve a Scale parameter when R carries R-side
// structures. With R_ij = v_i v_j C_ij and dR_ij/dphi = (g_i + g_j) R_ij:
// - Scale k and a structure parameter l: (g_i + g_j) dR_ij/dtheta_l;
// - Scales k and l: [(g^k_i + g^k_j)(g^l_i + g^l_j) + (g^k_i' + g^k_j')] R_ij,
//   the slopes only when k and l are the same scale. For one scale this is
//   R_ii h_i / u_i on the diagonal and
//   (0.5 (h_i / u_i + h_j / u_j) - (g_i - g_j)^2) R_ij off it.
bool scale_pair_with_structures(PelCovContext* ctx, const CovParmDescriptor* k, const CovParmDescriptor* l,
                                double* out, int64_t n) {
    if (k->param_class != kParmScale) std::swap(k, l);
    if (l->param_class != kParmScale) {
        // The structure parameter's own zero mark belongs to its first
        // derivative pass, not to this pair.
        const uint8_t kept = ctx->zero_derivative != nullptr ? ctx->zero_derivative[l->position] : 0;
        r_derivative_block(ctx, l, out);
        if (ctx->zero_derivative != nullptr) ctx->zero_derivative[l->position] = kept;
        times_phi_terms(ctx, k, out, n);
    } else {
        current_r(ctx, out, n);
        const bool same = k->slice_index == l->slice_index;
        for (int64_t i = 0; i < n; ++i)
            for (int64_t j = 0; j <= i; ++j) {
                double f = (own_phi_term(ctx, k, i) + own_phi_term(ctx, k, j)) *
                           (own_phi_term(ctx, l, i) + own_phi_term(ctx, l, j));
                if (same) f += own_phi_slope(ctx, k, i) + own_phi_slope(ctx, k, j);
                out[i * (i + 1) / 2 + j] *= f;
            }
    }
    for (int64_t a = 0; a < n * (n + 1) / 2; ++a)
        if (out[a] != 0.0) return true;
    return false;
}

}  // namespace

int32_t r_derivative_block(PelCovContext* ctx, const CovParmDescriptor* d, double* out) {
    const int64_t n = ctx->subject_obs_count;
    std::memset(out, 0, sizeof(double) * (n * (n + 1) / 2));
    const double* v = ctx->row_pseudo_scale;
    if (d->record != nullptr) {
        const RandomEffectRecord& rec = *closing_record(d->record);
        if (ctx->current_subject == 0) matern_cache_check_record(ctx, rec);
        structure_block(
            ctx, rec, d->group, out,
            [&](const double* slice, int32_t pk, int32_t pl, int32_t k, int32_t l, int32_t t) {
                return cov_element_derivative(ctx, &rec, slice, d->slice_index, pk, pl, k, l, t);
            });
    } else if (d->param_class == kParmResidual) {
        for (int64_t i = 0; i < n; ++i) out[i * (i + 3) / 2] = v[i] * v[i];
    } else if (d->param_class == kParmScale && !ctx->r_side) {
        for (int64_t i = 0; i < n; ++i)
            out[i * (i + 3) / 2] = 2.0 * v[i] * v[i] * own_phi_term(ctx, d, i);
    } else if (d->param_class == kParmScale) {
        current_r(ctx, out, n);
        times_phi_terms(ctx, d, out, n);
    }
    int32_t zero = 1;
    for (int64_t k = 0; k < n * (n + 1) / 2; ++k)
        if (out[k] != 0.0) {
            zero = 0;
            break;
        }
    if (ctx->zero_derivative != nullptr)
        ctx->zero_derivative[d->position] = static_cast<uint8_t>(zero);
    return zero;
}

int32_t scale_second_derivative(const PelCovContext* ctx, const CovParmDescriptor* k, const CovParmDescriptor* l,
                                double* out) {
    const int64_t n = ctx->subject_obs_count;
    std::memset(out, 0, sizeof(double) * size_t(n * (n + 1) / 2));
    if (k->slice_index != l->slice_index || ctx->row_scale_curvature == nullptr) return 0;
    int32_t nonzero = 0;
    for (int64_t i = 0; i < n; ++i) {
        if (ctx->row_scale_index != nullptr && ctx->row_scale_index[i] != k->slice_index) continue;
        out[i * (i + 3) / 2] = ctx->row_scale_curvature[i];
        nonzero = nonzero || out[i * (i + 3) / 2] != 0.0;
    }
    return nonzero;
}

int32_t r_second_derivative_block(PelCovContext* ctx, const CovParmDescriptor* k,
                                  const CovParmDescriptor* l, double* out) {
    const int64_t n = ctx->subject_obs_count;
    std::memset(out, 0, sizeof(double) * (n * (n + 1) / 2));
    const bool scale_k = k->record == nullptr && k->param_class == kParmScale;
    const bool scale_l = l->record == nullptr && l->param_class == kParmScale;
    if (scale_k || scale_l) {
        if (!ctx->r_side) {
            // The rows' variances alone: a structure parameter is G-side.
            return scale_k && scale_l ? scale_second_derivative(ctx, k, l, out) : 0;
        }
        const CovParmDescriptor* other = scale_k ? l : k;
        // The Residual, or a G-side parameter: nothing of R moves with both.
        if (!(scale_k && scale_l) && (other->record == nullptr || !closing_record(other->record)->r_side))
            return 0;
        return scale_pair_with_structures(ctx, k, l, out, n) ? 1 : 0;
    }
    if (k->record == nullptr || l->record == nullptr) return 0;
    // Parameters of different R-side statements never meet in one element.
    if (closing_record(k->record) != closing_record(l->record)) return 0;
    const RandomEffectRecord& rec = *closing_record(k->record);
    const int32_t t = rec.type;
    const bool linear_in_variance =
        t == kCovAR1 || t == kCovSP || t == 9 || t == 10 || t == kCovARMA11;
    if (linear_in_variance && rec.has_variance && k->slice_index == 0 && l->slice_index == 0)
        return 0;
    if (ctx->no_second) return 0;
    if (ctx->starting && !(t == kCovFA && rec.fa_diagonal != 0)) return 0;
    if (ctx->current_subject == 0) matern_cache_check_record(ctx, rec);
    return structure_block(
               ctx, rec, k->group, out,
               [&](const double* slice, int32_t pk, int32_t pl, int32_t a, int32_t b, int32_t off) {
                   return cov_element_second_derivative(ctx, &rec, slice, k->slice_index,
                                                        l->slice_index, pk, pl, a, b, off);
               })
               ? 1
               : 0;
}

}  // namespace ovr::peltrax

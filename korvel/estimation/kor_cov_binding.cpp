// G, R_i and their derivatives for the estimation, from the covariance
// structures of the fit context.
//
// The structures are written for a profiled residual variance: with sigma2
// profiled, V = sigma2 (Z G* Z' + R*), the variances and covariances of G*
// and R* being ratios to sigma2 while correlations keep their values. The
// estimation carries sigma2 as a parameter of its own, after the context's
// parameters, and every other parameter on the absolute scale. So a matrix M
// of the estimation is sigma2 M*(r), r_i = theta_i / sigma2 for a scale
// parameter and theta_i for a correlation parameter, and by the chain rule
//   dM/dtheta_i          = sigma2 c_i dM*/dr_i   (c_i = 1/sigma2 or 1),
//   d2M/dtheta_i dtheta_j = sigma2 c_i c_j d2M*/dr_i dr_j,
//   dM/dsigma2           = M*(r with every scale parameter 0),
// the last because M* is homogeneous of degree one in the scale parameters
// (its other part, the residual identity and the correlations of structures
// without a variance of their own, is what sigma2 multiplies). For the same
// reason d2M/dsigma2 dtheta_i is 0 for a scale parameter, dM*/dr_i at the
// zeroed point for a correlation parameter, and d2M/dsigma2^2 is 0. Without a
// profiled residual variance sigma2 is 1 and every c_i is 1.
//
// A factor-analytic structure's loadings enter M* by their products, so they
// are ratios to sqrt(sigma2) (c_i = 1/sqrt(sigma2)): M* stays homogeneous of
// degree one in the variances and the squares of the loadings, the formula
// for dM/dsigma2 holds as it stands, and dM/dtheta_i = sigma2 c_i dM*/dr_i
// does not move with sigma2 (dM*/dr_i is linear in the loadings), so
// d2M/dsigma2 dtheta_i is 0 for a loading as for a scale parameter.
#include "korvel/estimation/kor_cov_binding.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/host/abi/service_stubs.h"
#include "common/host/host_pool.h"
#include "korvel/covariance/kor_cov_caches.h"
#include "korvel/covariance/kor_cov_g.h"
#include "korvel/covariance/kor_cov_r.h"
#include "korvel/estimation/kor_linear.h"
#include "korvel/records/kor_fit_context.h"

using kor_linear::packed_size;
using kor_linear::pk;

namespace {

KorFitContext* context(KorEstimationState* s) { return s->cov_context; }

int32_t context_parameter_count(const KorEstimationState* s) {
    return s->cov_parm_count - (s->residual_profiled ? 1 : 0);
}

double sigma2_of(const KorEstimationState* s) {
    return s->residual_profiled ? s->cov_parms[s->residual_index] : 1.0;
}

bool is_residual_parameter(const KorEstimationState* s, int32_t t) {
    return s->residual_profiled && t == s->residual_index;
}

// The context's parameters at the estimation's: ratios for the scale
// parameters (0 with zero_scale), correlations as they are.
void sync_parameters(KorEstimationState* s, bool zero_scale) {
    KorFitContext* ctx = context(s);
    const int32_t kc = context_parameter_count(s);
    const double sigma2 = sigma2_of(s);
    for (int32_t i = 0; i < kc; ++i) {
        double v = s->cov_parms[i];
        if (s->scale_parms[i]) v = zero_scale ? 0.0 : v * kor_cov_scale_ratio(s->scale_parms[i], sigma2);
        if (ctx->covparms[i] != v) {
            ctx->covparms[i] = v;
            ctx->cov_cache_stale = 1;
        }
    }
    ctx->covparms[kc] = sigma2;
    // The MIVQUE0 pass reads a full FA0(n) as the UN matrix it equals.
    const uint8_t mivque0 = s->mivque0_pending ? 1 : 0;
    if (ctx->mivque0_start != mivque0) {
        ctx->mivque0_start = mivque0;
        ctx->cov_cache_stale = 1;
    }
}

// f() evaluated with every scale parameter at 0 (the part of a matrix that
// the residual variance multiplies).
template <class F>
int32_t at_zeroed_scale(KorEstimationState* s, F f) {
    sync_parameters(s, true);
    const int32_t any = f();
    sync_parameters(s, false);
    return any;
}

// d2M/dsigma2 dtheta_u: 0 for the residual variance itself and for a scale
// parameter, dM*/dr_u at the zeroed point for a correlation parameter.
template <class Deriv1>
int32_t residual_cross(KorEstimationState* s, int32_t u, double* out, int64_t size, Deriv1 d1) {
    if (is_residual_parameter(s, u) || s->scale_parms[u]) {
        std::memset(out, 0, sizeof(double) * static_cast<std::size_t>(size));
        return 0;
    }
    return at_zeroed_scale(s, [&] { return d1(u, out, 1.0); });
}

// sigma2 c_t.
double chain_factor(const KorEstimationState* s, int32_t t) {
    return sigma2_of(s) * kor_cov_scale_ratio(s->scale_parms[t], sigma2_of(s));
}

bool has_r_structures(const KorFitContext* ctx) {
    for (int32_t i = 0; i < ctx->n_cov_structures; ++i)
        if (ctx->cov_structures[i].r_side) return true;
    return false;
}

bool owned_by_r(const KorFitContext* ctx, int32_t t) {
    return ctx->cov_structures[kor_cov_owner(ctx, t)].r_side != 0;
}

void zero(double* m, int64_t count) {
    std::memset(m, 0, sizeof(double) * static_cast<std::size_t>(count));
}

// R_i of the loaded rows, block by block over their REPEATED subjects:
// build(segment) leaves the segment's packed matrix in *built; each block
// goes to out times factor. Returns 1 when some element is non-zero.
template <class Build>
int32_t over_segments(KorEstimationState* s, double* out, double factor, Build build) {
    KorFitContext* ctx = context(s);
    const int32_t n = s->rows.n;
    zero(out, packed_size(n));
    const int32_t saved = ctx->subject_index;
    const int32_t segments = std::max(ctx->r_subjects_in_block, 1);
    int32_t first = 0, any = 0;
    for (int32_t g = 0; g < segments && first < n; ++g) {
        const int32_t m = segments == 1 ? n : ctx->subject_obs_counts[g];
        ctx->subject_index = g;
        const double* block = build();
        if (block != nullptr) {
            for (int32_t j = 0; j < m; ++j)
                for (int32_t k = 0; k <= j; ++k) {
                    const double v = factor * block[pk(j, k)];
                    if (v != 0.0 || std::isnan(v)) any = 1;
                    out[pk(first + j, first + k)] = v;
                }
        }
        first += m;
    }
    ctx->subject_index = saved;
    return any;
}

// The residual identity alone (no R-side structure): the inverse weights.
int32_t identity_r(KorEstimationState* s, double* out, double factor) {
    const int32_t n = s->rows.n;
    zero(out, packed_size(n));
    for (int32_t j = 0; j < n; ++j)
        out[pk(j, j)] = s->rows.weights != nullptr ? factor / s->rows.weights[j] : factor;
    return factor != 0.0 ? 1 : 0;
}

// R_i = sigma2 W^-1 and its derivatives from the rows and the record's
// parameters alone (no R-side structure): the values of build_r, r_deriv1
// and r_deriv2 without touching the context.
void rows_only_r(KorEstimationState* s, double* out) { identity_r(s, out, sigma2_of(s)); }

int32_t rows_only_r_deriv1(KorEstimationState* s, int32_t t, double* out) {
    if (is_residual_parameter(s, t)) return identity_r(s, out, 1.0);
    zero(out, packed_size(s->rows.n));
    return 0;
}

int32_t rows_only_r_deriv2(KorEstimationState* s, int32_t, int32_t, double* out) {
    zero(out, packed_size(s->rows.n));
    return 0;
}

// R* at the synced parameters, times factor.
int32_t r_at_synced(KorEstimationState* s, double* out, double factor) {
    KorFitContext* ctx = context(s);
    if (!has_r_structures(ctx)) return identity_r(s, out, factor);
    return over_segments(s, out, factor, [&] {
        kor_build_subject_r(ctx);
        return ctx->subject_r;
    });
}

// dR*/dr_t at the synced parameters, times factor.
int32_t r_deriv1_at_synced(KorEstimationState* s, int32_t t, double* out, double factor) {
    KorFitContext* ctx = context(s);
    if (!has_r_structures(ctx) || !owned_by_r(ctx, t)) {
        zero(out, packed_size(s->rows.n));
        return 0;
    }
    return over_segments(s, out, factor, [&] {
        kor_build_subject_r_deriv1(ctx, t, s->cov_work);
        return s->cov_work;
    });
}

void build_r(KorEstimationState* s, double* out) {
    sync_parameters(s, false);
    r_at_synced(s, out, sigma2_of(s));
}

// The diagonal of build_r's block: the structures' diagonal segment by
// segment (or the inverse weights), times the residual variance.
void r_diagonal(KorEstimationState* s, double* d) {
    KorFitContext* ctx = context(s);
    const int32_t n = s->rows.n;
    const double sigma2 = sigma2_of(s);
    sync_parameters(s, false);
    if (!has_r_structures(ctx)) {
        for (int32_t j = 0; j < n; ++j) d[j] = s->rows.weights != nullptr ? sigma2 / s->rows.weights[j] : sigma2;
        return;
    }
    zero(d, n);
    const int32_t saved = ctx->subject_index;
    const int32_t segments = std::max(ctx->r_subjects_in_block, 1);
    int32_t first = 0;
    for (int32_t g = 0; g < segments && first < n; ++g) {
        const int32_t m = segments == 1 ? n : ctx->subject_obs_counts[g];
        ctx->subject_index = g;
        add_structure_diagonals(ctx, d, first, m);
        first += m;
    }
    ctx->subject_index = saved;
    for (int32_t j = 0; j < n; ++j) d[j] *= sigma2;
}

int32_t r_deriv1(KorEstimationState* s, int32_t t, double* out) {
    if (is_residual_parameter(s, t)) return at_zeroed_scale(s, [&] { return r_at_synced(s, out, 1.0); });
    sync_parameters(s, false);
    return r_deriv1_at_synced(s, t, out, chain_factor(s, t));
}

int32_t r_deriv2(KorEstimationState* s, int32_t t, int32_t u, double* out) {
    if (t < u) std::swap(t, u);
    KorFitContext* ctx = context(s);
    const int32_t n = s->rows.n;
    if (is_residual_parameter(s, t))
        return residual_cross(s, u, out, packed_size(n), [&](int32_t p, double* m, double f) {
            return r_deriv1_at_synced(s, p, m, f);
        });
    if (!has_r_structures(ctx) || !owned_by_r(ctx, t)) {
        zero(out, packed_size(n));
        return 0;
    }
    sync_parameters(s, false);
    const double sigma2 = sigma2_of(s);
    const double factor = sigma2 * (chain_factor(s, t) / sigma2) * (chain_factor(s, u) / sigma2);
    return over_segments(s, out, factor, [&]() -> const double* {
        return kor_build_subject_r_deriv2(ctx, t, u) != 0 ? ctx->subject_r_deriv2 : nullptr;
    });
}

// G* (diagonal or packed in the context's buffer) times factor into packed out.
int32_t expand_g(const KorFitContext* ctx, const double* g, int32_t q, double factor, double* out) {
    int32_t any = 0;
    if (ctx->g_all_diagonal) {
        zero(out, packed_size(q));
        for (int32_t j = 0; j < q; ++j) {
            out[pk(j, j)] = factor * g[j];
            if (out[pk(j, j)] != 0.0) any = 1;
        }
        return any;
    }
    for (int64_t i = 0; i < packed_size(q); ++i) {
        out[i] = factor * g[i];
        if (out[i] != 0.0 || std::isnan(out[i])) any = 1;
    }
    return any;
}

void* take(HostPool* pool, int64_t count, int64_t size);

// The packed q x q work arrays of G and its derivatives, made on first use:
// the sparse road keeps its variance components in the equations and never
// reads them, and on a model with thousands of random columns each would
// cost a q(q+1)/2 block zero-filled for nothing.
//
// The products of dG (kor_cov_g.h) take a G-sized derivative buffer, and a
// packed G's sandwich and block products a dense q x q square.
void g_work_arrays(KorEstimationState* s) {
    KorFitContext* ctx = context(s);
    if (ctx->g_work_square != nullptr) return;
    const int32_t q = ctx->n_z_columns_per_subject;
    const int64_t gq = packed_size(q);
    const int64_t square = ctx->g_all_diagonal ? 2 * int64_t(q) : int64_t(q) * q;
    ctx->g_work_square = static_cast<double*>(take(s->pool, std::max(gq, square), 8));
    ctx->g_deriv_work = static_cast<double*>(take(s->pool, ctx->g_all_diagonal ? q : gq, 8));
    ctx->g_factor_profile = static_cast<int32_t*>(take(s->pool, q, 4));
    if (gq > s->cov_work_size) {
        s->cov_work = static_cast<double*>(take(s->pool, gq, 8));
        s->cov_work_size = gq;
    }
}

int32_t g_at_synced(KorEstimationState* s, double* out, double factor) {
    KorFitContext* ctx = context(s);
    g_work_arrays(s);
    kor_build_g(ctx);
    return expand_g(ctx, ctx->g_matrix, s->subject_random_count, factor, out);
}

void build_g(KorEstimationState* s, double* out) {
    sync_parameters(s, false);
    g_at_synced(s, out, sigma2_of(s));
}

int32_t g_deriv1_at_synced(KorEstimationState* s, int32_t t, double* out, double factor) {
    KorFitContext* ctx = context(s);
    if (owned_by_r(ctx, t)) {
        zero(out, packed_size(s->subject_random_count));
        return 0;
    }
    g_work_arrays(s);
    kor_g_first_derivative(ctx, t, s->cov_work);
    return expand_g(ctx, s->cov_work, s->subject_random_count, factor, out);
}

int32_t g_deriv1(KorEstimationState* s, int32_t t, double* out) {
    if (is_residual_parameter(s, t)) return at_zeroed_scale(s, [&] { return g_at_synced(s, out, 1.0); });
    sync_parameters(s, false);
    return g_deriv1_at_synced(s, t, out, chain_factor(s, t));
}

int32_t g_deriv2(KorEstimationState* s, int32_t t, int32_t u, double* out) {
    if (t < u) std::swap(t, u);
    KorFitContext* ctx = context(s);
    const int32_t q = s->subject_random_count;
    if (is_residual_parameter(s, t))
        return residual_cross(s, u, out, packed_size(q), [&](int32_t p, double* m, double f) {
            return g_deriv1_at_synced(s, p, m, f);
        });
    if (owned_by_r(ctx, t)) {
        zero(out, packed_size(q));
        return 0;
    }
    sync_parameters(s, false);
    const double sigma2 = sigma2_of(s);
    g_work_arrays(s);
    if (kor_g_second_derivative(ctx, t, u) == 0) {
        zero(out, packed_size(q));
        return 0;
    }
    const double factor = chain_factor(s, t) * chain_factor(s, u) / sigma2;
    const double* g2 = ctx->g_work_square;
    int32_t any = 0;
    for (int64_t i = 0; i < packed_size(q); ++i) {
        out[i] = factor * g2[i];
        if (out[i] != 0.0 || std::isnan(out[i])) any = 1;
    }
    return any;
}

// A lone LIN(1) structure is G* = theta L: its inverse is L^-1 / theta,
// with L^-1 and log det L made once from G* at the current theta. False
// when L is not positive definite (or theta is 0), and G^-1 is not used.
bool lone_lin_prepared(KorEstimationState* s) {
    KorFitContext* ctx = context(s);
    if (ctx->lin_inverse != nullptr) return true;
    const int32_t q = s->subject_random_count;
    const double theta = ctx->covparms[ctx->cov_structures[0].first_param];
    if (!(std::fabs(theta) > ctx->singres_tol) || ctx->g_all_diagonal) return false;
    g_work_arrays(s);
    kor_build_g(ctx);
    std::vector<double> inverse(static_cast<size_t>(packed_size(q)));
    double ld = 0.0;
    if (!kor_linear::packed_spd_inverse(ctx->g_matrix, q, theta, ctx->singres_tol, inverse.data(), &ld)) return false;
    ctx->lin_inverse = static_cast<double*>(take(s->pool, packed_size(q), 8));
    std::copy(inverse.begin(), inverse.end(), ctx->lin_inverse);
    ctx->lin_logdet = ld;
    return true;
}

bool lone_lin(const KorFitContext* ctx) {
    return ctx->gdata == nullptr && ctx->n_cov_structures == 1 && ctx->cov_structures[0].type_code == kCovLin &&
           ctx->cov_structures[0].subtype == 1 && !ctx->cov_structures[0].r_side;
}

// G^-1 in the estimation's scale, G = sigma2 G*: G^-1 = G*^-1 / sigma2 and
// log det G = q log sigma2 + log det G*, from the structures' inverse form.
int32_t g_inverse(KorEstimationState* s, double* out, double* log_det) {
    KorFitContext* ctx = context(s);
    const int32_t q = s->subject_random_count;
    sync_parameters(s, false);
    if (lone_lin(ctx) && !lone_lin_prepared(s)) return 0;
    g_work_arrays(s);
    kor_build_g_inverse(ctx);
    const double sigma2 = sigma2_of(s);
    expand_g(ctx, ctx->g_matrix, q, 1.0 / sigma2, out);
    // sigma2 scales the variances that are not 0.
    int32_t nonzero = q;
    if (ctx->g_singular && ctx->g_all_diagonal)
        for (int32_t j = 0; j < q; ++j) nonzero -= out[pk(j, j)] == 0.0 ? 1 : 0;
    *log_det = ctx->g_logdet + nonzero * std::log(sigma2);
    ctx->g_form = -1;  // the buffer holds G^-1: the next build of G starts afresh
    if (ctx->pd_g) return 1;
    if (!ctx->g_singular || !ctx->g_all_diagonal || !std::isfinite(ctx->g_logdet)) return 0;
    for (int32_t j = 0; j < q; ++j)
        if (out[pk(j, j)] < 0.0) return 0;
    return 2;
}

void* take(HostPool* pool, int64_t count, int64_t size) {
    void* p = pool_alloc_zeroed(pool, std::max<int64_t>(count, 1) * size);
    if (p == nullptr) hostExitStep(1016, 0);
    return p;
}

}  // namespace

KorFitContext* kor_cov_products_context(KorEstimationState* s) {
    if (s->cov_context == nullptr) return nullptr;
    sync_parameters(s, false);
    g_work_arrays(s);
    return s->cov_context;
}

double kor_cov_g_derivative_factor(const KorEstimationState* s, int32_t t) {
    if (s->cov_context == nullptr || is_residual_parameter(s, t) || owned_by_r(s->cov_context, t)) return 0.0;
    return chain_factor(s, t);
}

int32_t kor_cov_g_root(KorEstimationState* s, double* out) {
    KorFitContext* ctx = kor_cov_products_context(s);
    const int32_t q = s->subject_random_count;
    if (ctx == nullptr || q <= 0) return 0;
    kor_build_g_with_factor(ctx);
    expand_g(ctx, ctx->g_matrix, q, std::sqrt(sigma2_of(s)), out);
    return q;
}

bool kor_cov_rows_only_r(const KorEstimationState* s, KorEstimationEntries* e) {
    if (s->cov_context == nullptr || has_r_structures(s->cov_context)) return false;
    e->build_subject_r = &rows_only_r;
    e->build_subject_r_deriv1 = &rows_only_r_deriv1;
    e->build_subject_r_deriv2 = &rows_only_r_deriv2;
    return true;
}

KorParmScale kor_cov_scale_parameter(const KorCovStructure& c, int32_t local) {
    const auto variance_if = [](bool b) { return b ? kScaleVariance : kScaleNone; };
    switch (c.type_code) {
        case kCovAr1: case kCovSp: case kCovArma11: case kCovLocalExp: case kCovLocalQuad:
        case kCovPom:
            return variance_if(c.has_variance && local == 0);
        case kCovArh1: case kCovCsh: case kCovToeph: case kCovArmah11: case kCovAnte1:
        case kCovUnr:
            return variance_if(local < c.order);
        case kCovUnAr: case kCovUnCs: case kCovUnUn:
            return variance_if(local < c.product_order_a * (c.product_order_a + 1) / 2);
        case kCovFa:
            return local < c.fa_diag_count ? kScaleVariance : kScaleRoot;
        default:
            return kScaleVariance;
    }
}

double kor_cov_scale_ratio(uint8_t scale, double sigma2) {
    switch (scale) {
        case kScaleVariance: return 1.0 / sigma2;
        case kScaleRoot: return 1.0 / std::sqrt(sigma2);
        default: return 1.0;
    }
}

void kor_bind_cov_structures(KorEstimationState* s, KorFitContext* ctx, int32_t residual_profiled) {
    HostPool* pool = s->pool;
    s->cov_context = ctx;
    s->residual_profiled = residual_profiled ? 1 : 0;
    const int32_t kc = ctx->n_cov_params;
    s->scale_parms = static_cast<uint8_t*>(take(pool, s->cov_parm_count + 1, 1));
    for (int32_t i = 0; i < ctx->n_cov_structures; ++i) {
        const KorCovStructure& c = ctx->cov_structures[i];
        for (int32_t l = 0; l < c.param_count; ++l)
            s->scale_parms[c.first_param + l] = residual_profiled ? kor_cov_scale_parameter(c, l) : kScaleNone;
    }
    if (residual_profiled) s->scale_parms[kc] = 0;
    // Work arrays of the structures the driver leaves to the estimation.
    const int32_t q = ctx->n_z_columns_per_subject;
    const int64_t gq = packed_size(q);
    int32_t largest_block = 1, coords = 1;
    for (int32_t i = 0; i < ctx->n_cov_structures; ++i) {
        const KorCovStructure& c = ctx->cov_structures[i];
        if (!c.r_side) largest_block = std::max(largest_block, c.order);
        coords = std::max(coords, c.coord_count);
    }
    // R_i blocks only for R-side structures: without them R_i = sigma2 W^-1
    // is formed from the rows, and a group of one subject of all rows would
    // pay for three blocks of the order of all rows for nothing.
    const int64_t r_size = has_r_structures(ctx)
                               ? std::max<int64_t>(ctx->r_packed_size, packed_size(s->max_subject_rows))
                               : std::max<int64_t>(ctx->r_packed_size, 1);
    if (ctx->covparms == nullptr) ctx->covparms = static_cast<double*>(take(pool, kc + 1, 8));
    if (ctx->g_matrix == nullptr) ctx->g_matrix = static_cast<double*>(take(pool, gq, 8));
    ctx->g_packed_size = static_cast<int32_t>(gq);
    // A G of diagonal blocks forms each block as its diagonal alone.
    const int64_t block_room = ctx->g_all_diagonal ? largest_block : packed_size(largest_block);
    // (The factor form and the block products take all of G's size.)
    ctx->g_work = static_cast<double*>(take(pool, std::max(block_room + q, ctx->g_all_diagonal ? q : gq), 8));
    ctx->g_work_square = nullptr;  // with the G-sized cov_work, on first use
    ctx->g_work_diag = static_cast<double*>(take(pool, q, 8));
    ctx->sweep_pivots = static_cast<char*>(take(pool, q + 1, 1));
    ctx->zero_derivative_flags = static_cast<uint8_t*>(take(pool, kc + 1, 1));
    if (ctx->powa_log_table == nullptr)
        ctx->powa_log_table = static_cast<double*>(take(pool, coords, 8));
    // The rotated, stretched metric of a geometrically anisotropic structure
    // (one per group) and its derivatives, kept between elements.
    for (int32_t i = 0; i < ctx->n_cov_structures && ctx->aniso_work == nullptr; ++i) {
        const KorCovStructure& c = ctx->cov_structures[i];
        if (c.type_code == kCovSp && c.subtype >= kSpExpga && c.subtype <= kSpSphga)
            ctx->aniso_work = static_cast<AnisoWork*>(take(pool, 1, sizeof(AnisoWork)));
    }
    if (ctx->subject_r == nullptr) ctx->subject_r = static_cast<double*>(take(pool, r_size, 8));
    ctx->subject_r_deriv2 = static_cast<double*>(take(pool, r_size, 8));
    s->cov_work = static_cast<double*>(take(pool, r_size, 8));
    s->cov_work_size = r_size;
    ctx->mivque0_start = 0;
    ctx->scoring_active = 0;
    ctx->cov_cache_stale = 1;
    ctx->g_form = -1;
    s->g_diagonal = ctx->g_all_diagonal ? 1 : 0;
    s->entries.build_g = &build_g;
    s->entries.g_first_derivative = &g_deriv1;
    s->entries.g_second_derivative = &g_deriv2;
    s->entries.g_inverse = &g_inverse;
    s->entries.build_subject_r = &build_r;
    s->entries.subject_r_diagonal = &r_diagonal;
    s->entries.build_subject_r_deriv1 = &r_deriv1;
    s->entries.build_subject_r_deriv2 = &r_deriv2;
}

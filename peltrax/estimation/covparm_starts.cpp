// Default starting values and bounds of the covariance parameters by
// covariance type.
#include <cmath>

#include "common/host/abi/service_stubs.h"
#include "peltrax/covariance/cov_records.h"
#include "peltrax/data/data_pass.h"
#include "peltrax/engine/engine.h"
#include "peltrax/estimation/est_internal.h"

namespace ovr::peltrax {
namespace {

constexpr double kBelowOne = 0.9999999999999999;

bool not_given(const char* g, int32_t k) { return g == nullptr || g[k] == '0'; }

}  // namespace

int32_t added_scale_position(const PelFitContext* ctx, int32_t which) {
    for (const CovParmEntry* e = ctx->covparm_list; e != nullptr; e = e->next) {
        const auto* d = static_cast<const CovParmDescriptor*>(e->record);
        if (d != nullptr && d->record == nullptr && d->param_class == kParmScale && which-- == 0) return e->position;
    }
    return -1;
}

int32_t residual_variance_position(const PelFitContext* ctx) {
    for (const CovParmEntry* e = ctx->covparm_list; e != nullptr; e = e->next) {
        const auto* d = static_cast<const CovParmDescriptor*>(e->record);
        if (d != nullptr && d->record == nullptr && d->param_class == kParmResidual && !d->profiled && e->counted &&
            !e->skipped)
            return e->position;
    }
    return -1;
}

double residual_variance_start(const PelFitContext* ctx) {
    const GroupData* d = ctx->data;
    if (d == nullptr || !d->swept || d->xpx == nullptr) return 1.0;
    const int64_t order = int64_t(d->q) + 1;
    const double denominator = d->residual_df > 0 ? d->residual_df : d->freq_total;
    const double s = denominator > 0 ? d->xpx[order * (order + 1) / 2 - 1] / denominator : 0.0;
    return std::isfinite(s) && s > 0 ? s : 1.0;
}

int32_t default_covparm_start(const RandomEffectRecord* rec, const char* g, double* v) {
    const int32_t lv = rec->has_variance ? 1 : 0;
    const int32_t d = rec->struct_order;
    const int32_t b = rec->band;
    const int32_t s = rec->group_count > 0 ? rec->param_count / rec->group_count : rec->param_count;
    switch (rec->type) {
        case 1:
            for (int32_t k = 0; k < s; ++k)
                if (not_given(g, k)) v[k] = 1.0;
            break;
        case 2:
            if (lv) {
                if (not_given(g, 0)) v[0] = 1.0;
                v[1] = 0.0;
            } else {
                v[0] = 0.0;
            }
            break;
        case 8: v[0] = 0.0; break;
        case 3:
        case 27:
            for (int32_t i = 0; i < d; ++i)
                if (not_given(g, i * (i + 1) / 2 + i)) v[i * (i + 1) / 2 + i] = 1.0;
            break;
        case 4:
        case 13:
            if (lv) v[0] = 1.0;
            break;
        case 5:
        case 17:
            for (int32_t k = 0; k < d; ++k) v[k] = 1.0;
            v[d] = 0.0;
            break;
        case 6:
            if (lv && not_given(g, 0)) v[0] = 1.0;
            break;
        case 7:
            if (b == 10) v[lv + 1] = 0.5;
            else if (b == 12 || b == 13 || b == 14) {
                v[lv] = 1.0;
                v[lv + 1] = 0.5;
                v[lv + 2] = 0.0;
            } else if (b == 11 && rec->lear_range != nullptr) {
                v[lv + 1] = rec->lear_range[1] - rec->lear_range[0];
                if (lv && not_given(g, 0)) v[0] = 1.0;
            } else if (lv && not_given(g, 0)) {
                v[0] = 1.0;
            }
            // The range of the distance kinds (POW: its correlation at
            // distance 1) from a quarter of the span of the coordinates:
            // at 0 every pair would be uncorrelated and the range could not
            // move. The Gaussian correlation stays near 1 well inside its
            // range, so that range makes the points' correlation matrix
            // nearly singular and the criterion far above its value at range
            // 0, where it is flat: the first step would stop there. It
            // starts at half that range.
            if ((b == 1 || b == 2 || b == 3 || b == 4 || b == 10) && rec->coord_spread > 0 && not_given(g, lv) &&
                v[lv] == 0.0) {
                const double range = rec->coord_spread / (b == 4 ? 8.0 : 4.0);
                v[lv] = b == 1 ? std::exp(-1.0 / range) : range;
            }
            // LEAR: a correlation of 0.9 at the exponent 1.
            if (b == 11 && not_given(g, lv) && v[lv] == 0.0) v[lv] = 0.9;
            // POWA: each coordinate's correlation at distance 1 likewise.
            if (b == 8 && rec->coord_spread > 0)
                for (int32_t k = lv; k < s; ++k)
                    if (not_given(g, k) && v[k] == 0.0) v[k] = std::exp(-4.0 / rec->coord_spread);
            break;
        case 9:
        case 11:
            for (int32_t k = 0; k < d + lv; ++k) v[k] = 0.0;
            if (lv) v[0] = 1.0;
            break;
        case 10:
            v[lv] = 0.0;
            if (lv) v[0] = 1.0;
            break;
        case 14: {
            // Diagonal values at 1 and loadings at 0 (the repair after the
            // starting solution moves the loadings off 0, a stationary
            // point). FA0 has no diagonal values: the diagonal of its first
            // rows' loadings starts at 1.
            const int32_t r = rec->fa_diagonal, q = b < d ? b : d;
            for (int32_t k = 0; k < s; ++k)
                if (not_given(g, k)) v[k] = 0.0;
            if (r == 0) {
                for (int32_t i = 0; i < q && i * (i + 1) / 2 + i < s; ++i)
                    if (not_given(g, i * (i + 1) / 2 + i)) v[i * (i + 1) / 2 + i] = 1.0;
            } else {
                for (int32_t k = 0; k < r && k < s; ++k)
                    if (not_given(g, k)) v[k] = 1.0;
            }
            break;
        }
        case 15:
            for (int32_t k = 0; k < b; ++k) v[k] = 1.0;
            break;
        case 16:
            for (int32_t k = 0; k <= d; ++k) v[k] = 1.0;
            break;
        case 18: {
            for (int32_t k = 0; k < d; ++k) v[k] = 1.0;
            const int32_t m = d < b ? d : b;
            for (int32_t k = d; k < d + m - 1; ++k) v[k] = 0.0;
            break;
        }
        case 19:
            for (int32_t k = 0; k < d; ++k) v[k] = 1.0;
            v[d] = 0.0;
            v[d + 1] = 0.0;
            break;
        case 20:
            for (int32_t k = 0; k < d; ++k) v[k] = 1.0;
            for (int32_t k = d; k < 2 * d - 1; ++k) v[k] = 0.0;
            break;
        case 21:
            for (int32_t k = 0; k < d; ++k) v[k] = 1.0;
            for (int32_t k = d; k < s; ++k) v[k] = 0.0;
            break;
        case 22:
        case 23:
        case 24: {
            // Identities in both factors; the correlation of the second
            // factor at 0.
            const int32_t e = rec->factor_a * (rec->factor_a + 1) / 2;
            for (int32_t k = 0; k < s; ++k)
                if (not_given(g, k)) v[k] = 0.0;
            for (int32_t i = 0; i < rec->factor_a; ++i)
                if (not_given(g, i * (i + 1) / 2 + i)) v[i * (i + 1) / 2 + i] = 1.0;
            if (rec->type == 24)
                for (int32_t i = 0; i < rec->factor_b; ++i)
                    if (not_given(g, e + i * (i + 1) / 2 + i)) v[e + i * (i + 1) / 2 + i] = 1.0;
            break;
        }
        default: break;
    }
    return 0;
}

void covparm_bounds(PelFitContext* ctx, int32_t apply) {
    OptimState* os = ctx->optim;
    const int32_t n = covparm_positions(ctx);
    const int32_t off = ctx->fixed_effects_optimized ? ctx->optimized_fixed_count : 0;
    double* lo = os->lower;
    double* up = os->upper;
    auto set = [&](int32_t k, double l, double u) {
        if (k < os->capacity) {
            lo[k] = l;
            up[k] = u;
        }
    };
    for (int32_t r = 0; r < ctx->re_record_count; ++r) {
        const RandomEffectRecord* rec = ctx->re_records[r];
        if (!rec->closes_statement || rec->param_count <= 0) continue;
        const int32_t groups = rec->group_count > 0 ? rec->group_count : 1;
        const int32_t s = rec->param_count / groups;
        const int32_t lv = rec->has_variance ? 1 : 0;
        const int32_t d = rec->struct_order;
        const int32_t b = rec->band;
        for (int32_t q = 0; q < groups; ++q) {
            const int32_t p0 = off + rec->first_param + q * s;
            const int32_t p = p0 + lv;
            if (ctx->no_bounds) {
                for (int32_t k = 0; k < s; ++k) set(p0 + k, -kBig, kBig);
                continue;
            }
            for (int32_t k = 0; k < s; ++k) set(p0 + k, 0.0, kBig);
            switch (rec->type) {
                case 1: case 25: case 28:
                    lo[p0] = rec->r_side ? ctx->zero_tolerance : 0.0;
                    break;
                case 2: case 10: lo[p] = -kBig; break;
                case 3:
                    for (int32_t i = 0; i < d; ++i)
                        for (int32_t j = 0; j < i; ++j) {
                            const int32_t k = p0 + i * (i + 1) / 2 + j;
                            if (b <= 0 || i - j < b) set(k, -kBig, kBig);
                            else set(k, 0.0, 0.0);
                        }
                    break;
                case 27:
                    for (int32_t i = 0; i < d; ++i)
                        for (int32_t j = 0; j <= i; ++j) {
                            const int32_t k = p0 + i * (i + 1) / 2 + j;
                            if (b <= 0 || i - j < b) set(k, i == j ? 0.0 : -kBig, kBig);
                            else set(k, 0.0, 0.0);
                        }
                    break;
                case 4: case 7: {
                    const int32_t kind = rec->type == 7 ? b : 1;
                    if (kind == 1 || kind == 8 || kind == 11) set(p, -kBelowOne, kBelowOne);
                    else set(p, 0.0, kBig);
                    if (rec->type == 7) {
                        if (kind == 10 || kind == 11) lo[p + 1] = 0.001;
                        if (kind == 8)
                            for (int32_t k = p + 1; k < p0 + s; ++k) set(k, lo[p], up[p]);
                        if (kind == 12 || kind == 13 || kind == 14) {
                            lo[p + 1] = 1e-05;
                            set(p + 2, -kBig, kBig);
                        }
                    }
                    break;
                }
                case 5: case 17: set(p0 + d, -kBelowOne, kBelowOne); break;
                case 6:
                    for (int32_t k = p; k < p0 + s; ++k) {
                        if (lv) lo[k] = -kBig;
                        else set(k, -kBelowOne, kBelowOne);
                    }
                    break;
                case 8: case 9: case 11:
                    for (int32_t k = p; k < p0 + s; ++k) lo[k] = -kBig;
                    break;
                case 13:
                    set(p, -kBelowOne, kBelowOne);
                    set(p + 1, -kBelowOne, kBelowOne);
                    break;
                case 15:
                    for (int32_t k = p0; k < p0 + b; ++k) lo[k] = -kBig;
                    break;
                case 18: case 21:
                    for (int32_t k = p0 + d; k < p0 + s; ++k) set(k, -kBelowOne, kBelowOne);
                    break;
                case 19:
                    set(p0 + d, -kBelowOne, kBelowOne);
                    lo[p0 + d + 1] = -kBig;
                    break;
                case 20:
                    for (int32_t k = p0 + d; k < p0 + 2 * d - 1; ++k) set(k, -kBelowOne, kBelowOne);
                    break;
                case 14: {
                    // The diagonal values and the leading loading of each
                    // of the first q rows are not negative; the other
                    // loadings are free (a column's sign is the leading
                    // loading's).
                    const int32_t r = rec->fa_diagonal, q = b < d ? b : d;
                    for (int32_t k = r; k < s; ++k) {
                        const int32_t m = k - r;
                        int32_t row = 0;
                        while (row < q && (row + 1) * (row + 2) / 2 <= m) ++row;
                        const bool leading = m < q * (q + 1) / 2 && m - row * (row + 1) / 2 == row;
                        if (!leading) set(p0 + k, -kBig, kBig);
                    }
                    break;
                }
                case 22: case 23: case 24: {
                    // Each factor's variances are not negative; its
                    // covariances, and the correlation of AR(1) or CS within
                    // (-1, 1), are free.
                    const int32_t e = rec->factor_a * (rec->factor_a + 1) / 2;
                    for (int32_t i = 0; i < rec->factor_a; ++i)
                        for (int32_t j = 0; j < i; ++j) set(p0 + i * (i + 1) / 2 + j, -kBig, kBig);
                    if (rec->type == 24) {
                        for (int32_t i = 0; i < rec->factor_b; ++i)
                            for (int32_t j = 0; j < i; ++j) set(p0 + e + i * (i + 1) / 2 + j, -kBig, kBig);
                    } else {
                        set(p0 + e, -kBelowOne, kBelowOne);
                    }
                    break;
                }
                default: break;
            }
        }
    }
    // A scale added to the rows' variances is not negative (at 0 the
    // variance is the distribution's without it).
    // The scale of a distribution taken from the data is the whole variance
    // of its rows: positive, as a residual variance.
    // The negative binomial scale of a likelihood fit (LAPLACE, QUAD) stops at
    // its floor, where the likelihood still has a value: counts less dispersed
    // than Poisson counts take it there. The linearised fit's variance
    // mu + k mu^2 has a value at 0.
    const bool likelihood = ctx->method_code == 0 || ctx->method_code == 6;
    const double added_floor = ctx->dist == kDistByObs                   ? ctx->zero_tolerance
                               : ctx->dist == kDistNegBin && likelihood ? kNegBinScaleFloor
                                                                         : 0.0;
    for (int32_t a = 0, added = 0; (added = added_scale_position(ctx, a)) >= 0; ++a)
        set(off + added, ctx->no_bounds ? -kBig : added_floor, kBig);
    // A residual variance of its own is positive, as an R-side variance.
    const int32_t residual = residual_variance_position(ctx);
    if (residual >= 0) set(off + residual, ctx->no_bounds ? -kBig : ctx->zero_tolerance, kBig);
    if (apply && (ctx->lowerb_count > 0 || ctx->upperb_count > 0)) {
        for (int32_t i = 0; i < n && off + i < os->capacity; ++i) {
            if (i < ctx->lowerb_count && !is_missing(ctx->lowerb_values[i])) lo[off + i] = ctx->lowerb_values[i];
            if (i < ctx->upperb_count && !is_missing(ctx->upperb_values[i])) up[off + i] = ctx->upperb_values[i];
            if (lo[off + i] > up[off + i]) {
                hostIssueMessage(kCatPeltrax, 100);
                exit_procedure(kStepError, 0, ctx->program);
            }
        }
    }
    // Held parameters stay where they are.
    for (int32_t i = 0; ctx->deriv_mask != nullptr && i < n && off + i < os->capacity; ++i)
        if (ctx->deriv_mask[i] == '0' && ctx->covparms != nullptr) set(off + i, ctx->covparms[i], ctx->covparms[i]);
    ctx->opt_covparm_count = n;
    if (ctx->covparms == nullptr) return;
    bool changed = false;
    for (int32_t i = 0; i < n && off + i < os->capacity; ++i) {
        os->params[off + i] = ctx->covparms[i];
        if (ctx->covparms[i] < lo[off + i]) {
            ctx->covparms[i] = lo[off + i];
            changed = true;
        } else if (ctx->covparms[i] > up[off + i]) {
            ctx->covparms[i] = up[off + i];
            changed = true;
        }
    }
    if (changed)
        for (int32_t i = 0; i < n && off + i < os->capacity; ++i) os->params[off + i] = ctx->covparms[i];
}

}  // namespace ovr::peltrax

/*
 * Computes one observation's variances in two stages. The residual stage scales the squared
 * pseudo-scale and the variance value by the distribution scale, then by either the profiled scale
 * or the summed R-side diagonal elements. The second stage adds z'Gz over the G blocks to the
 * pseudo-residual variance. Missing inputs are carried through to the outputs that depend on them.
 */
#include "peltrax/covariance/obs_variance.h"

#include <bit>
#include <cstring>

#include "common/host/float_utils.h"
#include "common/numeric/packed_kernels.h"
#include "peltrax/covariance/cov_element.h"
#include "peltrax/covariance/cov_workspace.h"

namespace ovr::peltrax {
namespace {

constexpr uint64_t kExponentBits = 0x7ff0000000000000ULL;
constexpr int32_t kDistNegBin = 7;
constexpr int32_t kDistBeta = 12;
constexpr int32_t kLinkIdentity = 1;

// Hands a missing x back unchanged instead of doing arithmetic on it; f itself is not tested.
double times(double x, double f) { return is_missing(x) ? x : x * f; }

}  // namespace

// Infinities match as well as NaNs, since both have all exponent bits set.
bool is_missing(double x) { return (std::bit_cast<uint64_t>(x) & kExponentBits) == kExponentBits; }

void obs_variance_terms(PelCovContext* ctx, ObsVarianceRecord* obs) {
    const double miss = missing_value();
    double a = is_missing(obs->pseudo_scale) ? miss : obs->pseudo_scale * obs->pseudo_scale;
    double c = obs->variance_value;
    double phi = 1.0;
    if (ctx->dist_scale_count != 0) {
        // Must run before ctx->scale is read, so that phi is taken after the switch to this
        // observation's distribution.
        if (ctx->set_distribution_scale != nullptr) ctx->set_distribution_scale(ctx, obs->dist);
        phi = ctx->scale;
        if (phi != 1.0 && ctx->dist != kDistNegBin && ctx->dist != kDistBeta) {
            const double f = phi > ctx->floor ? phi : 0.0;
            a = times(a, f);
            c = times(c, f);
        }
    }
    // The residual part.
    bool r_side = false;
    for (int32_t r = 0; r < ctx->record_count; ++r) r_side = r_side || ctx->records[r].r_side;
    if (!r_side || ctx->block_mode_kind == 1) {
        obs->pseudo_residual = times(a, ctx->profiled_scale);
        obs->response_residual = times(c, ctx->profiled_scale);
    } else if (is_missing(a) && is_missing(c)) {
        obs->pseudo_residual = obs->response_residual = obs->linear_total = obs->response_total =
            miss;
        return;
    } else {
        double sum = 0.0;
        bool all_vc = true;
        for (int32_t r = 0; r < ctx->record_count; ++r) {
            const RandomEffectRecord& rec = ctx->records[r];
            // A statement may span several records; only its closing one is evaluated, so each
            // statement counts once.
            if (!rec.r_side || !rec.closes_statement) continue;
            all_vc = all_vc && rec.type == kCovVC;
            const int32_t ng = rec.group_count > 0 ? rec.group_count : 1;
            const int32_t level = obs->effect_level != nullptr ? obs->effect_level[r] : 0;
            const int32_t group = obs->group_level != nullptr ? obs->group_level[r] : 0;
            // Parameters are stored group by group: with 6 parameters and 3 groups, group 2 starts
            // 4 past first_param. The group must be below ng.
            const double* slice = ctx->params + rec.first_param +
                                  static_cast<int64_t>(group) * (rec.param_count / ng);
            sum += cov_element(ctx, &rec, slice, level, level, obs->coord_row, obs->coord_row, 0);
        }
        // The same correction that build_r_subsubject makes on the diagonal of R, here before the
        // scales are multiplied in.
        sum -= shared_unit_diagonals(ctx->records, ctx->record_count);
        // Where a and c already carry phi, this cancels it: with phi = 2, a sum of 6 becomes 3 and
        // the product is as if phi had not been applied.
        if ((all_vc || ctx->residual_mode == 2) && ctx->dist_scale_count != 0 && phi != 1.0)
            sum /= phi;
        obs->pseudo_residual = times(a, sum);
        obs->response_residual = times(c, sum);
    }
    // The random-effects part.
    CovWorkspace* ws = ctx->ws;
    if (ctx->method == 0) {
        obs->linear_total = obs->response_total = miss;
        return;
    }
    if (ws == nullptr || ws->block_count == 0) {
        obs->linear_total = obs->pseudo_residual;
        obs->response_total = obs->response_residual;
        return;
    }
    if (is_missing(a)) {
        obs->linear_total = miss;
    } else {
        // Has to precede the loop, which reads the blocks from g_primary.
        build_g(ctx, kStorePrimary);
        double total = obs->pseudo_residual;
        for (int32_t b = 0; b < ws->block_count; ++b) {
            const double* z = obs->z_rows[b];
            const double* G = ws->g_primary[b];
            const int32_t h = ws->block_order[b];
            // A diagonal block is indexed by k alone, not as a packed triangle. With z = (1, 2)
            // and G = (3, 0.5) it adds 3 + 2 = 5.
            if (ws->block_diagonal[b]) {
                for (int32_t k = 0; k < h; ++k) total += z[k] * z[k] * G[k];
            } else {
                total += numeric::packed_quad_form(z, G, h, 1);
            }
        }
        obs->linear_total = total;
    }
    obs->response_total = ctx->link == kLinkIdentity ? obs->linear_total : miss;
}

}  // namespace ovr::peltrax

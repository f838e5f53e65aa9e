// Moment starts of the distributions' scale parameters before the first
// evaluation of a BY group.
#include "peltrax/estimation/est_internal.h"

#include <cmath>

namespace ovr::peltrax {

void scale_parameter_starts(PelFitContext* ctx, double* x) {
    DistributionSet* ds = ctx->dist_set;
    OptimState* os = ctx->optim;
    if (ds == nullptr || (ds->scale_count == 0 && ctx->profiled_param_count == 0)) return;
    const int64_t xy_order = ctx->fixed_column_count + 1;
    const double S = ctx->xy_store != nullptr ? ctx->xy_store[xy_order * (xy_order + 1) / 2 - 1]
                                              : ctx->response_ss;
    const double D = ctx->restricted ? ctx->residual_df : ctx->used_obs;
    auto per_df = [&](double v) { return (ctx->restricted && ctx->residual_df <= 0) ? 0.0 : v / D; };
    const int32_t technique = ctx->optimizer.problem != nullptr ? ctx->optimizer.problem->technique : 0;
    for (int32_t i = 0; i < ds->count; ++i) {
        DistributionAccumulator& a = ds->accumulators[i];
        const int32_t code = a.acc_dist_code;
        if (code < 1 || code > kMaxDistCode) continue;
        const int32_t pos = ds->scale_index[code - 1];
        if (pos < 0) continue;
        if (i >= ds->scale_count) {
            x[pos] = ctx->pearson_scale;
            if (os != nullptr && os->lower != nullptr)
                os->lower[pos] = ctx->no_bounds ? -kBig : ctx->zero_tolerance;
            continue;
        }
        const double A = a.scale_estimate, B = a.weighted_stat;
        const bool given = !is_missing(a.scale_start);
        switch (code) {
            case kDistNormal:
            case kDistLognormal:
                // With the distribution taken from the data the response's
                // cross-products mix the distributions: the variance of the
                // distribution's own rows about their mean starts it.
                // Under another link the squared residuals are summed by the
                // evaluations, none of which has run before the first start:
                // the least-squares residuals start it then.
                if (!given && ctx->dist_variable) x[pos] = a.scale_estimate > 0 ? a.scale_estimate : 1.0;
                else if (!given)
                    x[pos] = per_df(ctx->link == kLinkIdentity || !(a.sq_resid_sum > 0.0) ? S : a.sq_resid_sum);
                else x[pos] = (technique == 1 && !a.scale_fixed) ? per_df(S) : a.scale_start;
                a.pearson_sum = S;
                ctx->pearson_total = S;
                break;
            case kDistPoisson:
            case kDistBinomial:
            case kDistBinary:
            case kDistGeometric:
                break;
            case kDistGamma: x[pos] = given ? a.scale_start : A / (B * B); break;
            case kDistInvGauss:
                x[pos] = given ? a.scale_start : (B <= ctx->singular_tolerance ? 0.0 : A / (B * B * B));
                break;
            case kDistNegBin:
                // var = mu + k mu^2: the moment start of k is (A - B) / B^2.
                x[pos] = given ? a.scale_start : (A > B ? (A - B) / (B * B) : std::fabs(B) / A);
                break;
            case kDistT: {
                const double nu = ctx->t_df;
                const double v = ctx->link == kLinkIdentity ? (ctx->xy_store != nullptr ? S / ctx->used_obs : 1.0) : A;
                x[pos] = given ? a.scale_start : v * (nu - 2.0) / nu;
                break;
            }
            default: x[pos] = 1.0; break;
        }
        // Moments with nothing to go on (a constant or exactly fitted
        // response, a mean of 0) give no positive finite start: such a scale
        // starts at 1, inside its bounds.
        const bool moment = code == kDistGamma || code == kDistInvGauss || code == kDistNegBin || code == kDistT;
        if (moment && !given && !(std::isfinite(x[pos]) && x[pos] > 0.0)) x[pos] = 1.0;
        if (ctx->scale_handling == 2) {
            ctx->profiled_scale = x[pos];
            ctx->inverse_scale = x[pos] <= ctx->zero_tolerance ? 0.0 : 1.0 / x[pos];
        }
    }
}

}  // namespace ovr::peltrax

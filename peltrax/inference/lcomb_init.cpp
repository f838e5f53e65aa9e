// A linear-combination record filled from the fit context.
#include <cstring>

#include "peltrax/data/data_pass.h"
#include "peltrax/records/fit_context.h"
#include "peltrax/inference/lcomb.h"

namespace ovr::peltrax {

int32_t init_inference(PelFitContext* ctx, PelLCombRecord* r) {
    *r = PelLCombRecord{};
    r->estimates_cov = ctx->fixed_covariance;
    r->estimates = ctx->fixed_solution;
    r->column_count = ctx->fixed_column_count;
    r->all_column_count = ctx->fixed_column_count + ctx->subject_count * ctx->re_count;
    // Restricted pseudo-likelihood: the residual df of the pseudo-data fit;
    // otherwise the frequencies of the observations used.
    const GroupData* d = ctx->data;
    if (ctx->restricted && ctx->method_code == kMethodRspl)
        r->df_limit = ctx->residual_df;
    else
        r->df_limit = d != nullptr ? d->freq_total : ctx->used_obs;
    r->pivot_mask = ctx->fixed_pivot_mask;
    r->pivot_capacity = ctx->fixed_column_count + ctx->subject_count * ctx->re_count + 1;
    // DDFM: 5 and 6 Kenward-Roger types, 4 Satterthwaite, the rest as given.
    r->df_method = ctx->ddfm >= 5 ? 1 : ctx->ddfm == 4 ? 2 : 0;
    return 0;
}

}  // namespace ovr::peltrax

// What a fit hands to the item store: the solution and its covariance over
// every estimate of the model (a singular column's 0), the pivot mask of the
// fixed effects and, for a multinomial fit without random effects, the
// packed matrix of that fit.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/effects/model_desc.h"
#include "common/numeric/sweep_packed.h"
#include "peltrax/records/step_services.h"
#include "peltrax/records/stage_table.h"
#include "peltrax/engine/engine.h"
#include "peltrax/records/fit_records.h"
#include "peltrax/results/results.h"

namespace ovr::peltrax {
namespace {

// The number of estimates of the model: the design columns, or for a
// multinomial response its layout (cumulative: p + k - 2; generalized
// logits: (k - 1) p).
int32_t estimate_count(const PelFitContext* ctx) {
    const int32_t p = ctx->fixed_columns;
    if (ctx->dist != kDistMultinomial) return p;
    const auto* mt = ctx->dist_set != nullptr ? static_cast<const MultinomialTerms*>(ctx->dist_set->multinomial) : nullptr;
    const int32_t k = mt != nullptr ? mt->category_count : ctx->response != nullptr ? ctx->response->level_count : 0;
    return ctx->ordinal_response ? p + k - 2 : (k - 1) * p;
}

ItemStoreModelRecord* model_record(PelFitContext* ctx) {
    return ctx->bridge != nullptr && item_store_ops(ctx) != nullptr ? ctx->bridge->model_record : nullptr;
}

}  // namespace

void item_store_inference_record(PelFitContext* ctx, PelHandoverRecord* r) {
    *r = PelHandoverRecord{};
    const PelFitSummary* s = ctx->fit_summary;
    if (s == nullptr || s->solution == nullptr || s->covb == nullptr) return;
    const int32_t n = estimate_count(ctx);
    if (n <= 0) return;
    // Where each estimate sits in the summary's storage (compressed storage
    // holds the non-singular ones alone); -1 for a singular one.
    std::vector<int64_t> at(static_cast<size_t>(n), -1);
    for (int32_t j = 0, next = 0; j < n; ++j) {
        const bool kept = s->pivots == nullptr || s->pivots[j] == '1';
        if (kept || !s->compressed) at[size_t(j)] = next++;
        if (!kept) at[size_t(j)] = -1;
    }
    double* solution = group_new<double>(ctx, n);
    double* covariance = group_new<double>(ctx, double(n) * (n + 1) / 2);
    for (int32_t i = 0; i < n; ++i) {
        const int64_t a = at[size_t(i)];
        solution[i] = a >= 0 ? s->solution[a] : 0.0;
        for (int32_t j = 0; j <= i; ++j) {
            const int64_t b = at[size_t(j)];
            covariance[numeric::packed_index(i, j)] =
                a >= 0 && b >= 0 ? s->covb[a >= b ? numeric::packed_index(a, b) : numeric::packed_index(b, a)] : 0.0;
        }
    }
    r->solution = solution;
    r->covariance = covariance;
    r->df_source = const_cast<double*>(s->effect_df);
    if (ItemStoreModelRecord* m = model_record(ctx)) {
        m->shape.solution = n;
        m->shape.columns = ctx->fixed_columns;
        m->shape.effects = s->effect_df != nullptr && ctx->model != nullptr ? int32_t(ctx->model->effects.size()) : 0;
    }
}

void item_store_postfit(PelFitContext* ctx) {
    ItemStoreModelRecord* m = model_record(ctx);
    const PelFitSummary* s = ctx->fit_summary;
    if (m == nullptr || s == nullptr) return;
    ItemStoreOps* ops = item_store_ops(ctx);
    // A multinomial fit without random effects: its own packed matrix (the
    // optimisation's, over its parameters: the estimates of the
    // non-singular columns).
    const OptimState* os = ctx->optim;
    const int32_t n = estimate_count(ctx);
    const double* matrix = s->hessian != nullptr ? s->hessian : os != nullptr ? os->hessian : nullptr;
    if (ctx->dist == kDistMultinomial && ctx->method == kMethodNone && matrix != nullptr && os != nullptr &&
        os->param_count > 0 && os->param_count <= n && ops->typed_item != nullptr) {
        ItemDescriptor d{};
        d.item_code = kItemFixedMatrix;
        d.count = int32_t(int64_t(os->param_count) * (os->param_count + 1) / 2);
        d.element_size = 8;
        d.elements = matrix;
        ops->typed_item(ctx->bridge, &d);
    }
    // The pivot mask of the fixed effects, one character per design column.
    ops = item_store_ops(ctx);
    if (s->pivots == nullptr || ops == nullptr || ops->add_item == nullptr) return;
    m->shape.columns = int32_t(strnlen(s->pivots, size_t(std::max(n, 0))));
    ops->add_item(ctx->bridge, kItemPivotMask, s->pivots, 'C');
}

}  // namespace ovr::peltrax

// The ordering constraints of the intercepts of an ordinal model fitted by
// LAPLACE or QUAD: the cut-points must increase.
#include "peltrax/engine/engine.h"
#include "peltrax/estimation/est_internal.h"

namespace ovr::peltrax {

// Decides whether a fit needs ordering rows, builds them from the category count, and leaves the
// set or null in ctx->ordinal_constraints before register_constraints runs.
void build_ordinal_constraints(PelFitContext* ctx, int32_t categories, int32_t n) {
    // Two categories have a single cut-point, so there is no pair to order.
    if (categories < 3) {
        ctx->ordinal_constraints = nullptr;
        return;
    }
    const int32_t rows = categories - 2;
    auto* set = static_cast<LinearConstraintSet*>(proc_alloc(ctx, sizeof(LinearConstraintSet)));
    set->row_stride = n;
    set->coef_count = n;
    set->row_count = rows;
    set->coefficients = est_doubles(ctx, int64_t(rows) * n);
    set->rhs = est_doubles(ctx, rows);
    // Row r is parameter r + 1 minus parameter r, which takes the cut-points to lead the parameter
    // vector. Four categories give two rows, on columns 0, 1 and 1, 2.
    for (int32_t r = 0; r < rows && r + 1 < n; ++r) {
        set->coefficients[int64_t(r) * n + r] = -1.0;
        set->coefficients[int64_t(r) * n + r + 1] = 1.0;
    }
    ctx->ordinal_constraints = set;
}

void ordinal_ordering_rows(PelFitContext* ctx) {
    ctx->ordinal_constraints = nullptr;
    const MultinomialTerms* mt = ctx->dist == kDistMultinomial ? multinomial_terms(ctx->dist_set) : nullptr;
    if ((ctx->method_code == kMethodLaplace || ctx->method_code == kMethodQuad) && ctx->cumulative_response &&
        mt != nullptr && ctx->optim != nullptr)
        build_ordinal_constraints(ctx, mt->category_count, ctx->optim->param_count);
    // Runs for every fit, also when the pointer was reset to null above.
    register_constraints(ctx);
}

}  // namespace ovr::peltrax

// Derivative blocks of G, in the layout of build_g: groups, replicates and
// SP coordinate rows exactly as the G block itself places them.
#include <cmath>
#include <cstring>

#include "peltrax/covariance/cov_derivatives.h"
#include "peltrax/covariance/cov_element.h"
#include "peltrax/covariance/cov_workspace.h"

namespace ovr::peltrax {
namespace {

// Writes derivatives of G's elements, by one covariance parameter or by a pair, into the secondary
// store of the record that closes the parameter's statement. Both entry points derive a Layout
// from the descriptor and pass fill a lambda that evaluates a single element; fill clears the
// store and copies values over the replicates. The secondary entry of g_state tells which kind of
// derivative the store holds. The search for the closing record has no bound, so a record with
// closes_statement set must follow.
const RandomEffectRecord* closing_record(const RandomEffectRecord* r) {
    while (!r->closes_statement) ++r;
    return r;
}

int64_t store_size(const RandomEffectRecord& rec) {
    const int64_t h = rec.store_order;
    return rec.diagonal ? h : h * (h + 1) / 2;
}

struct Layout {
    const RandomEffectRecord* rec;
    int32_t ns, per_group, reps, base;
};

Layout layout(const PelCovContext* ctx, const CovParmDescriptor* d) {
    Layout L{};
    L.rec = closing_record(d->record);
    // A group_count of 0 counts as one group, which keeps the division below defined. With
    // store_order 12, 3 groups and d->group 2, per_group is 4 and base is 8.
    const int32_t ng = L.rec->group_count > 0 ? L.rec->group_count : 1;
    L.ns = L.rec->struct_order;
    L.per_group = L.rec->store_order / ng;
    L.reps = ctx->has_subject_effect ? L.rec->replicates_subject : L.rec->replicates_none;
    L.base = L.per_group * d->group;
    return L;
}

// Fills the secondary store of the closing record with f(rec, slice, l, m,
// coordinate rows) over rows [first, last), replicated as build_g places
// G's elements; returns whether some value is not 0.
template <typename F>
bool fill(PelCovContext* ctx, const Layout& L, int32_t first, int32_t last, F&& f) {
    const RandomEffectRecord& rec = *L.rec;
    double* t = rec.g_secondary;
    // The loops write only this group's rows in [first, last), so the remaining positions must
    // start at zero.
    std::memset(t, 0, sizeof(double) * store_size(rec));
    matern_cache_check_record(ctx, rec);
    const bool sp = rec.type == kCovSP;
    bool nonzero = false;
    for (int32_t i = first; i < last; ++i) {
        for (int32_t m = rec.diagonal ? i : 0; m <= i; ++m) {
            // Outside SP the value does not depend on the replicate, so one evaluation serves each
            // copy.
            const double plain = sp ? 0.0 : f(i, m, i, m);
            for (int32_t r = 0; r < L.reps; ++r) {
                const int64_t row = L.base + static_cast<int64_t>(r) * L.ns + i;
                const int64_t col = L.base + static_cast<int64_t>(r) * L.ns + m;
                double v = plain;
                if (sp) {
                    // The coordinate rows of build_g: the replicate offset only
                    // with a SUBJECT= effect.
                    const int32_t c = ctx->has_subject_effect ? r * L.ns : 0;
                    const int32_t ri = L.base + i + c;
                    const int32_t rm = L.base + m + c;
                    // Only the first coordinate of each row is tested; if either is not finite,
                    // the element is 0 and f is not called.
                    const bool finite =
                        std::isfinite(rec.coords[static_cast<int64_t>(ri) * rec.coord_count]) &&
                        std::isfinite(rec.coords[static_cast<int64_t>(rm) * rec.coord_count]);
                    v = finite ? f(i, m, ri, rm) : 0.0;
                }
                if (rec.diagonal)
                    t[row] = v;
                else
                    t[row * (row + 1) / 2 + col] = v;
                // NaN compares unequal to 0, so it counts as nonzero.
                nonzero = nonzero || v != 0.0;
            }
        }
    }
    return nonzero;
}

}  // namespace

void g_derivative_for_param(PelCovContext* ctx, const CovParmDescriptor* d) {
    const Layout L = layout(ctx, d);
    const RandomEffectRecord& rec = *L.rec;
    const double* param = ctx->params + d->position;
    int32_t first = 0;
    int32_t last = L.ns;
    // Steps back to the start of the slice: position 7 with slice_index 2 gives parameter 5.
    const double* slice = param - d->slice_index;
    int32_t k = d->slice_index;
    if (rec.type == kCovVC && d->record->vc_rows != nullptr) {
        // vc_rows holds running end rows: with {3, 5}, slice index 1 covers rows 3 and 4. The
        // slice is then this single parameter, hence k = 0.
        first = d->slice_index > 0 ? d->record->vc_rows[d->slice_index - 1] : 0;
        last = d->record->vc_rows[d->slice_index];
        slice = param;
        k = 0;
    }
    const bool nonzero =
        fill(ctx, L, first, last, [&](int32_t i, int32_t m, int32_t ri, int32_t rm) {
            return cov_element_derivative(ctx, &rec, slice, k, i, m, ri, rm, 0);
        });
    if (ctx->zero_derivative != nullptr) ctx->zero_derivative[d->position] = nonzero ? 0 : 1;
    ctx->ws->g_state[kStoreSecondary - 1] = kStateDerivative;
}

int32_t g_second_derivative_for_pair(PelCovContext* ctx, const CovParmDescriptor* k,
                                     const CovParmDescriptor* l) {
    const Layout L = layout(ctx, k);
    const RandomEffectRecord& rec = *L.rec;
    const int32_t b = k->slice_index;
    const int32_t a = l->slice_index;
    // This exit and the next leave the store and its state as they were, so a return of 0 does not
    // imply a store filled with zeros.
    if (ctx->starting || ctx->no_second) return 0;
    const int32_t t = rec.type;
    const bool linear_in_variance =
        t == kCovAR1 || t == kCovSP || t == 9 || t == 10 || t == kCovARMA11;
    // An element linear in the variance has a zero second derivative when the variance is taken
    // twice; index 0 is that parameter here.
    if (linear_in_variance && rec.has_variance && a == 0 && b == 0) return 0;
    ctx->ws->g_state[kStoreSecondary - 1] = kStateSecondDerivative;
    const double* slice = ctx->params + k->position - b;
    return fill(ctx, L, 0, L.ns,
                [&](int32_t i, int32_t m, int32_t ri, int32_t rm) {
                    return cov_element_second_derivative(ctx, &rec, slice, b, a, i, m, ri, rm, 0);
                })
               ? 1
               : 0;
}

}  // namespace ovr::peltrax

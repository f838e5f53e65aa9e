// The Hessian of a subject's mode search in the sparse matrix library. With
// crossed random effects over hundreds of columns each observation touches
// one column per RANDOM statement, so H = Z'WZ + G^-1 is mostly zeros and
// its factor, in a fill-reducing order, stays sparse. The pattern is
// analysed once per subject (ordering and symbolic factor); each iteration
// of the search writes the values into their places, factors them and
// solves for the Newton step; the inverse the derivative pass reads is
// formed once the search ends. A pivot the factor refuses hands the matrix
// to the dense sweep, which ridges it or takes its generalised inverse.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <utility>
#include <vector>

#include "common/host/host_context.h"
#include "common/host/host_pool.h"
#include "peltrax/intapprox/ia_internal.h"

namespace ovr::peltrax {
namespace {

// In the automatic choice: the least order worth the sparse route, the
// densest pattern and factor taken (fractions of the lower triangle), and
// the most places of observation pairs held.
constexpr int32_t kSparseMinOrder = 64;
constexpr double kDensePattern = 0.25;
constexpr double kDenseFactor = 0.5;
constexpr int64_t kMaxPairSlots = int64_t(1) << 27;

void clear_analysis(IaSparseHessian* sp) {
    ia_release(sp->values);
    ia_release(sp->row_start);
    ia_release(sp->col);
    ia_release(sp->slot);
    ia_release(sp->obs_start);
    ia_release(sp->obs_slot);
    ia_release(sp->g_slot);
    ia_release(sp->vec);
    ia_release(sp->pattern_row);
    ia_release(sp->pattern_col);
    sp->pattern_capacity = sp->pattern_count = 0;
    ia_release(sp->derivative_slots);
    sp->derivative_capacity = 0;
    if (sp->made) smat_free(&sp->m);
    sp->made = 0;
    sp->subject = -1;
    sp->assembled = 0;
    sp->inverse_pending = 0;
    sp->pattern_inverse = 0;
    sp->refused = 0;
}

// The slot of lower entry (i, j), j <= i; -1 when the pattern lacks it.
int32_t find_slot(const IaSparseHessian* sp, int32_t i, int32_t j) {
    const int32_t* b = sp->col + sp->row_start[i];
    const int32_t* e = sp->col + sp->row_start[i + 1];
    const int32_t* at = std::lower_bound(b, e, j);
    return at != e && *at == j ? sp->slot[at - sp->col] : -1;
}

// The places of G^-1's lower entries: false when one is not in the pattern.
bool place_g(const IntegralApproxState* st, IaSparseHessian* sp) {
    const int32_t q = st->q;
    const SparseForms& sf = st->sparse_forms;
    for (int32_t i = 0; i < q; ++i)
        for (int64_t k = sf.inverse_g_start[i]; k < sf.inverse_g_start[i + 1]; ++k) {
            const int32_t j = sf.inverse_g_col[k];
            sp->g_slot[k] = j <= i ? find_slot(sp, i, j) : -1;
            if (j <= i && sp->g_slot[k] < 0) return false;
        }
    sp->g_stamp = st->g_stamp;
    return true;
}

// Analyses the pattern of subject s (loaded) and G^-1: false when the
// sparse route is refused for it.
bool analyse(PelFitContext* ctx, IntegralApproxState* st, IaSparseHessian* sp, int32_t s) {
    clear_analysis(sp);
    sp->subject = s;
    sp->q = st->q;
    sp->refused = 1;
    const int32_t q = st->q;
    const bool automatic = st->sparse_hessian == 1;
    const int32_t p = ctx->fixed_column_count;
    int64_t pairs = 0;
    for (int32_t o = 0; o < st->obs_count; ++o) {
        const int64_t n = ia_observation(st, o, p).z_count;
        pairs += n * (n + 1) / 2;
    }
    if (pairs > kMaxPairSlots) return false;
    if (smat_settings_init(&sp->settings, nullptr) != kSmatOk) return false;
    if (smat_create(&sp->settings, &sp->m, kSmatSymmetric, kSmatTreeRows) != kSmatOk) return false;
    sp->made = 1;
    if (smat_set_size(&sp->m, q, q) != kSmatOk) return false;
    for (int32_t o = 0; o < st->obs_count; ++o) {
        const IaObservation v = ia_observation(st, o, p);
        for (int32_t a = 0; a < v.z_count; ++a)
            for (int32_t b = 0; b < a; ++b)
                if (smat_set_element(&sp->m, v.z_col[b], v.z_col[a], 0.0, 0) != kSmatOk) return false;
    }
    const SparseForms& sf = st->sparse_forms;
    for (int32_t i = 0; i < q; ++i)
        for (int64_t k = sf.inverse_g_start[i]; k < sf.inverse_g_start[i + 1]; ++k)
            if (sf.inverse_g_col[k] < i && smat_set_element(&sp->m, sf.inverse_g_col[k], i, 0.0, 0) != kSmatOk)
                return false;
    // Every entry stays, zero or not: the values change from one iteration to the next.
    if (smat_assemble(&sp->m, std::numeric_limits<double>::quiet_NaN()) != kSmatOk) return false;
    const double lower = 0.5 * double(q) * (q + 1);
    if (automatic && sp->m.entry_count > kDensePattern * lower) return false;
    // The ordering and the symbolic factor (the numeric pass over the zero
    // values refuses every pivot and costs little).
    if (smat_factor(&sp->m) != kSmatOk && sp->m.state < 4) return false;
    if (automatic && double(sp->m.factor_start[q]) > kDenseFactor * lower) return false;
    const int64_t slots = sp->m.entry_count;
    sp->slots = slots;
    std::vector<int32_t> rows(static_cast<size_t>(slots)), cols(static_cast<size_t>(slots));
    if (smat_entry_positions(&sp->m, rows.data(), cols.data()) != kSmatOk) return false;
    // The pattern by lower rows, columns ascending, each with its slot.
    sp->row_start = proc_new<int64_t>(ctx, q + 1);
    sp->col = proc_new<int32_t>(ctx, slots);
    sp->slot = proc_new<int32_t>(ctx, slots);
    for (int64_t k = 0; k < slots; ++k) ++sp->row_start[cols[size_t(k)] + 1];
    for (int32_t i = 0; i < q; ++i) sp->row_start[i + 1] += sp->row_start[i];
    std::vector<int64_t> next(sp->row_start, sp->row_start + q);
    for (int64_t k = 0; k < slots; ++k) {
        const int64_t at = next[size_t(cols[size_t(k)])]++;
        sp->col[at] = rows[size_t(k)];
        sp->slot[at] = int32_t(k);
    }
    std::vector<int32_t> order;
    for (int32_t i = 0; i < q; ++i) {
        const int64_t b = sp->row_start[i], e = sp->row_start[i + 1];
        order.resize(size_t(e - b));
        std::iota(order.begin(), order.end(), 0);
        std::sort(order.begin(), order.end(), [&](int32_t x, int32_t y) { return sp->col[b + x] < sp->col[b + y]; });
        std::vector<int32_t> c(order.size()), sl(order.size());
        for (size_t k = 0; k < order.size(); ++k) {
            c[k] = sp->col[b + order[k]];
            sl[k] = sp->slot[b + order[k]];
        }
        std::copy(c.begin(), c.end(), sp->col + b);
        std::copy(sl.begin(), sl.end(), sp->slot + b);
    }
    // The slots of every observation's pairs, in the order the terms add them.
    sp->obs_start = proc_new<int64_t>(ctx, int64_t(st->obs_count) + 1);
    sp->obs_slot = proc_new<int32_t>(ctx, pairs);
    int64_t at = 0;
    for (int32_t o = 0; o < st->obs_count; ++o) {
        sp->obs_start[o] = at;
        const IaObservation v = ia_observation(st, o, p);
        for (int32_t a = 0; a < v.z_count; ++a)
            for (int32_t b = 0; b <= a; ++b) sp->obs_slot[at++] = find_slot(sp, v.z_col[a], v.z_col[b]);
    }
    sp->obs_start[st->obs_count] = at;
    sp->values = proc_new<double>(ctx, slots);
    sp->g_slot = proc_new<int32_t>(ctx, int64_t(q) * q);
    sp->vec = proc_new<double>(ctx, 2 * int64_t(q));
    sp->g_stamp = -1;
    sp->refused = 0;
    return true;
}

}  // namespace

bool ia_sparse_route(PelFitContext* ctx, IntegralApproxState* st, int32_t s) {
    if (st->sparse_hessian == 0 || st->q < 2) return false;
    if (st->sparse_hessian == 1 && st->q < kSparseMinOrder) return false;
    IaSparseHessian* sp = st->sparse;
    if (sp == nullptr) {
        sp = st->sparse = proc_new<IaSparseHessian>(ctx);
        sp->subject = -1;
    }
    if (sp->subject != s || sp->q != st->q) analyse(ctx, st, sp, s);
    if (sp->refused) return false;
    // A G^-1 with an entry outside the pattern: the pattern is analysed again.
    if (sp->g_stamp != st->g_stamp && !place_g(st, sp)) {
        if (!analyse(ctx, st, sp, s) || !place_g(st, sp)) {
            sp->refused = 1;
            return false;
        }
    }
    return true;
}

bool ia_sparse_factor(PelFitContext* ctx, IntegralApproxState* st, int32_t with_update, double tau,
                      double* logdet) {
    (void)ctx;
    IaSparseHessian* sp = st->sparse;
    const int32_t q = st->q;
    double* H = st->subject_hessian;
    sp->assembled = 0;
    sp->inverse_pending = 0;
    sp->pattern_inverse = 0;
    // A diagonal within the tolerance: the sweep judges its pivot by the
    // absolute tolerance, which the factor's relative rule does not.
    bool ok = true;
    for (int32_t i = 0; i < q && ok; ++i)
        ok = std::fabs(sp->values[sp->slot[sp->row_start[i + 1] - 1]]) > tau;
    double log_det = 0.0;
    if (ok) {
        sp->settings.pivot_tolerance = tau;
        ok = smat_refactor(&sp->m, sp->values) == kSmatOk && sp->m.definite == 1 && sp->m.nonsingular_count == q;
    }
    // A log-determinant the factor cannot give is a failed factor too.
    if (ok) {
        log_det = smat_log_det(&sp->m);
        ok = !std::isnan(log_det);
    }
    if (!ok) {
        std::memset(H, 0, sizeof(double) * size_t(int64_t(q) * (q + 1) / 2));
        for (int32_t i = 0; i < q; ++i)
            for (int64_t k = sp->row_start[i]; k < sp->row_start[i + 1]; ++k)
                H[pk(i, sp->col[k])] = sp->values[sp->slot[k]];
        return false;
    }
    *logdet = -log_det;
    if (with_update) {
        double* g = H + pk(q, 0);
        std::memcpy(sp->vec, g, sizeof(double) * size_t(q));
        smat_solve(&sp->m, sp->vec, sp->vec + q, 1);
        std::memcpy(g, sp->vec + q, sizeof(double) * size_t(q));
    }
    sp->inverse_pending = 1;
    return true;
}

void ia_sparse_inverse(PelFitContext* ctx, IntegralApproxState* st, bool pattern_only) {
    IaSparseHessian* sp = st->sparse;
    const int32_t q = st->q;
    double* H = st->subject_hessian;
    sp->pattern_inverse = 0;
    if (pattern_only && sp->m.factor_start != nullptr) {
        std::memset(H, 0, sizeof(double) * size_t(int64_t(q) * (q + 1) / 2));
        const int64_t need = int64_t(sp->m.factor_start[q]) + q;
        if (sp->pattern_capacity < need) {
            ia_release(sp->pattern_row);
            ia_release(sp->pattern_col);
            sp->pattern_row = proc_new<int32_t>(ctx, need);
            sp->pattern_col = proc_new<int32_t>(ctx, need);
            sp->pattern_capacity = need;
        }
        sp->pattern_count = 0;
        auto put = [](void* data, int32_t i, int32_t j, double v) {
            auto* at = static_cast<std::pair<IaSparseHessian*, double*>*>(data);
            IaSparseHessian* p = at->first;
            if (p->pattern_count >= p->pattern_capacity) return;
            const int32_t r = i >= j ? i : j, c = i >= j ? j : i;
            at->second[pk(r, c)] = v;
            p->pattern_row[p->pattern_count] = r;
            p->pattern_col[p->pattern_count++] = c;
        };
        std::pair<IaSparseHessian*, double*> data{sp, H};
        if (smat_selected_inverse(&sp->m, put, &data) == kSmatOk && sp->pattern_count <= need) {
            sp->inverse_pending = 0;
            sp->pattern_inverse = 1;
            return;
        }
    }
    double* e = sp->vec;
    double* x = sp->vec + q;
    std::memset(e, 0, sizeof(double) * size_t(q));
    for (int32_t i = 0; i < q; ++i) {
        e[i] = 1.0;
        smat_solve(&sp->m, e, x, 1);
        e[i] = 0.0;
        for (int32_t j = i; j < q; ++j) H[pk(j, i)] = x[j];
    }
    sp->inverse_pending = 0;
}

bool ia_pattern_inverse(const IntegralApproxState* st, int32_t s) {
    const IaSparseHessian* sp = st->sparse;
    return sp != nullptr && sp->pattern_inverse && sp->subject == s && sp->m.state == 5;
}

void ia_sparse_solve(IntegralApproxState* st, const double* b, double* x) {
    smat_solve(&st->sparse->m, b, x, 1);
}

void ia_drop_sparse(IntegralApproxState* st) {
    if (st->sparse != nullptr) clear_analysis(st->sparse);
}

}  // namespace ovr::peltrax

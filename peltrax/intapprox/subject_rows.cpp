// The rows of the subjects as the approximation holds them: read from the
// loader once and kept across the passes of a fit while they fit in the
// budget, every z row by its nonzero entries, the fixed part of the linear
// predictor remade only when the fixed effects move.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/host/host_context.h"
#include "common/host/host_pool.h"
#include "peltrax/data/data_pass.h"
#include "peltrax/engine/engine.h"
#include "peltrax/intapprox/ia_internal.h"

namespace ovr::peltrax {

// The log likelihood the terms give an observation whose mean lies beyond
// its distribution's range.
constexpr double kOutsideRange = -1e20;
namespace {

constexpr int32_t kRowValues = kIaRowValues;

// Moves an array of `used` elements to a new block of `cap`.
template <typename T>
void resize(PelFitContext* ctx, T*& p, int64_t used, int64_t cap) {
    T* fresh = proc_new<T>(ctx, cap + 1);
    if (p != nullptr && used > 0) std::memcpy(fresh, p, sizeof(T) * size_t(used));
    ia_release(p);
    p = fresh;
}

int64_t row_bytes(int32_t p) { return 8 * (std::max(p, 1) + kRowValues + 1); }

IaRowCache* row_cache(PelFitContext* ctx, IntegralApproxState* st) {
    IaRowCache* c = st->rows;
    if (c != nullptr && c->subjects == st->subjects) return c;
    ia_drop_rows(st);
    c = proc_new<IaRowCache>(ctx);
    c->subjects = st->subjects;
    c->first = proc_new<int64_t>(ctx, st->subjects + 1);
    c->count = proc_new<int32_t>(ctx, st->subjects + 1);
    c->eta_stamp = proc_new<int64_t>(ctx, st->subjects + 1);
    std::fill_n(c->first, st->subjects, int64_t(-1));
    c->z_row = proc_new<double>(ctx, st->q + 1);
    c->subject_weight = proc_new<double>(ctx, st->subjects + 1);
    std::fill_n(c->subject_weight, st->subjects, 1.0);
    c->beta = proc_new<double>(ctx, ctx->fixed_column_count + 1);
    c->stamp = 0;
    c->keep_all = 1;
    st->rows = c;
    return c;
}

// Reads subject s's m rows from the loader to the end of the cache: false
// when the loader fails (the cache is as it was).
bool read_subject(PelFitContext* ctx, IntegralApproxState* st, IaRowCache* c, int32_t s, int32_t m) {
    IntApproxNeighbours& nb = intapprox_neighbours();
    const int32_t p = ctx->fixed_column_count;
    const int32_t q = st->q;
    const int32_t width = std::max(p, 1);
    const int64_t start = c->rows, entries = c->entries;
    if (start + m > c->row_capacity || c->z_start == nullptr) {
        const int64_t cap = std::max(start + m, 2 * c->row_capacity);
        resize(ctx, c->x, start * width, cap * width);
        resize(ctx, c->vals, start * kRowValues, cap * kRowValues);
        resize(ctx, c->z_start, start + 1, cap + 1);
        c->row_capacity = cap;
    }
    c->z_start[start] = entries;
    for (int32_t o = 0; o < m; ++o) {
        IaObservation v{};
        v.x = c->x + (start + o) * width;
        v.z = c->z_row;
        v.trials = v.weight = v.freq = 1.0;
        if (nb.load_observation(ctx, s, o, &v) != 0) {
            c->entries = entries;
            return false;
        }
        double* a = c->vals + (start + o) * kRowValues;
        a[0] = v.y;
        a[1] = v.trials;
        a[2] = v.weight;
        a[3] = v.freq;
        a[4] = v.offset;
        a[6] = double(v.number);
        if (o == 0) c->subject_weight[s] = v.outer_weight;
        int64_t n = 0;
        for (int32_t j = 0; j < q; ++j) n += v.z[j] != 0;
        if (c->entries + n > c->entry_capacity || c->z_col == nullptr) {
            const int64_t cap = std::max(c->entries + n, 2 * c->entry_capacity);
            resize(ctx, c->z_col, c->entries, cap);
            resize(ctx, c->z_val, c->entries, cap);
            c->entry_capacity = cap;
        }
        for (int32_t j = 0; j < q; ++j) {
            if (v.z[j] == 0) continue;
            c->z_col[c->entries] = j;
            c->z_val[c->entries] = v.z[j];
            ++c->entries;
        }
        c->z_start[start + o + 1] = c->entries;
    }
    c->rows = start + m;
    c->first[s] = start;
    c->count[s] = m;
    c->eta_stamp[s] = -1;
    return true;
}

}  // namespace

void ia_release_block(void* p) {
    if (p != nullptr) pool_release(procedure_pool(), p);
}

double ia_subject_weight(const IntegralApproxState* st, int32_t s) {
    const IaRowCache* c = st->rows;
    return c != nullptr && c->subject_weight != nullptr && s >= 0 && s < c->subjects ? c->subject_weight[s] : 1.0;
}

void ia_drop_rows(IntegralApproxState* st) {
    IaRowCache* c = st->rows;
    st->loaded_subject = -1;
    ia_drop_sparse(st);
    if (c == nullptr) return;
    ia_release(c->first);
    ia_release(c->count);
    ia_release(c->eta_stamp);
    ia_release(c->x);
    ia_release(c->vals);
    ia_release(c->z_start);
    ia_release(c->z_col);
    ia_release(c->z_val);
    ia_release(c->z_row);
    ia_release(c->subject_weight);
    ia_release(c->beta);
    pool_release(procedure_pool(), c);
    st->rows = nullptr;
}

int32_t ia_load_subject(PelFitContext* ctx, IntegralApproxState* st, int32_t s) {
    IaRowCache* c = row_cache(ctx, st);
    if (s < 0 || s >= c->subjects) return 2;
    if (c->first[s] < 0) {
        const int32_t m = intapprox_neighbours().subject_obs_count(ctx, s);
        if (m < 0) {
            st->loaded_subject = -1;
            return 2;
        }
        // Past the budget only the current subject is held.
        const int64_t bytes = (c->rows + m) * row_bytes(ctx->fixed_column_count) + c->entries * 12;
        if (c->keep_all && bytes > st->row_cache_bytes) c->keep_all = 0;
        if (!c->keep_all) {
            std::fill_n(c->first, c->subjects, int64_t(-1));
            c->rows = 0;
            c->entries = 0;
        }
        if (!read_subject(ctx, st, c, s, m)) {
            st->loaded_subject = -1;
            return 2;
        }
    }
    // The fixed part of eta at the current fixed effects.
    const int32_t p = ctx->fixed_column_count;
    const double* beta = ia_fixed_effects(ctx, st);
    if (p > 0 && (c->stamp == 0 || std::memcmp(beta, c->beta, sizeof(double) * size_t(p)) != 0)) {
        std::memcpy(c->beta, beta, sizeof(double) * size_t(p));
        ++c->stamp;
    }
    const int64_t first = c->first[s];
    const int32_t m = c->count[s];
    const int32_t width = std::max(p, 1);
    if (c->eta_stamp[s] != c->stamp) {
        for (int32_t o = 0; o < m; ++o) {
            const double* x = c->x + (first + o) * width;
            double* a = c->vals + (first + o) * kRowValues;
            double eta = a[4];
            for (int32_t j = 0; j < p; ++j)
                if (ctx->fixed_pivot_mask == nullptr || ctx->fixed_pivot_mask[j] != '0') eta += x[j] * beta[j];
            a[5] = eta;
        }
        c->eta_stamp[s] = c->stamp;
    }
    st->obs_count = m;
    st->obs_x = c->x + first * width;
    st->obs_vals = c->vals + first * kRowValues;
    st->obs_z_start = c->z_start + first;
    st->loaded_subject = s;
    return 0;
}

IaObservation ia_observation(const IntegralApproxState* st, int32_t o, int32_t fixed_columns) {
    IaObservation v{};
    v.x = const_cast<double*>(st->obs_x + int64_t(o) * std::max(fixed_columns, 1));
    const int64_t b = st->obs_z_start[o];
    v.z_col = st->rows->z_col + b;
    v.z_val = st->rows->z_val + b;
    v.z_count = int32_t(st->obs_z_start[o + 1] - b);
    const double* a = st->obs_vals + int64_t(o) * kRowValues;
    v.y = a[0];
    v.trials = a[1];
    v.weight = a[2];
    v.freq = a[3];
    v.offset = 0;
    v.number = int64_t(a[6]);
    return v;
}

double ia_obs_terms(const PelFitContext* ctx, const IntegralApproxState* st, int32_t o, const double* u,
                    double phi, IaObservation* v, double* eta, double* d, double* ds, double* cut_d) {
    *v = ia_observation(st, o, ctx->fixed_column_count);
    double e = ia_fixed_eta(st, o);
    for (int32_t a = 0; a < v->z_count; ++a) e += v->z_val[a] * u[v->z_col[a]];
    *eta = e;
    // The statements' log likelihood: of the whole model, or of an
    // exponential row of a distribution taken from the data whose censored
    // rows the statements mark.
    const int32_t dist = observation_dist_code(ctx, v->number);
    if (ia_user_loglik(ctx) || (dist == kDistExponential && censored_by_observation(ctx))) {
        const double* a = st->obs_vals + int64_t(o) * kRowValues;
        v->offset = a[4];
        double r = 0;
        for (int32_t k = 0; k < v->z_count; ++k) r += v->z_val[k] * u[v->z_col[k]];
        return program_obs_loglik(const_cast<PelFitContext*>(ctx), *v, a[5], r, phi, d, ds);
    }
    if (const int32_t cats = glogit_category_count(ctx); cats > 0) {
        // Each category's fixed part from its coefficients (column c of the
        // category m at c (k - 1) + m, x_c held there); e the shared random
        // part.
        const double* a = st->obs_vals + int64_t(o) * kRowValues;
        const int32_t p = ctx->fixed_column_count;
        const double* beta = ctx->fixed_solution;
        double* f = st->category_eta;
        for (int32_t m = 0; m < cats; ++m) f[m] = a[4];
        for (int32_t j = 0; j < p; ++j)
            if (v->x[j] != 0) f[j % cats] += v->x[j] * beta[j];
        ds[0] = ds[1] = ds[2] = 0;
        if (st->category_effects) {
            // Each category's random part: a shared column as it is, a
            // column per category moved to the category's block.
            double* r = st->category_work;
            std::fill_n(r, cats, 0.0);
            for (int32_t k = 0; k < v->z_count; ++k) {
                const int32_t j = v->z_col[k];
                const int32_t stride = st->category_stride[j];
                for (int32_t m = 0; m < cats; ++m) r[m] += v->z_val[k] * u[j + m * stride];
            }
            *eta = r[0];
            d[0] = d[1] = d[2] = 0;
            return glogit_category_terms(*v, f, r, cats, multinomial_terms(ctx->dist_set)->reference_category,
                                         r + cats, r + 2 * cats, r + 2 * cats + int64_t(cats) * cats);
        }
        double r = 0;
        for (int32_t k = 0; k < v->z_count; ++k) r += v->z_val[k] * u[v->z_col[k]];
        *eta = r;
        return glogit_loglik_terms(*v, f, cats, multinomial_terms(ctx->dist_set)->reference_category, r, d,
                                   st->category_terms);
    }
    if (const int32_t cuts = ordinal_cut_count(ctx); cuts > 0) {
        double local[6];
        ds[0] = ds[1] = ds[2] = 0;
        return ordinal_loglik_terms(ctx->link, *v, ctx->fixed_solution, cuts, e, d, cut_d != nullptr ? cut_d : local);
    }
    // A distribution taken from the data: each row by its own codes (and
    // scale, when several distributions have one).
    if (st->scale_count > 1) phi = ia_obs_scale(ctx, st, v->number);
    const int32_t link = observation_link_code(ctx, v->number);
    const double l = obs_loglik_terms(dist, link, *v, e, phi, d, ds, ctx->t_df, ctx->link_exponent);
    // A mean beyond the distribution's range (the floor), or a mean of
    // exactly 0 or 1 for events, is continued as the PROC options ask.
    const bool events = dist == kDistBinary || dist == kDistBinomial;
    if (ctx->loglik_continuation == nullptr || !(l <= kOutsideRange || (events && std::isnan(l)))) return l;
    EngineObservation at{};
    if (!obs_link_mean(dist, link, e, ctx->link_exponent, &at.mu, &at.dmu)) return l;
    at.f = v->freq;
    at.w = v->weight;
    at.trials = dist == kDistBinomial ? v->trials : 1.0;
    double c = 0, dc[3] = {0, 0, 0};
    if (!ia_continued_loglik(const_cast<PelFitContext*>(ctx), &at, dist, v->y, phi, &c, dc)) return l;
    std::copy_n(dc, 3, d);
    ds[0] = ds[1] = ds[2] = 0;
    return c + ia_loglik_constant(dist, dist == kDistBinomial ? v->y * v->trials : v->y, v->trials, v->weight,
                                  v->freq);
}

double add_obs_loglik_constant(const PelFitContext* ctx, IntegralApproxState* st, int32_t o, const double* u,
                               double phi, IaObservation* v, double* eta, double* d, double* ds, double* cut_d) {
    const double c = ia_obs_terms(ctx, st, o, u, phi, v, eta, d, ds, cut_d);
    if (!std::isfinite(c) || !ia_add_obs_stats(ctx, st, *v, *eta, c)) return ia_missing();
    return c;
}

}  // namespace ovr::peltrax

// The coefficient rows of an effect's LS-means: observed margins (OM) and
// BYLEVEL averages of the used observations, each weighted by trunc(f) x w,
// the covariates at their means or AT values, and the weights of
// constructed effects.

#include "peltrax/results/lcomb_internal.h"

namespace ovr::peltrax {

namespace {

// Calls `add` with the design row of every observation the fit used and its
// contribution to the margins, trunc(f) x w (the frequency is stored floored).
template <typename AddRow>
bool for_each_design_row(PelFitContext* ctx, AddRow add) {
    const GroupData* d = ctx->data;
    if (d == nullptr || d->q <= 0) return false;
    std::vector<double> record(size_t(std::max(d->record_values, 1))), x(size_t(d->q));
    for (int64_t k = 0; k < d->obs_used; ++k) {
        if (!read_data_record(ctx, k, record.data())) return false;
        record_design_row(ctx, record.data(), x.data());
        double c = d->at_freq >= 0 ? std::trunc(record[size_t(d->at_freq)]) : 1.0;
        if (d->at_weight >= 0) c *= record[size_t(d->at_weight)];
        add(x.data(), d->q, c);
    }
    return true;
}

}  // namespace

namespace lcomb {

// Observed margins of the input data: for each design column the summed
// contributions of the used observations in which it is set.
bool observed_column_counts(PelFitContext* ctx, std::vector<double>* S) {
    const int32_t p = ctx->model->column_count;
    S->assign(size_t(p), 0.0);
    return for_each_design_row(ctx, [&](const double* x, int32_t width, double c) {
        for (int32_t j = 0; j < std::min(p, width); ++j)
            if (x[j] != 0) (*S)[size_t(j)] += c;
    });
}

// BYLEVEL rows of effect t (a classification effect): the average design row
// of the used observations at each of its levels, each weighted by its
// contribution; missing where a level has none.
bool by_level_rows(PelFitContext* ctx, int32_t t, int32_t p, std::vector<double>* rows) {
    fx::LevelRowAverages levels(ctx->model->effects[size_t(t)], p);
    const bool read =
        for_each_design_row(ctx, [&](const double* x, int32_t width, double c) { levels.add(x, width, c); });
    *rows = levels.rows(missing());
    return read;
}

bool effect_rows(PelFitContext* ctx, const FitView& v, const LsmStatement& st, int32_t effect,
                 const std::vector<double>& factors, const fx::EffectColumnWeights& weights,
                 const std::vector<double>* margins, EffectRows* out) {
    const int32_t p = v.p;
    const std::vector<double>& f = st.factors.empty() ? factors : st.factors;
    const fx::EffectColumnWeights& w = st.factors.empty() ? weights : st.weights;
    const auto rows = fx::lsmeans_coef_rows(*ctx->model, effect, f, margins, fx::host_message_sink(), &w);
    if (!rows || rows->columns < p || rows->rows <= 0) return false;
    out->n = rows->rows;
    out->l.assign(size_t(out->n) * size_t(p), 0.0);
    for (int32_t i = 0; i < out->n; ++i) std::copy(rows->row(i), rows->row(i) + p, out->l.begin() + int64_t(i) * p);
    std::vector<double> level_rows;
    if (st.bylevel && by_level_rows(ctx, effect, p, &level_rows) && level_rows.size() == out->l.size())
        out->l = std::move(level_rows);
    out->flags = estimability(v, out->l, out->n, st.singular);
    // A BYLEVEL row with a missing coefficient, or only zeros, is not
    // estimable.
    for (int32_t i = 0; st.bylevel && i < out->n; ++i) {
        bool any_missing = false, zero = true;
        for (int32_t j = 0; j < p; ++j) {
            const double x = out->l[size_t(i) * size_t(p) + size_t(j)];
            any_missing = any_missing || not_a_number(x) || std::isnan(x);
            zero = zero && x == 0;
        }
        if (any_missing || zero) out->flags[size_t(i)] = 1;
    }
    out->ddf = statement_df(v, st.df_given, st.df, effect);
    double own = 0;
    if (!st.df_given && pl_effect_own_df(ctx, effect, &own)) out->ddf = own;
    return true;
}

// The mean of each continuous effect's columns over the used observations
// is not kept by the fits; LS-means of models with covariates take each
// covariate at its mean, read from the design's cross-products with the
// intercept (X'X row 0 over N).
std::vector<double> effect_factors(PelFitContext* ctx) {
    const fx::ModelDesc& md = *ctx->model;
    std::vector<double> f(md.effects.size(), 1.0);
    const PelFitSummary* s = ctx->fit_summary;
    const bool intercept = !md.no_intercept() && !md.effects.empty() && md.effects[0].class_vars.empty() &&
                           md.effects[0].cont_vars.empty();
    std::vector<double> means;  // of each continuous variable, when an effect crosses one with CLASS variables
    for (size_t e = 0; e < md.effects.size(); ++e) {
        const fx::EffectEntry& en = md.effects[e];
        if (en.cont_vars.empty()) continue;
        f[e] = missing();
        if (!en.class_vars.empty()) {
            // A CLASS-by-covariate effect: the covariates at their means,
            // the product of the means of its continuous variables.
            if (means.empty()) means = covariate_means(ctx);
            double product = 1;
            for (int32_t c : en.cont_vars)
                product *= c >= 0 && size_t(c) < means.size() ? means[size_t(c)] : missing();
            if (!not_a_number(product)) f[e] = product;
            continue;
        }
        // A multinomial response's summary holds no cross-products: the
        // design's own.
        const double* xpx = s == nullptr                                         ? nullptr
                            : s->xpx == nullptr && ctx->dist == kDistMultinomial ? design_cross_products(ctx)
                                                                                 : s->xpx;
        if (xpx == nullptr || !intercept) continue;
        const double n = xpx[0];
        if (n > 0) f[e] = xpx[packed_index(en.first_column, 0)] / n;
    }
    return f;
}

// The column weights of the effects built on splines, polynomials or
// collections: the mean of each of their design columns over the fit's
// observations, or their columns at the settings `at` (one per continuous
// variable, with AT). None when the model has no constructed variables.
fx::EffectColumnWeights constructed_weights(PelFitContext* ctx, const std::vector<double>* at) {
    fx::EffectColumnWeights w;
    fx::ModelDesc& md = *ctx->model;
    const PelFitSummary* s = ctx->fit_summary;
    if (md.constructs.empty() || s == nullptr || s->xpx == nullptr || md.no_intercept()) return w;
    const double n = s->xpx[0];
    if (!(n > 0)) return w;
    std::vector<double> sums(size_t(md.column_count)), totals(md.effects.size());
    for (int32_t j = 0; j < md.column_count; ++j) sums[size_t(j)] = s->xpx[packed_index(j, 0)];
    fx::accumulate_effect_sums(md, sums.data(), totals.data(), nullptr, 1.0 / n, w);
    if (at != nullptr) {
        bool all_set = !at->empty();
        for (double x : *at) all_set = all_set && !not_a_number(x);
        if (all_set) fx::constructed_columns_at(md, *at, w);
    }
    return w;
}

// The covariate values of LS-means (one per continuous variable of the
// model: its mean, or the value AT gives it) and the effect values they
// make: the product of the values of an effect's continuous variables.
// Without AT values the effect values are those of the covariate means.
std::vector<double> effect_values_at(PelFitContext* ctx, const std::vector<std::string>& names,
                                     const std::vector<double>& values, std::vector<double>* covariates) {
    const fx::ModelDesc& md = *ctx->model;
    std::vector<double> f = effect_factors(ctx);
    covariates->assign(md.cont_vars.size(), missing());
    for (size_t e = 0; e < md.effects.size(); ++e) {
        const fx::EffectEntry& en = md.effects[e];
        if (en.cont_vars.size() == 1 && en.class_vars.empty() && en.construct_refs.empty()) {
            const int32_t c = en.cont_vars[0];
            if (c >= 0 && size_t(c) < covariates->size() && not_a_number((*covariates)[size_t(c)]))
                (*covariates)[size_t(c)] = f[e];
        }
    }
    if (names.empty()) return f;
    const std::vector<double> means = covariate_means(ctx);
    for (size_t c = 0; c < covariates->size() && c < means.size(); ++c)
        if (not_a_number((*covariates)[c])) (*covariates)[c] = means[c];
    for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
        int32_t index = -1;
        if (ls::find_model_variable(md, names[i], &index) > 0 && index >= 0 && size_t(index) < covariates->size())
            (*covariates)[size_t(index)] = values[i];
    }
    for (size_t e = 0; e < md.effects.size(); ++e) {
        const fx::EffectEntry& en = md.effects[e];
        if (en.cont_vars.empty()) continue;
        double v = 1.0;
        for (int32_t c : en.cont_vars) {
            const double x = c >= 0 && size_t(c) < covariates->size() ? (*covariates)[size_t(c)] : missing();
            if (not_a_number(x)) {
                v = missing();
                break;
            }
            v *= x;
        }
        f[e] = v;
    }
    return f;
}

// The design column of a continuous variable's own effect (the effect of
// that variable alone), -1 when the model has none.
int32_t covariate_column(const fx::ModelDesc& md, size_t variable) {
    for (const fx::EffectEntry& e : md.effects)
        if (e.class_vars.empty() && e.construct_refs.empty() && e.cont_vars.size() == 1 &&
            size_t(e.cont_vars[0]) == variable)
            return e.first_column;
    return -1;
}

}  // namespace lcomb

}  // namespace ovr::peltrax

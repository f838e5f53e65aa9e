// What a fit without random effects leaves for its tables: the estimates of
// the non-singular fixed-effects columns, their covariance from the inverse
// of the final Hessian of minus the log likelihood, the scale parameter, the
// fit statistics of the distribution, the per-effect degrees of freedom and
// the design's cross-products for the tests of fixed effects.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/effects/effect_term.h"
#include "common/effects/model_desc.h"
#include "common/effects/statement_nodes.h"
#include "common/host/host_pool.h"
#include "common/numeric/sweep_packed.h"
#include "peltrax/data/data_pass.h"
#include "peltrax/data/load_subject.h"
#include "peltrax/data/random_effects.h"
#include "peltrax/data/subjects.h"
#include "peltrax/covariance/cov_records.h"
#include "peltrax/covariance/cov_workspace.h"
#include "peltrax/data/fit_adapter.h"
#include "peltrax/records/step_services.h"
#include "peltrax/records/result_records.h"
#include "peltrax/engine/engine.h"
#include "peltrax/records/est_records.h"
#include "peltrax/estimation/estimation.h"
#include "peltrax/estimation/multinomial.h"
#include "peltrax/inference/inference.h"
#include "peltrax/inference/betwithin_df.h"
#include "peltrax/results/results.h"
#include "peltrax/results/table_support.h"

namespace ovr::peltrax {
namespace {

using numeric::packed_index;

// The inverse of a packed symmetric matrix of order n by a sweep of every
// pivot; a pivot the sweep refuses leaves its row and column 0.
void invert_packed(double* a, int32_t n, double tolerance) {
    std::vector<char> mask(size_t(std::max(n, 1)), numeric::kPivotUnswept);
    std::vector<double> work(size_t(std::max(n, 1)));
    for (int32_t k = 0; k < n; ++k) {
        const double d = a[packed_index(k, k)];
        numeric::sweep_kernel(a, k, n, mask.data(), work.data(), tolerance * std::max(std::fabs(d), 1.0));
    }
    for (int32_t k = 0; k < n; ++k)
        if (mask[size_t(k)] != numeric::kPivotSwept)
            for (int32_t c = 0; c < n; ++c) a[c >= k ? packed_index(c, k) : packed_index(k, c)] = 0;
}

// The position of each design column among the kept ones, -1 when dropped.
std::vector<int32_t> kept_positions(const PelFitContext* ctx) {
    std::vector<int32_t> at(size_t(std::max(ctx->fixed_column_count, 0)), -1);
    for (int32_t u = 0, k = 0; u < ctx->fixed_column_count; ++u)
        if (ctx->fixed_pivot_mask == nullptr || ctx->fixed_pivot_mask[u] == '1')
            at[size_t(u)] = k++;
    return at;
}

}  // namespace

// X'X of the design columns over the used observations of the data work
// file, not swept. Null when a record cannot be read back.
double* design_cross_products(PelFitContext* ctx) {
    const GroupData* d = ctx->data;
    const int32_t p = d->q;
    double* xpx = group_new<double>(ctx, int64_t(p) * (p + 1) / 2);
    std::vector<double> record(size_t(std::max(d->record_values, 1))), x(size_t(std::max(p, 1)));
    for (int64_t k = 0; k < d->obs_used; ++k) {
        if (!read_data_record(ctx, k, record.data())) return nullptr;
        record_design_row(ctx, record.data(), x.data());
        for (int32_t i = 0; i < p; ++i) {
            if (x[size_t(i)] == 0) continue;
            double* row = xpx + packed_index(i, 0);
            for (int32_t j = 0; j <= i; ++j) row[j] += x[size_t(i)] * x[size_t(j)];
        }
    }
    return xpx;
}

// The options of the tables that the fit requests carry.
void summary_requests(const PelFitContext* ctx, PelFitSummary* s) {
    const FitRequests* fr = ctx->fit_requests;
    s->cl = fr != nullptr ? fr->cl : 0;
    s->alpha = fr != nullptr && fr->alpha > 0 && fr->alpha < 1 ? fr->alpha : 0.05;
    s->chisq = fr != nullptr ? fr->chisq : 0;
    s->tests_wanted = fr != nullptr ? fr->tests_wanted : 0;
    s->coef_wanted = fr != nullptr ? fr->coef_wanted : 0;
    s->intercept_tests = fr != nullptr ? fr->intercept : 0;
    s->odds_ratios = fr != nullptr ? fr->oddsratio : 0;
    s->adjusted = ctx->empirical_covariance != 0;
}

// The per-effect degrees of freedom and the fit statistics of the one
// distribution.
void summary_tests_and_statistics(PelFitContext* ctx, PelFitSummary* s) {
    // Denominator degrees of freedom per effect: DDF= where given, else the
    // residual degrees of freedom (none, an infinite df, with DDFM=NONE).
    const int32_t E = int32_t(ctx->model->effects.size());
    double* df = group_new<double>(ctx, E);
    for (int32_t e = 0; e < E; ++e) {
        const double given = ctx->obs.effect_df != nullptr ? ctx->obs.effect_df[e] : effects::missing_value();
        df[e] = !not_a_number(given) ? given
                : ctx->ddfm == 3     ? effects::missing_value()
                                     : ctx->residual_df;
    }
    s->effect_df = df;
    // Containment df, the default with random effects (whatever the method
    // of the fit), and the between-within df; DDF= values stand.
    std::vector<double> method_df(size_t(E), 0.0);
    const bool by_method = (ctx->ddfm == 0 && ctx->method_code != kMethodNone &&
                            containment_effect_df(ctx, method_df.data())) ||
                           (ctx->ddfm == 1 && ctx->data != nullptr &&
                            betwithin_effect_df(ctx, ctx->residual_df, method_df.data()));
    if (by_method)
        for (int32_t e = 0; e < E; ++e)
            if (ctx->obs.effect_df == nullptr || not_a_number(ctx->obs.effect_df[e])) df[e] = method_df[size_t(e)];

    // A distribution taken from the data: the totals over its distributions.
    const DistributionSet* ds = ctx->dist_set;
    const DistributionAccumulator& a = ds->accumulators[ctx->dist_variable ? ds->count : 0];
    PelDistStats* st = group_new<PelDistStats>(ctx, 1);
    st->objective = a.loglik_sum;
    st->aic = a.ic_aic;
    st->aicc = a.ic_aicc;
    st->bic = a.ic_bic;
    st->caic = a.ic_caic;
    st->hqic = a.ic_hqic;
    st->pearson_chisq = a.pearson_sum;
    st->code = ctx->dist;
    st->obs_count = a.obs_total;
    s->dist_stats = st;
    s->dist_stat_count = 1;
}

int32_t fixed_fit_summary(PelFitContext* ctx) {
    if (ctx->method_code != -1 || ctx->data == nullptr || ctx->optim == nullptr) return 0;
    OptimState* os = ctx->optim;
    const int32_t n = os->param_count;
    const int32_t r = ctx->optimized_fixed_count;
    if (n < r || r < 0) return 1;
    // The Hessian at the estimates: the one of the last iteration when the
    // fit kept it, else one more evaluation there.
    if (!ctx->hessian_in_iteration || os->hessian == nullptr) {
        if (optimizer_hessian_callback(&ctx->optimizer) != 0 || os->hessian == nullptr) return 1;
        ctx->hessian_in_iteration = 1;
    }
    const int64_t cells = int64_t(n) * (n + 1) / 2;
    PelFitSummary* s = group_new<PelFitSummary>(ctx, 1);
    double* hessian = group_new<double>(ctx, cells);
    std::copy_n(os->hessian, cells, hessian);
    double* inverse = group_new<double>(ctx, cells);
    std::copy_n(os->hessian, cells, inverse);
    invert_packed(inverse, n, ctx->singular_tolerance);
    // The inference's covariance of the fixed effects, where it computed one
    // (the Pearson scale or the EMPIRICAL sandwich applied), replaces their
    // block of the inverse Hessian.
    if (ctx->fixed_covariance != nullptr && ctx->optimized_fixed_count == r)
        std::copy_n(ctx->fixed_covariance, int64_t(r) * (r + 1) / 2, inverse);

    s->solution = group_new<double>(ctx, r);
    std::copy_n(os->params, r, s->solution);
    // The leading r rows of the packed inverse are the fixed effects' block.
    s->covb = inverse;
    if (ctx->empirical_covariance && ctx->model_covariance != nullptr && ctx->optimized_fixed_count == r) {
        double* model = group_new<double>(ctx, cells);
        std::copy_n(inverse, cells, model);
        std::copy_n(ctx->model_covariance, int64_t(r) * (r + 1) / 2, model);
        s->covb_model = model;
    }
    s->pivots = ctx->fixed_pivot_mask;
    s->rank = r;
    s->compressed = 1;
    s->fixed_optimised = 1;
    summary_requests(ctx, s);
    s->small_tolerance = 0;
    s->singular_tolerance = ctx->singular_tolerance;
    s->gradient = ctx->print_requests != nullptr && ctx->print_requests->gradient ? os->gradient_copy : nullptr;

    summary_tests_and_statistics(ctx, s);
    s->true_likelihood = 1;
    // A log likelihood of the user's own without a variance of the user's
    // own has no variance function (and no Pearson statistic).
    s->variance_function = ctx->dist != kDistUserLogL || ctx->specials == nullptr ||
                           ctx->specials->variance_assigned;
    s->objective_factor = os->objective_factor;
    s->residual_df = ctx->residual_df;
    s->freq_used = ctx->used_obs;

    s->xpx = design_cross_products(ctx);
    s->convergence_reason = ctx->status_text;
    s->convergence_status = ctx->convergence_status;
    s->hessian = hessian;
    s->hessian_scale = 1.0;
    // The scale parameter follows the fixed effects in the optimisation vector.
    const int32_t m = n - r;
    if (m > 0) {
        s->scale_count = m;
        double* values = group_new<double>(ctx, m);
        double* se = group_new<double>(ctx, m);
        for (int32_t k = 0; k < m; ++k) {
            values[k] = os->params[r + k];
            const double v = inverse[packed_index(r + k, r + k)];
            se[k] = v > 0 ? std::sqrt(v) : effects::missing_value();
        }
        s->scale_values = values;
        s->scale_se = se;
    }
    ctx->fit_summary = s;
    return 0;
}

int32_t multinomial_fit_summary(PelFitContext* ctx) {
    OptimState* os = ctx->optim;
    const MultinomialTerms* mt = multinomial_terms(ctx->dist_set);
    if (os == nullptr || mt == nullptr || ctx->data == nullptr) return 1;
    if (!ctx->hessian_in_iteration || os->hessian == nullptr) {
        if (optimizer_hessian_callback(&ctx->optimizer) != 0 || os->hessian == nullptr) return 1;
        ctx->hessian_in_iteration = 1;
        multinomial_reported_form(ctx, os->hessian, 1);
    }
    const int32_t n = os->param_count;
    const int32_t k = mt->category_count;
    const int32_t p = ctx->fixed_column_count;
    const std::vector<int32_t> kept = kept_positions(ctx);

    // The Hessian of -log L over the reported parameters (the cut-points, or
    // the generalized logits column by column) and its inverse.
    std::vector<double> cov(size_t(n) * (n + 1) / 2);
    std::copy_n(os->hessian, cov.size(), cov.begin());
    std::vector<char> swept(size_t(std::max(n, 1)), numeric::kPivotUnswept);
    std::vector<double> work(size_t(std::max(n, 1)));
    for (int32_t j = 0; j < n; ++j)
        numeric::sweep_kernel(
            cov.data(), j, n, swept.data(), work.data(),
            ctx->singular_tolerance * std::max(std::fabs(cov[packed_index(j, j)]), 1.0));
    std::vector<double> estimates(os->params, os->params + n);
    multinomial_reported_form(ctx, estimates.data(), 0);

    // The reported parameter of each table row, -1 for a dropped column.
    std::vector<int32_t> rows;
    if (mt->cumulative) {
        for (int32_t j = 0; j < k - 1; ++j) rows.push_back(j);
        for (int32_t u = 1; u < p; ++u) rows.push_back(kept[size_t(u)] >= 0 ? k - 2 + kept[size_t(u)] : -1);
    } else {
        // Design column by design column, the categories other than the
        // reference one inside each.
        for (int32_t u = 0; u < p; ++u)
            for (int32_t i = 0; i < k - 1; ++i)
                rows.push_back(kept[size_t(u)] >= 0 ? kept[size_t(u)] * (k - 1) + i : -1);
    }
    const int32_t D = int32_t(rows.size());
    auto covariance = [&](int32_t a, int32_t b) {
        if (a < 0 || b < 0 || swept[size_t(a)] != numeric::kPivotSwept ||
            swept[size_t(b)] != numeric::kPivotSwept)
            return 0.0;
        return cov[a >= b ? packed_index(a, b) : packed_index(b, a)];
    };

    PelFitSummary* s = group_new<PelFitSummary>(ctx, 1);
    double* solution = group_new<double>(ctx, D);
    double* covb = group_new<double>(ctx, double(D) * (D + 1) / 2);
    char* pivots = group_new<char>(ctx, D + 1);
    double* gradient = nullptr;
    const bool want_gradient = ctx->print_requests != nullptr && ctx->print_requests->gradient &&
                               os->gradient_copy != nullptr;
    if (want_gradient) gradient = group_new<double>(ctx, D);
    std::vector<double> slopes;
    if (gradient != nullptr) {
        slopes.assign(os->gradient_copy, os->gradient_copy + n);
        multinomial_reported_form(ctx, slopes.data(), 2);
    }
    for (int32_t i = 0; i < D; ++i) {
        const int32_t a = rows[size_t(i)];
        pivots[i] = a >= 0 ? '1' : '0';
        if (a < 0) continue;
        solution[i] = estimates[size_t(a)];
        for (int32_t j = 0; j <= i; ++j) covb[packed_index(i, j)] = covariance(a, rows[size_t(j)]);
        if (gradient != nullptr) gradient[i] = slopes[size_t(a)];
    }
    s->solution = solution;
    s->covb = covb;
    s->pivots = pivots;
    s->rank = n;
    s->compressed = 0;
    s->fixed_optimised = 1;
    summary_requests(ctx, s);
    s->singular_tolerance = ctx->singular_tolerance;
    s->gradient = gradient;
    summary_tests_and_statistics(ctx, s);
    s->true_likelihood = 1;
    s->variance_function = 0;
    s->objective_factor = os->objective_factor;
    s->residual_df = ctx->residual_df;
    s->freq_used = ctx->used_obs;
    s->convergence_reason = ctx->status_text;
    s->convergence_status = ctx->convergence_status;
    s->hessian_scale = 1.0;
    ctx->fit_summary = s;
    return 0;
}

bool g_positive_definite(const PelFitContext* ctx) {
    // G as the last evaluation factored it.
    const CovFitBinding* bound = ctx->data != nullptr ? ctx->data->cov_binding : nullptr;
    return bound != nullptr && bound->cov.ws != nullptr && bound->cov.ws->g_positive_definite;
}

const char* covparm_subject(PelFitContext* ctx) {
    const effects::EffectTerm* t = common_subject(ctx);
    return t != nullptr && !t->name.empty() ? t->name.c_str() : nullptr;
}

const char* covparm_row_subject(PelFitContext* ctx, const CovParmDescriptor& dsc) {
    if (dsc.record == nullptr) return nullptr;
    const char* common = covparm_subject(ctx);
    const RandomEffectsSetup* re = ctx->data != nullptr ? ctx->data->random : nullptr;
    // An R-side statement names its SUBJECT= effect when its blocks are the
    // sub-subjects.
    if (dsc.r_side && (re == nullptr || (!re->r_by_subsubject && !re->r_by_row_levels))) return nullptr;
    // A statement whose SUBJECT= effect nests in the subjects names its own.
    bool nested = dsc.r_side;
    for (int32_t k = 0; re != nullptr && k < re->effect_count; ++k)
        nested = nested || re->effects[k].nested != nullptr;
    if (common != nullptr && !nested) return common;
    if (re == nullptr || ctx->session == nullptr) return common;
    // Every statement opens at least one record, in statement order.
    int32_t statement = -1;
    for (int32_t i = 0; i < re->record_count && re->records + i <= dsc.record; ++i)
        if (re->records[i].opens_statement) ++statement;
    if (statement < 0) return nullptr;
    const effects::StatementEffectList* l = ctx->session->effect_list("RANDOM", statement, kRandomSubjectSlot);
    if (l == nullptr || l->effects.effects.size() != 1) return nullptr;
    const effects::EffectTerm* t = l->effects.effects.front();
    return !t->name.empty() ? t->name.c_str() : nullptr;
}

// What a pseudo-likelihood fit with random effects leaves for its tables:
// the fixed effects of the last linear mixed model and their covariance
// (X'V^-1X)^-1 from its swept cross-products, times the profiled scale; the
// covariance parameters on the data's scale, the profiled residual variance
// last; and the fit statistics of the final pseudo-data.
int32_t random_fit_summary(PelFitContext* ctx) {
    const GroupData* d = ctx->data;
    OptimState* os = ctx->optim;
    if (d == nullptr || d->random == nullptr || os == nullptr || ctx->xy_swept == nullptr ||
        ctx->fixed_solution == nullptr || ctx->covparms == nullptr || ctx->dist_set == nullptr)
        return 1;
    const int32_t p = ctx->fixed_column_count;
    const char* pivots = ctx->fixed_pivot_mask;
    const bool profiled = ctx->scale_handling == 2;
    const double scale = profiled ? ctx->profiled_scale : 1.0;
    // A multinomial response's estimates keep every position of the table's
    // layout (cut-points, then the columns after the intercept), a dropped
    // column with 0; the others keep the estimable columns only.
    const bool layout = ctx->dist == kDistMultinomial;
    // The residual df of a multinomial response count its observations, not
    // the k - 1 category rows of each that the linear models were fitted to.
    if (layout) ctx->residual_df = std::max(d->freq_total - ctx->fixed_param_count, 0.0);
    std::vector<int32_t> kept;
    for (int32_t j = 0; j < p; ++j)
        if (layout || pivots[j] == '1') kept.push_back(j);
    const int32_t r = int32_t(kept.size());

    PelFitSummary* s = group_new<PelFitSummary>(ctx, 1);
    s->solution = group_new<double>(ctx, std::max(r, 1));
    s->covb = group_new<double>(ctx, std::max<int64_t>(int64_t(r) * (r + 1) / 2, 1));
    // The sweep leaves (X'V^-1X)^-1 in the block of the swept pivots; the
    // inference's sandwich, when EMPIRICAL formed one, stands in its place.
    const bool sandwich = ctx->empirical_covariance != 0 && ctx->fixed_covariance != nullptr;
    double* model = sandwich ? group_new<double>(ctx, std::max<int64_t>(int64_t(r) * (r + 1) / 2, 1)) : s->covb;
    for (int32_t a = 0; a < r; ++a) {
        s->solution[a] = ctx->fixed_solution[kept[size_t(a)]];
        for (int32_t b = 0; b <= a; ++b) {
            const bool both = pivots[kept[size_t(a)]] == '1' && pivots[kept[size_t(b)]] == '1';
            model[packed_index(a, b)] =
                both ? scale * ctx->xy_swept[packed_index(kept[size_t(a)], kept[size_t(b)])] : 0.0;
            if (sandwich) s->covb[packed_index(a, b)] = both ? ctx->fixed_covariance[packed_index(a, b)] : 0.0;
        }
    }
    if (sandwich) s->covb_model = model;
    s->pivots = pivots;
    s->rank = r;
    s->compressed = layout ? 0 : 1;
    s->fixed_optimised = 0;
    summary_requests(ctx, s);
    s->singular_tolerance = ctx->singular_tolerance;
    summary_tests_and_statistics(ctx, s);
    s->true_likelihood = 0;
    s->variance_function = 1;
    // The accumulated objective is already -2 times the log likelihood.
    s->objective_factor = 1.0;
    s->residual_df = ctx->residual_df;
    s->freq_used = ctx->used_obs;
    // The design's cross-products give the tests of fixed effects their
    // hypotheses (the dependencies of X'V^-1X are those of X'X).
    s->xpx = layout ? nullptr : design_cross_products(ctx);

    // Covariance parameters in the data's units: a parameter that follows
    // the profiled scale is multiplied by it.
    const RandomEffectsSetup* re = d->random;
    const int32_t n = re->descriptor_count;
    PelCovParmRow* rows = group_new<PelCovParmRow>(ctx, std::max(n, 1));
    double* values = group_new<double>(ctx, std::max(n, 1));
    for (int32_t k = 0; k < n; ++k) {
        const CovParmDescriptor& dsc = re->descriptors[k];
        // The class of a structure's own parameter is its type code, which
        // for VC equals the Residual class: only the Residual has no record.
        const bool residual = dsc.param_class == kParmResidual && dsc.record == nullptr;
        double v = residual && dsc.profiled ? 1.0 : ctx->covparms[k];
        if (profiled && (residual || dsc.scale_type == 1)) v *= scale;
        else if (profiled && dsc.scale_type == 2) v *= std::sqrt(scale);
        values[k] = v;
        rows[k].name = dsc.label;
        rows[k].subject = residual ? nullptr : covparm_row_subject(ctx, dsc);
        rows[k].group = re->group_texts != nullptr ? re->group_texts[k] : nullptr;
        rows[k].index = k;
        rows[k].has_se = 1;
        rows[k].one_sided = dsc.variance;
        if (profiled) {
            rows[k].ratio_one = residual ? 1 : 0;
            rows[k].scale_kind = residual ? 0 : uint8_t(dsc.scale_type == 1 ? 1 : dsc.scale_type == 2 ? 2 : 0);
        }
    }
    s->ratio_scale = profiled ? scale : 0.0;
    s->cov_parms = rows;
    s->cov_parm_count = n;
    s->cov_values = values;
    // Twice the inverse Hessian of the final linear mixed model, in the order
    // of the parameters (without it the standard errors show as missing).
    if (ctx->covparm_asy_cov != nullptr && ctx->covparm_asy_order == n) s->asy_cov = ctx->covparm_asy_cov;
    covtest_summary_requests(ctx, s);
    s->convergence_reason = ctx->status_text;
    s->convergence_status = ctx->convergence_status;
    s->g_side = ctx->g_param_count > 0;
    s->g_positive_definite = g_positive_definite(ctx);
    ctx->fit_summary = s;
    return 0;
}

}  // namespace ovr::peltrax

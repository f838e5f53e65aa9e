// The fit of a multinomial response without random effects: the response
// categories and their terms record, the category values of one observation
// (cumulative probabilities of an ordinal response, exponentiated generalized
// logits of a nominal one), the starting values from the category
// frequencies, and the estimates, the Hessian and the gradient moved to the
// layout of the result tables.
//
// Parameter layout of the optimisation. Cumulative links: the first cut-point
// and the k - 2 increments to the next ones (each bounded below, so that the
// cut-points stay ordered), then the kept design columns after the intercept;
// eta_j = cut_j + x'b and P(Y <= j) = F(eta_j). Generalized logits: one block
// of the kept design columns per category other than the reference one, in
// category order; eta_j = x'b_j, eta_ref = 0, P(Y = j) = exp(eta_j) / sum.
#include <algorithm>
#include <cmath>
#include <vector>

#include "common/effects/model_desc.h"
#include "common/host/abi/service_stubs.h"
#include "peltrax/data/data_pass.h"
#include "peltrax/data/link_values.h"
#include "peltrax/data/load_subject.h"
#include "peltrax/records/step_services.h"
#include "peltrax/engine/engine.h"
#include "peltrax/estimation/est_internal.h"
#include "peltrax/estimation/multinomial.h"

namespace ovr::peltrax {
namespace {

// Beyond it exp() overflows: the observation cannot be evaluated.
constexpr double kLargestExponent = 709.782712893384;
// The fixed effects start from a linear predictor found by the search.
constexpr int32_t kMsgLinearPredictorStart = 78;

// The category of each used observation, counted over the data work file.
bool category_counts(PelFitContext* ctx, int32_t k, std::vector<double>* counts) {
    const GroupData* d = ctx->data;
    counts->assign(size_t(k), 0.0);
    std::vector<double> record(size_t(std::max(d->record_values, 1)));
    for (int64_t i = 0; i < d->obs_used; ++i) {
        if (!read_data_record(ctx, i, record.data())) return false;
        const double y = record[size_t(d->at_response)];
        const double f = d->at_freq >= 0 ? record[size_t(d->at_freq)] : 1.0;
        if (y >= 0 && y < k) (*counts)[size_t(y)] += f;
    }
    return true;
}

}  // namespace

int32_t multinomial_parameter_count(int32_t categories, int32_t rank, bool cumulative) {
    return cumulative ? categories - 1 + rank - 1 : (categories - 1) * rank;
}

int32_t prepare_multinomial_fit(PelFitContext* ctx) {
    const GroupData* d = ctx->data;
    const ResponseSpec* r = ctx->response;
    const int32_t k = r != nullptr ? r->level_count : 0;
    // The intercept carries the cut-points or the log ratios: it must be a
    // column of the design that was kept.
    if (k < 2 || d == nullptr || d->rank < 1 || ctx->fixed_pivot_mask == nullptr ||
        ctx->fixed_pivot_mask[0] != '1') {
        hostIssueMessage(kCatPeltrax, kMsgMultinomialNotFitted);
        if (ctx->status < kStepError) ctx->status = kStepError;
        return 1;
    }
    MultinomialTerms* mt = group_new<MultinomialTerms>(ctx, 1);
    mt->category_count = k;
    mt->cumulative = ctx->cumulative ? 1 : 0;
    // The reference category of generalized logits: the level REFERENCE=
    // names, else the last (the data pass settles it).
    mt->reference_category =
        !ctx->cumulative && r->reference_level >= 0 && r->reference_level < k ? r->reference_level : k - 1;
    mt->indicators = group_new<int32_t>(ctx, k);
    mt->probabilities = group_new<double>(ctx, k);
    mt->work = group_new<double>(ctx, k + 4);
    // d eta_j / d theta_m = 1 for m <= j: the cut-points are running sums of
    // their increments.
    mt->cut_matrix = group_new<double>(ctx, double(k - 1) * (k - 1));
    for (int32_t j = 0; j < k - 1; ++j)
        for (int32_t m = 0; m <= j; ++m) mt->cut_matrix[int64_t(j) * (k - 1) + m] = 1.0;
    mt->all_columns = 0;
    ctx->dist_set->multinomial = mt;
    ctx->cumulative_response = mt->cumulative;
    ctx->category_values = group_new<double>(ctx, k);
    ctx->category_d1 = group_new<double>(ctx, k);
    ctx->category_d2 = group_new<double>(ctx, k);
    ctx->optimized_fixed_count = multinomial_parameter_count(k, d->rank, mt->cumulative);
    return 0;
}

int32_t multinomial_frequency_intercepts(PelFitContext* ctx, double* out) {
    const MultinomialTerms* mt = multinomial_terms(ctx->dist_set);
    if (mt == nullptr) return 1;
    const int32_t k = mt->category_count;
    std::vector<double> n;
    if (!category_counts(ctx, k, &n)) return 1;
    if (!mt->cumulative) {
        // Generalized logits: the log ratio of each category's frequency to
        // the reference category's, an empty category counting 1.
        const int32_t r = mt->reference_category;
        const double nr = std::max(n[size_t(r)], 1.0);
        for (int32_t j = 0, m = 0; j < k; ++j)
            if (j != r) out[m++] = std::log(std::max(n[size_t(j)], 1.0) / nr);
        return 0;
    }
    // Cut-points at the link of the cumulative proportions; when one of the
    // first k - 1 categories is empty every category counts once more, so
    // that each proportion stays inside (0, 1).
    double g = 0.0, total = 0.0, c = 0.0;
    for (int32_t j = 0; j < k - 1; ++j)
        if (n[size_t(j)] == 0) g = 1.0;
    for (double m : n) total += m;
    for (int32_t j = 0; j < k - 1; ++j) {
        c += n[size_t(j)] + g;
        if (!cumulative_link_inverse(ctx->link, c / (total + k * g), &out[j])) return 5;
    }
    return 0;
}

int32_t multinomial_table_starts(PelFitContext* ctx, double* out) {
    const MultinomialTerms* mt = multinomial_terms(ctx->dist_set);
    if (mt == nullptr) return 1;
    std::fill_n(out, ctx->fixed_column_count, 0.0);
    // The intercepts lead the table's layout in both forms: the k - 1
    // cut-points, or the intercept column's k - 1 generalized logits.
    return multinomial_frequency_intercepts(ctx, out);
}

namespace {

// The fixed effects of a multinomial fit with random effects in the layout
// of the result tables (their mask, count and solution), starting from the
// intercepts of the category frequencies and slopes at 0. 0, or 1 when the
// data cannot be read or a cut-point not formed.
int32_t multinomial_random_layout(PelFitContext* ctx) {
    GroupData* d = ctx->data;
    const MultinomialTerms* mt = multinomial_terms(ctx->dist_set);
    const int32_t k = mt->category_count;
    const int32_t u = k - 1;
    const int32_t q = d->q;
    const bool cumulative = mt->cumulative != 0;
    const int32_t width = cumulative ? u + q - 1 : u * q;
    // The k - 1 cut-points, then the design columns after the intercept as
    // the data pass kept them; for generalized logits each design column
    // once per category other than the reference one.
    char* mask = group_new<char>(ctx, int64_t(width) + 1);
    if (cumulative) {
        for (int32_t j = 0; j < u; ++j) mask[j] = '1';
        for (int32_t c = 1; c < q; ++c) mask[u + c - 1] = ctx->fixed_pivot_mask[c];
    } else {
        for (int32_t c = 0; c < q; ++c)
            for (int32_t m = 0; m < u; ++m) mask[c * u + m] = ctx->fixed_pivot_mask[c];
    }
    ctx->fixed_pivot_mask = mask;
    ctx->fixed_column_count = width;
    ctx->fixed_count = width;
    ctx->fixed_param_count = ctx->optimized_fixed_count;
    ctx->fixed_solution = group_new<double>(ctx, int64_t(width) + 1);
    return multinomial_table_starts(ctx, ctx->fixed_solution) != 0 ? 1 : 0;
}

}  // namespace

int32_t prepare_multinomial_random_fit(PelFitContext* ctx) {
    GroupData* d = ctx->data;
    if (prepare_multinomial_fit(ctx) != 0) return 1;
    const int32_t u = multinomial_terms(ctx->dist_set)->category_count - 1;
    if (multinomial_random_layout(ctx) != 0) return 1;
    // Each observation is k - 1 rows of the linear model; the first
    // linearisation is about the starting intercepts and random effects 0.
    ctx->obs_count = d->obs_used * u;
    ctx->used_obs = d->freq_total * u;
    ctx->residual_df = ctx->used_obs - ctx->fixed_param_count;
    ctx->max_subject_rows = d->max_subject_rows * u;
    return 0;
}

int32_t prepare_multinomial_integral_fit(PelFitContext* ctx) {
    if (prepare_multinomial_fit(ctx) != 0) return 1;
    if (multinomial_random_layout(ctx) != 0) return 1;
    ctx->residual_df = ctx->used_obs - ctx->fixed_param_count;
    return 0;
}

int32_t load_multinomial_observation(PelFitContext* ctx, int64_t i) {
    const GroupData* d = ctx->data;
    EngineObservation* o = ctx->engine_obs;
    const MultinomialTerms* mt = multinomial_terms(ctx->dist_set);
    if (d == nullptr || o == nullptr || mt == nullptr || ctx->optim == nullptr || i < 0 ||
        i >= d->obs_used)
        return kEngineLoadFailed;
    thread_local std::vector<double> record, x;
    record.assign(size_t(d->record_values), 0.0);
    if (!read_data_record(ctx, i, record.data())) return kEngineLoadFailed;
    x.assign(size_t(std::max(d->q, 1)), 0.0);
    record_design_row(ctx, record.data(), x.data());
    o->dist_code = kDistMultinomial;
    o->y = record[size_t(d->at_response)];
    o->trials = 1.0;
    o->w = d->at_weight >= 0 ? record[size_t(d->at_weight)] : 1.0;
    o->f = d->at_freq >= 0 ? record[size_t(d->at_freq)] : 1.0;
    o->x = x.data();
    const double offset = d->at_offset >= 0 ? record[size_t(d->at_offset)] : 0.0;
    const double* b = ctx->optim->params;
    const int32_t k = mt->category_count;
    const char* mask = ctx->fixed_pivot_mask;
    auto kept = [&](int32_t u) { return mask == nullptr || mask[u] == '1'; };
    if (mt->cumulative) {
        double xb = offset;
        for (int32_t u = 1, at = k - 1; u < d->q; ++u)
            if (kept(u)) xb += x[size_t(u)] * b[at++];
        double cut = 0.0;
        for (int32_t j = 0; j < k - 1; ++j) {
            cut += b[j];
            if (!cumulative_link_terms(ctx->link, cut + xb, &ctx->category_values[j],
                                       &ctx->category_d1[j], &ctx->category_d2[j]))
                return kEngineLoadFailed;
        }
        return 0;
    }
    const int32_t block = ctx->fixed_param_count;
    for (int32_t j = 0, at = 0; j < k; ++j) {
        double eta = offset;
        if (j != mt->reference_category) {
            for (int32_t u = 0, c = 0; u < d->q; ++u)
                if (kept(u)) eta += x[size_t(u)] * b[at + c++];
            at += block;
        } else {
            eta = 0.0;
        }
        if (!(eta <= kLargestExponent)) return kEngineLoadFailed;
        const double g = std::exp(eta);
        ctx->category_values[j] = ctx->category_d1[j] = ctx->category_d2[j] = g;
    }
    return 0;
}

int32_t multinomial_start_values(PelFitContext* ctx) {
    OptimState* os = ctx->optim;
    const MultinomialTerms* mt = multinomial_terms(ctx->dist_set);
    if (os == nullptr || os->params == nullptr || mt == nullptr) return 1;
    const int32_t k = mt->category_count;
    std::vector<double> t(static_cast<size_t>(k));
    const int32_t rc = multinomial_frequency_intercepts(ctx, t.data());
    if (rc != 0) return rc;
    std::fill_n(os->params, os->param_count, 0.0);
    if (mt->cumulative) {
        // The first cut-point, then the increments to the next ones, each
        // bounded below so that the cut-points stay ordered.
        const OptimizerProblem* problem = ctx->optimizer.problem;
        const double margin = problem != nullptr && std::isfinite(problem->bound_margin)
                                  ? problem->bound_margin
                                  : 1e-6;
        for (int32_t j = 0; j < k - 1; ++j) {
            os->params[j] = j == 0 ? t[0] : t[size_t(j)] - t[size_t(j - 1)];
            if (j > 0 && os->lower != nullptr) os->lower[j] = 2.0 * margin;
        }
        return 0;
    }
    // Generalized logits: each category's intercept leads its block, at the
    // log ratio of its frequency to the reference category's. With REFLINP=
    // the reference category's linear predictor is held at the value given
    // and the other intercepts are fitted to the category proportions about
    // it by Newton steps (about 0 they are the log ratios); a fit that does
    // not settle keeps the log ratios.
    // A Newton fit that does not settle leaves the intercepts to the search
    // for a linear predictor whose mean the link admits.
    const double held = ctx->start_linear_predictor;
    if (std::isfinite(held) && held != 0.0) {
        std::vector<double> n;
        std::vector<double> fitted(static_cast<size_t>(k));
        if (!category_counts(ctx, k, &n) ||
            multinomial_intercept_start(n.data(), k, mt->reference_category, held, ctx->singular_tolerance,
                                        fitted.data()) != 1)
            return linear_predictor_search(ctx, os->params, k - 1);
        std::copy(fitted.begin(), fitted.begin() + (k - 1), t.begin());
    }
    for (int32_t j = 0, at = 0; j < k - 1; ++j, at += ctx->fixed_param_count)
        if (at < os->param_count) os->params[at] = t[size_t(j)];
    if (!std::isfinite(ctx->start_linear_predictor)) ctx->start_linear_predictor = 0.0;
    return 0;
}

int32_t linear_predictor_search(PelFitContext* ctx, double* x, int32_t blocks) {
    const double given = ctx->start_linear_predictor;
    const bool have = std::isfinite(given);
    const double trials[] = {0.0, 1.0, 2.0, 3.0};
    double value = 0.0;
    bool admitted = false;
    for (int32_t i = 0; i < (have ? 1 : 4) && !admitted; ++i) {
        value = have ? given : trials[i];
        // The category value of a generalized logit is exp(eta); any other
        // link's mean through the link (or the statements).
        const double mu = ctx->link == kLinkGlogit ? std::exp(value) : inverse_link_value(ctx, value, nullptr, nullptr);
        admitted = std::isfinite(mu) && mu > ctx->singular_tolerance;
    }
    if (!admitted) return 1;
    const int32_t s = ctx->fixed_param_count > 0 ? ctx->fixed_param_count : 1;
    for (int32_t j = 0, at = 0; j < blocks; ++j, at += s)
        if (ctx->optim == nullptr || at < ctx->optim->param_count) x[at] = value;
    if (!have) {
        if (std::fabs(value) > ctx->singular_tolerance) hostIssueMessage(kCatPeltrax, kMsgLinearPredictorStart, value);
        ctx->start_linear_predictor = value;
    }
    return 0;
}

void multinomial_reported_form(PelFitContext* ctx, double* v, int32_t matrix) {
    const MultinomialTerms* mt = multinomial_terms(ctx->dist_set);
    if (mt == nullptr || v == nullptr) return;
    if (!mt->cumulative) {
        reorder_category_parameters(ctx, v, matrix == 1);
        return;
    }
    if (matrix == 0) cumulate_cutpoints(ctx, v, mt->category_count);
    else if (matrix == 1) difference_cutpoint_block(ctx, v);
    else difference_cutpoint_row(v, mt->category_count);
}

}  // namespace ovr::peltrax

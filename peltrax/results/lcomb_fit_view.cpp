// The fit as the statements of linear combinations see it: the solution and
// covariance over every design column, the estimability matrix of the
// fit's column dependencies, the layout of a multinomial response's
// estimates, and the statistics of one row through the linear-combination
// record and the fit's inverse link.

#include "peltrax/results/lcomb_internal.h"

namespace ovr::peltrax {

namespace lcomb {

// The effects of one effect-list slot of a statement node.
std::vector<const fx::EffectTerm*> node_terms(PelFitContext* ctx, const abi::StatementNode* node, int16_t slot) {
    const std::vector<fx::EffectTerm*>* t = ls::options::node_terms(ctx->session, node, slot);
    if (t == nullptr) return {};
    return std::vector<const fx::EffectTerm*>(t->begin(), t->end());
}

// The estimates of a multinomial response are laid out by response
// function; when that layout cannot be read from the fit (multinomial_view),
// statements of the kinds `keywords` names are skipped with a warning, once
// per kind. True when some were.
bool multinomial_skips(PelFitContext* ctx, std::initializer_list<const char*> keywords) {
    if (ctx->dist != kDistMultinomial || ctx->counts == nullptr) return false;
    auto of_kind = [](const char* node, const char* k) {
        if (std::strcmp(k, "LSMESTIMATE") == 0) return std::strncmp(node, "LSMEST", 6) == 0;
        if (std::strcmp(k, "LSMEANS") == 0)
            return std::strncmp(node, "LSMEAN", 6) == 0 && std::strncmp(node, "LSMEST", 6) != 0;
        return std::strcmp(node, k) == 0;
    };
    bool any = false;
    for (const char* k : keywords) {
        bool found = false;
        for (const abi::StatementNode* n = ctx->counts->first_node; n != nullptr && !found; n = n->next)
            found = of_kind(n->keyword, k);
        if (!found) continue;
        hostIssueMessage(kCataloguePeltrax, kMsgMultinomialStatements, k);
        any = true;
    }
    if (any) ctx->running_status = std::max(ctx->running_status, 4);
    return any;
}

}  // namespace lcomb

namespace {

// The solution and covariance of the fit's p estimates into the view (0
// for singular ones); each estimate's place in the summary's storage (-1
// singular).
std::vector<int32_t> copy_solution(const PelFitSummary* s, int32_t p, FitView* v) {
    v->p = p;
    v->b.assign(size_t(p), 0.0);
    v->cov.assign(size_t(p) * size_t(p + 1) / 2, 0.0);
    std::vector<int32_t> at(size_t(p), -1);
    for (int32_t j = 0, next = 0; j < p; ++j) {
        const bool pivot = s->pivots == nullptr || s->pivots[j] == '1';
        if (pivot || !s->compressed) at[size_t(j)] = next++;
        if (!pivot) at[size_t(j)] = -1;
    }
    for (int32_t i = 0; i < p; ++i) {
        if (at[size_t(i)] < 0) continue;
        v->b[size_t(i)] = s->solution[at[size_t(i)]];
        for (int32_t j = 0; j <= i; ++j) {
            if (at[size_t(j)] < 0) continue;
            const int32_t a = std::max(at[size_t(i)], at[size_t(j)]), c = std::min(at[size_t(i)], at[size_t(j)]);
            v->cov[size_t(packed_index(i, j))] = s->covb[packed_index(a, c)];
            if (s->covb_model != nullptr) {
                if (v->cov_model.empty()) v->cov_model.assign(v->cov.size(), 0.0);
                v->cov_model[size_t(packed_index(i, j))] = s->covb_model[packed_index(a, c)];
            }
        }
    }
    return at;
}

// The effects' df, the residual df and the reference distribution.
void copy_df_settings(PelFitContext* ctx, FitView* v) {
    const PelFitSummary* s = ctx->fit_summary;
    const int32_t E = int32_t(ctx->model->effects.size());
    v->effect_df.assign(size_t(E), missing());
    if (s->effect_df != nullptr) std::copy(s->effect_df, s->effect_df + E, v->effect_df.begin());
    v->residual_df = s->residual_df;
    v->t_reference = ctx->ddfm != 3;
}

}  // namespace

namespace lcomb {

bool make_fit_view(PelFitContext* ctx, FitView* v) {
    const PelFitSummary* s = ctx->fit_summary;
    if (s == nullptr || s->solution == nullptr || s->covb == nullptr || ctx->model == nullptr) return false;
    const int32_t p = ctx->model->column_count;
    if (p <= 0) return false;
    const std::vector<int32_t> at = copy_solution(s, p, v);
    // The column dependencies: the swept cross-products of the fit, or the
    // design's own cross-products swept on the pivot columns here.
    std::vector<double> swept;
    if (s->xpx != nullptr) {
        swept.assign(s->xpx, s->xpx + size_t(p) * size_t(p + 1) / 2);
        std::vector<char> mask(size_t(p), numeric::kPivotUnswept);
        std::vector<double> work(static_cast<size_t>(p));
        for (int32_t j = 0; j < p; ++j)
            if (at[size_t(j)] >= 0) numeric::sweep_kernel(swept.data(), j, p, mask.data(), work.data(), 0.0);
    } else if (ctx->xy_swept != nullptr && ctx->xy_swept_len >= int64_t(p) * (p + 1) / 2) {
        swept.assign(ctx->xy_swept, ctx->xy_swept + size_t(p) * size_t(p + 1) / 2);
    }
    v->h.assign(size_t(p) * size_t(p), 0.0);
    for (int32_t j = 0; j < p; ++j) {
        if (at[size_t(j)] < 0) continue;
        v->h[size_t(j) * size_t(p) + size_t(j)] = 1.0;
        if (swept.empty()) continue;
        for (int32_t k = j + 1; k < p; ++k)
            if (at[size_t(k)] < 0) v->h[size_t(j) * size_t(p) + size_t(k)] = swept[size_t(packed_index(k, j))];
    }
    copy_df_settings(ctx, v);
    return true;
}

// The column dependencies of the design alone, from its cross-products swept
// on the data pass's pivot columns: a multinomial response's estimates are
// laid out by response function, not by design column.
bool design_dependencies(PelFitContext* ctx, FitView* v) {
    const GroupData* d = ctx->data;
    const int32_t p = ctx->model != nullptr ? ctx->model->column_count : 0;
    if (d == nullptr || d->pivots == nullptr || p <= 0 || d->q != p) return false;
    const double* xpx = design_cross_products(ctx);
    if (xpx == nullptr) return false;
    std::vector<double> swept(xpx, xpx + size_t(p) * size_t(p + 1) / 2);
    std::vector<char> mask(size_t(p), numeric::kPivotUnswept);
    std::vector<double> work(static_cast<size_t>(p));
    for (int32_t j = 0; j < p; ++j)
        if (d->pivots[j] == '1') numeric::sweep_kernel(swept.data(), j, p, mask.data(), work.data(), 0.0);
    v->p = p;
    v->h.assign(size_t(p) * size_t(p), 0.0);
    for (int32_t j = 0; j < p; ++j) {
        if (d->pivots[j] != '1') continue;
        v->h[size_t(j) * size_t(p) + size_t(j)] = 1.0;
        for (int32_t k = j + 1; k < p; ++k)
            if (d->pivots[k] != '1') v->h[size_t(j) * size_t(p) + size_t(k)] = swept[size_t(packed_index(k, j))];
    }
    return true;
}

// The fit's view over the estimates' layout. Estimability: a generalized
// logit row is estimable when the part of each response function is, in
// the design of one response function; a cumulative row (a, s), a the
// cut-point coefficients and s the others, when (sum of a, s) is, since
// every cut-point takes the whole design. In the row form L H = L this is
// H = H_design per function for generalized logits, and for cumulative
// links H = I + C (H_design - I) E, C summing the cut-points into the
// intercept column and E placing that column at the first cut-point.
bool multinomial_view(PelFitContext* ctx, FitView* v, MultinomialLayout* m) {
    const PelFitSummary* s = ctx->fit_summary;
    const MultinomialTerms* mt = multinomial_terms(ctx->dist_set);
    if (s == nullptr || s->solution == nullptr || s->covb == nullptr || ctx->model == nullptr || mt == nullptr)
        return false;
    const int32_t p = ctx->model->column_count;
    m->positions = multinomial_positions(ctx, p);
    if (m->positions.empty() || !design_dependencies(ctx, &m->design)) return false;
    copy_df_settings(ctx, &m->design);
    m->cumulative = mt->cumulative != 0;
    m->design_p = p;
    m->function_level.clear();
    for (int32_t level = 0; level < mt->category_count; ++level) {
        if (m->cumulative ? level == mt->category_count - 1 : level == mt->reference_category) continue;
        m->function_level.push_back(level);
    }
    const int32_t w = int32_t(m->positions.size());
    copy_solution(s, w, v);
    copy_df_settings(ctx, v);
    const std::vector<double>& hd = m->design.h;
    auto design_h = [&](int32_t i, int32_t j) { return hd[size_t(i) * size_t(p) + size_t(j)]; };
    // The first position of each design column (E above).
    std::vector<int32_t> first(size_t(p), -1);
    for (int32_t a = w - 1; a >= 0; --a) first[size_t(m->positions[size_t(a)].column)] = a;
    v->h.assign(size_t(w) * size_t(w), 0.0);
    for (int32_t a = 0; a < w; ++a) {
        const LayoutPosition& pa = m->positions[size_t(a)];
        for (int32_t b = 0; b < w; ++b) {
            const LayoutPosition& pb = m->positions[size_t(b)];
            double x;
            if (!m->cumulative) {
                x = pa.level == pb.level ? design_h(pa.column, pb.column) : 0.0;
            } else {
                x = a == b ? 1.0 : 0.0;
                if (first[size_t(pb.column)] == b)
                    x += design_h(pa.column, pb.column) - (pa.column == pb.column ? 1.0 : 0.0);
            }
            v->h[size_t(a) * size_t(w) + size_t(b)] = x;
        }
    }
    m->on = true;
    return true;
}

// Rows over the design columns of one response function laid over the
// estimates of each generalized logit: all rows of the first function,
// then those of the next.
std::vector<double> function_rows(const MultinomialLayout& m, const std::vector<double>& l, int32_t rows) {
    const int32_t p = m.design_p, w = int32_t(m.positions.size());
    std::vector<double> out(size_t(rows) * size_t(m.functions()) * size_t(w), 0.0);
    for (int32_t f = 0; f < m.functions(); ++f)
        for (int32_t r = 0; r < rows; ++r)
            layout_row(l.data() + size_t(r) * size_t(p), m.positions, m.function_level[size_t(f)],
                       out.data() + (size_t(f) * size_t(rows) + size_t(r)) * size_t(w));
    return out;
}

// The df of a statement: DF= when given, else the df of the last effect it
// names, else the residual df; none (normal reference) without a df method.
double statement_df(const FitView& v, bool given, double df, int32_t last_effect) {
    if (given && df > 0) return df;
    if (!v.t_reference) return missing();
    if (last_effect >= 0 && size_t(last_effect) < v.effect_df.size() && !not_a_number(v.effect_df[size_t(last_effect)]))
        return v.effect_df[size_t(last_effect)];
    return v.residual_df;
}

// The confidence-limit columns every table of linear combinations shows;
// printed when `shown` (a table of one statement keeps the columns another
// statement of the step asks for in its data only).
void add_limit_columns(OutputTableContext* out, double* alpha, double* lower, double* upper, bool shown) {
    tbl_add_num_column_shown(out, alpha, 242, "Alpha", shown);
    tbl_add_num_column_shown(out, lower, 243, "Lower", shown);
    tbl_add_num_column_shown(out, upper, 244, "Upper", shown);
}

// Statistics of one row (or, with k > 1 and joint, the F test of k rows).
PelLCombRecord row_record(const FitView& v, const double* rows, int32_t k, double df, double alpha, bool limits,
                          int32_t sides, std::vector<double>* est_out, std::vector<double>* var_out) {
    PelLCombRecord r;
    r.row_count = k;
    r.column_count = v.p;
    r.all_column_count = v.p;
    r.coef_rows = rows;
    r.estimates = v.b.data();
    r.estimates_cov = v.cov.data();
    r.t_type = not_a_number(df) ? 0 : 1;
    r.one_row = k == 1;
    r.den_df = not_a_number(df) ? numeric::ordinary_missing() : df;
    r.alpha = alpha;
    r.want_limits = limits;
    r.p_sides = sides;
    r.cl_sides = sides;
    r.df_limit = 1e300;
    est_out->assign(size_t(k), 0.0);
    var_out->assign(size_t(k) * size_t(k + 1) / 2, 0.0);
    r.estimate_out = est_out->data();
    r.variance_out = var_out->data();
    test_statistics(&r);
    // The row buffers are the caller's; the record keeps only its results.
    r.estimate_out = r.variance_out = nullptr;
    r.coef_rows = nullptr;
    return r;
}

// The mean-scale values of a row through the fit's inverse link.
LinkEstimateRow mean_scale(PelFitContext* ctx, const PelLCombRecord& r, bool limits) {
    LinkEstimateRow m{};
    m.estimate = r.estimate;
    m.std_error = r.std_err;
    m.lower = limits ? r.lower : missing();
    m.upper = limits ? r.upper : missing();
    ilink_estimate(ctx, &m, true, limits);
    return m;
}

// Adjusted limits on the mean scale, inverse-linked as the unadjusted ones
// are; the open end of a one-sided row (sides -1 LOWER, 1 UPPER) takes the
// link's bound.
std::pair<double, double> adjusted_mean_limits(PelFitContext* ctx, const PelLCombRecord& r, double lower,
                                               double upper, int32_t sides) {
    PelLCombRecord at = r;
    at.lower = lower;
    at.upper = upper;
    const LinkEstimateRow m = mean_scale(ctx, at, true);
    if (ctx->link == 9) return {m.mean_lower, m.mean_upper};
    return {special_missing_class(ctx->link, sides, m.mean_lower, 1), special_missing_class(ctx->link, sides, m.mean_upper, 0)};
}

double number_or_missing(double x) { return std::isnan(x) || not_a_number(x) ? shown(x) : x; }

}  // namespace lcomb

}  // namespace ovr::peltrax

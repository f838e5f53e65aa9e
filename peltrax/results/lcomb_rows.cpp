// Coefficient rows of CONTRAST and ESTIMATE over the fixed-effects design
// columns (and, with a random part, over the random-effects solution), their
// divisors, their layout over a multinomial response's functions, and their
// estimability under the fit's column dependencies.

#include "peltrax/results/lcomb_internal.h"

namespace ovr::peltrax {

namespace lcomb {

const FitView& view_of(const FitView& v, const LCombStatement& st) { return st.joint.p > 0 ? st.joint : v; }

// The coefficient rows of a statement; false after its message.
bool statement_rows(PelFitContext* ctx, const FitView& v, LCombStatement* st) {
    const abi::StatementNode* n = st->node;
    const std::vector<const fx::EffectTerm*> terms = node_terms(ctx, n, kSlotFixedEffects);
    const std::vector<double> values = slot_list(n, kSlotValues);
    const std::vector<double> starts = slot_list(n, kSlotValueStarts);
    std::vector<double> row_starts = slot_list(n, kSlotRowValueStarts);
    if (row_starts.empty()) row_starts.push_back(0);
    st->rows = st->contrast ? int32_t(row_starts.size()) : int32_t(row_starts.size());
    ls::CoefRequest rq;
    rq.model = ctx->model;
    rq.nrows = st->rows;
    rq.fill_containing = 1;
    const size_t count = std::min(terms.size(), starts.size());
    rq.nentries = int32_t(count);
    std::vector<const fx::EffectTerm*> used(terms.begin(), terms.begin() + int64_t(count));
    ls::resolve_effect_terms(rq, used);
    std::vector<int32_t> row_of(count, 0);
    for (size_t t = 0; t < count; ++t) {
        const fx::EffectTerm* term = used[t];
        if (rq.effect_index[t] < 0 && term != nullptr && term->empty() && !ctx->model->no_intercept())
            rq.effect_index[t] = 0;
        if (rq.effect_index[t] < 0) {
            hostIssueMessage(kCataloguePeltrax, kMsgNoRows, st->contrast ? "CONTRAST" : "ESTIMATE");
            return false;
        }
        st->last_effect = rq.effect_index[t];
        const size_t from = size_t(std::max(0.0, starts[t]));
        const size_t to = t + 1 < starts.size() ? size_t(std::max(0.0, starts[t + 1])) : values.size();
        for (size_t k = from; k < std::min(to, values.size()); ++k) rq.values.push_back(values[k]);
        rq.value_ends.push_back(int32_t(rq.values.size()));
        for (size_t r = 0; r < row_starts.size(); ++r)
            if (row_starts[r] <= starts[t]) row_of[t] = int32_t(r);
    }
    for (int32_t r = 0; r < st->rows; ++r) {
        int32_t end = 0;
        for (size_t t = 0; t < count; ++t) end += row_of[t] <= r;
        rq.row_ends.push_back(end);
    }
    const auto rows = ls::build_coef_rows(rq, fx::host_message_sink());
    if (!rows || rows->columns < v.p || rows->rows != st->rows) {
        hostIssueMessage(kCataloguePeltrax, kMsgNoRows, st->contrast ? "CONTRAST" : "ESTIMATE");
        return false;
    }
    st->l.assign(size_t(st->rows) * size_t(v.p), 0.0);
    for (int32_t r = 0; r < st->rows; ++r)
        std::copy(rows->row(r), rows->row(r) + v.p, st->l.begin() + int64_t(r) * v.p);
    return true;
}

// DIVISOR= of an ESTIMATE: every row takes its value (the last value for
// rows past the list), and a row's own (DIVISOR=n) multiplies into it; a
// divisor of about 0 skips the statement.
bool apply_divisors(PelFitContext* ctx, const FitView& v, LCombStatement* st) {
    const std::vector<double> d = slot_list(st->node, kSlotEstimateDivisor);
    const std::vector<double> own = slot_list(st->node, kSlotRowDivisor);
    const std::vector<double> own_row = slot_list(st->node, kSlotRowDivisorRow);
    if (d.empty() && own.empty()) return true;
    const double tol = ctx->singular_tolerance > 0 ? ctx->singular_tolerance : 1e-12;
    auto given = [](double x) { return !(not_a_number(x) || std::isnan(x)); };
    std::vector<double> div(size_t(st->rows), 1.0);
    for (int32_t r = 0; r < st->rows && !d.empty(); ++r) {
        const double x = size_t(r) < d.size() ? d[size_t(r)] : d.back();
        if (given(x) && !(std::fabs(x) >= tol)) {
            const std::string& label = st->labels.empty() ? std::string() : st->labels.front();
            if (label.empty())
                hostIssueMessage(kCataloguePeltrax, kMsgDivisorZeroUnlabelled);
            else
                hostIssueMessage(kCataloguePeltrax, kMsgDivisorZero, int32_t(label.size()), label.c_str());
            return false;
        }
        if (given(x)) div[size_t(r)] = x;
    }
    // Only the first divisor a row gives counts.
    std::vector<uint8_t> seen(size_t(st->rows), 0);
    for (size_t k = 0; k < std::min(own.size(), own_row.size()); ++k) {
        const int64_t r = int64_t(own_row[k]) - 1;
        if (r < 0 || r >= st->rows || seen[size_t(r)]) continue;
        seen[size_t(r)] = 1;
        if (!given(own[k])) continue;
        if (!(std::fabs(own[k]) >= tol)) {
            hostIssueMessage(kCataloguePeltrax, kMsgDivisorZeroUnlabelled);
            return false;
        }
        div[size_t(r)] *= own[k];
    }
    for (int32_t r = 0; r < st->rows; ++r) {
        if (div[size_t(r)] == 1.0) continue;
        for (int32_t j = 0; j < v.p; ++j) st->l[size_t(r) * size_t(v.p) + size_t(j)] /= div[size_t(r)];
        if (!st->lr.empty()) {
            const size_t w = st->lr.size() / size_t(st->rows);
            for (size_t j = 0; j < w; ++j) st->lr[size_t(r) * w + j] /= div[size_t(r)];
        }
    }
    return true;
}

// The rows of a statement on a multinomial response over the estimates'
// layout. Cumulative links: built on the description switched to that
// layout, so that an intercept takes one coefficient per cut-point.
// Generalized logits: built over the design columns and laid over each
// response function; BYCATEGORY shows every function's rows, and the
// statement is not adjusted. A random-effects part is refused. False after
// a message.
bool multinomial_rows(PelFitContext* ctx, const FitView& v, const MultinomialLayout& mn, LCombStatement* st) {
    if (abi::node_flag(st->node, kFlagRandomPart)) {
        hostIssueMessage(kCataloguePeltrax, kMsgMultinomialRandomPart, st->contrast ? "CONTRAST" : "ESTIMATE");
        ctx->running_status = std::max(ctx->running_status, 4);
        return false;
    }
    if (mn.cumulative) {
        ResponseLevels r;
        r.levels = mn.functions() + 1;
        r.ordinal = true;
        save_response_levels(*ctx->model, r);
        const bool made = statement_rows(ctx, v, st);
        restore_response_levels(*ctx->model, r);
        return made && (st->contrast || apply_divisors(ctx, v, st));
    }
    if (!statement_rows(ctx, mn.design, st) || (!st->contrast && !apply_divisors(ctx, mn.design, st))) return false;
    st->given_rows = st->rows;
    st->l = function_rows(mn, st->l, st->rows);
    st->rows *= mn.functions();
    st->by_category = abi::node_flag(st->node, kFlagByCategory);
    st->adjust = 0;
    return true;
}

}  // namespace lcomb

namespace {

// Where an effect's random-effect columns lie in a subject's columns: the
// first, the count, and with the statement's own SUBJECT= effect in a
// one-subject group the replicates and the stride between them.
struct RandomColumns {
    int32_t first = 0, width = 0, replicates = 1, stride = 0;
    int32_t groups = 1, group_stride = 0;  // the blocks of a GROUP= effect's levels
};

// The columns of the effect `term` names; false when no G-side RANDOM
// statement uses the effect.
bool random_effect_columns(PelFitContext* ctx, const fx::EffectTerm* term, RandomColumns* out) {
    const GroupData* d = ctx->data;
    const RandomEffectsSetup* rs = d != nullptr ? d->random : nullptr;
    if (rs == nullptr || term == nullptr || ctx->session == nullptr) return false;
    int32_t at = 0;
    for (int32_t r = 0; r < ctx->random_count; ++r) {
        if (ctx->randoms[r].residual) continue;
        const fx::StatementEffectList* list = ctx->session->effect_list("RANDOM", r, 1);
        if (list == nullptr) continue;
        for (const fx::EffectTerm* t : list->effects.effects) {
            if (at >= rs->effect_count) return false;
            const RandomColumnEffect& c = rs->effects[at++];
            if (fx::compare_effect_terms(*t, *term) != 0) continue;
            out->first = c.block_start + c.column;
            out->width = c.width;
            out->replicates = std::max(c.subject_levels, 1);
            out->stride = c.block_width;
            out->groups = std::max(c.group_levels, 1);
            out->group_stride = out->replicates * c.block_width;
            return true;
        }
    }
    return false;
}

// The distinct GROUP= effects of the G-side RANDOM statements: the GROUP
// values of a random part weight the levels of one of them.
int32_t group_effect_count(const RandomEffectsSetup& rs) {
    std::vector<std::vector<int32_t>> seen;
    for (int32_t e = 0; e < rs.effect_count; ++e) {
        const RandomColumnEffect& c = rs.effects[e];
        if (c.group_class_count <= 0) continue;
        std::vector<int32_t> vars(c.group_vars, c.group_vars + std::min(c.group_class_count, kMaxEffectVars));
        std::sort(vars.begin(), vars.end());
        if (std::find(seen.begin(), seen.end(), vars) == seen.end()) seen.push_back(std::move(vars));
    }
    return int32_t(seen.size());
}

}  // namespace

namespace lcomb {

// The coefficients after the vertical bar laid out over the random-effects
// solution: per row, for each subject, the subject's columns. Each
// coefficient is weighted by the SUBJECT value of its subject (0 past the
// values given) times the GROUP value of the only block, or spread evenly
// over the subjects when no SUBJECT values are given. False after a
// message.
bool random_rows(PelFitContext* ctx, LCombStatement* st) {
    const abi::StatementNode* n = st->node;
    const char* kind = st->contrast ? "CONTRAST" : "ESTIMATE";
    const int32_t q = ctx->re_count;
    const bool pl = ctx->method_code == kMethodRspl || ctx->method_code == kMethodMspl ||
                    ctx->method_code == kMethodRmpl || ctx->method_code == kMethodMmpl;
    const bool integral = ctx->method == kMethodLaplace || ctx->method == kMethodQuad;
    if (!(pl || integral) || q <= 0 || ctx->re_solution == nullptr || ctx->re_solution_length < q ||
        ctx->re_solution_length % q != 0 || ctx->data == nullptr || ctx->data->random == nullptr) {
        hostIssueMessage(kCataloguePeltrax, kMsgRandomPart, kind);
        return false;
    }
    const int32_t subjects = int32_t(ctx->re_solution_length / q);
    const std::vector<const fx::EffectTerm*> terms = node_terms(ctx, n, kSlotRandomEffects);
    const std::vector<double> values = slot_list(n, kSlotRandomValues);
    const std::vector<double> starts = slot_list(n, kSlotRandomStarts);
    std::vector<double> row_starts = slot_list(n, kSlotRowRandomStarts);
    if (row_starts.empty()) row_starts.assign(1, 0.0);
    const std::vector<double> subject = slot_list(n, kSlotSubjectValues);
    const std::vector<double> group = slot_list(n, kSlotGroupValues);
    struct Entry {
        int32_t row;
        RandomColumns at;
        std::vector<double> coef;
    };
    std::vector<Entry> entries;
    int32_t levels = subjects;
    const size_t count = std::min(terms.size(), starts.size());
    for (size_t t = 0; t < count; ++t) {
        Entry e{};
        if (!random_effect_columns(ctx, terms[t], &e.at)) {
            hostIssueMessage(kCataloguePeltrax, st->contrast ? kMsgRandomPart : kMsgNotRandomEffect, kind);
            return false;
        }
        if (subjects <= 1) levels = std::max(levels, e.at.replicates);
        for (size_t r = 0; r < row_starts.size(); ++r)
            if (row_starts[r] <= starts[t]) e.row = int32_t(r);
        e.row = std::min(e.row, st->rows - 1);
        const size_t from = size_t(std::max(0.0, starts[t]));
        const size_t to = std::min(t + 1 < starts.size() ? size_t(std::max(0.0, starts[t + 1])) : values.size(),
                                   values.size());
        for (size_t k = from; k < to && int32_t(k - from) < e.at.width; ++k) e.coef.push_back(values[k]);
        entries.push_back(std::move(e));
    }
    if (!subject.empty() && levels <= 1) {
        hostIssueMessage(kCataloguePeltrax, kMsgSubjectValues, kind);
        return false;
    }
    if (!group.empty() && group_effect_count(*ctx->data->random) > 1) {
        hostIssueMessage(kCataloguePeltrax, kMsgGroupValues);
        return false;
    }
    auto weight = [&](int32_t level) {
        return subject.empty() ? 1.0 / std::max(levels, 1)
                               : size_t(level) < subject.size() ? subject[size_t(level)] : 0.0;
    };
    // The GROUP values weight the blocks of the GROUP= levels in turn (0
    // past the values given); without them the levels share the
    // coefficient evenly.
    auto group_weight = [&](int32_t level, int32_t levels_of_group) {
        if (group.empty()) return 1.0 / std::max(levels_of_group, 1);
        return size_t(level) < group.size() ? group[size_t(level)] : 0.0;
    };
    st->lr.assign(size_t(st->rows) * size_t(subjects) * size_t(q), 0.0);
    for (const Entry& e : entries) {
        // The fit's subjects, or the replicates of a statement's own
        // SUBJECT= effect within the one subject of the group.
        const int32_t reps = subjects > 1 ? 1 : e.at.replicates;
        for (int32_t i = 0; i < subjects; ++i)
            for (int32_t gl = 0; gl < e.at.groups; ++gl)
                for (int32_t rep = 0; rep < reps; ++rep) {
                    const double w = weight(subjects > 1 ? i : rep) * group_weight(gl, e.at.groups);
                    double* li = st->lr.data() + (size_t(e.row) * size_t(subjects) + size_t(i)) * size_t(q);
                    for (size_t k = 0; k < e.coef.size(); ++k) {
                        const int64_t col = int64_t(e.at.first) + int64_t(gl) * e.at.group_stride +
                                            int64_t(rep) * e.at.stride + int64_t(k);
                        if (col < q) li[col] += w * e.coef[k];
                    }
                }
    }
    return true;
}

// The subjects' terms of the fit as the df routines read them (no rows).
RandomRowsFit subjects_fit(const SubjectPredictionTerms& pt, const std::vector<int32_t>& kept) {
    RandomRowsFit f;
    f.kept = &kept;
    f.q = pt.r;
    f.subjects = pt.subjects;
    f.a = pt.a.data();
    f.b = pt.b.data();
    f.g = pt.g.data();
    return f;
}

std::vector<int32_t> estimability(const FitView& v, const std::vector<double>& l, int32_t rows, double tol) {
    std::vector<int32_t> flags(size_t(rows), 0);
    fx::CoefRows cr(nullptr, rows, v.p);
    cr.data = l;
    ls::check_estimable(cr, v.h.data(), tol, flags.data());
    return flags;
}

// L b and the packed covariance L C L' of k rows; the entries of rows not
// estimable are 0.
void rows_estimates(const FitView& v, const std::vector<double>& l, int32_t k, const std::vector<int32_t>& flags,
                    std::vector<double>* est, std::vector<double>* cov) {
    const int32_t p = v.p;
    est->assign(size_t(k), 0.0);
    cov->assign(size_t(k) * size_t(k + 1) / 2, 0.0);
    std::vector<double> work(static_cast<size_t>(p));
    numeric::packed_quad_forms(v.cov.data(), p, l.data(), k, cov->data(), work.data(), 0);
    for (int32_t i = 0; i < k; ++i) {
        for (int32_t c = 0; c < p; ++c) (*est)[size_t(i)] += l[size_t(i) * size_t(p) + size_t(c)] * v.b[size_t(c)];
        if (!flags[size_t(i)]) continue;
        (*est)[size_t(i)] = 0;
        for (int32_t j = 0; j < k; ++j) (*cov)[size_t(i >= j ? packed_index(i, j) : packed_index(j, i))] = 0;
    }
}

}  // namespace lcomb

bool rows_estimable(PelFitContext* ctx, const std::vector<double>& l, int32_t rows, std::vector<int32_t>* flags) {
    FitView v;
    const bool made = ctx->dist == kDistMultinomial ? design_dependencies(ctx, &v) : make_fit_view(ctx, &v);
    if (!made || l.size() != size_t(rows) * size_t(v.p)) return false;
    *flags = estimability(v, l, rows, 1e-4);
    return true;
}

}  // namespace ovr::peltrax

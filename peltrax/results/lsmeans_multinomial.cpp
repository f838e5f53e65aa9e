// LS-means of a multinomial response: rows over the design columns of one
// response function laid over the estimates of each function.

#include "peltrax/results/lcomb_internal.h"

namespace ovr::peltrax {

namespace {

// The requests of an LSMEANS statement that a multinomial response does
// not serve: differences against the average (ANOM), step-down, letters,
// tests, slices, COV, CORR, E, odds and plots.
bool multinomial_lsmeans_ignores(const LsmStatement& st) {
    const abi::StatementNode* n = st.node;
    const LsmPlotOptions& pl = st.plots;
    return (st.diff && st.diff_kind == 2) || st.stepdown.type != kStepDownNone || st.lines || st.ftest ||
           st.cov || st.corr || st.coef || abi::node_flag(n, kLsmFlagOdds) || abi::node_flag(n, kLsmFlagOddsRatio) ||
           !st.slices.empty() || !st.slicediffs.empty() || pl.anom || pl.diff ||
           pl.control || pl.mean;
}

}  // namespace

namespace lcomb {

// LSMEANS on a multinomial response. The LS-means of each effect are formed
// over the design columns of one response function and laid over each
// (cumulative links: per cut-point, whose intercept the row takes;
// generalized logits: per logit), function by function, the response-level
// column naming the function. ILINK: the cumulative probability through the
// link, or the probability of the logit's category from every logit at the
// LS-mean (softmax) with its delta-method error. DIFF: the differences of
// all pairs or against a control, per generalized logit, and once for
// cumulative links, whose differences do not depend on the cut-point;
// ADJUST= adjusts them.
void multinomial_lsmeans(PelFitContext* ctx, const FitView& design, const FitView& v, const MultinomialLayout& mn,
                         const std::vector<LsmStatement>& stmts,
                         const std::vector<std::pair<size_t, int32_t>>& items, const std::vector<double>& factors,
                         const fx::EffectColumnWeights& weights) {
    const fx::ModelDesc& md = *ctx->model;
    if (std::any_of(stmts.begin(), stmts.end(), multinomial_lsmeans_ignores)) {
        hostIssueMessage(kCataloguePeltrax, kMsgMultinomialLsmeans);
        ctx->running_status = std::max(ctx->running_status, 4);
    }
    PelLabelArea* a = label_area(ctx);
    if (a->effect_width_all == 0) label_column_widths(ctx);
    OutputTableContext* out = ctx->output;
    const int32_t w = v.p, functions = mn.functions();
    const int32_t classes = int32_t(md.class_vars.size());
    ResponseLevelColumn level(ctx);
    double est = 0, se = 0, df = 0, t = 0, prob = 0, alpha = 0, lower = 0, upper = 0;
    double mu = 0, mu_se = 0, mu_lower = 0, mu_upper = 0, adjp = 0, adj_lower = 0, adj_upper = 0;
    for (const auto& [s, effect] : items) {
        const LsmStatement& st = stmts[s];
        // A SLICE statement asks for slices only, which are not served here
        // (noted above), unless it asks for the LS-means too.
        if (!st.show_means) continue;
        const fx::EffectEntry& e = md.effects[size_t(effect)];
        EffectRows er;
        if (!effect_rows(ctx, design, st, effect, factors, weights, st.margins, &er)) continue;
        const int32_t n = er.n;
        const std::vector<double> l = function_rows(mn, er.l, n);
        std::vector<int32_t> flags;
        for (int32_t f = 0; f < functions; ++f) flags.insert(flags.end(), er.flags.begin(), er.flags.end());
        // The effect's name and its CLASS variables' level cells.
        const int32_t effect_width = std::max(int32_t(e.name.size()), 1);
        char* effect_cell = text_buffer(ctx, effect_width);
        put_text(effect_cell, effect_width, e.name.data(), int32_t(e.name.size()));
        std::vector<char*> cells(size_t(classes), nullptr), second(size_t(classes), nullptr);
        std::vector<int32_t> widths(size_t(classes), 0);
        for (int32_t c : e.class_vars) {
            if (c < 0 || c >= classes) continue;
            widths[size_t(c)] = std::max(a->width_fixed[c], 1);
            cells[size_t(c)] = text_buffer(ctx, widths[size_t(c)]);
            second[size_t(c)] = text_buffer(ctx, widths[size_t(c)]);
        }
        auto level_columns = [&](const std::vector<char*>& into, const char* prefix) {
            for (int32_t c = 0; c < classes; ++c) {
                if (into[size_t(c)] == nullptr) continue;
                const std::string name = prefix + md.class_vars[size_t(c)].name;
                tbl_add_text_column_titled(out, widths[size_t(c)], into[size_t(c)], name.data(),
                                           int32_t(name.size()), name.c_str());
            }
        };

        tbl_new_table(out, nullptr, 660, "LSMeans", 0);
        tbl_add_text_column(out, effect_width, effect_cell, 236, "Effect");
        level.add(out);
        level_columns(cells, "");
        tbl_add_num_column(out, &est, 237, "Estimate");
        tbl_add_num_column(out, &se, 238, "StdErr");
        tbl_add_num_column(out, &df, 239, "DF");
        tbl_add_num_column(out, &t, 240, "tValue");
        tbl_add_num_column(out, &prob, 241, "Probt");
        if (st.ilink) {
            tbl_add_num_column(out, &mu, 682, "Mu");
            tbl_add_num_column(out, &mu_se, 683, "StdErrMu");
        }
        if (st.cl) {
            add_limit_columns(out, &alpha, &lower, &upper);
            if (st.ilink) {
                tbl_add_num_column(out, &mu_lower, 684, "LowerMu");
                tbl_add_num_column(out, &mu_upper, 685, "UpperMu");
            }
        }
        tbl_set_int_attr(out, "printeffect", 0);
        tbl_end_columns(out);
        tbl_bind_template(out, "Vell.Peltrax.LSMeans");
        for (int32_t r = 0; r < functions * n; ++r) {
            const int32_t f = r / n, i = r % n;
            level.put(mn.function_level[size_t(f)]);
            copy_levels(ctx, e, effect, i, cells, widths);
            alpha = st.alpha;
            est = se = df = t = prob = lower = upper = mu = mu_se = mu_lower = mu_upper = missing();
            if (!flags[size_t(r)]) {
                std::vector<double> eo, vo;
                const PelLCombRecord rec =
                    row_record(v, l.data() + size_t(r) * size_t(w), 1, er.ddf, st.alpha, st.cl, 0, &eo, &vo);
                est = rec.estimate;
                se = number_or_missing(rec.std_err);
                df = not_a_number(er.ddf) ? special_missing(kMissingPlusInfinity) : er.ddf;
                t = number_or_missing(rec.stat);
                prob = number_or_missing(rec.p_value);
                if (st.cl) {
                    lower = rec.lower;
                    upper = rec.upper;
                }
                if (st.ilink && mn.cumulative) {
                    const LinkEstimateRow m = mean_scale(ctx, rec, st.cl);
                    mu = m.mean;
                    mu_se = m.mean_std_error;
                    mu_lower = st.cl ? m.mean_lower : missing();
                    mu_upper = st.cl ? m.mean_upper : missing();
                } else if (st.ilink) {
                    const CategoryMean m =
                        category_row_mean(v, l, flags, functions, n, i, f, st.cl, st.alpha, er.ddf);
                    mu = m.mu;
                    mu_se = m.std_err;
                    mu_lower = m.lower;
                    mu_upper = m.upper;
                }
            }
            tbl_emit_row(out);
        }
        tbl_close_table(out);

        // The pairs: all of them, or each level against the control (the
        // first level unless DIFF= names one).
        const bool to_control = st.diff_kind >= 3;
        int32_t control = 0;
        if (st.diff && to_control && !st.control.empty()) {
            control = int32_t(st.control.size()) == e.class_count()
                          ? ls::lookup_level_values(int32_t(st.control.size()), st.control, 0, md, e,
                                                    fx::host_message_sink())
                          : -1;
            if (control < 0 && int32_t(st.control.size()) != e.class_count())
                hostIssueMessage(kCataloguePeltrax, kMsgControlCount, int32_t(e.name.size()), e.name.data());
        }
        std::vector<std::pair<int32_t, int32_t>> pairs;
        for (int32_t i = 0; i < n && control >= 0; ++i)
            for (int32_t j = i + 1; j < n; ++j) {
                if (!to_control) pairs.push_back({i, j});
                else if (i == control) pairs.push_back({j, i});
                else if (j == control) pairs.push_back({i, j});
            }
        std::sort(pairs.begin(), pairs.end());
        // CONTROLL tests level - control < 0 (upper limits), CONTROLU > 0.
        const int32_t sides = st.diff_kind == 4 ? -1 : st.diff_kind == 5 ? 1 : 0;
        if (st.diff && st.diff_kind != 2 && !pairs.empty()) {
            // The differences: per generalized logit, or once (over the
            // first cut-point, whose intercepts cancel).
            const int32_t tables_of = mn.cumulative ? 1 : functions;
            char* adjustment = text_buffer(ctx, 12);
            std::vector<char> title(e.name.size() + 64, ' '), name(e.name.size() + 64, ' ');
            const int32_t name_length = format_message(name.data(), int32_t(name.size()), kMsgDiffsLabel,
                                                       int32_t(e.name.size()), e.name.data());
            const int32_t title_length = format_message(title.data(), int32_t(title.size()), kMsgDiffsTitle,
                                                        int32_t(e.name.size()), e.name.data());
            const DiffCells dc{&est, &se, &df, &t, &prob, &alpha, &lower, &upper, &adjp, &adj_lower, &adj_upper,
                               adjustment, 12, nullptr, false};
            // Every function's differences in one table.
            std::vector<Adjusted> adj(static_cast<size_t>(tables_of));
            const int32_t kind = !to_control          ? kCompareAllPairs
                                 : st.diff_kind == 3 ? kCompareControl
                                 : st.diff_kind == 5 ? kCompareControlUpper
                                                     : kCompareControlLower;
            for (int32_t f = 0; f < tables_of && st.adjust != 0; ++f) {
                const std::vector<double> lf(l.begin() + int64_t(f) * n * w, l.begin() + int64_t(f + 1) * n * w);
                std::vector<double> means, mean_cov;
                rows_estimates(v, lf, n, er.flags, &means, &mean_cov);
                adj[size_t(f)] = run_adjustment(ctx, st.adjust, kind, control, kSidesBoth, lf, n, w, means,
                                                mean_cov, er.ddf, st.alpha, int32_t(pairs.size()), st.node);
            }
            tbl_new_table(out, name.data(), std::max(name_length, 1), "Diffs", 0);
            tbl_set_text_attr(out, "Title", title.data(), std::max(title_length, 0));
            tbl_add_text_column(out, effect_width, effect_cell, 236, "Effect");
            if (!mn.cumulative) level.add(out);
            level_columns(cells, "");
            level_columns(second, "_");
            const bool adjusted = st.adjust != 0;
            add_difference_columns(out, dc, nullptr, sides != 0, DiffColumns{adjusted, st.cl, adjusted, st.cl});
            tbl_set_int_attr(out, "printeffect", 0);
            tbl_end_columns(out);
            tbl_bind_template(out, "Vell.Peltrax.Diffs");
            for (int32_t f = 0; f < tables_of; ++f) {
                const Adjusted& af = adj[size_t(f)];
                put_text(adjustment, 12, af.name.c_str(), int32_t(af.name.size()));
                if (!mn.cumulative) level.put(mn.function_level[size_t(f)]);
                for (size_t d = 0; d < pairs.size(); ++d) {
                    const auto [i, j] = pairs[d];
                    copy_levels(ctx, e, effect, i, cells, widths);
                    copy_levels(ctx, e, effect, j, second, widths);
                    std::vector<double> ld(static_cast<size_t>(w));
                    const double* li = l.data() + (size_t(f) * size_t(n) + size_t(i)) * size_t(w);
                    const double* lj = l.data() + (size_t(f) * size_t(n) + size_t(j)) * size_t(w);
                    for (int32_t c = 0; c < w; ++c) ld[size_t(c)] = li[c] - lj[c];
                    const bool estimable = estimability(v, ld, 1, st.singular)[0] == 0;
                    difference_statistics(v, ld, er.ddf, st.alpha, st.cl, sides, estimable, af, d, dc);
                    tbl_emit_row(out);
                }
            }
            close_adjusted_table(out, adjusted ? adjusted_title(kMsgAdjustedTitle, adj.front().name) : std::string());
            release_block(adjustment);
        }
        release_block(effect_cell);
        for (int32_t c = 0; c < classes; ++c) {
            release_block(cells[size_t(c)]);
            release_block(second[size_t(c)]);
        }
    }
}

}  // namespace lcomb

}  // namespace ovr::peltrax

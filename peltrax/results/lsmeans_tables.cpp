// The LSMEANS statements of a step: the LSMeans and Diffs tables of each
// effect with their adjustments, margins, AT values and odds, slices
// (SLICE= tests and SLICEDIFF= differences), COV/CORR/E, and the plots.

#include "peltrax/results/lcomb_internal.h"

namespace ovr::peltrax {

// Works in two passes. The first reads each statement and resolves its effects into items,
// gathering step-wide flags, widths and column counts. The second goes through the items and
// writes their tables. The flags must be complete before a table is opened, because a table
// carries the columns asked for anywhere in the step and merely hides those its own statement did
// not request. The function returns 0 on every path; problems show up as messages and, for some,
// in running_status.
int32_t lsmeans_statements(PelFitContext* ctx) {
    FitView v;
    // A multinomial response: the rows are formed over the design columns
    // (v, the design's own view) and read over the estimates' layout.
    FitView layout;
    MultinomialLayout mn;
    if (ctx->counts == nullptr) return 0;
    if (ctx->dist == kDistMultinomial) {
        // v and layout are two views of one multinomial fit, and v is replaced by the design's
        // view only once both could be built. If they could not, the LSMEANS request is reported
        // as skipped and no statement is read.
        if (!multinomial_view(ctx, &layout, &mn)) {
            multinomial_skips(ctx, {"LSMEANS"});
            return 0;
        }
        v = mn.design;
    } else if (!make_fit_view(ctx, &v)) {
        return 0;
    }
    const fx::ModelDesc& md = *ctx->model;
    const int32_t p = v.p;
    std::vector<LsmStatement> stmts;
    LsmNotes notes;
    for (const abi::StatementNode* n = ctx->counts->first_node; n != nullptr; n = n->next) {
        // Keywords are matched on their leading letters. LSMESTIMATE parts from LSMEANS at the
        // fifth letter and is not taken here, while whatever begins with SLICE goes through the
        // same reader as LSMEANS.
        const bool lsmeans = std::strncmp(n->keyword, "LSMEAN", 6) == 0 && std::strncmp(n->keyword, "LSMEST", 6) != 0;
        if (!lsmeans && std::strncmp(n->keyword, "SLICE", 5) != 0) continue;
        // The position in stmts identifies a statement from here on: items store that index and
        // the slice code receives it. The vector must therefore not be reordered or shortened
        // after this loop.
        stmts.push_back(read_lsmeans(ctx, n, &notes));
    }
    if (stmts.empty()) return 0;

    PelLabelArea* a = label_area(ctx);
    // A zero width marks label widths that have not been worked out yet. This has to come before
    // the level cells are allocated, since their sizes are taken from the same label area.
    if (a->effect_width_all == 0) label_column_widths(ctx);
    // These flags are raised only by effects that resolve to an item, so a statement whose effects
    // are all rejected adds no limit, odds or adjustment columns to the tables of the others.
    bool any_cl = false, any_ilink = false, any_diff = false, any_adjust = false, any_control_sided = false;
    bool any_odds = false, any_odds_ratio = false, any_stepdown = false;
    bool any_two_sided = false, any_slice_sided = false, any_slice_two_sided = false;
    int32_t effect_width = 1;
    // The Cov and Corr columns: as many as the most LS-means of an effect of
    // a statement that asks for them.
    int32_t cov_columns = 0, corr_columns = 0;
    using Item = LsmItem;
    std::vector<Item> items;
    for (size_t s = 0; s < stmts.size(); ++s) {
        const LsmStatement& st = stmts[s];
        for (const fx::EffectTerm* t : st.effects) {
            // Each effect is resolved alone through a one-entry request. An empty result becomes
            // -1, which the test below must check before the index is used on md.effects.
            ls::CoefRequest rq;
            rq.model = ctx->model;
            rq.nentries = 1;
            ls::resolve_effect_terms(rq, {t});
            const int32_t e = rq.effect_index.empty() ? -1 : rq.effect_index[0];
            if (e < 0 || fx::is_non_classification_effect(md, e)) {
                // Not in the model; a constructed effect that is not a
                // classification effect; continuous variables or no levels.
                if (e < 0) {
                    hostIssueMessage(kCataloguePeltrax, kMsgNotLsmTarget);
                } else {
                    const std::string& name = md.effects[size_t(e)].name;
                    if (!md.effects[size_t(e)].construct_refs.empty())
                        hostIssueMessage(kCataloguePeltrax, kMsgNotClassificationEffect, int32_t(name.size()),
                                         name.c_str(), "LSMEANS");
                    else
                        hostIssueMessage(kCataloguePeltrax, kMsgNoLevels, int32_t(name.size()), name.c_str());
                }
                // A rejected effect raises the status to at least 4 and is dropped, while the
                // remaining effects of the statement are still processed.
                ctx->running_status = std::max(ctx->running_status, 4);
                continue;
            }
            // Items are added statement by statement, so those of one statement stand next to each
            // other. The main loop relies on this to notice when a statement ends. An effect named
            // in two statements gives two items.
            items.push_back({s, e});
            effect_width = std::max(effect_width, int32_t(md.effects[size_t(e)].name.size()));
            // The matrix columns are sized for the largest effect that asks for them. With COV on
            // effects of 3 and 5 levels, both tables get Cov1 to Cov5.
            const int32_t levels = md.effects[size_t(e)].combination_count;
            if (st.cov) cov_columns = std::max(cov_columns, levels);
            if (st.corr) corr_columns = std::max(corr_columns, levels);
            any_cl = any_cl || st.cl;
            any_ilink = any_ilink || st.ilink;
            any_diff = any_diff || st.diff;
            any_adjust = any_adjust || (st.diff && st.adjust != 0);
            any_odds = any_odds || st.odds;
            any_odds_ratio = any_odds_ratio || st.odds_ratio;
            any_stepdown = any_stepdown || st.stepdown.type != kStepDownNone;
            // Kinds 4 and 5 are the one-sided comparisons with a control; lower kinds are
            // two-sided. Both flags are kept because the tails column is needed only when a step
            // has the two sorts together.
            if (st.diff) (st.diff_kind >= 4 ? any_control_sided : any_two_sided) = true;
            if (!st.slicediffs.empty())
                (st.slicediff_type >= 4 ? any_slice_sided : any_slice_two_sided) = true;
        }
    }
    // No text buffer has been allocated yet, so leaving here has nothing to release. The same
    // holds for the multinomial return further down.
    if (items.empty()) return 0;
    const std::vector<double> factors = effect_factors(ctx);
    const fx::EffectColumnWeights weights = constructed_weights(ctx, nullptr);
    // Observed margins (the input data's column counts), the Margins text
    // and the covariate values of the AtVar columns.
    bool any_margins = false, any_bylevel = false, any_at = false;
    // Unlike the flags above, these three are taken over all statements, including those left
    // without an item.
    for (const LsmStatement& st : stmts) {
        any_margins = any_margins || st.obs_margins;
        any_bylevel = any_bylevel || st.bylevel;
        any_at = any_at || st.at;
    }
    std::vector<double> column_counts;
    // Picks the statements whose margins are the input data's own: observed margins, not by level,
    // and no separate data set named. They all share one set of counts, and the data are counted
    // only if at least one such statement exists. The statements keep a pointer to column_counts,
    // so that vector must outlive their use.
    auto input_margins = [](const LsmStatement& x) { return x.obs_margins && !x.bylevel && x.margins_data == nullptr; };
    if (std::any_of(stmts.begin(), stmts.end(), input_margins) && observed_column_counts(ctx, &column_counts))
        for (LsmStatement& st : stmts)
            if (input_margins(st)) st.margins = &column_counts;
    // The multinomial branch writes its own tables. It comes after the margins step because the
    // statements it receives must already point at their column counts.
    if (mn.on) {
        std::vector<std::pair<size_t, int32_t>> effects;
        for (const Item& it : items) effects.push_back({it.statement, it.effect});
        multinomial_lsmeans(ctx, v, layout, mn, stmts, effects, factors, weights);
        return 0;
    }
    // Nine leaves room for the eight letters of \"Balanced\" and one more. A data set name of 17
    // characters widens the column to 18.
    int32_t margins_width = 9;
    for (LsmStatement& st : stmts) {
        if (!st.obs_margins) continue;
        st.margins_name = fx::margins_data_set_name(st.margins_data != nullptr ? st.margins_data : ctx->input);
        margins_width = std::max(margins_width, int32_t(st.margins_name.size()) + 1);
    }
    // A null cell means that no statement asks for the column; margin_cells tests the pointer
    // before it writes.
    char* margins_cell = any_margins ? text_buffer(ctx, margins_width) : nullptr;
    char* bylevel_cell = any_bylevel ? text_buffer(ctx, 8) : nullptr;
    std::vector<double> mean_covariates;
    if (any_at) effect_values_at(ctx, {}, {}, &mean_covariates);
    // The AtVar columns are bound to the addresses of these elements, so the vector must keep its
    // size once a table has been opened.
    std::vector<double> at_cells(md.cont_vars.size(), 0.0);
    // Margins, ByLevel and one AtVar column per continuous variable, as the
    // statements ask for them.
    auto margin_columns = [&]() {
        // The LSMeans and Diffs tables both call this, and the slice and lines tables are handed
        // it too, so the margin columns come in the same order wherever they are added.
        if (any_margins) tbl_add_text_column(ctx->output, margins_width, margins_cell, 661, "Margins");
        if (any_bylevel) tbl_add_text_column(ctx->output, 8, bylevel_cell, 673, "ByLevel");
        for (size_t c = 0; any_at && c < md.cont_vars.size(); ++c) {
            const std::string& name = md.cont_vars[c].name;
            tbl_add_num_column_titled(ctx->output, &at_cells[c], name.data(), int32_t(name.size()), name.c_str(),
                                      "AtVar");
        }
    };
    // Their cells for a row of statement st: the AT values, else a
    // covariate's own coefficient in a BYLEVEL row (row null: missing), else
    // its mean.
    auto margin_cells = [&](const LsmStatement& st, const double* row) {
        if (margins_cell != nullptr) {
            const std::string& text = st.obs_margins ? st.margins_name : std::string("Balanced");
            put_text(margins_cell, margins_width, text.data(), int32_t(text.size()));
        }
        if (bylevel_cell != nullptr) put_text(bylevel_cell, 8, st.bylevel ? "Yes" : "No", st.bylevel ? 3 : 2);
        for (size_t c = 0; any_at && c < at_cells.size(); ++c) {
            if (st.at) {
                at_cells[c] = st.covariates[c];
            } else if (st.bylevel) {
                // The covariate's own column is looked up in the row. A lookup that gives no
                // column within 0 to p - 1 yields a missing value instead of reading outside the
                // row.
                const int32_t col = covariate_column(md, c);
                at_cells[c] = row != nullptr && col >= 0 && col < p ? row[col] : missing();
            } else {
                at_cells[c] = c < mean_covariates.size() ? mean_covariates[c] : missing();
            }
        }
    };

    // Buffers of both tables.
    char* effect_cell = text_buffer(ctx, effect_width);
    // The Adjustment column: room for the longest method text a statement
    // can show (the step-down texts are the long ones).
    int32_t adjustment_width = 12;
    // The widest step-down text is found by measuring the messages 1101 to 1158, so the width is
    // settled before it is known which of them a table will show.
    if (any_stepdown)
        for (int32_t m = 1101; m <= 1158; ++m)
            adjustment_width = std::max(adjustment_width, int32_t(message_text(m).size()));
    char* adjustment = text_buffer(ctx, adjustment_width);
    // Five letters and a closing zero. The rows below copy exactly five characters, which leaves
    // the zero in place.
    char tails[6] = {};
    // The three vectors run parallel and are indexed by CLASS variable. A null cell marks a
    // variable that no item uses, and the code that adds columns, writes \"Avg\" or releases
    // buffers tests for it.
    LevelColumns lv;
    const int32_t classes = int32_t(md.class_vars.size());
    lv.cells.assign(size_t(classes), nullptr);
    lv.second.assign(size_t(classes), nullptr);
    lv.widths.assign(size_t(classes), 0);
    std::vector<bool> used_var(size_t(classes), false);
    // The variables are collected over all items, so the tables of the step share one set of level
    // columns even where an effect uses only some of them.
    for (const Item& it : items)
        for (int32_t c : md.effects[size_t(it.effect)].class_vars)
            if (c >= 0 && c < classes) used_var[size_t(c)] = true;
    // ANOM differences show "Avg" in the second level's cells.
    const bool any_anom = std::any_of(stmts.begin(), stmts.end(),
                                      [](const LsmStatement& s) { return s.diff && s.diff_kind == 2; });
    for (int32_t c = 0; c < classes; ++c) {
        if (!used_var[size_t(c)]) continue;
        lv.widths[size_t(c)] = std::max(a->width_fixed[c], any_anom ? 3 : 1);
        lv.cells[size_t(c)] = text_buffer(ctx, lv.widths[size_t(c)]);
        lv.second[size_t(c)] = text_buffer(ctx, lv.widths[size_t(c)]);
    }
    // The table columns are bound to these variables. A row is written by filling them and then
    // calling tbl_emit_row, so they must stay alive while a table is open, and a value not reset
    // would be repeated in the next row. The LSMeans and Diffs tables reuse the same variables,
    // one table after the other.
    double est = 0, se = 0, df = 0, t = 0, prob = 0, alpha = 0, lower = 0, upper = 0;
    double mu = 0, mu_se = 0, mu_lower = 0, mu_upper = 0, adjp = 0, adj_lower = 0, adj_upper = 0;
    double odds = 0, odds_lower = 0, odds_upper = 0;
    std::vector<double> cov_cells(static_cast<size_t>(cov_columns)), corr_cells(static_cast<size_t>(corr_columns));
    // A spline in the model may leave LS-means without AT values not
    // estimable: said once.
    const bool spline_model = std::any_of(md.constructs.begin(), md.constructs.end(),
                                          [](const fx::ConstructedVar& c) { return c.kind == fx::kKindSpline; });
    bool noted_spline = false;
    // The fit's singularity tolerance is used when it is positive; otherwise 1e-12 takes its
    // place.
    const double tol = ctx->singular_tolerance > 0 ? ctx->singular_tolerance : 1e-12;
    const bool constructed_effects = models_have_constructed_effects(ctx);
    OddsCells odds_cells;
    OutputTableContext* out = ctx->output;

    // The level columns of the CLASS variables the tables of the step use;
    // with `printed`, only those variables' are printed (an effect's own).
    auto level_columns = [&](const std::vector<char*>& cells, const char* prefix,
                             const std::vector<int32_t>* printed = nullptr) {
        for (int32_t c = 0; c < classes; ++c) {
            if (cells[size_t(c)] == nullptr) continue;
            const std::string name = prefix + md.class_vars[size_t(c)].name;
            const bool shown =
                printed == nullptr || std::find(printed->begin(), printed->end(), c) != printed->end();
            tbl_add_text_column_titled_shown(out, lv.widths[size_t(c)], cells[size_t(c)], name.data(),
                                             int32_t(name.size()), name.c_str(), shown);
        }
    };

    // The LS-means rows of an item. OBSMARGINS= another data set: its
    // margins for the item's effect; an effect whose margins cannot be read
    // (the margins pass says why) has no LS-means.
    auto item_rows = [&](const Item& it, EffectRows* er) {
        // False means that the item has no rows and the caller must skip it. other_margins lives
        // only during this call, so effect_rows has to finish with it before returning; the
        // results travel in er.
        const LsmStatement& st = stmts[it.statement];
        std::vector<double> other_margins;
        const std::vector<double>* margins = st.margins;
        if (st.margins_data != nullptr) {
            HostVarDescriptor *response = nullptr, *weight = nullptr, *freq = nullptr;
            // Response, weight and frequency variables are optional. A number of zero or less
            // means the fit has none, and its descriptor stays null in the call below.
            if (ctx->response_var > 0) hostGetVariableDescriptor(ctx->input, ctx->response_var, &response);
            if (ctx->weight_var > 0) hostGetVariableDescriptor(ctx->input, ctx->weight_var, &weight);
            if (ctx->freq_var > 0) hostGetVariableDescriptor(ctx->input, ctx->freq_var, &freq);
            if (!fx::data_set_margins(md, it.effect, ctx->input, st.margins_data, response, fx::host_message_sink(),
                                      &other_margins, weight, freq))
                return false;
            margins = &other_margins;
        }
        return effect_rows(ctx, v, st, it.effect, factors, weights, margins, er);
    };

    // The slice tables read the step's columns and cells.
    LsmSteps slice_state;
    // The slice state holds pointers to the locals of this function, and its callbacks capture
    // them by reference, so it can be used only while this function is running.
    slice_state.ctx = ctx;
    slice_state.v = &v;
    slice_state.stmts = &stmts;
    slice_state.items = &items;
    slice_state.lv = &lv;
    slice_state.effect_width = effect_width;
    slice_state.adjustment_width = adjustment_width;
    slice_state.effect_cell = effect_cell;
    slice_state.tails = tails;
    slice_state.any_odds_ratio = any_odds_ratio;
    slice_state.any_slice_sided = any_slice_sided;
    slice_state.any_slice_two_sided = any_slice_two_sided;
    slice_state.odds_cells = &odds_cells;
    slice_state.item_rows = item_rows;
    slice_state.level_columns = [&](const std::vector<char*>& cells, const char* prefix,
                                    const std::vector<int32_t>* printed) { level_columns(cells, prefix, printed); };
    slice_state.margin_columns = margin_columns;
    slice_state.margin_cells = margin_cells;
    auto slice_tables = [&](size_t statement) { lsmeans_slice_tables(slice_state, statement); };

    for (size_t ii = 0; ii < items.size(); ++ii) {
        const Item& it = items[ii];
        // The slice tables of a statement follow its last item and are written when an item of
        // another statement comes up. For items of statements 0, 0, 1, those of statement 0 come
        // before the third item and those of statement 1 after the loop. The test stands before
        // every continue below, so a skipped item cannot lose them.
        if (ii > 0 && items[ii - 1].statement != it.statement) slice_tables(items[ii - 1].statement);
        const LsmStatement& st = stmts[it.statement];
        const fx::EffectEntry& e = md.effects[size_t(it.effect)];
        EffectRows er;
        // Without rows the effect gets no table, plot or differences, and the loop goes on with
        // the next item.
        if (!item_rows(it, &er)) continue;
        const int32_t n = er.n;
        // l holds n rows of p coefficients one after the other, so row i starts at i * p. A
        // nonzero entry in flags marks an LS-mean that is not estimable.
        const std::vector<double>& l = er.l;
        const std::vector<int32_t>& flags = er.flags;
        const double ddf = er.ddf;
        const bool limits = st.cl;
        // Under DDFM=SATTERTHWAITE or KENWARDROGER after a pseudo-likelihood
        // fit each row takes its own df (DF= stands).
        auto row_df = [&](const double* row) {
            // The row's own df is tried only when the statement gives none. If the fit has no such
            // df for the row, the effect's ddf is used.
            double own = 0;
            return !st.df_given && pl_fixed_row_df(ctx, row, &own) ? own : ddf;
        };

        // E: the rows over the design columns, titled with the covariate
        // values when the statement has AT values, or has neither AT nor
        // BYLEVEL while another statement has AT values.
        std::vector<bool> has_missing(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i) has_missing[size_t(i)] = row_has_missing(l, i, p);
        // has_missing is also passed to the covariance calculation, while this summary triggers a
        // single message per effect after the tables.
        const bool missing_coefficients = std::find(has_missing.begin(), has_missing.end(), true) != has_missing.end();
        if (st.coef) {
            // Without AT values the covariates default to the values effect_values_at gives for an
            // empty list, the same call that supplies the means for the AtVar columns.
            std::vector<double> covariates = st.covariates;
            if (!st.at) effect_values_at(ctx, {}, {}, &covariates);
            // Besides the cases named above, models with constructed effects go without the
            // covariate values in the title unless the statement itself has AT values.
            coef_rows_table(ctx, kMsgLsmCoefTitle, it.effect, l, n, p, covariates,
                            st.at || (!st.bylevel && any_at && !constructed_effects));
        }

        // The LS-means.
        // The columns of every statement of the step, each printed when
        // this statement asks for it.
        if (st.show_means) {
        // The columns are registered first, in their printed order, and closed by tbl_end_columns
        // before the first row is emitted. Nothing is computed here; the cells are filled in the
        // loop further down.
        tbl_new_table(out, nullptr, 660, "LSMeans", 0);
        tbl_add_text_column(out, effect_width, effect_cell, 236, "Effect");
        level_columns(lv.cells, "", &e.class_vars);
        margin_columns();
        tbl_add_num_column(out, &est, 237, "Estimate");
        tbl_add_num_column(out, &se, 238, "StdErr");
        tbl_add_num_column(out, &df, 239, "DF");
        tbl_add_num_column(out, &t, 240, "tValue");
        tbl_add_num_column(out, &prob, 241, "Probt");
        // The column exists as soon as one statement of the step asks for it, and the last
        // argument decides whether this table prints it. The Odds and limit columns work the same
        // way.
        if (any_ilink) {
            tbl_add_num_column_shown(out, &mu, 682, "Mu", st.ilink);
            tbl_add_num_column_shown(out, &mu_se, 683, "StdErrMu", st.ilink);
        }
        if (any_odds) tbl_add_num_column_shown(out, &odds, 897, "Odds", st.odds);
        if (any_cl) {
            add_limit_columns(out, &alpha, &lower, &upper, st.cl);
            if (any_ilink) {
                tbl_add_num_column_shown(out, &mu_lower, 684, "LowerMu", st.cl && st.ilink);
                tbl_add_num_column_shown(out, &mu_upper, 685, "UpperMu", st.cl && st.ilink);
            }
            if (any_odds) {
                tbl_add_num_column_shown(out, &odds_lower, 895, "LowerOdds", st.cl && st.odds);
                tbl_add_num_column_shown(out, &odds_upper, 896, "UpperOdds", st.cl && st.odds);
            }
        }
        // Cov1, Cov2, ... and Corr1, Corr2, ...: headed by their messages
        // with the column's number.
        auto matrix_columns = [&](std::vector<double>& cells, int32_t header, const char* name, bool shown) {
            // Column numbers start at 1, so cells[0] becomes Cov1 or Corr1. A negative length from
            // format_message is raised to 0 before it is used as the heading's length.
            char col_name[24], text[32];
            for (size_t c = 0; c < cells.size(); ++c) {
                std::snprintf(col_name, sizeof col_name, "%s%d", name, int32_t(c) + 1);
                const int32_t length = std::max(format_message(text, int32_t(sizeof text), header, int32_t(c) + 1), 0);
                tbl_add_num_column_attrs2(out, &cells[c], text, length, 0, col_name, name, "prt", shown ? 1 : 0);
            }
        };
        matrix_columns(cov_cells, 680, "Cov", st.cov);
        matrix_columns(corr_cells, 681, "Corr", st.corr);
        tbl_set_int_attr(out, "printeffect", 0);
        if (st.at) tbl_set_int_attr(out, "printatvar", 1);
        tbl_end_columns(out);
        tbl_bind_template(out, "Vell.Peltrax.LSMeans");
        }
        // The estimates and their covariance are computed even when the LSMeans table is not
        // shown, because the adjustment and the lines table need them.
        std::vector<double> means, mean_cov;
        rows_estimates(v, l, n, flags, &means, &mean_cov);
        const std::vector<double> lsm_cov =
            st.cov ? lse_row_covariance(v, l, n, has_missing, false, tol) : std::vector<double>();
        const std::vector<double> lsm_corr =
            st.corr ? lse_row_covariance(v, l, n, has_missing, true, tol) : std::vector<double>();
        // The plots' numbers: the LS-means, then their limits.
        std::vector<double> plot_values(size_t(3) * size_t(n), std::nan(""));
        // The loop runs without a table too, since it also fills plot_values. That vector holds
        // the n means first and then a pair of limits for each: with n = 3, row 1 has its mean at
        // 1 and its limits at 5 and 6. Rows that are not estimable stay NaN.
        for (int32_t i = 0; i < n; ++i) {
            put_text(effect_cell, effect_width, e.name.data(), int32_t(e.name.size()));
            copy_levels(ctx, e, it.effect, i, lv.cells, lv.widths);
            margin_cells(st, l.data() + size_t(i) * size_t(p));
            alpha = st.alpha;
            // Everything is set to missing first, so a row that is not estimable does not show the
            // numbers of the row before it.
            est = se = df = t = prob = lower = upper = mu = mu_se = mu_lower = mu_upper = missing();
            odds = odds_lower = odds_upper = missing();
            lse_cov_row(cov_columns, cov_cells.data(), lsm_cov, st.cov, n, i, flags);
            lse_cov_row(corr_columns, corr_cells.data(), lsm_corr, st.corr, n, i, flags);
            // noted_spline is declared outside the item loop, so the note appears once for the
            // whole step and not once per effect.
            if (flags[size_t(i)] && spline_model && !st.at && !noted_spline) {
                hostIssueMessage(kCataloguePeltrax, kMsgSplineNotEstimable);
                noted_spline = true;
            }
            if (!flags[size_t(i)]) {
                std::vector<double> eo, vo;
                const double rdf = row_df(l.data() + size_t(i) * size_t(p));
                const PelLCombRecord r =
                    row_record(v, l.data() + size_t(i) * size_t(p), 1, rdf, st.alpha, limits, 0, &eo, &vo);
                est = r.estimate;
                se = number_or_missing(r.std_err);
                // A df that is not a number is shown as the special missing value for plus
                // infinity, while the calculations go on using rdf itself.
                df = not_a_number(rdf) ? special_missing(kMissingPlusInfinity) : rdf;
                t = number_or_missing(r.stat);
                prob = number_or_missing(r.p_value);
                if (limits) {
                    lower = r.lower;
                    upper = r.upper;
                }
                plot_values[size_t(i)] = r.estimate;
                // The plot limits are computed whether or not the statement has CL, so a plot can
                // draw them when the table has no limit columns.
                const auto lim = plot_limits(r.estimate, r.std_err, plot_quantile(st.alpha, rdf));
                plot_values[size_t(n) + 2 * size_t(i)] = lim.first;
                plot_values[size_t(n) + 2 * size_t(i) + 1] = lim.second;
                if (st.plots.mean_ilink) {
                    // The mean plot on the mean scale: the inverse link of
                    // the LS-mean and of its limits.
                    PelLCombRecord linked = r;
                    // The plot's limits go into a copy of the record, because r still supplies the
                    // table's mean scale values below and its own limits must stay as they are.
                    linked.lower = lim.first;
                    linked.upper = lim.second;
                    const LinkEstimateRow m = mean_scale(ctx, linked, true);
                    plot_values[size_t(i)] = m.mean;
                    plot_values[size_t(n) + 2 * size_t(i)] = m.mean_lower;
                    plot_values[size_t(n) + 2 * size_t(i) + 1] = m.mean_upper;
                }
                if (st.ilink) {
                    const LinkEstimateRow m = mean_scale(ctx, r, limits);
                    mu = m.mean;
                    mu_se = m.mean_std_error;
                    if (limits) {
                        mu_lower = m.mean_lower;
                        mu_upper = m.mean_upper;
                    }
                } else {
                    mu = special_missing(kMissingNotApplicable);
                }
                // This must come after the estimate and limits have been set, since the odds are
                // obtained by exponentiating the values already in those cells.
                if (st.odds) {
                    odds = exp_column(est);
                    if (limits) {
                        odds_lower = exp_limit(lower);
                        odds_upper = exp_limit(upper);
                    }
                }
            }
            if (st.show_means) tbl_emit_row(out);
        }
        if (st.show_means) tbl_close_table(out);
        if (st.plots.mean) draw_mean_plot(ctx, st, md, e, n, plot_values);

        // F: the LS-means of the effect tested equal (one LS-mean: against
        // 0), the differences of the first estimable one with every other.
        if (st.ftest) {
            std::vector<double> d;
            int32_t k = 0;
            // ref stops at the first estimable LS-mean and equals n when there is none, in which
            // case no row is built.
            int32_t ref = 0;
            while (ref < n && flags[size_t(ref)]) ++ref;
            if (n == 1 && !flags[0]) {
                d.assign(l.begin(), l.begin() + p);
                k = 1;
            } else if (ref < n) {
                // With four LS-means of which the first is not estimable, ref is 1 and the rows
                // are 1 - 2 and 1 - 3, so k is 2. A difference that is itself not estimable is
                // left out and does not count towards k.
                for (int32_t i = 0; i < n; ++i) {
                    if (i == ref || flags[size_t(i)]) continue;
                    std::vector<double> row(static_cast<size_t>(p));
                    for (int32_t c = 0; c < p; ++c)
                        row[size_t(c)] = l[size_t(ref) * size_t(p) + size_t(c)] - l[size_t(i) * size_t(p) + size_t(c)];
                    if (estimability(v, row, 1, st.singular)[0] != 0) continue;
                    d.insert(d.end(), row.begin(), row.end());
                    ++k;
                }
            }
            // Defaults for the case without a row to test: the table still gets its line, with 0
            // numerator df and missing statistics.
            JointTest j;
            j.num_df = 0;
            j.den_df = j.f = j.chi = j.p_f = j.p_chi = missing();
            if (k > 0) j = rows_f_test(ctx, v, st.df_given, d, k, ddf);
            std::vector<char> title(256, ' ');
            const int32_t title_length = format_message(title.data(), int32_t(title.size()), kMsgFtestTitle,
                                                        int32_t(e.name.size()), e.name.data());
            tbl_new_table(out, title.data(), title_length, "LSMeansFtest", 0);
            tbl_add_text_column(out, effect_width, effect_cell, 236, "Effect");
            tbl_add_num_column(out, &j.num_df, 482, "NumDF");
            tbl_add_num_column(out, &j.den_df, 483, "DenDF");
            if (st.chisq) tbl_add_num_column(out, &j.chi, 484, "ChiSq");
            tbl_add_num_column(out, &j.f, 485, "FValue");
            if (st.chisq) tbl_add_num_column(out, &j.p_chi, 486, "ProbChiSq");
            tbl_add_num_column(out, &j.p_f, 487, "ProbF");
            tbl_set_int_attr(out, "printeffect", 1);
            tbl_end_columns(out);
            tbl_bind_template(out, "Vell.Peltrax.Slices");
            // The effect cell is filled again so that this row does not depend on what the
            // LS-means loop left in it.
            put_text(effect_cell, effect_width, e.name.data(), int32_t(e.name.size()));
            tbl_emit_row(out);
            tbl_close_table(out);
        }

        if (missing_coefficients) {
            static const char kWhat[] = "LS-means or linear functions of LS-means";
            hostIssueMessage(kCataloguePeltrax, kMsgMissingCoefficients, int32_t(e.name.size()), e.name.data(), kWhat);
        }

        // Differences.
        if (!st.diff || n < 2) continue;
        // Level 0 is the control unless the statement names another one. Kinds 3, 4 and 5 compare
        // with a control; the last two are one-sided.
        int32_t control = 0;
        const bool to_control = st.diff_kind >= 3;
        // DIFF=ANOM: each LS-mean against the (weighted) average of all.
        const bool anom = st.diff_kind == 2;
        std::vector<double> anom_weights, anom_row;
        // ANOMWEIGHT=: the variances of the LS-means under the model-based
        // covariance of the estimates (the default; the one in force when no
        // adjusted covariance stands), or under the one the LS-means use.
        std::vector<double> variances(size_t(n), 0.0);
        if (anom) {
            const std::vector<double>& A = st.anom_weight == 0 && !v.cov_model.empty() ? v.cov_model : v.cov;
            // Each variance is the quadratic form of the row with the covariance, which is stored
            // as a packed lower triangle; hence the larger index goes first. For a row (1, 1) with
            // variances 4 and 9 and covariance 1, the result is 4 + 1 + 1 + 9 = 15. Zero
            // coefficients are passed over because they add nothing.
            for (int32_t i = 0; i < n; ++i) {
                const double* li = l.data() + size_t(i) * size_t(p);
                double q = 0;
                for (int32_t a = 0; a < p; ++a) {
                    if (li[a] == 0) continue;
                    for (int32_t b = 0; b < p; ++b)
                        if (li[b] != 0) q += li[a] * A[size_t(a >= b ? packed_index(a, b) : packed_index(b, a))] * li[b];
                }
                variances[size_t(i)] = q;
            }
        }
        // Without weights there is no average to compare with, so the differences are given up and
        // the status raised. The LS-means tables of the effect have already been written and
        // stand.
        if (anom && !anom_average(l, n, p, flags, variances, st.anom_weight == 2, tol, &anom_weights, &anom_row)) {
            hostIssueMessage(kCataloguePeltrax, kMsgAnomWeights, e.name.c_str());
            ctx->running_status = std::max(ctx->running_status, 4);
            continue;
        }
        // An average that is not estimable leaves every ANOM difference
        // without a value and the ANOM plot without its centre line.
        if (anom && estimability(v, anom_row, 1, st.singular)[0] != 0)
            hostIssueMessage(kCataloguePeltrax, kMsgAnomAverage, int32_t(e.name.size()), e.name.data());
        if (to_control && !st.control.empty()) {
            // The number of control values must match the effect's CLASS variables before they are
            // looked up. A wrong count is reported here, while the lookup gets the message sink
            // for its own. In both cases only this effect's differences are dropped.
            control = int32_t(st.control.size()) == e.class_count()
                          ? ls::lookup_level_values(int32_t(st.control.size()), st.control, 0, md, e,
                                                    fx::host_message_sink())
                          : -1;
            if (control < 0) {
                if (int32_t(st.control.size()) != e.class_count())
                    hostIssueMessage(kCataloguePeltrax, kMsgControlCount, int32_t(e.name.size()), e.name.data());
                continue;
            }
        }
        std::vector<std::pair<int32_t, int32_t>> pairs;  // (level, reference); -1 the ANOM average
        // With n = 4, ANOM gives 4 pairs, all pairwise differences give 6 in the order (0,1),
        // (0,2), (0,3), (1,2), (1,3), (2,3), and control 1 gives (0,1), (2,1), (3,1). The position
        // d of a pair also indexes diff_rows, diff_df, the adjusted p-values and the plot limits,
        // so this order must hold throughout.
        if (anom) {
            for (int32_t k = 0; k < n; ++k) pairs.push_back({k, -1});
        } else if (!to_control) {
            for (int32_t i = 0; i + 1 < n; ++i)
                for (int32_t j = i + 1; j < n; ++j) pairs.push_back({i, j});
        } else {
            for (int32_t k = 0; k < n; ++k)
                if (k != control) pairs.push_back({k, control});
        }
        // CONTROLL tests level - control < 0 (upper limits), CONTROLU > 0.
        const int32_t sides = st.diff_kind == 4 ? -1 : st.diff_kind == 5 ? 1 : 0;
        // The coefficient rows of the differences, their estimability and
        // df (each its own under DDFM=SATTERTHWAITE or KENWARDROGER).
        std::vector<std::vector<double>> diff_rows(pairs.size());
        std::vector<uint8_t> diff_estimable(pairs.size(), 0);
        std::vector<double> diff_df(pairs.size(), ddf);
        for (size_t d = 0; d < pairs.size(); ++d) {
            const int32_t i = pairs[d].first, j = pairs[d].second;
            std::vector<double>& ld = diff_rows[d];
            ld.assign(size_t(p), 0.0);
            for (int32_t c = 0; c < p; ++c)
                ld[size_t(c)] = l[size_t(i) * size_t(p) + size_t(c)] -
                                (j < 0 ? anom_row[size_t(c)] : l[size_t(j) * size_t(p) + size_t(c)]);
            // Estimability is judged on the difference row itself, not on its two LS-means: terms
            // that make both of them not estimable may cancel. Only an estimable difference asks
            // for its own df; the others keep the effect's.
            diff_estimable[d] = estimability(v, ld, 1, st.singular)[0] == 0;
            if (diff_estimable[d]) diff_df[d] = row_df(ld.data());
        }
        Adjusted adj;
        // The adjustment covers all pairs at once, so it has to run before the first row of the
        // Diffs table is written.
        if (st.adjust != 0) {
            // The kind tells the adjustment which family of comparisons it deals with. It also
            // carries the direction of a one-sided control comparison, since the sides argument
            // below is the same for all kinds.
            const int32_t kind = anom          ? kCompareMean
                                 : !to_control ? kCompareAllPairs
                                 : st.diff_kind == 3 ? kCompareControl
                                 : st.diff_kind == 5 ? kCompareControlUpper
                                                     : kCompareControlLower;
            // ADJDFE=ROW: the df of each difference (the effect's where a
            // difference has none, unless the fit's df are infinite).
            std::vector<double> each;
            // each starts as a copy of diff_df, so replacing entries for the adjustment leaves the
            // df shown in the table untouched. Without this option a null pointer is passed
            // instead.
            if (st.row_df) {
                each = diff_df;
                for (double& x : each)
                    if (not_a_number(x)) x = ctx->ddfm == 3 ? numeric::ordinary_missing() : ddf;
            }
            adj = run_adjustment(ctx, st.adjust, kind, control, kSidesBoth, l, n, p, means, mean_cov, ddf,
                                 st.alpha, int32_t(pairs.size()), st.node, st.stepdown,
                                 st.row_df ? each.data() : nullptr,
                                 anom ? anom_weights.data() : nullptr);
        }
        // The method is the same for all rows of the table, so its cell is filled once, ahead of
        // the row loop.
        put_text(adjustment, adjustment_width, adj.name.c_str(), int32_t(adj.name.size()));
        {
            // Titled by the effect, and with an adjustment by its method in
            // a second line (when the table closes).
            std::vector<char> label(e.name.size() + 64, ' '), title(e.name.size() + 64, ' ');
            const int32_t label_length = format_message(label.data(), int32_t(label.size()), kMsgDiffsLabel,
                                                        int32_t(e.name.size()), e.name.data());
            const int32_t title_length = format_message(title.data(), int32_t(title.size()), kMsgDiffsTitle,
                                                        int32_t(e.name.size()), e.name.data());
            tbl_new_table(out, label.data(), std::max(label_length, 1), "Diffs", 0);
            tbl_set_text_attr(out, "Title", title.data(), std::max(title_length, 0));
        }
        tbl_add_text_column(out, effect_width, effect_cell, 236, "Effect");
        level_columns(lv.cells, "", &e.class_vars);
        level_columns(lv.second, "_", &e.class_vars);
        margin_columns();
        // The tails column appears only when the step has both one-sided and two-sided
        // differences. In a step with CONTROLL differences alone it is left out.
        const bool show_tails = any_control_sided && any_two_sided;
        // The cells point at the same variables the LSMeans table used. This works because that
        // table was closed before the differences began.
        const DiffCells cells{&est, &se, &df, &t, &prob, &alpha, &lower, &upper, &adjp, &adj_lower, &adj_upper,
                              adjustment, adjustment_width, any_odds_ratio ? &odds_cells : nullptr, st.odds_ratio};
        add_difference_columns(out, cells, show_tails ? tails : nullptr, sides != 0,
                               DiffColumns{any_adjust, any_cl, st.adjust != 0, st.cl});
        tbl_set_int_attr(out, "printeffect", 0);
        if (st.at) tbl_set_int_attr(out, "printatvar", 1);
        tbl_end_columns(out);
        tbl_bind_template(out, "Vell.Peltrax.Diffs");
        // The p-value of each pair for the letters: adjusted when the
        // adjustment applies, missing for a pair that is not estimable.
        std::vector<double> pair_p(pairs.size(), std::nan(""));
        // Two entries per pair, the lower limit at 2 * d and the upper at 2 * d + 1. Both stay NaN
        // when the difference is not estimable.
        std::vector<double> pair_limits(2 * pairs.size(), std::nan(""));
        for (size_t d = 0; d < pairs.size(); ++d) {
            const int32_t i = pairs[d].first, j = pairs[d].second;
            const std::vector<double>& ld = diff_rows[d];
            put_text(effect_cell, effect_width, e.name.data(), int32_t(e.name.size()));
            if (j < 0) {
                for (int32_t c = 0; c < classes; ++c)
                    if (lv.second[size_t(c)] != nullptr) put_text(lv.second[size_t(c)], lv.widths[size_t(c)], "Avg", 3);
            } else {
                copy_levels(ctx, e, it.effect, j, lv.second, lv.widths);
            }
            copy_levels(ctx, e, it.effect, i, lv.cells, lv.widths);
            // A difference has no LS-mean row of its own to read covariates from, hence the null
            // row: under BYLEVEL without AT values the AtVar cells are missing.
            margin_cells(st, nullptr);
            std::memcpy(tails, sides == 0 ? "Both " : sides < 0 ? "Lower" : "Upper", 5);
            const bool estimable = diff_estimable[d] != 0;
            const double rdf = diff_df[d];
            // Fills the bound cells of this pair. The lines below read est, se and prob back from
            // them, so this call has to come first.
            difference_row(v, ld, rdf, st.alpha, limits, sides, estimable, adj, d, cells);
            if (estimable) {
                // The plots' limit pair of the difference (level minus its
                // reference): one-sided for the sided comparisons, the
                // missing lower limit of CONTROLL and the infinite upper one
                // of CONTROLU standing for the side that has none.
                const double q = adj.done && std::isfinite(adj.critical(d))
                                     ? adj.critical(d)
                                     : plot_quantile(sides == 0 ? st.alpha : 2 * st.alpha, rdf);
                // q is the adjusted critical value when the adjustment succeeded and that value is
                // finite, otherwise an ordinary quantile. For a one-sided comparison the ordinary
                // quantile takes twice alpha, for example 0.10 for an alpha of 0.05, because the
                // whole error lies in one tail.
                const auto lim = plot_limits(est, se, q);
                pair_limits[2 * d] = sides < 0 ? missing() : lim.first;
                pair_limits[2 * d + 1] = sides > 0 ? special_missing(kMissingPlusInfinity) : lim.second;
                pair_p[d] = not_a_number(prob) ? std::nan("") : prob;
                // Once an adjustment is requested the unadjusted p-value is no longer used for the
                // letters: if the adjustment failed or gave no value for this pair, the entry
                // becomes NaN.
                if (st.adjust != 0) pair_p[d] = adj.done && !not_a_number(adj.p[d]) ? adj.p[d] : std::nan("");
            }
            tbl_emit_row(out);
        }
        // The second title line is passed on closing. Step-down adjustments have a different
        // message when limits are requested, and without an adjustment the text is empty.
        close_adjusted_table(
            out, st.adjust == 0 ? std::string()
                                : adjusted_title(st.stepdown.type != kStepDownNone && st.cl ? kMsgAdjustedStepdownTitle
                                                                                            : kMsgAdjustedTitle,
                                                 adj.name));
        // Each plot request applies only to its own kind of difference. A request for the plot of
        // all pairs, for instance, draws nothing when the statement compares with a control. The
        // plot comes after the row loop because that loop fills pair_limits.
        if ((st.plots.diff && !to_control && !anom) || (st.plots.control && to_control) || (st.plots.anom && anom)) {
            const int32_t kind = anom          ? kCompareMean
                                 : !to_control ? kCompareAllPairs
                                 : st.diff_kind == 3 ? kCompareControl
                                 : st.diff_kind == 5 ? kCompareControlUpper
                                                     : kCompareControlLower;
            draw_comparison_plot(ctx, st, md, e, kind, control, adj, n, plot_values, pair_limits);
        }
        // Letters group LS-means by all their pairwise p-values, so this table is limited to the
        // all-pairs case. The callback passes the coefficient row of LS-mean m, which lets BYLEVEL
        // rows show their own covariate values, unlike the rows of differences.
        if (st.lines && !to_control && !anom) {
            auto lines_margin_cells = [&](int32_t m) { margin_cells(st, l.data() + size_t(m) * size_t(p)); };
            lines_table(ctx, e, it.effect, means, flags, pair_p, st.alpha, st.adjust != 0 ? adj.name : std::string(),
                        effect_width, lv.cells, lv.widths, level_columns, margin_columns, lines_margin_cells, st.at);
        }
    }
    // The loop writes slice tables only on a change of statement, so the last statement is handled
    // here. items is not empty at this point, because an empty list returned earlier.
    slice_tables(items.back().statement);
    // The buffers are released only now because the slice tables above still write into them.
    // There is no return between their allocation and this point; a new one would have to release
    // them as well.
    for (int32_t c = 0; c < classes; ++c) {
        if (lv.cells[size_t(c)] != nullptr) release_block(lv.cells[size_t(c)]);
        if (lv.second[size_t(c)] != nullptr) release_block(lv.second[size_t(c)]);
    }
    release_block(effect_cell);
    release_block(adjustment);
    if (margins_cell != nullptr) release_block(margins_cell);
    if (bylevel_cell != nullptr) release_block(bylevel_cell);
    return 0;
}

}  // namespace ovr::peltrax

// The slice tables of LSMEANS: SLICE= tests the LS-means of an effect
// equal within each level of a slicing effect it contains (Slices), and
// SLICEDIFF= gives their simple differences within each slice, all pairs or
// against a control, with the statement's adjustment per slice
// (SliceDiffs).

#include "peltrax/results/lcomb_internal.h"

namespace ovr::peltrax {
namespace lcomb {
namespace {

// The LS-means of E grouped by the levels of a slicing effect S whose
// CLASS variables E holds: per slice (in level order) E's LS-means
// there, in level order. False when E does not contain S.
struct SliceGroups {
    // Column offsets within one row of E's level_table, in the order S lists its variables. With
    // E's class_vars {4, 7, 9} and S's {9, 4} they are {2, 0}.
    std::vector<int32_t> positions;               // S's variables among E's
    // Every row of E falls in exactly one slice and a slice is made only from a key some row has,
    // so no slice is empty and callers may take slice.front(). Row numbers ascend within a slice.
    std::vector<std::vector<int32_t>> members;    // per slice: E's rows
};

// Each row's key is its levels of S's variables, and rows with equal keys form a slice. A false
// return can leave `g` partly filled, so it must not be read then. An S without CLASS variables
// would give every row the same empty key and so one slice of all rows; callers skip such an S
// beforehand.
bool slice_groups(const fx::EffectEntry& e, const fx::EffectEntry& se, int32_t n, SliceGroups* g) {
    g->positions.clear();
    g->members.clear();
    for (int32_t var : se.class_vars) {
        const auto at = std::find(e.class_vars.begin(), e.class_vars.end(), var);
        if (at == e.class_vars.end()) return false;
        g->positions.push_back(int32_t(at - e.class_vars.begin()));
    }
    const int32_t nc = e.class_count();
    // The key loop reads n rows of nc levels, so a shorter table is refused here. The product is
    // taken in 64 bits so that it cannot overflow int32_t.
    if (int64_t(e.level_table.size()) < int64_t(n) * nc) return false;
    std::vector<std::vector<int32_t>> keys;
    std::vector<int32_t> key_of(static_cast<size_t>(n), -1);
    for (int32_t i = 0; i < n; ++i) {
        std::vector<int32_t> key;
        for (int32_t q : g->positions) key.push_back(e.level_table[size_t(i) * size_t(nc) + size_t(q)]);
        auto f = std::find(keys.begin(), keys.end(), key);
        if (f == keys.end()) {
            keys.push_back(key);
            // push_back may reallocate `keys` and invalidate `f`, so the iterator is taken anew
            // before its position is used.
            f = keys.end() - 1;
        }
        key_of[size_t(i)] = int32_t(f - keys.begin());
    }
    // Indices are sorted instead of the keys, because key_of holds positions in the unsorted
    // `keys`. Rows with keys 2, 1, 2, 1 give keys {2}, {1} and key_of 0, 1, 0, 1; the sorted order
    // is 1, 0, so the slices become rows {1, 3} and then {0, 2}.
    std::vector<size_t> order(keys.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
    for (size_t o : order) {
        std::vector<int32_t> rows;
        for (int32_t i = 0; i < n; ++i)
            if (key_of[size_t(i)] == int32_t(o)) rows.push_back(i);
        g->members.push_back(std::move(rows));
    }
    return true;
}
// An effect of the statement the slice tables can use: a classification
// effect without constructed variables.
bool slice_target(const fx::ModelDesc& md, const LsmItem& it) {
    return md.effects[size_t(it.effect)].construct_refs.empty();
}
// The text of a slice: each of S's variables with its level.
std::string slice_label(const LsmSteps& c, const fx::EffectEntry& se) {
    // Reads the level texts from the shared lv.cells, so copy_levels must have filled them with a
    // row of the wanted slice just before the call.
    const fx::ModelDesc& md = *c.ctx->model;
    const int32_t classes = int32_t(md.class_vars.size());
    const LevelColumns& lv = *c.lv;
    std::string label;
    for (int32_t var : se.class_vars) {
        if (var < 0 || var >= classes || lv.cells[size_t(var)] == nullptr) continue;
        // A cell is blank-padded to its width and is read by that width, not up to a terminator.
        // Trimmed, variables A and B at levels 1 and lo give the label "A 1 B lo".
        std::string cell(lv.cells[size_t(var)], size_t(lv.widths[size_t(var)]));
        while (!cell.empty() && cell.back() == ' ') cell.pop_back();
        while (!cell.empty() && cell.front() == ' ') cell.erase(cell.begin());
        if (!label.empty()) label += ' ';
        label += md.class_vars[size_t(var)].name + ' ' + cell;
    }
    return label;
}

// Simple differences within slices (SLICEDIFF=): for E and a slicing
// effect S it contains, per slice the differences among E's estimable
// LS-means there, all pairs or against the slice's control, with the
// statement's adjustment per slice.
void slice_diffs_table(const LsmSteps& c, const LsmItem& it, const fx::EffectEntry& se) {
    PelFitContext* ctx = c.ctx;
    const fx::ModelDesc& md = *ctx->model;
    const FitView& v = *c.v;
    const int32_t p = v.p;
    const std::vector<LsmStatement>& stmts = *c.stmts;
    LevelColumns& lv = *c.lv;
    const int32_t classes = int32_t(md.class_vars.size());
    OutputTableContext* out = ctx->output;
    const int32_t effect_width = c.effect_width, adjustment_width = c.adjustment_width;
    char* effect_cell = c.effect_cell;
    char* tails = c.tails;
    auto item_rows = [&](const LsmItem& it, EffectRows* er) { return c.item_rows(it, er); };
    auto level_columns = [&](const std::vector<char*>& cells, const char* prefix,
                             const std::vector<int32_t>* printed = nullptr) { c.level_columns(cells, prefix, printed); };
    auto margin_columns = [&]() { c.margin_columns(); };
    auto margin_cells = [&](const LsmStatement& st, const double* row) { c.margin_cells(st, row); };
    const LsmStatement& st = stmts[it.statement];
    const fx::EffectEntry& e = md.effects[size_t(it.effect)];
    EffectRows er;
    // This and the other early returns come before tbl_new_table and before the text buffers are
    // taken, so they leave no table open and no block to release.
    if (!item_rows(it, &er)) return;
    const int32_t n = er.n;
    SliceGroups groups;
    if (!slice_groups(e, se, n, &groups)) return;
    const std::vector<double>& l = er.l;
    const std::vector<int32_t>& flags = er.flags;
    const double ddf = er.ddf;
    // The type is 1 for all pairs, 3 for a two-sided comparison with the control, 4 for the lower
    // tail and 5 for the upper. Type 2, the average, does not arrive here: read_lsmeans turns it
    // into 1.
    const bool to_control = st.slicediff_type >= 3;
    const int32_t sides = st.slicediff_type == 4 ? -1 : st.slicediff_type == 5 ? 1 : 0;
    // The control combination of E (level 0 unless SLICEDIFFTYPE= names one).
    int32_t control = 0;
    if (to_control && !st.slicediff_control.empty()) {
        // The control is named by a level for every CLASS variable of E, the slicing ones
        // included, although matches_control later ignores those.
        if (int32_t(st.slicediff_control.size()) != e.class_count()) {
            hostIssueMessage(kCataloguePeltrax, kMsgControlCount, int32_t(e.name.size()), e.name.data());
            return;
        }
        // The result is a row number of E, used to index level_table; a negative one means the
        // levels were not found. The lookup gets the message sink itself, so nothing is issued
        // here.
        control = ls::lookup_level_values(int32_t(st.slicediff_control.size()), st.slicediff_control, 0, md, e,
                                          fx::host_message_sink());
        if (control < 0) return;
    }
    const int32_t nc = e.class_count();
    std::vector<uint8_t> in_slice(size_t(nc), 0);
    for (int32_t q : groups.positions) in_slice[size_t(q)] = 1;
    // Compares just the variables that do not define the slice, so one named control serves all
    // slices. For E = A*B sliced by B with control (a1, b2), the control within slice b1 is the
    // row (a1, b1).
    auto matches_control = [&](int32_t i) {
        for (int32_t q = 0; q < nc; ++q)
            if (!in_slice[size_t(q)] && e.level_table[size_t(i) * size_t(nc) + size_t(q)] !=
                                            e.level_table[size_t(control) * size_t(nc) + size_t(q)])
                return false;
        return true;
    };
    // Estimated once for all rows of E; the adjustment of each slice copies its part out of these.
    std::vector<double> means, mean_cov;
    rows_estimates(v, l, n, flags, &means, &mean_cov);

    // The slices' labels, for the width of their column.
    std::vector<std::string> labels;
    int32_t label_width = 1;
    for (const std::vector<int32_t>& slice : groups.members) {
        // Any member would give the same label, since the rows of a slice share their levels of S.
        // This overwrites lv.cells, which the row loop fills again before each row is emitted.
        copy_levels(ctx, e, it.effect, slice.front(), lv.cells, lv.widths);
        labels.push_back(slice_label(c, se));
        label_width = std::max(label_width, int32_t(labels.back().size()));
    }
    // The table's column is bound to this buffer, so it is released after the table is closed.
    // Nothing between here and the end of the function may return early.
    char* slice_cell = text_buffer(ctx, label_width);
    std::vector<char> title(256, ' ');
    const int32_t title_length =
        format_message(title.data(), int32_t(title.size()), kMsgSliceDiffsTitle, int32_t(e.name.size()),
                       e.name.data(), int32_t(se.name.size()), se.name.data());
    const bool adjusted = st.adjust_slicediffs;
    const bool limits = st.cl;
    // The columns are bound to the addresses of these variables: a row is written by refilling
    // them and calling tbl_emit_row, so they must live until the table is closed.
    double est = 0, se_ = 0, df = 0, t = 0, prob = 0, alpha = 0, lower = 0, upper = 0;
    double adjp = 0, adj_lower = 0, adj_upper = 0;
    char* adjustment_cell = text_buffer(ctx, adjustment_width);
    std::string method;  // the adjustment's name, for the title's second line
    tbl_new_table(out, nullptr, -kMsgSliceDiffsLabel, "SliceDiffs", 0);
    tbl_set_text_attr(out, "Title", title.data(), title_length);
    tbl_add_text_column(out, effect_width, effect_cell, 236, "Effect");
    tbl_add_text_column_titled(out, label_width, slice_cell, "Slice", 5, "SimpleEffectLevel");
    // Indexed by the model's CLASS variable number, with null for the variables E does not have.
    std::vector<char*> first(size_t(classes), nullptr), second(size_t(classes), nullptr);
    for (int32_t var : e.class_vars)
        if (var >= 0 && var < classes) {
            first[size_t(var)] = lv.cells[size_t(var)];
            second[size_t(var)] = lv.second[size_t(var)];
        }
    // The slice's own variables stand blank in both levels (the Slice
    // column names them): kept in the data only.
    std::vector<int32_t> printed;
    for (int32_t var : e.class_vars)
        if (std::find(se.class_vars.begin(), se.class_vars.end(), var) == se.class_vars.end())
            printed.push_back(var);
    level_columns(first, "", &printed);
    level_columns(second, "_", &printed);
    margin_columns();
    // The initialisers are positional and must follow the member order of DiffCells. With a
    // non-null odds pointer the odds columns exist in the table even if this statement did not ask
    // for them; they are then hidden and their cells missing.
    const DiffCells cells{&est, &se_, &df, &t, &prob, &alpha, &lower, &upper, &adjp, &adj_lower, &adj_upper,
                          adjustment_cell, adjustment_width, c.any_odds_ratio ? c.odds_cells : nullptr,
                          st.odds_ratio};
    // The Tails column appears only when both sided and two-sided slice comparisons occur. The
    // `sides != 0` argument chooses the one-sided header of the p-value.
    add_difference_columns(out, cells, c.any_slice_sided && c.any_slice_two_sided ? tails : nullptr, sides != 0,
                           DiffColumns{adjusted, limits, adjusted, limits});
    tbl_set_int_attr(out, "printeffect", 0);
    tbl_end_columns(out);
    tbl_bind_template(out, "Vell.Peltrax.SliceDiffs");
    for (size_t g = 0; g < groups.members.size(); ++g) {
        // Two numberings are in use from here on: `pairs`, `at` and the sel_ arrays count
        // positions in this selection, while `l`, `means`, `mean_cov` and copy_levels take row
        // numbers of E. `sel` maps the first to the second.
        std::vector<int32_t> sel;  // the slice's estimable LS-means
        for (int32_t i : groups.members[g])
            if (!flags[size_t(i)]) sel.push_back(i);
        const int32_t m = int32_t(sel.size());
        if (m == 0) continue;
        int32_t at = -1;  // the control's position in the selection
        if (to_control) {
            // The search runs over estimable rows, so a control that is not estimable in this
            // slice counts as absent: the slice is reported and skipped, and the others go on.
            for (int32_t k = 0; k < m && at < 0; ++k)
                if (matches_control(sel[size_t(k)])) at = k;
            if (at < 0) {
                hostIssueMessage(kCataloguePeltrax, kMsgSliceNoControl, m, int32_t(e.name.size()), e.name.data());
                continue;
            }
        }
        std::vector<std::pair<int32_t, int32_t>> pairs;  // positions in the selection
        if (!to_control) {
            // The earlier level stands first, so a difference is earlier less later. Three
            // estimable LS-means give (0,1), (0,2), (1,2); a single one gives no pair and the
            // slice prints no row.
            for (int32_t a = 0; a + 1 < m; ++a)
                for (int32_t b = a + 1; b < m; ++b) pairs.push_back({a, b});
        } else {
            // Each LS-mean less the control; CONTROLL tests it below 0, as
            // in the Diffs table.
            for (int32_t k = 0; k < m; ++k)
                if (k != at) pairs.push_back({k, at});
        }
        // The rows of the slice's differences and their df.
        std::vector<std::vector<double>> pair_rows(pairs.size());
        // Each difference starts with the effect's df and takes its own where pl_fixed_row_df
        // supplies one, unless DF= was given, which overrides both.
        std::vector<double> pair_df(pairs.size(), ddf);
        for (size_t d = 0; d < pairs.size(); ++d) {
            const int32_t i = sel[size_t(pairs[d].first)], j = sel[size_t(pairs[d].second)];
            std::vector<double>& ld = pair_rows[d];
            ld.assign(size_t(p), 0.0);
            for (int32_t c = 0; c < p; ++c)
                ld[size_t(c)] = l[size_t(i) * size_t(p) + size_t(c)] - l[size_t(j) * size_t(p) + size_t(c)];
            double own = 0;
            if (!st.df_given && pl_fixed_row_df(ctx, ld.data(), &own)) pair_df[d] = own;
        }
        Adjusted adj;
        if (adjusted && !pairs.empty()) {
            // Renumbers the slice's coefficients, estimates and covariances from rows of E to
            // positions 0 to m - 1. The packed lower triangle needs m(m + 1)/2 cells, 6 for three
            // LS-means.
            std::vector<double> rows(size_t(m) * size_t(p)), sel_means(static_cast<size_t>(m)),
                sel_cov(size_t(m) * size_t(m + 1) / 2);
            for (int32_t a = 0; a < m; ++a) {
                std::copy_n(l.begin() + std::ptrdiff_t(size_t(sel[size_t(a)]) * size_t(p)), p,
                            rows.begin() + std::ptrdiff_t(size_t(a) * size_t(p)));
                sel_means[size_t(a)] = means[size_t(sel[size_t(a)])];
                for (int32_t b = 0; b <= a; ++b) {
                    const int32_t i = sel[size_t(a)], j = sel[size_t(b)];
                    // packed_index takes the larger index first. `sel` ascends, so i >= j already
                    // follows from a >= b; the swap keeps this right should the order of `sel`
                    // change.
                    sel_cov[size_t(packed_index(a, b))] = mean_cov[size_t(i >= j ? packed_index(i, j) : packed_index(j, i))];
                }
            }
            const int32_t kind = !to_control                  ? kCompareAllPairs
                                 : st.slicediff_type == 3     ? kCompareControl
                                 : st.slicediff_type == 5     ? kCompareControlUpper
                                                              : kCompareControlLower;
            StepDown stepdown = st.stepdown;
            stepdown.cl = false;
            std::vector<double> each;
            // Works on a copy: missing df are replaced for the adjustment alone, while pair_df
            // keeps them and difference_statistics prints them as infinite.
            if (st.row_df) {
                each = pair_df;
                for (double& x : each)
                    if (not_a_number(x)) x = ctx->ddfm == 3 ? numeric::ordinary_missing() : ddf;
            }
            // No list of pairs is passed, just the kind, the control's position and the count, yet
            // adj.p[d] is later read for pair d. The order in which `pairs` is built must
            // therefore agree with the order run_adjustment uses. The direction of a one-sided
            // test travels in `kind`, hence kSidesBoth; `at` is -1 for all pairs and is raised to
            // 0.
            adj = run_adjustment(ctx, st.adjust, kind, std::max(at, 0), kSidesBoth, rows, m, p, sel_means, sel_cov,
                                 ddf, st.alpha, int32_t(pairs.size()), st.node, stepdown,
                                 st.row_df ? each.data() : nullptr);
        }
        put_text(adjustment_cell, adjustment_width, adj.name.c_str(), int32_t(adj.name.size()));
        // Kept outside the loop because the name is known only once an adjustment has run, and the
        // title that carries it is passed when the table is closed.
        if (adjusted && !pairs.empty()) method = adj.name;
        for (size_t d = 0; d < pairs.size(); ++d) {
            const int32_t i = sel[size_t(pairs[d].first)], j = sel[size_t(pairs[d].second)];
            const std::vector<double>& ld = pair_rows[d];
            put_text(effect_cell, effect_width, e.name.data(), int32_t(e.name.size()));
            put_text(slice_cell, label_width, labels[g].data(), int32_t(labels[g].size()));
            margin_cells(st, nullptr);
            copy_levels(ctx, e, it.effect, j, lv.second, lv.widths);
            copy_levels(ctx, e, it.effect, i, lv.cells, lv.widths);
            for (int32_t var : se.class_vars)
                if (var >= 0 && var < classes && lv.cells[size_t(var)] != nullptr) {
                    put_text(lv.cells[size_t(var)], lv.widths[size_t(var)], "", 0);
                    put_text(lv.second[size_t(var)], lv.widths[size_t(var)], "", 0);
                }
            const double rdf = pair_df[d];
            // Copies exactly the five characters of the column's width, without a terminator;
            // "Both " has a trailing blank to fill it.
            std::memcpy(tails, sides == 0 ? "Both " : sides < 0 ? "Lower" : "Upper", 5);
            // The difference is tested for estimability itself, although both its LS-means are
            // estimable. If it fails, its statistics are missing but the row is still emitted.
            difference_row(v, ld, rdf, st.alpha, limits, sides, estimability(v, ld, 1, st.singular)[0] == 0, adj,
                           d, cells);
            tbl_emit_row(out);
        }
    }
    close_adjusted_table(out, method.empty() ? method : adjusted_title(kMsgAdjustedTitle, method));
    release_block(slice_cell);
    release_block(adjustment_cell);
}

}  // namespace

// The sliced F tests of one statement, after all its effects: for each
// SLICE= effect S and each effect E of the statement whose CLASS
// variables include S's, the LS-means of E within each level of S (in
// level order) tested equal, l_first - l_j for every later estimable j.
// A SLICE= or SLICEDIFF= effect that no effect of the statement
// contains is reported.
void lsmeans_slice_tables(const LsmSteps& c, size_t statement) {
    PelFitContext* ctx = c.ctx;
    const fx::ModelDesc& md = *ctx->model;
    const FitView& v = *c.v;
    const int32_t p = v.p;
    const std::vector<LsmStatement>& stmts = *c.stmts;
    const std::vector<LsmItem>& items = *c.items;
    LevelColumns& lv = *c.lv;
    const int32_t classes = int32_t(md.class_vars.size());
    OutputTableContext* out = ctx->output;
    const int32_t effect_width = c.effect_width;
    char* effect_cell = c.effect_cell;
    auto item_rows = [&](const LsmItem& it, EffectRows* er) { return c.item_rows(it, er); };
    auto level_columns = [&](const std::vector<char*>& cells, const char* prefix,
                             const std::vector<int32_t>* printed = nullptr) { c.level_columns(cells, prefix, printed); };
    const LsmStatement& st = stmts[statement];
    // This first pass only reports; the tables follow in two more passes, so that a statement's
    // Slices tables all precede its SliceDiffs tables.
    for (int slot : {kLsmSlices, kLsmSliceDiffs})
        for (const fx::EffectTerm* term : slot == kLsmSlices ? st.slices : st.slicediffs) {
            fx::EffectEntry se;
            fx::init_effect_entry(se, *term);
            // An S without CLASS variables must count as not contained. all_of over its empty list
            // would be true and would let it pass unreported.
            bool contained = !se.class_vars.empty();
            if (contained) {
                contained = false;
                for (const LsmItem& it : items) {
                    // The same filter as in the table loops below, so an effect they would skip
                    // cannot count as containing S.
                    if (it.statement != statement || !slice_target(md, it)) continue;
                    const fx::EffectEntry& e = md.effects[size_t(it.effect)];
                    contained = contained || std::all_of(se.class_vars.begin(), se.class_vars.end(), [&](int32_t var) {
                                    return std::find(e.class_vars.begin(), e.class_vars.end(), var) !=
                                           e.class_vars.end();
                                });
                }
            }
            if (!contained) {
                hostIssueMessage(kCataloguePeltrax, kMsgSliceNotContained, slot == kLsmSlices ? "SLICE=" : "SLICEDIFF=",
                                 int32_t(se.name.size()), se.name.data());
                ctx->running_status = std::max(ctx->running_status, 4);
            }
        }
    for (const fx::EffectTerm* term : st.slices) {
        fx::EffectEntry se;
        fx::init_effect_entry(se, *term);
        // Already reported above.
        if (se.class_vars.empty()) continue;
        for (const LsmItem& it : items) {
            if (it.statement != statement || !slice_target(md, it)) continue;
            const fx::EffectEntry& e = md.effects[size_t(it.effect)];
            EffectRows er;
            if (!item_rows(it, &er)) continue;
            const int32_t n = er.n;
            SliceGroups groups;
            if (!slice_groups(e, se, n, &groups)) continue;
            const std::vector<double>& l = er.l;
            const std::vector<int32_t>& flags = er.flags;
            const double ddf = er.ddf;

            std::vector<char> title(256, ' ');
            const int32_t title_length =
                format_message(title.data(), int32_t(title.size()), kMsgSlicesTitle, int32_t(e.name.size()),
                               e.name.data(), int32_t(se.name.size()), se.name.data());
            double num_df = 0, den_df = 0, fv = 0, pf = 0;
            tbl_new_table(out, title.data(), title_length, "Slices", 0);
            tbl_add_text_column(out, effect_width, effect_cell, 236, "Effect");
            // Only S's variables get a level column, as a row stands for a whole slice and E's
            // other variables have no single level there.
            std::vector<char*> slice_cells(size_t(classes), nullptr);
            for (int32_t var : se.class_vars)
                if (var >= 0 && var < classes) slice_cells[size_t(var)] = lv.cells[size_t(var)];
            level_columns(slice_cells, "");
            tbl_add_num_column(out, &num_df, 482, "NumDF");
            tbl_add_num_column(out, &den_df, 483, "DenDF");
            tbl_add_num_column(out, &fv, 485, "FValue");
            tbl_add_num_column(out, &pf, 487, "ProbF");
            tbl_set_int_attr(out, "printeffect", 0);
            tbl_end_columns(out);
            tbl_bind_template(out, "Vell.Peltrax.Slices");
            for (const std::vector<int32_t>& slice : groups.members) {
                std::vector<int32_t> members;
                for (int32_t i : slice)
                    if (!flags[size_t(i)]) members.push_back(i);
                put_text(effect_cell, effect_width, e.name.data(), int32_t(e.name.size()));
                // Taken from the unfiltered slice, so the levels can be shown even when none of
                // its LS-means is estimable.
                copy_levels(ctx, e, it.effect, slice.front(), lv.cells, lv.widths);
                // The cells still hold the previous slice's results, so they are cleared before a
                // slice that may have no test.
                num_df = den_df = fv = pf = missing();
                // Equality of k + 1 LS-means takes k differences from the first: four estimable
                // ones give l0 - l1, l0 - l2 and l0 - l3. With one or none, k is 0 or -1 and the
                // row shows NumDF 0 with the other statistics missing.
                const int32_t k = int32_t(members.size()) - 1;
                if (k >= 1) {
                    std::vector<double> d(size_t(k) * size_t(p));
                    for (int32_t m = 0; m < k; ++m)
                        for (int32_t c = 0; c < p; ++c)
                            d[size_t(m) * size_t(p) + size_t(c)] =
                                l[size_t(members[0]) * size_t(p) + size_t(c)] -
                                l[size_t(members[size_t(m) + 1]) * size_t(p) + size_t(c)];
                    // `ddf` is used when DF= was given or when neither the Satterthwaite nor the
                    // Kenward-Roger df applies.
                    const JointTest j = rows_f_test(ctx, v, st.df_given, d, k, ddf);
                    num_df = j.num_df;
                    den_df = j.den_df;
                    fv = j.f;
                    pf = j.p_f;
                } else {
                    num_df = 0;
                }
                tbl_emit_row(out);
            }
            tbl_close_table(out);
        }
    }
    for (const fx::EffectTerm* term : st.slicediffs) {
        fx::EffectEntry se;
        fx::init_effect_entry(se, *term);
        if (se.class_vars.empty()) continue;
        for (const LsmItem& it : items) {
            if (it.statement != statement || !slice_target(md, it)) continue;
            slice_diffs_table(c, it, se);
        }
    }
}

}  // namespace lcomb
}  // namespace ovr::peltrax

// The Lines table of LSMEANS: the LS-means grouped by letters from their
// all-pairs differences.

#include "peltrax/results/lcomb_internal.h"

namespace ovr::peltrax {

namespace lcomb {

// Works through the shared label area: the level texts of the model's class variables are
// formatted there first, then copied out, so whatever the area held before is overwritten. `into`
// and `widths` are indexed by class variable number, not by position within the effect, and a null
// entry is a variable without a column.
void copy_levels(PelFitContext* ctx, const fx::EffectEntry& e, int32_t effect, int32_t level,
                 const std::vector<char*>& into, const std::vector<int32_t>& widths) {
    PelLabelArea* a = label_area(ctx);
    fill_level_values(a, a->name_buffer, a->cells, a->text_lengths, a->values, *ctx->model, effect, level,
                      a->cell_width, false);
    for (size_t v = 0; v < into.size(); ++v) {
        if (into[v] == nullptr) continue;
        std::memset(into[v], ' ', size_t(widths[v]));
        const bool of_effect = std::find(e.class_vars.begin(), e.class_vars.end(), int32_t(v)) != e.class_vars.end();
        // A variable outside the effect keeps the blanks just written, so no text from an earlier
        // use of the buffer survives in its column.
        if (!of_effect) continue;
        const int32_t n = std::min(a->text_lengths[v], widths[v]);
        // Texts sit in the label area at a fixed stride of cell_width. A text longer than the
        // column is cut, and a negative length is raised to zero before the cast would make it
        // huge.
        std::memcpy(into[v], a->cells + v * size_t(a->cell_width), size_t(std::max(n, 0)));
    }
}

// The connecting letters of an effect's LS-means (LSMLines): LS-means whose
// pair p-value exceeds alpha share a letter. `means` and `flags` are the
// LS-means in level order and their estimability; `pair_p` the p-values of
// the all-pairs differences in pair order (missing where not estimable).
// `margin_columns` adds the Margins, ByLevel and covariate columns of the
// step's LS-means and `margin_cells(m)` fills them for LS-mean m; `at` is
// whether the statement's AT values are in force.
void lines_table(PelFitContext* ctx, const fx::EffectEntry& e, int32_t effect, const std::vector<double>& means,
                 const std::vector<int32_t>& flags, const std::vector<double>& pair_p, double alpha,
                 const std::string& method_name, int32_t effect_width, const std::vector<char*>& cells,
                 const std::vector<int32_t>& widths,
                 const std::function<void(const std::vector<char*>&, const char*, const std::vector<int32_t>*)>&
                     level_columns,
                 const std::function<void()>& margin_columns, const std::function<void(int32_t)>& margin_cells,
                 bool at) {
    const int32_t n = int32_t(means.size());
    // A copy, because the LS-means that are not estimable become missing both for the grouping and
    // in the printed Estimate column.
    std::vector<double> est(means);
    for (int32_t i = 0; i < n; ++i)
        if (flags[size_t(i)]) est[size_t(i)] = std::nan("");
    SimRequest rq{};
    rq.nestimates = n;
    rq.kind = kCompareAllPairs;
    rq.estimates = est.data();
    rq.ncompare = int32_t(pair_p.size());
    // The request points into `est` and `pair_p` without copying them. Both must stay alive and
    // unmoved, since rq still serves the pair lookups while the rows are written.
    rq.adj_p = const_cast<double*>(pair_p.data());
    rq.alpha = alpha;
    ls::LetterDisplay d;
    // A pair without a p-value (a difference that is not estimable) leaves
    // the letters undefined.
    const bool p_missing = std::any_of(pair_p.begin(), pair_p.end(), [](double x) { return std::isnan(x); });
    // Code 3 stands for missing p-values and skips the grouping. Any nonzero code gives a message
    // and returns before a table is opened, so no partial table results.
    const int rc = p_missing ? 3 : ls::assign_group_letters(rq, d);
    if (rc != 0) {
        hostIssueMessage(kCataloguePeltrax,
                         rc == 3 ? (method_name.empty() ? kMsgLinesNoP : kMsgLinesNoAdjustedP) : kMsgLinesFailed,
                         int32_t(e.name.size()), e.name.data());
        raise_status(ctx, 1012);
        return;
    }
    // Pairs whose letters do not say what their p-value says.
    std::vector<std::pair<int32_t, int32_t>> inconsistent;
    // i and j are display positions, and display_order turns them into LS-mean numbers for the
    // lookup. With alpha 0.05, group_end[0] = 2 and p = 0.03 between positions 0 and 2, the
    // letters join a pair that differs, so {0, 2} is recorded. A pair that is not found counts as
    // different.
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = i + 1; j < n; ++j) {
            const int32_t at = ls::pair_p_index(rq, d.display_order[size_t(i)], d.display_order[size_t(j)]);
            const bool same = at >= 0 && pair_p[size_t(at)] > alpha;
            if (same != (j <= d.group_end[size_t(i)])) inconsistent.push_back({i, j});
        }
    char method[64];
    const int32_t method_length =
        method_name.empty() ? format_message(method, int32_t(sizeof method), kMsgLinesUnadjusted)
                            : int32_t(std::min(method_name.size(), sizeof method - 1));
    if (!method_name.empty()) std::memcpy(method, method_name.data(), size_t(method_length));
    std::vector<char> title(256, ' ');
    const int32_t title_length =
        format_message(title.data(), int32_t(title.size()),
                       inconsistent.empty() ? kMsgLinesTitle : kMsgLinesTitleInconsistent, method_length, method,
                       int32_t(e.name.size()), e.name.data(), alpha);
    OutputTableContext* out = ctx->output;
    char* effect_cell = text_buffer(ctx, effect_width);
    char* method_cell = text_buffer(ctx, method_length);
    double estimate = 0, row_alpha = alpha;
    // One letter and its terminator per possible column. The vector gets its full size now because
    // the table columns keep addresses into it.
    std::vector<std::array<char, 2>> letter(static_cast<size_t>(ls::kLetterColumns));
    std::vector<int32_t> equal(size_t(n), 0);
    tbl_new_table(out, title.data(), title_length, "LSMLines", 0);
    tbl_add_text_column(out, effect_width, effect_cell, 236, "Effect");
    level_columns(cells, "", &e.class_vars);
    margin_columns();
    tbl_add_num_column(out, &estimate, 237, "Estimate");
    // Only letter columns in use are printed, numbered without gaps: if columns 0 and 2 are used
    // they become Line1 and Line2, while `letter` and d.rows are still indexed by 0 and 2.
    std::vector<int32_t> used;
    for (int32_t c = 0; c < ls::kLetterColumns; ++c)
        if (d.column_used[size_t(c)]) used.push_back(c);
    for (size_t k = 0; k < used.size(); ++k) {
        const std::string name = "Line" + std::to_string(k + 1);
        tbl_add_text_column_t(out, 1, letter[size_t(used[k])].data(), " ", 1, name.c_str(), "Line");
    }
    tbl_add_text_column(out, method_length, method_cell, kMsgLinesMethod, "Method");
    // The number in EqLS is a display position: EqLS1 refers to the LS-mean shown first, not to
    // the first in level order.
    for (int32_t j = 0; j < n; ++j) {
        const std::string name = "EqLS" + std::to_string(j + 1);
        tbl_add_int_column_t(out, &equal[size_t(j)], nullptr, kMsgLinesEqual, -1, name.c_str(), "Equal");
    }
    tbl_add_num_column(out, &row_alpha, 242, "Alpha");
    tbl_set_int_attr(out, "printeffect", 0);
    if (at) tbl_set_int_attr(out, "printatvar", 1);
    // The footnote: the pairs the letters do not reflect.
    if (!inconsistent.empty()) {
        char buffer[256];
        std::string foot(buffer, size_t(std::max(0, format_message(buffer, int32_t(sizeof buffer), kMsgLinesFootnote))));
        // Borrows the row cells as scratch space. That is possible because the rows are not yet
        // being written and each row refills them.
        auto level_text = [&](int32_t position) {
            copy_levels(ctx, e, effect, d.display_order[size_t(position)], cells, widths);
            std::string t;
            for (int32_t var : e.class_vars) {
                std::string c(cells[size_t(var)], size_t(widths[size_t(var)]));
                // For an all-blank cell the search gives npos, and adding 1 wraps to 0, so the
                // whole text is erased.
                c.erase(c.find_last_not_of(' ') + 1);
                t += (t.empty() ? "" : " ") + c;
            }
            return t;
        };
        const size_t room = size_t(std::max(64, 2 * label_area(ctx)->name_size));
        for (size_t k = 0; k < inconsistent.size(); ++k) {
            const std::string pair = (k == 0 ? " (" : ", (") + level_text(inconsistent[k].first) + "," +
                                     level_text(inconsistent[k].second) + ")";
            // The extra 1 keeps space for the closing period. With room 64 and 50 characters so
            // far, a pair of 13 still fits and one of 14 ends the list.
            if (foot.size() + pair.size() + 1 > room) {
                if (room - foot.size() > 2) foot += "...";
                break;
            }
            foot += pair;
        }
        foot += ".";
        tbl_set_text_attr(out, "Footnote", foot.data(), int32_t(foot.size()));
    }
    tbl_end_columns(out);
    tbl_bind_template(out, "Vell.Peltrax.LSMLines");
    std::memset(method_cell, ' ', size_t(method_length));
    // Set once, as the method and alpha are the same on every row, connector rows included.
    std::memcpy(method_cell, method, size_t(method_length));
    for (int32_t i = 0; i < n; ++i) {
        // From here m picks the LS-mean's own values, while i picks its place in the letter
        // display.
        const int32_t m = d.display_order[size_t(i)];
        put_text(effect_cell, effect_width, e.name.data(), int32_t(e.name.size()));
        copy_levels(ctx, e, effect, m, cells, widths);
        margin_cells(m);
        estimate = est[size_t(m)];
        for (int32_t c : used) {
            letter[size_t(c)][0] = d.rows[size_t(2 * i) * ls::kLetterColumns + size_t(c)];
            letter[size_t(c)][1] = 0;
        }
        for (int32_t j = 0; j < n; ++j) {
            const int32_t at = ls::pair_p_index(rq, m, d.display_order[size_t(j)]);
            // Taken from the p-values, not the letters, so these columns stay right for the pairs
            // named in the footnote. An LS-mean equals itself, and a pair that is not found gives
            // 0.
            equal[size_t(j)] = j == i || (at >= 0 && pair_p[size_t(at)] > alpha) ? 1 : 0;
        }
        tbl_emit_row(out);
        // No connector follows the last LS-mean, so 4 LS-means give 7 rows.
        if (i + 1 == n) break;
        // The connector row: blank levels, the estimate not applicable.
        for (int32_t var : e.class_vars)
            if (cells[size_t(var)] != nullptr) std::memset(cells[size_t(var)], ' ', size_t(widths[size_t(var)]));
        estimate = special_missing(kMissingNotApplicable);
        // Only the character changes, as the terminator from the row above is still in place. The
        // effect, margin and EqLS values also carry over from that row.
        for (int32_t c : used) letter[size_t(c)][0] = d.rows[size_t(2 * i + 1) * ls::kLetterColumns + size_t(c)];
        tbl_emit_row(out);
    }
    tbl_close_table(out);
    // The columns were bound to these buffers, so they are released only once the table is closed.
    release_block(effect_cell);
    release_block(method_cell);
}

}  // namespace lcomb

}  // namespace ovr::peltrax

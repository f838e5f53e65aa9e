// LSMESTIMATE statements after a KORVEL fit: each row of coefficients over
// the LS-means of one effect is the linear combination K L b of the LS-means
// rows L, tested against 0 with the effect's denominator df (or DF=), with
// limits, ordinates and multiplicity adjustments as the LS-means
// differences have them. One LSMEstimates table for the BY group.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/effects/effect_lookup.h"
#include "common/effects/lsmeans_rows.h"
#include "common/host/abi/service_stubs.h"
#include "common/lsmeans/coef_request.h"
#include "korvel/inference/kor_lcomb_statements.h"
#include "korvel/inference/kor_lsmeans_shared.h"
#include "korvel/records/kor_fit_context.h"
#include "korvel/records/kor_table_writer.h"

namespace fx = ovr::effects;
namespace ls = ovr::lsmeans;

namespace {

constexpr int32_t kMsgEffect = 246;
constexpr int32_t kMsgLabel = 27;
constexpr int32_t kMsgTitle = 1923;
constexpr int32_t kMsgNotClassEffect = 1925;  // effect name: the statement is skipped
constexpr int32_t kMsgExtraCoefficients = 1926;  // effect name, its LS-means

// Index into a packed lower triangle that takes its arguments in either order, so symmetric
// elements share one slot: pk(2, 1) and pk(1, 2) both give 2 * 3 / 2 + 1 = 4.
inline int64_t pk(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

// Blank-pads or truncates the text to the cell's size and adds no terminator. It writes in place
// and never resizes, because the table columns are bound to the cell's data pointer.
void put_text(std::vector<char>& cell, const std::string& text) {
    std::fill(cell.begin(), cell.end(), ' ');
    std::memcpy(cell.data(), text.data(), std::min(text.size(), cell.size()));
}

// Gives 0 for a two-sided test, -1 for lower and 1 for upper. Setting both flags cancels out and
// is two-sided again.
int32_t sidedness(const KorLsmestimateStatement& x) { return x.lower == x.upper ? 0 : x.lower ? -1 : 1; }

// An ALPHA= strictly between 0 and 1 asks for limits even without CL; a value outside that range
// does not.
bool wants_limits(const KorLsmestimateStatement& x) {
    return x.cl || (x.alpha_given && x.alpha > 0 && x.alpha < 1);
}

// The rows of one statement over the fixed design columns, or none.
struct Rows {
    // Stays -1 when the statement is skipped; the later passes test for this before they use the
    // rows.
    int32_t effect = -1;
    std::vector<double> l;  // rows x p
};

// Builds K L for one statement. On false, out->effect is still -1, which is how the caller
// recognizes a skipped statement.
bool statement_rows(KorFitContext* ctx, const KorLCombSetup& su, const std::vector<double>& factors,
                    const KorLsmestimateStatement& x, Rows* out) {
    const fx::ModelDesc& md = su.tests.fixed_model;
    const int32_t p = su.tests.p;
    int32_t index = -1, count = 0;
    const std::string name = x.effect ? x.effect->name : std::string();
    // The effect must resolve to exactly one model effect made of class variables alone. The order
    // of the tests matters: index is used as a subscript only after it is known not to be
    // negative.
    if (!x.effect || fx::find_effect(*x.effect, md, nullptr, &index, &count) != 1 || index < 0 ||
        fx::is_non_classification_effect(md, index) || md.effects[size_t(index)].class_vars.empty() ||
        !md.effects[size_t(index)].cont_vars.empty()) {
        hostIssueMessage(kCatalogueKorvel, kMsgNotClassEffect, int32_t(name.size()), name.c_str());
        // Taking the maximum keeps a more severe status set earlier from being lowered.
        ctx->run_status = std::max(ctx->run_status, 4);
        return false;
    }
    const auto lsm = fx::lsmeans_coef_rows(md, index, factors, nullptr, fx::host_message_sink());
    // The loop below reads p columns of each LS-means row, so a narrower matrix cannot be used.
    if (!lsm || lsm->columns < p) return false;
    const int32_t n = lsm->rows;
    const fx::EffectEntry& e = md.effects[size_t(index)];
    out->effect = index;
    out->l.assign(size_t(x.rows) * size_t(p), 0.0);
    for (int32_t r = 0; r < x.rows; ++r) {
        const std::vector<double>& k = x.coefficients[size_t(r)];
        // Surplus coefficients raise the message but do not drop the row: with 3 LS-means and 4
        // coefficients, the first 3 are still used. A list that is too short acts as if padded
        // with zeros.
        if (int32_t(k.size()) > n) {
            hostIssueMessage(kCatalogueKorvel, kMsgExtraCoefficients, int32_t(e.name.size()), e.name.c_str(), n);
            ctx->run_status = std::max(ctx->run_status, 4);
        }
        // The divisor scales the whole row: coefficients 1 -1 with divisor 2 give 0.5 L0 - 0.5 L1.
        const double d = x.divisors[size_t(r)];
        for (int32_t i = 0; i < std::min<int32_t>(n, int32_t(k.size())); ++i) {
            const double c = k[size_t(i)] / d;
            if (c == 0) continue;
            const double* row = lsm->row(i);
            for (int32_t j = 0; j < p; ++j) out->l[size_t(r) * p + j] += c * row[j];
        }
    }
    return true;
}

}  // namespace

// Works in two passes, since the single table's widths and optional columns must be fixed before
// its first row is emitted. Each exit returns 0, including those that produce no table.
int32_t kor_lsmestimate(KorFitContext* ctx) {
    KorTableWriter* w = ctx->table_writer;
    if (!w || !w->manager) return 0;
    std::vector<KorLsmestimateStatement> stmts;
    if (kor_read_lsmestimate_statements(ctx, &stmts) == 0) return 0;
    auto su = std::make_unique<KorLCombSetup>();
    if (kor_lcomb_setup(ctx, su.get()) != 0) return 0;
    const fx::ModelDesc& md = su->tests.fixed_model;
    const int32_t p = su->tests.p;
    const std::vector<double> factors = kor_lsm_effect_factors(ctx, md);
    const double* c = su->base.cov;

    // Every statement's rows first: the table's columns follow from them.
    std::vector<Rows> rows(stmts.size());
    // The starting widths are the lengths of the column names "Effect" and "Label"; longer values
    // widen them.
    int32_t effect_width = 6, label_width = 5;
    bool any_limits = false, any_adjust = false;
    KorLsmSides sides;
    for (size_t s = 0; s < stmts.size(); ++s) {
        if (!statement_rows(ctx, *su, factors, stmts[s], &rows[s])) continue;
        effect_width = std::max(effect_width, int32_t(md.effects[size_t(rows[s].effect)].name.size()));
        for (const std::string& t : stmts[s].labels) label_width = std::max(label_width, int32_t(t.size()));
        any_limits = any_limits || wants_limits(stmts[s]);
        any_adjust = any_adjust || stmts[s].adjust != 0;
        sides.add(sidedness(stmts[s]));
    }
    // Leaves before the table is created, so that skipped statements alone do not produce an empty
    // one.
    if (std::all_of(rows.begin(), rows.end(), [](const Rows& r) { return r.effect < 0; })) return 0;
    const bool ordinates = su->base.ordinates_wanted != 0;

    // These cells, and the row, tails and adjustment variables below, are bound to the columns by
    // address. They must outlive the table and must not be reallocated.
    std::vector<char> effect_cell(size_t(effect_width) + 1, ' '), label_cell(size_t(label_width) + 1, ' ');
    char tails[6] = {}, adjustment[13] = {};
    KorLsmRow row;
    double adjp = 0, adj_lower = 0, adj_upper = 0;
    const KorLsmAdjustCells adjust_cells{adjustment, &adjp, &adj_lower, &adj_upper};
    KorTable table = *kor_tbl_new_table(w, nullptr, kMsgTitle, "LSMEstimates");
    kor_tbl_add_text_column(w, &table, effect_width, effect_cell.data(), kMsgEffect, "Effect");
    kor_tbl_add_text_column(w, &table, label_width, label_cell.data(), kMsgLabel, "Label");
    // One request is enough to add a column for every statement; the adjustment columns are left
    // out when no statement asks for them.
    kor_lsm_add_row_columns(w, &table, &row, any_limits, sides, tails, ordinates, any_adjust ? &adjust_cells : nullptr);
    kor_tbl_end_columns(w, &table);

    for (size_t s = 0; s < stmts.size(); ++s) {
        const KorLsmestimateStatement& x = stmts[s];
        const Rows& rs = rows[s];
        if (rs.effect < 0) continue;
        const int32_t k = x.rows;
        fx::CoefRows cr(&md, k, p);
        cr.data = rs.l;
        std::vector<int32_t> flags(size_t(k), 0);
        const double tol = x.singular_given && x.singular > 0 ? x.singular : 1e-4;
        // A nonzero flag marks a row that is not estimable. When h is empty the check is skipped
        // and all rows count as estimable.
        if (!su->h.empty()) ls::check_estimable(cr, su->h.data(), tol, flags.data());
        bool method = false;
        const double ddf = kor_effect_row_df(*su, rs.effect, x.df_given, x.df, &method);
        const bool limits = wants_limits(x);
        // An ALPHA= outside (0, 1) falls back to 0.05, which also serves the adjustment when no
        // limits are wanted.
        const double a = x.alpha_given && x.alpha > 0 && x.alpha < 1 ? x.alpha : 0.05;
        const int32_t side = sidedness(x);
        std::vector<KorLComb> results(static_cast<size_t>(k));
        std::vector<double> estimates(size_t(k), 0.0);
        for (int32_t r = 0; r < k; ++r) {
            // A row that is not estimable keeps estimate 0 here, matching its zero covariances
            // below; its output cells are set to missing later.
            if (flags[size_t(r)]) continue;
            kor_lsm_row_statistics(*su, rs.l.data() + size_t(r) * p, ddf, method, limits, a, side, &results[size_t(r)]);
            estimates[size_t(r)] = results[size_t(r)].estimate;
        }
        // The adjustment of the statement's rows together: their covariance
        // K L C L' K' (0 for rows not estimable).
        SimRequest rq{};
        bool adjusted = false;
        // The cell is shared by all statements, so it is reset here; otherwise a statement without
        // ADJUST= would show the previous one's method.
        std::memcpy(adjustment, "None        ", 12);
        if (x.adjust != 0) {
            // Packed lower triangle of the k rows: k = 3 needs 3 * 4 / 2 = 6 elements.
            std::vector<double> cov(size_t(k) * size_t(k + 1) / 2, 0.0);
            for (int32_t i = 0; i < k; ++i)
                for (int32_t j = 0; j <= i; ++j) {
                    if (flags[size_t(i)] || flags[size_t(j)]) continue;
                    double v = 0;
                    for (int32_t u = 0; u < p; ++u) {
                        const double li = rs.l[size_t(i) * p + u];
                        if (li == 0) continue;
                        // The covariance matrix is packed too; pk covers q > u, so the full double
                        // sum is formed from one stored triangle.
                        for (int32_t q = 0; q < p; ++q) v += li * c[pk(u, q)] * rs.l[size_t(j) * p + q];
                    }
                    cov[size_t(pk(i, j))] = v;
                }
            adjusted = kor_lsm_adjust(ctx, x.node, x.adjust, kCompareEstimates, 0, k, rs.l.data(), p, cov, estimates,
                                      ddf, a, size_t(k), &rq, adjustment);
        }
        const std::string& name = md.effects[size_t(rs.effect)].name;
        for (int32_t r = 0; r < k; ++r) {
            const KorLComb& res = results[size_t(r)];
            const double m = kor_missing();
            if (flags[size_t(r)]) {
                kor_lsm_missing_row(&row);
                // The adjusted cells lie outside the row structure, so they are cleared separately
                // to keep the previous row's values from showing.
                adjp = adj_lower = adj_upper = m;
            } else {
                kor_lsm_fill_row(&row, res);
                // A null request tells the fill that there is no adjustment to apply, either
                // because none was asked for or because it did not succeed.
                kor_lsm_fill_adjusted(res, limits, side, adjusted ? &rq : nullptr, size_t(r), adjust_cells);
            }
            // Each text is exactly five characters, hence the blank after Both; the sixth byte
            // remains the terminator.
            std::memcpy(tails, side == 0 ? "Both " : side < 0 ? "Lower" : "Upper", 5);
            put_text(effect_cell, name);
            put_text(label_cell, x.labels[size_t(r)]);
            // Emits whatever the bound cells hold now, so every cell must be set before this call.
            kor_tbl_emit_row(w, &table);
        }
    }
    kor_tbl_bind_template(w, &table, "Vell.Korvel.LSMEstimates");
    kor_tbl_close_table(w, &table);
    return 0;
}

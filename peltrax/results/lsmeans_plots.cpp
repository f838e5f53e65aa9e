// The plots of LSMEANS: the mean plot and the difference, control and ANOM
// plots, and the check of a statement's plot requests against its
// differences.

#include "peltrax/results/lcomb_internal.h"

namespace ovr::peltrax {

namespace {

// The levels the LS-means plots label: the rows of the effect's level table.
int32_t plot_level_count(const fx::EffectEntry& e) {
    return e.level_table_rows > 0 ? e.level_table_rows : e.combination_count;
}

}  // namespace

namespace lcomb {

// The mean plot of one effect: `values` holds the n LS-means (NaN when not
// estimable), then their (lower, upper) limits.
void draw_mean_plot(PelFitContext* ctx, const LsmStatement& st, const fx::ModelDesc& md, const fx::EffectEntry& e,
                    int32_t n, std::vector<double>& values) {
    if (plot_level_count(e) != n) return;
    ls::LsmMeanPlotOptions o;
    o.show_limits = st.plots.mean_limits;
    o.show_band = st.plots.mean_band;
    o.join_means = st.plots.mean_join;
    o.order = st.plots.mean_order;
    o.model = &md;
    o.effect = &e;
    if (st.slice_by) o.slice_effect = &*st.slice_by;
    if (st.plot_by) o.panel_effect = &*st.plot_by;
    PelLsmPlotStatement ps;
    ps.alpha = st.alpha;
    ps.mean_plot = &o;
    ps.model = &md;
    ps.inverse_linked = st.plots.mean_ilink;
    request_lsmeans_plots(ctx, values.data(), kLsmKindMean, ps, e);
}

// The difference plot (all pairs), the control plot or the ANOM plot of one
// effect: the LS-means and the (lower, upper) limits of each comparison,
// level minus reference (the control, or the ANOM average), travel through a
// utility file; the limits are adjusted when the adjustment ran.
void draw_comparison_plot(PelFitContext* ctx, const LsmStatement& st, const fx::ModelDesc& md,
                          const fx::EffectEntry& e, int32_t kind, int32_t control, const Adjusted& adj, int32_t n,
                          const std::vector<double>& values, const std::vector<double>& limits) {
    if (plot_level_count(e) != n) return;
    // The scratch file of the comparison plots, "UTSCRLD " in the work library.
    HostUtilFile* f = create_work_file("UTSCRLD", kOtherFileKind);
    if (f == nullptr) return;
    if (hostUtilWrite(f, values.data(), 8 * int64_t(n)) == 0 &&
        (limits.empty() || hostUtilWrite(f, limits.data(), 8 * int64_t(limits.size())) == 0)) {
        SimRequest sim{};
        sim.adjust = adj.adjust;
        sim.kind = adj.kind;
        sim.exact = adj.exact;
        PelLsmPlotStatement ps;
        ps.diff_abs = st.plots.absolute ? 1 : 0;
        ps.diff_center = st.plots.center ? 1 : 0;
        ps.diff_nolines = st.plots.no_lines ? 1 : 0;
        ps.statement_code = kind;
        ps.adjust = adj.done ? &sim : nullptr;
        ps.alpha = st.alpha;
        ps.scratch_file = f;
        ps.control_level = control;
        ps.model = &md;
        const int32_t plot = kind == kCompareAllPairs ? kLsmKindDiff : kind == kCompareMean ? kLsmKindAnom : kLsmKindControl;
        request_lsmeans_plots(ctx, nullptr, plot, ps, e);
    }
    hostUtilClose(f, kUtilCloseDelete);
}

// The plots one LSMEANS statement asks for, checked against its
// differences. A plot named alone brings the differences it shows (the
// difference plot all pairs, the control plot differences with the first
// level, the ANOM plot DIFF=ANOM); a plot the statement's own differences
// cannot serve is not drawn, noted once per call (`noted`: the three notes).
// MEANPLOT(SLICEBY= PLOTBY=) needs CLASS effects: a continuous SLICEBY= or
// PLOTBY= effect or the two sharing a CLASS variable drop the mean plot,
// PLOTBY= without SLICEBY= or equal to it is ignored; a SLICEBY= in force
// keeps the LS-means in level order.
void check_plot_requests(PelFitContext* ctx, const abi::StatementNode* n, LsmStatement* st, bool* noted) {
    LsmPlotOptions& o = st->plots;
    if (!abi::node_flag(n, kLsmFlagPlotsAll) && (o.diff || o.control || o.anom)) {
        auto serve = [&](bool* wanted, bool fits, int32_t kind, int32_t message, bool* once) {
            if (!*wanted) return;
            if (!st->diff) {
                st->diff = true;
                st->diff_kind = kind;
            } else if (!fits) {
                *wanted = false;
                if (!*once) hostIssueMessage(kCataloguePeltrax, message);
                *once = true;
            }
        };
        serve(&o.diff, st->diff_kind == 1, 1, kMsgDiffPlotType, &noted[0]);
        serve(&o.control, st->diff_kind >= 3, 3, kMsgControlPlotType, &noted[1]);
        serve(&o.anom, st->diff_kind == 2, 2, kMsgAnomPlotType, &noted[2]);
    }
    if (!o.mean) return;
    const std::vector<const fx::EffectTerm*> slice_by = node_terms(ctx, n, kLsmMeanSliceBy);
    const std::vector<const fx::EffectTerm*> plot_by = node_terms(ctx, n, kLsmMeanPlotBy);
    fx::EffectEntry sb, pb;
    if (!slice_by.empty()) fx::init_effect_entry(sb, *slice_by.front());
    if (!plot_by.empty()) fx::init_effect_entry(pb, *plot_by.front());
    auto classes = [](const fx::EffectEntry& e) {
        std::vector<int32_t> v = e.class_vars;
        std::sort(v.begin(), v.end());
        v.erase(std::unique(v.begin(), v.end()), v.end());
        return v;
    };
    auto drop = [&](int32_t message) {
        hostIssueMessage(kCataloguePeltrax, message);
        o.mean = false;
    };
    bool plotting_by = !plot_by.empty();
    if (plotting_by && !pb.cont_vars.empty()) return drop(kMsgPlotByContinuous);
    if (plotting_by && slice_by.empty()) {
        hostIssueMessage(kCataloguePeltrax, kMsgPlotByAlone);
        plotting_by = false;
    } else if (plotting_by && sb.cont_vars.empty() && classes(sb) == classes(pb)) {
        hostIssueMessage(kCataloguePeltrax, kMsgPlotBySliceBy);
        plotting_by = false;
    }
    if (!slice_by.empty() && !sb.cont_vars.empty()) return drop(kMsgSliceByContinuous);
    if (plotting_by) {
        const std::vector<int32_t> a = classes(sb), b = classes(pb);
        std::vector<int32_t> shared;
        std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(shared));
        if (!shared.empty()) return drop(kMsgPlotBySharesClass);
    }
    if (!slice_by.empty()) {
        o.mean_order = 0;
        st->slice_by = sb;
        if (plotting_by) st->plot_by = pb;
    }
}

}  // namespace lcomb

}  // namespace ovr::peltrax

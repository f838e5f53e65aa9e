// The LS-means plots of one effect from the procedure's numbers; see
// lsm_plot_set.h.
#include "common/lsmeans/lsm_plot_set.h"

#include <string>
#include <vector>

#include "common/host/abi/service_stubs.h"
#include "common/host/abi/utility_file.h"

namespace ovr::lsmeans {

// Turns one effect's numbers into at most two plot calls: a mean plot fed straight from memory,
// and one comparison plot whose numbers go through a temporary utility file. Both requests come
// from the same lambda and point into level labels and a variable label held here, so these must
// outlive the calls. A failed mean plot does not stop the comparison plot.
int32_t draw_lsmeans_plot_set(const LsmPlotSet& set) {
    if (set.manager == nullptr || set.model == nullptr || set.effect == nullptr || set.estimates == nullptr ||
        set.nlevels <= 0)
        return 4;
    const int32_t n = set.nlevels;
    const ovr::effects::EffectEntry& e = *set.effect;
    // The level labels: every CLASS variable of the effect.
    std::vector<int32_t> all(e.class_vars.begin(), e.class_vars.end());
    std::vector<std::string> texts(static_cast<size_t>(n));
    std::vector<LsmLevelLabel> labels(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        texts[size_t(i)] = plot_level_label(*set.model, i, e, all);
        // The label points into texts, which got its full size beforehand; growing that vector
        // later would leave the pointers dangling.
        labels[size_t(i)] = {0, int64_t(texts[size_t(i)].size()), texts[size_t(i)].data()};
    }
    const std::string variable = effect_variable_label(*set.model, e);
    auto request = [&](int32_t code) {
        LsmPlotRequest rq;
        rq.plot_code = code;
        rq.nlevels = n;
        rq.control_level = set.control_level;
        rq.adjustment = set.adjustment;
        rq.adjustment_variant = set.adjustment_variant;
        rq.alpha = set.alpha;
        rq.effect_name = e.name.c_str();
        rq.response_name = set.response_name;
        // The difference plot shows names only; the control and analysis-of-means
        // plots name their level axis by the CLASS variable's label.
        rq.response_label = code == kLsmPlotDiff ? nullptr : set.response_label;
        // Only effects with exactly one CLASS variable yield a variable label; with null the plot
        // falls back to the effect name.
        const bool reference = code == kLsmPlotAnom || (code <= -2 && code >= -4);
        rq.variable_label = reference && !variable.empty() ? variable.c_str() : nullptr;
        rq.level_labels = labels.data();
        rq.output_manager = set.manager;
        rq.template_prefix = set.template_prefix;
        return rq;
    };
    int32_t status = 0;
    auto keep = [&](int32_t s) {
        if (status == 0) status = s;
    };
    if (set.mean_plot) {
        LsmMeanPlotOptions o;
        o.show_limits = set.mean_limits;
        o.show_band = set.mean_band;
        o.join_means = set.mean_join;
        o.order = set.mean_order;
        o.model = set.model;
        o.effect = set.effect;
        // The request's estimates pointer is not const, so the mean plot works on a copy.
        std::vector<double> est(set.estimates, set.estimates + n);
        LsmPlotRequest rq = request(kLsmPlotMean);
        rq.estimates = est.data();
        rq.limits = set.limits;
        rq.mean_options = &o;
        keep(lsmeans_plots(&rq));
    }
    const bool pairs = set.comparison == kLsmPlotDiff;
    const bool control = set.comparison <= -2 && set.comparison >= -4;
    const bool anom = set.comparison == kLsmPlotAnom;
    const bool want = (set.diff_plot && pairs) || (set.control_plot && control) || (set.anom_plot && anom);
    if (!want || set.comparison_limits == nullptr) return status;
    // Four levels give 6 pair records, 3 control records or 4 analysis-of-means records. Widening
    // n first keeps the pair product from overflowing.
    const int64_t records = pairs ? int64_t(n) * (n - 1) / 2 : control ? n - 1 : n;
    HostUtilFile* f = nullptr;
    if (hostUtilCreate(&f, nullptr, 0) < 0 || f == nullptr) return status == 0 ? 5 : status;
    // The n estimates come first, so the limit records start at byte 8 * n, where the plots seek.
    // One level has no pairs, and the second write is skipped.
    bool ok = hostUtilWrite(f, set.estimates, 8 * int64_t(n)) == 0 &&
              (records <= 0 || hostUtilWrite(f, set.comparison_limits, 16 * records) == 0);
    if (ok) {
        LsmPlotRequest rq = request(set.comparison);
        rq.values_file = f;
        rq.center_points = set.center;
        rq.no_lines = set.no_lines;
        keep(lsmeans_plots(&rq));
    } else {
        keep(5);
    }
    hostUtilClose(f, kUtilCloseDelete);
    return status;
}

}  // namespace ovr::lsmeans

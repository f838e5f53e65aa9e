// The LS-means plots that one effect of an LSMEANS statement asks for, drawn
// from the procedure's own numbers: the LS-means with their limits, and the
// confidence limits of the comparisons in the adjustment request's order.
// The comparison limits travel to the plots through a utility file.
#pragma once

#include <cstdint>

#include "common/lsmeans/lsm_plots.h"

namespace ovr::lsmeans {

struct LsmPlotSet {
    OutputObject* manager = nullptr;
    const char* template_prefix = nullptr;  // null: the shared graph templates
    const ovr::effects::ModelDesc* model = nullptr;
    const ovr::effects::EffectEntry* effect = nullptr;
    const char* response_name = "";
    const char* response_label = nullptr;
    double alpha = 0.05;
    int32_t adjustment = kLsmNoAdjustment;  // adjustment code of the comparisons
    int32_t adjustment_variant = 0;
    int32_t nlevels = 0;
    const double* estimates = nullptr;  // n LS-means
    const double* limits = nullptr;     // n (lower, upper) pairs, or null
    // The comparisons: -1 all pairs (i, j), i < j; -2 to -4 each level other
    // than the control against it; -5 each level against the overall mean;
    // 0 none. Their limits, (lower, upper) of level minus reference.
    int32_t comparison = 0;
    int32_t control_level = 0;
    const double* comparison_limits = nullptr;
    // Requested plots and their options.
    bool mean_plot = false, diff_plot = false, control_plot = false, anom_plot = false;
    bool center = false, no_lines = false;
    bool mean_limits = false, mean_band = false, mean_join = false;
    int32_t mean_order = 0;
};

// Draws every requested plot that the comparisons allow; returns the first
// non-zero status of the plots, 0 when all were drawn.
int32_t draw_lsmeans_plot_set(const LsmPlotSet& set);

}  // namespace ovr::lsmeans

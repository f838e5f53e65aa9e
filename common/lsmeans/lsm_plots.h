// The LS-means plots of one effect: the mean plot (plain, sliced or paneled),
// the difference plot of all pairwise comparisons, and the control and
// analysis-of-means plots. Each plot publishes a hidden data object and asks
// the output manager for a graph from a stored graph template.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/effects/model_desc.h"
#include "common/host/abi/host_abi.h"

namespace ovr::lsmeans {

// The display label of one LS-mean: `length` characters, not terminated.
struct LsmLevelLabel {
    int64_t reserved = 0;
    int64_t length = 0;
    const char* text = nullptr;
};

struct LsmMeanPlotOptions {
    uint8_t show_limits = 0;
    uint8_t show_band = 0;
    uint8_t join_means = 0;
    int32_t order = 0;  // plain layout: 0 level order, 1 ascending, other descending
    const ovr::effects::ModelDesc* model = nullptr;
    const ovr::effects::EffectEntry* effect = nullptr;
    const ovr::effects::EffectEntry* slice_effect = nullptr;
    const ovr::effects::EffectEntry* panel_effect = nullptr;
};

// Plot codes: the comparison kinds of the adjustment request; anything else
// is the mean plot.
inline constexpr int32_t kLsmPlotDiff = -1;
inline constexpr int32_t kLsmPlotAnom = -5;
inline constexpr int32_t kLsmPlotMean = 3;
inline constexpr int32_t kLsmNoAdjustment = -6;

struct LsmPlotRequest {
    uint8_t order_pairs = 0;
    uint8_t center_points = 0;
    uint8_t no_lines = 0;
    int32_t nlevels = 0;
    int32_t control_level = 0;
    int32_t adjustment = kLsmNoAdjustment;
    int32_t plot_code = kLsmPlotMean;
    int32_t adjustment_variant = 0;
    double alpha = 0.05;
    double* anom_mean = nullptr;
    double* estimates = nullptr;
    const double* limits = nullptr;  // mean plot: lower, upper per LS-mean
    const char* effect_name = "";
    const char* response_name = "";
    const char* response_label = nullptr;
    // Control and analysis-of-means plots of an effect of one labelled CLASS
    // variable: that label (the axis of the levels).
    const char* variable_label = nullptr;
    HostUtilFile* values_file = nullptr;
    const LsmLevelLabel* level_labels = nullptr;
    OutputObject* output_manager = nullptr;
    OutputObject* plot_group = nullptr;
    const char* template_prefix = nullptr;
    LsmMeanPlotOptions* mean_options = nullptr;
    void* data_handle = nullptr;
};

// Status: 0 drawn (or declined with a message), 1 control plot with fewer
// than two LS-means, 2 no work pool, 4 unusable request, 5 the values file
// cannot be read, 6 no reference value for the analysis of means, 7 alpha
// outside [0, 1].
int32_t lsmeans_plots(LsmPlotRequest* request);

// A selection vector over the effect's CLASS variables (entries below 0 not
// selected) turned into strides: the selected variable that comes last in the
// model varies fastest.
void plot_position_strides(const ovr::effects::ModelDesc& md, const ovr::effects::EffectEntry& e,
                           std::vector<int32_t>* v);
// The position of level combination `level` of the effect under strides. For
// an effect with constructed parts the level's row of the combined table is
// read (constructed entries first) and `constructed_level`, when given,
// receives the first constructed entry.
int32_t plot_position_index(int32_t level, const ovr::effects::EffectEntry& e,
                            const std::vector<int32_t>& strides, int32_t* constructed_level = nullptr);
// A variable's label with trailing blanks removed, empty without one.
std::string variable_label_text(const HostVarDescriptor* d);
// The label of the effect's CLASS variable when the effect has exactly one
// and it is labelled; empty otherwise.
std::string effect_variable_label(const ovr::effects::ModelDesc& md, const ovr::effects::EffectEntry& e);

// The level texts of one level combination joined by single blanks: with
// `with_constructed`, the texts of the constructed parts first, then those of
// the selected CLASS variables.
std::string plot_level_label(const ovr::effects::ModelDesc& md, int32_t level,
                             const ovr::effects::EffectEntry& e, const std::vector<int32_t>& mask,
                             bool with_constructed = false);

}  // namespace ovr::lsmeans

// Which fit plot a model allows: one regressor (a fitted curve), two
// (a contour or conditional curves), a regressor by groups, or
// classification variables alone (box, one-way, interaction or nested
// plots); and the description of the variables' roles that the fit plots
// fill as they go.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/effects/model_desc.h"

namespace ovr::peltrax {

// Plot kinds.
enum FitKind : int32_t {
    kFitOneRegressor = 0,
    kFitContour = 1,
    kFitConditional = 2,
    kFitByGroups = 3,
    kFitBox = 4,
    kFitOneWay = 5,
    kFitInteraction = 6,
    kFitNested = 7,
};
// Refusals.
inline constexpr int32_t kFitTooManyGroups = -1;
inline constexpr int32_t kFitTooManyXLevels = -2;
inline constexpr int32_t kFitNoShape = -3;
inline constexpr int32_t kFitConstantRegressor = -4;
inline constexpr int32_t kFitWeightedBox = -5;

// Variable marks.
inline constexpr int32_t kMarkUnused = 0, kMarkUsed = 1, kMarkGroup = 2, kMarkNested = 5;

struct FitSettings {
    int32_t max_groups = 10;
    int32_t max_x_levels = 25;
    int32_t grid_intervals = 0;  // 0: unset
    bool interaction_as_x = false;
    bool fit_box_plots = false;
    bool contour_style = false;
    bool classify_only = false;
    bool has_weights = false;  // the data source has weight variables
};

struct FitDescription {
    int32_t kind = 0;
    int32_t cont_used = 0;
    int32_t class_used = 0;
    int32_t group_count = 0;
    int32_t group_index = 0;
    int32_t group_text_length = 0;
    int32_t x_text_length = 0;
    std::vector<int32_t> variable_marks;  // continuous variables, then CLASS variables
    std::vector<int32_t> current_levels;  // one per CLASS variable
    uint8_t linear = 0;
    std::string x_text, group_text;       // buffers of their lengths
    std::string group_label, x_label, group_names, x_names;
    double predicted_min = std::numeric_limits<double>::max();
    double predicted_max = -std::numeric_limits<double>::max();
    double observed_min = std::numeric_limits<double>::max();
    double observed_max = -std::numeric_limits<double>::max();
    double overall_f = -1, overall_p = -1;
    double grid_extension = 0;
};

// The kind 0 to 7 or a refusal; on success, unless classify_only, `out`
// receives the description and an unset grid_intervals is set (49 for the
// contour, 199 otherwise). A continuous variable whose levelization found it
// constant counts as a regressor of scale 0.
int32_t zreg_classify_fit(const ovr::effects::ModelDesc& md, FitSettings* settings,
                          std::unique_ptr<FitDescription>* out);

}  // namespace ovr::peltrax

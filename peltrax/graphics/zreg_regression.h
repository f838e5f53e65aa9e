// The regression plots of the regression-graphics object: the diagnostics
// panel (or its single plots) with the residual plots by regressors, and the
// fit plots of eight model shapes. Both read the linear fit of a levelized
// data source: its design rows, the crossproducts of the design with the
// response and the linear-test requests that give x'b and x'(X'WX)^-x.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "peltrax/graphics/fit_classify.h"
#include "peltrax/graphics/obs_statistics.h"

struct OutputTableContext;
struct HostVarDescriptor;

namespace ovr::levelize {
struct LevelContext;
}

namespace ovr::peltrax {

class ZregGraph;

struct ZregRegression {
    // The data source: a levelized context with its model information, and
    // the table writer the hidden data objects are written with.
    levelize::LevelContext* level_context = nullptr;
    OutputTableContext* table = nullptr;
    int32_t response_var_index = 0;  // negative counts as 0
    std::string response_name, response_label;  // in place of the variable's

    double alpha = 0;  // 0 becomes 0.05
    // What is drawn.
    bool no_diagnostics_panel = false, no_influence = false, no_residual_plots = false, no_fit_plots = false;
    bool single_diagnostics = false, single_residual_plots = false;
    int32_t extra_diagnostic_plot = 0;  // 1 residual box plot, 2 absolute residual by predicted
    int32_t regressor_plots_always = 0, simple_regressors = 0;
    bool smooth_residuals = false;
    bool raw_variables = false;
    // Fit plots.
    int32_t max_groups = 10, max_x_levels = 25, grid_intervals = 0;
    bool interaction_as_x = false, fit_box_plots = false, classify_only = false;
    int32_t contour_style = 0;
    bool show_clm = false, show_cli = false;  // limits asked for beside the full statistics
    bool predictions_only = false;
    bool missing_shown = false, clustered = false, hide_overall_test = false, label_far_off = false;
    double cluster_width = 0.8, box_width = 0.8;
    int32_t obs_plot_kind = 0;
    // ID variables that label the points: the numbers asked for, and the
    // descriptors of those the host describes, in order up to the first it
    // cannot (each an "_ID%d" column of "PhantomObs").
    int32_t id_var_count = 0;
    std::vector<int32_t> id_vars;
    std::vector<HostVarDescriptor*> id_descriptors;
    // Outlying points carry their ID (or observation number) in
    // "_OutLevLabel" and "_OutCooksDLabel".
    bool label_outliers = false;
    // Predictions from given coefficients (one per design column) and a
    // constant, in place of the fit.
    bool has_estimates = false;
    std::vector<double> estimates;
    double estimate_constant = 0;
    // Cutoffs of the outlier groups; 0 takes 2p/n, 2 and 4/n.
    double leverage_cutoff = 0, rstudent_cutoff = 0, cooks_cutoff = 0;

    // State of the passes.
    ObsStatistics stats{};
    std::unique_ptr<FitDescription> fit;
    int32_t parm_count = 0;     // rank of the design
    int64_t used = 0;           // observations written
    std::vector<double> grid_values;
    bool coefficient_predictions = false;
};

// Selects `count` variables of the source's data set (numbers from 1) to
// label the points; none without a source, a count below 1 or when the host
// refuses them.
void zreg_set_id_vars(ZregGraph& g, int32_t count, const int32_t* numbers);

// Plot kind 1: the diagnostics panel (or single plots) and the residual
// plots by regressors.
void zreg_diagnostics_panel(ZregGraph& g);
// The diagnostics data pass: "PhantomObs" published as data object 0 and the
// fit summary as variables of the next request. 0 when data object 0 is
// already set; -1 without data or without an observation used; else the
// status of the publication.
int32_t zreg_diagnostics_data(ZregGraph& g);
void zreg_draw_diagnostics(ZregGraph& g);
void zreg_residual_plots(ZregGraph& g);
// Plot kind 2: the fit plot of the model's shape.
void zreg_fit_plot(ZregGraph& g);
// The fitted values over the grid or the level combinations: "PhantomFit"
// published as data object 1. 0, a refusal of the classification, or the
// status of the publication.
int32_t zreg_fit_pass(ZregGraph& g);
// Classifies the source's model with the graph's settings; the kind or a
// refusal. On success the graph holds the description.
int32_t zreg_classify(ZregGraph& g);

}  // namespace ovr::peltrax

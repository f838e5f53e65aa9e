// Residual graphics of a PELTRAX BY group: the hidden data object "Residuals"
// (one row per used observation and frequency unit) and, per PLOTS= request,
// a panel of the residuals by predicted value, their histogram, normal
// quantiles and box plot.
#pragma once

#include <cstdint>
#include <vector>

namespace ovr::peltrax {

struct PelFitContext;

// Residual kinds and the plot kinds that ask for them.
inline constexpr int32_t kResidualRaw = 3;
inline constexpr int32_t kResidualStudent = 6;
inline constexpr int32_t kResidualPearson = 7;
inline constexpr int32_t kPlotResidualPanel = 25;
inline constexpr int32_t kPlotStudentPanel = 27;
inline constexpr int32_t kPlotPearsonPanel = 29;

// One residual-plot request. Variants: 0 marginal and 1 conditional on the
// linear-predictor scale, 2 and 3 the same on the data scale (ILINK).
struct ResidualPlotRequest {
    int32_t plot_kind = kPlotResidualPanel;
    int32_t residual_kind = kResidualRaw;
    int32_t predicted_variant = 0;
    int32_t residual_variant = 0;
    uint8_t unpack = 0;
    uint8_t conditional_by_model = 0;  // conditional exactly when the fit has G-side random effects
};

// The PLOTS= requests of the invocation, set by statement processing.
struct GraphicsRequests {
    uint8_t graphics_on = 0;
    std::vector<ResidualPlotRequest> residual;
    uint8_t odds_ratio_plot = 0;     // PLOTS=ODDSRATIO
    int32_t odds_ratio_panel = 0;    // its NPANELPOS=, 0 for one panel
};
GraphicsRequests& graphics_requests();

// The per-observation records the output pass leaves for the residual plots
// in the work file "UTOUT": per used observation, in observation order, the
// result-row slots `slots` in order, its frequency and its observation
// number.
struct PlotDataRequest {
    std::vector<int32_t> slots;
    int64_t record_count = 0;
};
PlotDataRequest& plot_data_request();
// The work-file slot of "UTOUT".
inline constexpr int kPlotFileSlot = 6;

// Settles the requests that are conditional by the model for the BY
// group's fit.
void settle_residual_requests(const PelFitContext* ctx);

// The result-row slots the residual-plot requests read: of each request its
// predicted value, then its residual, each slot once, in the order the
// requests first name them.
std::vector<int32_t> residual_plot_slots(const GraphicsRequests& g);

// The BY group's residual graphics from the records of "UTOUT": 0, also
// when nothing is drawn (no residual-plot request, graphics off); 36
// without a fit context or without the records.
int32_t residual_graphics(PelFitContext* ctx);

}  // namespace ovr::peltrax

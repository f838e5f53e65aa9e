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
};

// The PLOTS= requests of the invocation, set by statement processing.
struct GraphicsRequests {
    uint8_t graphics_on = 0;
    std::vector<ResidualPlotRequest> residual;
    uint8_t odds_ratio_plot = 0;     // PLOTS=ODDSRATIO
    int32_t odds_ratio_panel = 0;    // its NPANELPOS=, 0 for one panel
};
GraphicsRequests& graphics_requests();

// The values of one used observation that the residual plots draw: the
// predicted value and the residuals of the four variants, the frequency and
// the observation number. Missing where they cannot be formed.
struct ObservationResiduals {
    double predicted[4];
    double raw[4];
    double student[4];
    double pearson[4];
    double frequency;
    double observation;
};

// The values of every used observation of a fit without G-side random
// effects, from the fitted fixed effects and their covariance; false when
// the fit has none of them (the rows are then left empty).
bool observation_residuals(PelFitContext* ctx, std::vector<ObservationResiduals>* rows);

// The BY group's residual graphics: 0, also when nothing is drawn (no
// residual-plot request, graphics off, or a fit whose values are not laid
// out here: random effects, an offset); 36 without a fit context.
int32_t residual_graphics(PelFitContext* ctx);

}  // namespace ovr::peltrax

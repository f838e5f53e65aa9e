// Residual graphics of a PELTRAX BY group: the hidden data object "Residuals"
// (one row per used observation and frequency unit) and, per PLOTS= request,
// a panel of the residuals by predicted value, their histogram, normal
// quantiles and box plot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/host/abi/records_data.h"

struct ProgramSymbol;

namespace ovr::peltrax {

struct PelFitContext;

// Residual kinds and the plot kinds that ask for them.
inline constexpr int32_t kResidualRaw = 3;
inline constexpr int32_t kResidualStudent = 6;
inline constexpr int32_t kResidualPearson = 7;
// The pseudo-responses of the fit's linearisation (and the response).
inline constexpr int32_t kStatPseudoKind = 9;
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

// Effect kinds of a box-plot request.
inline constexpr int32_t kBoxFixed = 0x02;
inline constexpr int32_t kBoxRandom = 0x04;
inline constexpr int32_t kBoxSubject = 0x08;
inline constexpr int32_t kBoxGroup = 0x10;
inline constexpr int32_t kBoxAllKinds = 0x20;

// One box-plot request: residuals (and on request the observed response) by
// the levels of the chosen kinds of classification effects. Residual kind and
// variant as for the residual panels.
struct BoxPlotRequest {
    int32_t effect_kinds = kBoxAllKinds;
    int32_t residual_kind = kResidualRaw;
    int32_t residual_variant = 0;
    uint8_t conditional_by_model = 0;
    uint8_t observed = 0;
    uint8_t pseudo = 0;         // the pseudo-responses of the fit's linearisation too
    uint8_t level_numbers = 0;  // levels shown by their number
    uint8_t block = 0;          // levels shown as blocks of their CLASS variables
    uint8_t block_statistics = 0;  // the block display's statistics request
    int32_t panel_levels = 0;   // NPANELPOS=: one graph per run of that many levels
};

// The PLOTS= requests of the invocation, set by statement processing.
// The LS-means plots that PLOTS= asks for: of the PROC statement here, of
// an LSMEANS statement there (which then replaces these).
struct LsmPlotOptions {
    bool anom = false, diff = false, control = false, mean = false;
    bool absolute = true, center = false, no_lines = false;  // DIFFPLOT(NOABS CENTER NOLINES)
    bool mean_limits = false, mean_band = false, mean_join = false;  // MEANPLOT(CL CLBAND JOIN)
    int32_t mean_order = 0;  // 1 ASCENDING, 2 DESCENDING
    bool mean_ilink = false;  // MEANPLOT(ILINK): the LS-means on the mean scale
};

// The options of PLOTS=ODDSRATIO(...).
struct OddsRatioPlotRequest {
    double range_min = 0, range_max = 0;  // RANGE=(min, max); missing when not given
    bool range_given = false;
    int32_t panel = 0;     // NPANELPOS=: positive spreads the rows evenly, 0 one panel
    int32_t log_base = 0;  // LOGBASE=: 0 linear, 1 e, 2, 10
    int32_t order = 0;     // ORDER=: 1 ascending, -1 descending, 0 table order
    bool clip = false;     // RANGE=CLIP: the range of the odds ratios, not of their limits
    bool stats = false;    // STATS: the odds ratio and its limits beside each row
};

struct GraphicsRequests {
    uint8_t graphics_on = 0;
    std::vector<ResidualPlotRequest> residual;
    std::vector<BoxPlotRequest> box;
    uint8_t odds_ratio_plot = 0;     // PLOTS=ODDSRATIO
    OddsRatioPlotRequest odds_ratio;  // its options
    LsmPlotOptions lsmeans;          // ANOMPLOT, DIFFPLOT, CONTROLPLOT, MEANPLOT
    uint8_t pseudo_refused = 0;      // BOXPLOT(PSEUDO) without pseudo-data noted
    uint8_t plots_off = 0;           // PLOTS=NONE or graphics off: no graph at all, LS-means plots too
    uint8_t plots_given = 0;         // PLOTS= on the PROC statement, NONE aside
    uint8_t lsmeans_plots = 0;       // an LSMEANS statement or PLOTS= asks for LS-means plots
    std::vector<int32_t> id_vars;    // the ID statement's variables of the input data set
    std::vector<int32_t> id_positions;  // their places in the ID statement
    // Numeric ID variables the programming statements compute: their values
    // ride in the plot records, after the level indices.
    struct ComputedId {
        std::string name;
        const ::ProgramSymbol* symbol = nullptr;
        int32_t position = 0;  // in the ID statement
    };
    std::vector<ComputedId> computed_ids;
};
GraphicsRequests& graphics_requests();

// A column for a computed numeric ID variable: its name as header, format BEST6.
struct ComputedIdColumn {
    std::string name;    // the column's ("L1", ...; "OutLabel")
    std::string header;  // the variable's name
    double number = 0;
    HostVarDescriptor descriptor{};
    size_t value_at = 0;  // in a plot record
};
ComputedIdColumn computed_id_column(const GraphicsRequests::ComputedId& id, std::size_t value_at);

// The per-observation records the output pass leaves for the residual plots
// in the work file "UTOUT": per used observation, in observation order, the
// result-row slots `slots` in order, its frequency, its observation number,
// its observed response (on the mean's scale) and the level indices of the
// model's `class_count` CLASS variables, then the values of the
// `computed_count` computed ID variables.
struct PlotDataRequest {
    std::vector<int32_t> slots;
    int32_t class_count = 0;
    int32_t computed_count = 0;
    int64_t record_count = 0;
};
PlotDataRequest& plot_data_request();
// The doubles of one "UTOUT" record.
inline std::size_t plot_record_values(const PlotDataRequest& pd) {
    return pd.slots.size() + 3 + std::size_t(pd.class_count) + std::size_t(pd.computed_count);
}
// Where a record's computed ID values start.
inline std::size_t plot_record_computed_at(const PlotDataRequest& pd) {
    return pd.slots.size() + 3 + std::size_t(pd.class_count);
}
// The work-file slot of "UTOUT".
inline constexpr int kPlotFileSlot = 6;

// The response as the graphs name it: the variable (a CLASS response's
// too), or events/trials; "Response" when it has no name.
std::string graph_response_text(const PelFitContext* ctx);

// Settles the requests that are conditional by the model for the BY
// group's fit.
void settle_residual_requests(const PelFitContext* ctx);

// The result-row slots the plot requests read: of each residual-plot
// request its predicted value, then its residual, then the residual of each
// box-plot request, each slot once, in the order the requests first name
// them.
std::vector<int32_t> residual_plot_slots(const GraphicsRequests& g);

// The graphs of a normal or lognormal response with the identity link and
// the built-in variance name the response in their titles and labels
// (its two scales are one).
bool plain_residual_labels(const PelFitContext* ctx);

// The BY group's residual graphics from the records of "UTOUT": 0, also
// when nothing is drawn (no residual-plot request, graphics off); 36
// without a fit context or without the records.
int32_t residual_graphics(PelFitContext* ctx);

// The box plots of the BY group by the levels of its classification
// effects (the fixed effects, the effects of the RANDOM statements and their
// SUBJECT= and GROUP= effects), from the records of "UTOUT" read in step
// with the group's observations: per effect the hidden data object
// "BoxPlotData" and a graph of the residuals (and of the observed response
// on request). Nothing without box-plot requests or graphics.
void effect_box_plots(PelFitContext* ctx);

}  // namespace ovr::peltrax

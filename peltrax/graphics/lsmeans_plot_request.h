// The LS-means plots of a PELTRAX LSMEANS statement: one request per effect
// and plot kind, drawn by the shared LS-means plots under the PELTRAX graph
// templates.
#pragma once

#include <cstdint>

#include "common/effects/model_desc.h"
#include "common/host/abi/host_abi.h"
#include "common/lsmeans/lsm_plots.h"

struct SimRequest;

namespace ovr::peltrax {

struct PelFitContext;

// Plot kinds of a request.
inline constexpr int32_t kLsmKindAnom = 20;
inline constexpr int32_t kLsmKindDiff = 21;
inline constexpr int32_t kLsmKindControl = 22;
inline constexpr int32_t kLsmKindMean = 23;

// What the request reads of the LSMEANS statement.
struct PelLsmPlotStatement {
    uint8_t diff_abs = 1, diff_center = 0, diff_nolines = 0;
    int32_t statement_code = -2;               // the control comparison kind (-2 to -4)
    const SimRequest* adjust = nullptr;        // the adjustment of the differences, or null
    double alpha = 0.05;
    HostUtilFile* scratch_file = nullptr;      // LS-means and comparison limits (kinds 20 to 22)
    ovr::lsmeans::LsmMeanPlotOptions* mean_plot = nullptr;  // kind 23
    int32_t control_level = 0;
    const ovr::effects::ModelDesc* model = nullptr;
    bool inverse_linked = false;  // kind 23: the means are on the mean scale
};

// 0 and the other results of the shared plots; 35 without a work pool, 36
// for a mean plot without its options record.
int32_t request_lsmeans_plots(PelFitContext* ctx, double* values, int32_t kind, const PelLsmPlotStatement& stmt,
                              const ovr::effects::EffectEntry& effect);

}  // namespace ovr::peltrax

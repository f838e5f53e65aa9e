// The IterHistory table of a PELTRAX fit: created on the first iteration of a
// pass, one row per iteration after that, on the fit's second table handle.
#pragma once

#include <cstdint>

namespace ovr::peltrax {

struct PelFitContext;

// What the statements choose for the history beyond the fit context's flags.
struct IterHistoryOptions {
    uint8_t off = 0;                // no table at all
    uint8_t hide_max_gradient = 0;  // leave MaxGradient out
    uint8_t itdetails = 0;          // parameter and gradient columns
    char* step_text = nullptr;      // a 10-character buffer shown as "Step", or null
    // The optimisation tables beside the history that NLOPTIONS leaves out.
    uint8_t hide_opt_info = 0;      // Optimization Information
    uint8_t hide_status = 0;        // Convergence Status
};
IterHistoryOptions& iteration_history_options();

// One row of the history (the first call of a pass makes the table); 0 always.
int32_t iteration_history_table(PelFitContext* ctx);

// Ends a pass: closes and publishes its history table when one is open and
// clears the fit's open flag, so that the next pass makes a table of its
// own. The fit loops call it when their pass ends, the driver after the fit
// of a BY group.
void close_iteration_history(PelFitContext* ctx);

// The largest absolute value among the finite entries, or the missing value.
double max_abs_finite(const double* v, int32_t n);

}  // namespace ovr::peltrax

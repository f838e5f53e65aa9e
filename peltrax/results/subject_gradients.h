// The data set of the PROC statement's SUBGRADIENT= option: per subject its
// contribution to the gradient of the fit's objective, in Gradient1,
// Gradient2, ... (every observation its own subject without random effects).
#pragma once

#include <cstdint>

namespace ovr::peltrax {

struct PelFitContext;

// Statement processing: the data set the gradients go to (the record the
// fitting code reaches through the fit context).
void request_subject_gradients(PelFitContext* ctx, void* data_set);

// Mode 1 (the fitting code, before it stores per-subject records): empties
// the work file "UTSUBG" and defines the variables on the first call. Mode 0
// (after each BY group, with its status; 10 for a group the data pass
// skipped): writes the group's rows. Without random effects one row per
// observation, its gradient missing after a failed fit and for observations
// outside the fit; with random effects the records stored since the group's
// preparation (none for a group without one). Always 0.
int32_t write_subject_gradients(PelFitContext* ctx, int32_t mode, int32_t group_status);

}  // namespace ovr::peltrax

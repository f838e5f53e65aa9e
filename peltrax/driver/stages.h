// The routines of the PELTRAX subsystems that the driver puts in the stage
// table (records/stage_table.h), each built in its own folder.
#pragma once

#include <cstdint>

#include "peltrax/records/stage_table.h"

namespace ovr::peltrax {

// The table of the subsystems' routines, for tests that put it back.
PeltraxStages default_stages();
// Fills every entry of the stage table that is still empty with its
// subsystem's routine, and so the entries of the estimation control's
// neighbours that reach a subsystem above it (the driver does so whenever it
// makes a fit context; entries a test has installed stay).
void fill_stage_tables();
// For tests whose estimate_model entry stands in for the whole fit: every
// group goes straight to it, without the fit's set-up and opening fit.
void route_groups_to_estimate_model(PeltraxStages& stages);

}  // namespace ovr::peltrax

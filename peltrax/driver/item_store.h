// Registration of the procedure with the item-store bridge module and the
// operations the BY-group loop calls on it.
#pragma once

#include <cstdint>

#include "peltrax/records/fit_context.h"
#include "common/host/abi/item_store_bridge.h"

namespace ovr::peltrax {

// Scans the statements for STORE, ITEMSTORE, CODE and SLICE and, when any is
// present, loads the bridge and registers the procedure.
void register_item_store(PelFitContext* ctx);
// Begin a BY group (slot 8).
void item_store_begin_group(PelFitContext* ctx);
// The hand-over after a complete fit.
void item_store_handover(PelFitContext* ctx);
// Close (slot 0), once.
void close_item_store(PelFitContext* ctx);
// Store-code mapping; 0 when the item store cannot take it.
int32_t item_store_dist(int32_t dist);
int32_t item_store_link(int32_t link, int32_t dist, bool ordinal);

}  // namespace ovr::peltrax

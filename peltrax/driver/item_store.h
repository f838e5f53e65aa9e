// Registration of the procedure with the item-store bridge module and the
// operations the BY-group loop calls on it.
#pragma once

#include <cstdint>

#include "peltrax/driver/fit_context.h"
#include "peltrax/driver/item_store_bridge_local.h"

namespace ovr::peltrax {

// Scans the statements for STORE, ITEMSTORE, CODE and SLICE and, when any is
// present, loads the bridge and registers the procedure.
void register_item_store(PelFitContext* ctx);
// Operation slot of the bridge, or null.
ItemStoreOp item_store_op(PelFitContext* ctx, int slot);
// Close (slot 0), once.
void close_item_store(PelFitContext* ctx);
// Store-code mapping; 0 when the item store cannot take it.
int32_t item_store_dist(int32_t dist);
int32_t item_store_link(int32_t link, int32_t dist, bool ordinal);

}  // namespace ovr::peltrax

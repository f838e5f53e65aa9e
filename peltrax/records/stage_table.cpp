/*
 * Keeps the one stage table that callers share by reference.
 */
#include "peltrax/records/stage_table.h"

namespace ovr::peltrax {

PeltraxStages& peltrax_stages() {
    // Built on first call; entries stay null until assigned.
    static PeltraxStages table{};
    return table;
}

}  // namespace ovr::peltrax

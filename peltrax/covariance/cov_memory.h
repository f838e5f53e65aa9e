// The one checked allocation of the covariance routines: blocks from the
// covariance context's pool; a pool that has none ends the step with 1016.
#pragma once

#include <cstdint>

#include "peltrax/covariance/cov_records.h"

namespace ovr::peltrax {

void* cov_alloc(PelCovContext* ctx, HostPool* pool, int64_t bytes, bool zeroed);
void cov_free(HostPool* pool, void* block);
// Ends the step with the status through the context's stop, else the host.
void cov_stop(PelCovContext* ctx, int32_t status);

}  // namespace ovr::peltrax

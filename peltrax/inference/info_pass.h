// The information matrix of the fixed effects by observations: read and
// weighted in the calling thread, accumulated either there or in chunks on
// host threads. A chunk takes the blocks of rows b, b + c, b + 2c, ... (c
// chunks) whatever thread serves it, and the chunks are summed in chunk
// order, so that the result does not depend on thread timing.
#pragma once

#include <cstdint>

namespace ovr::peltrax {

struct PelFitContext;

// Status of the information pass.
inline constexpr int32_t kInfoPassDone = 0;
inline constexpr int32_t kInfoPassLoadFailed = 2;

// Rows per block of a threaded pass of n observations over c chunks:
// n/(2c) below 200000 observations, n/(4c) from there on, at least 20 and at
// most 8192 (a block that stays in cache while its worker adds it).
int64_t info_block_rows(int64_t n, int32_t chunks);

// Zeroes `info` (packed, order p = fixed_column_count) and adds the outer
// products of the observations' design rows; *total receives N (frequencies
// counted). chunks > 1 runs on host threads; a runner failure above status
// 42 issues 174 with the status and ends the step with 1012.
int32_t information_pass(PelFitContext* ctx, double* info, double* total, int32_t chunks);

}  // namespace ovr::peltrax

// The copy of a subject's R kept in the utility file "UTRMAT  " for the R
// derivative passes: written row by row after every R build while the keep-R
// flag is set, read back by the Scale parameter's derivative blocks.
#pragma once

#include <cstdint>

#include "peltrax/covariance/cov_records.h"

namespace ovr::peltrax {

inline constexpr int32_t kMsgRFileFailed = 1291;

// Writes the n x n R held packed in R (only its diagonal when diagonal) for
// (subject a, block b). A file that cannot be created, positioned or written
// ends the step with 1012 after message kMsgRFileFailed.
void keep_r_rows(PelCovContext* ctx, const double* R, int64_t n, bool diagonal, int32_t a,
                 int32_t b);
// Reads the kept R of n rows back into packed R (zeros off the diagonal when
// diagonal); the same failures end the step.
void read_kept_r(PelCovContext* ctx, double* R, int64_t n, bool diagonal);

}  // namespace ovr::peltrax

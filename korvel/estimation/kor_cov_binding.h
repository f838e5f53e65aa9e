// The estimation's G and R entries bound to the covariance structures of the
// fit context (see kor_cov_binding.cpp for the scales of the parameters).
#pragma once

#include <cstdint>

#include "korvel/driver/kor_covariance_types.h"
#include "korvel/estimation/kor_estimation.h"

struct KorFitContext;

// True when local parameter `local` of structure c scales with the residual
// variance (a variance or covariance), false for a correlation parameter.
bool kor_cov_scale_parameter(const KorCovStructure& c, int32_t local);

// Installs the G and R entries of s over the structures of ctx and allocates
// the structures' work arrays that the context does not hold yet. With
// residual_profiled, the estimation's parameter residual_index is the
// residual variance the structures are scaled by and s carries the context's
// parameters before it.
void kor_bind_cov_structures(KorEstimationState* s, KorFitContext* ctx, int32_t residual_profiled);

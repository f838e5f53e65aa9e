// The estimation's G and R entries bound to the covariance structures of the
// fit context (see kor_cov_binding.cpp for the scales of the parameters).
#pragma once

#include <cstdint>

#include "korvel/estimation/kor_estimation.h"
#include "korvel/records/kor_covariance_types.h"

struct KorFitContext;

// How local parameter `local` of structure c scales with the residual
// variance: kScaleNone for a correlation parameter, kScaleVariance for a
// variance or covariance, kScaleRoot for a factor loading (its square scales).
enum KorParmScale : uint8_t { kScaleNone = 0, kScaleVariance = 1, kScaleRoot = 2 };
KorParmScale kor_cov_scale_parameter(const KorCovStructure& c, int32_t local);

// The factor that takes a parameter of scale `scale` from the estimation's
// absolute value to the context's ratio at residual variance sigma2.
double kor_cov_scale_ratio(uint8_t scale, double sigma2);

// Installs the G and R entries of s over the structures of ctx and allocates
// the structures' work arrays that the context does not hold yet. With
// residual_profiled, the estimation's parameter residual_index is the
// residual variance the structures are scaled by and s carries the context's
// parameters before it.
void kor_bind_cov_structures(KorEstimationState* s, KorFitContext* ctx, int32_t residual_profiled);

// Without R-side structures (R_i = sigma2 W^-1) fills e's R_i entries with
// ones that read only the loaded rows and the record's parameters, so any
// thread may call them; false (e untouched) when R_i needs the context.
bool kor_cov_rows_only_r(const KorEstimationState* s, KorEstimationEntries* e);

// The context of the structures with its parameters at the record's and the
// work arrays of the G-derivative products (kor_cov_g.h) in place, or null
// when the record is bound to none.
KorFitContext* kor_cov_products_context(KorEstimationState* s);

// The factor that takes the products of the context's dG/dtheta_t to the
// record's scale (sigma2 c_t), or 0 when the record's G derivative in t is
// not one of the context's (the profiled residual variance, an R-side
// parameter, no context).
double kor_cov_g_derivative_factor(const KorEstimationState* s, int32_t t);

// The lower Cholesky root of G (packed, order q) in the record's scale, from
// the structures' factor form; returns q, or 0 when the record is bound to
// no structures of G.
int32_t kor_cov_g_root(KorEstimationState* s, double* out);

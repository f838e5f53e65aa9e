// R_i of the loaded subject: the R-side structures over the pairs of the
// subject's observations, the residual identity and the weights; its first
// and second derivatives; the diagonal alone.
#pragma once

#include <cstdint>

#include "korvel/covariance/kor_cov_records.h"

// Fills subject_r with R_i (packed).
void kor_build_subject_r(KorFitContext* context);

// out := dR_i / d covparms[parameter]; zero_derivative_flags[parameter] := 1
// when every element is 0 (a NaN counts as non-zero), else 0.
void kor_build_subject_r_deriv1(KorFitContext* context, std::int32_t parameter, double* out);

// subject_r_deriv2 := d2R_i / (d covparms[parameter1] d covparms[parameter2]),
// parameter1 >= parameter2; returns 1 when some element is non-zero or NaN.
std::int32_t kor_build_subject_r_deriv2(KorFitContext* context, std::int32_t parameter1,
                                        std::int32_t parameter2);

// Adds the diagonal of R_i of the count observations from BY-group
// observation base on to values[base] .. values[base + count - 1].
void add_structure_diagonals(KorFitContext* context, double* values, std::int32_t base,
                             std::int32_t count);

// The structure that owns covariance parameter p: the last whose first
// parameter is not above p.
std::int32_t kor_cov_owner(const KorFitContext* context, std::int32_t p);

// Element (a, b) of one covariance structure at the current covariance
// parameters, and its first and second partial derivatives.
//
// a, b: positions within the structure (REPEATED levels on the R side, row and
// column of the block on the G side). c, d: the two observations' rows within
// the loaded subject, base: the rows before the subject (0 for G blocks);
// observation o of the subject is row base + o of the per-observation arrays.
// whole_data_lin: 1 reads the REPEATED-side LIN matrices, 0 the structure's own.
// Parameter numbers p, p1, p2 count within the structure (parameter k is
// covparms[first_param + k]); the second-derivative kernel expects p1 >= p2.
#pragma once

#include <cstdint>

#include "korvel/covariance/kor_cov_records.h"

// The type codes and spatial subtypes are the driver's (kCov*, kSp*); code 12
// names no structure.
inline constexpr std::uint32_t kCovTypeNone = 12;

inline constexpr double kCovLargest = 1.7976931348623157e308;
// LOCAL=EXP: a linear predictor at or above this gives the largest double.
inline constexpr double kCovExpCap = 709.782712893384;
// LOCAL=QUAD: 1 + the linear predictor at or above this gives the largest double.
inline constexpr double kCovQuadCap = 1.3407807929942596e154;
// SP(SPH): a scaled distance below this counts as zero.
inline constexpr double kCovSphZero = 1.110223024625157e-16;

double kor_cov_element(KorFitContext* context, const KorCovStructure* structure, std::int32_t a,
                       std::int32_t b, std::int32_t c, std::int32_t d, std::int32_t base,
                       std::int32_t whole_data_lin);

double kor_cov_element_deriv1(KorFitContext* context, const KorCovStructure* structure,
                              std::int32_t p, std::int32_t a, std::int32_t b, std::int32_t c,
                              std::int32_t d, std::int32_t base, std::int32_t whole_data_lin);

double kor_cov_element_deriv2(KorFitContext* context, const KorCovStructure* structure,
                              std::int32_t p1, std::int32_t p2, std::int32_t a, std::int32_t b,
                              std::int32_t c, std::int32_t d, std::int32_t base,
                              std::int32_t whole_data_lin);

// True for the types whose elements are nonlinear in their parameters (the
// builders form second derivatives only for these).
bool kor_cov_type_nonlinear(std::uint32_t type_code);

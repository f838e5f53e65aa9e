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

// Type codes of the covariance structures.
enum KorCovType : std::uint32_t {
    kCovVC = 1,
    kCovCS = 2,
    kCovUN = 3,
    kCovAR1 = 4,
    kCovARH1 = 5,
    kCovTOEP = 6,
    kCovSP = 7,
    kCovLocalAdd = 8,
    kCovLocalExp = 9,
    kCovLocalPom = 10,
    kCovLocalQuad = 11,
    kCovNone = 12,
    kCovARMA11 = 13,
    kCovFA = 14,
    kCovLIN = 15,
    kCovHF = 16,
    kCovCSH = 17,
    kCovTOEPH = 18,
    kCovARMAH11 = 19,
    kCovANTE1 = 20,
    kCovUNR = 21,
    kCovUNxAR1 = 22,
    kCovUNxCS = 23,
    kCovUNxUN = 24,
};

// Spatial subtypes of TYPE=SP.
enum KorSpatialSubtype : std::int32_t {
    kSpPow = 1,
    kSpSph = 2,
    kSpExp = 3,
    kSpGau = 4,
    kSpLin = 5,
    kSpLinl = 6,
    kSpLinp = 7,
    kSpPowa = 8,
    kSpExpa = 9,
    kSpMatern = 10,
    kSpMathsw = 11,
    kSpLear = 12,
    kSpExpga = 13,
    kSpGauga = 14,
    kSpSphga = 15,
};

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

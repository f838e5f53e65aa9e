// Message numbers of catalogue 337 that the estimation issues, and the step
// statuses it ends with.
#pragma once

#include <cstdint>

inline constexpr int32_t kKorCatalogue = 337;

inline constexpr int32_t kMsgHalvingLimit = 96;          // too many step halvings
inline constexpr int32_t kMsgResidualVarianceExact = 97;  // asymptotic variance of the residual variance 0
inline constexpr int32_t kMsgInformationLogDet = 432;     // log det of the information not finite
inline constexpr int32_t kMsgRefitInformationSingular = 433;  // (method) in an influence refit
inline constexpr int32_t kMsgRefitInformationEmpty = 434;     // (method) in an influence refit
inline constexpr int32_t kMsgRankDependent = 182;        // a column of X'V^-1X became dependent (column, iteration)
inline constexpr int32_t kMsgRankIndependent = 183;      // a column of X'V^-1X became independent (column, iteration)
inline constexpr int32_t kMsgResidualVariance = 181;     // residual variance not usable (iteration)
inline constexpr int32_t kMsgGNotPositiveDefinite = 380;  // G at the estimates
inline constexpr int32_t kMsgNotPositiveDefinite = 340;  // (iteration, R or V, subject) not positive definite
inline constexpr int32_t kMsgSizeBeyondLimits = 349;     // a work array beyond its size limit

inline constexpr int32_t kStatusMemory = 1016;
inline constexpr int32_t kStatusBadInput = 1012;
inline constexpr int32_t kStatusWarning = 4;
inline constexpr int32_t kStatusNoPoint = 108;  // no usable PARMS point

inline constexpr int32_t kMsgStructureNotFitted = 1901;
inline constexpr int32_t kMsgMivque0WithParms = 164;
inline constexpr int32_t kMsgParmsCount = 162;   // PARMS values: (needed, given)
inline constexpr int32_t kMsgBoundsCross = 170;  // LOWERB= above UPPERB= (parameter)
inline constexpr int32_t kMsgAnovaSingular = 760;
inline constexpr int32_t kMsgHoldNumber = 1904;  // HOLD= number outside 1..k (k)
inline constexpr int32_t kMsgFa0Singular = 1905;  // R-side FA0(q) below its block order (q, q, order)
inline constexpr int32_t kMsgNoEstimates = 1906;  // the fit ended without estimates
inline constexpr int32_t kMsgNumericalDerivativesNoIterations = 1940;  // PNUMDER: the fit stays at the PARMS point
inline constexpr int32_t kMsgInformationSingular = 422;  // (method) the information is singular
inline constexpr int32_t kMsgInformationEmpty = 423;     // (method) the information has rank 0
inline constexpr int32_t kMsgSparseKenwardRoger = 1907;  // (method) DDFM= method SPARSE cannot serve
inline constexpr int32_t kMsgNotNumericVariable = 140;  // (name, option data set)
inline constexpr int32_t kMsgCannotPrepareData = 152;   // (option)
inline constexpr int32_t kMsgParmsDataShort = 153;      // (option): no complete point
inline constexpr int32_t kMsgParmsDataMissing = 156;    // (option): a point with a missing value
inline constexpr int32_t kMsgParmsDataLayout = 160;     // (m): neither CovP1..CovPm nor Estimate
inline constexpr int32_t kMsgParmsDataInside = 166;     // (values short, values read)
inline constexpr int32_t kMsgParmsResidualSmall = 168;  // a point's residual variance too small
inline constexpr int32_t kMsgParmsNoPoint = 171;        // no usable point
inline constexpr int32_t kMsgParmSearchLabel = 120;     // "Parameter Search"
inline constexpr int32_t kMsgResLogLikeHeader = 122;
inline constexpr int32_t kMsgLogLikeHeader = 123;
inline constexpr int32_t kMsgVarianceHeader = 121;      // "Variance"
inline constexpr int32_t kMsgLogDetHHeader = 124;       // "LogDetH"
inline constexpr int32_t kMsgCovPHeader = 573;          // "CovP%d"

// The PARMS statement node: its value slots and flags.
inline constexpr int kProcSlotRidge = 22;     // PROC RIDGE=
inline constexpr int kProcSlotMaxSubIter = 6;  // PROC MAXSUBITER=
inline constexpr int kProcSlotStep = 16;       // PROC STEP=
inline constexpr int kProcSlotMaxTime = 27;    // PROC MAXTIME= (24 holds the RESIDUALPANEL list)
inline constexpr int kProcFlagNoScoreMod = 57;  // PROC NOSCOREMOD
inline constexpr int kParmsSlotPlain = 1;   // v1 v2 ...
inline constexpr int kParmsSlotLists = 2;   // (v1) (v2) ...
inline constexpr int kParmsFlagLists = 10;  // the parenthesized form
inline constexpr int kParmsFlagNoPrint = 12;  // no ParmSearch table
inline constexpr int kParmsFlagRatios = 3;    // the values are ratios to the residual variance
inline constexpr int kParmsFlagOls = 11;      // start from the default values
inline constexpr int kParmsFlagNoProfile = 13;  // each point at the residual variance it gives
inline constexpr int kParmsSlotData = 3;    // PDATA= (PARMSDATA=)
inline constexpr int kParmsSlotHold = 4;    // HOLD=: 1-based parameter numbers
inline constexpr int kParmsSlotEqcons = 0;  // EQCONS=: the same
inline constexpr int kParmsSlotListEnds = 7;  // the cumulative end of each parenthesized list
inline constexpr int32_t kMsgDescrHeader = 12;           // "Description" (driver's text)
inline constexpr int32_t kMsgValueHeader = 13;           // "Value" (driver's text)
inline constexpr int32_t kMsgIterHistoryLabel = 110;     // "Iteration History"
inline constexpr int32_t kMsgIterationHeader = 112;      // "Iteration"
inline constexpr int32_t kMsgEvaluationsHeader = 113;    // "Evaluations"
inline constexpr int32_t kMsgM2ResLogLikeHeader = 114;   // "-2 Res Log Like"
inline constexpr int32_t kMsgM2LogLikeHeader = 115;      // "-2 Log Like"
inline constexpr int32_t kMsgCriterionHeader = 116;      // "Criterion"

// The covariance-parameter names and the CovParms table.
#pragma once

#include <cstdint>
#include <string>

#include "korvel/estimation/kor_estimation.h"

struct KorCovStructure;
struct KorFitContext;
struct KorTableWriter;

// Label of parameter `index` (within the structure) of structure s ("Residual"
// for a null s) into buf (size bytes, terminated); returns its length.
int32_t kor_cov_parameter_label(KorFitContext* ctx, const KorCovStructure* s, int32_t index, char* buf,
                                int32_t size);

// Label and header texts of catalogue 337.
inline constexpr int32_t kMsgCovParmsLabel = 223;       // "Covariance Parameter Estimates"
inline constexpr int32_t kMsgCovParmsLabelStart = 224;  // before the estimates are final
inline constexpr int32_t kMsgCovParmHeader = 226;       // "Cov Parm"
inline constexpr int32_t kMsgRatioHeader = 227;         // "Ratio"
inline constexpr int32_t kMsgOrdZHeader = 232;          // "Density"
inline constexpr int32_t kMsgEstimateHeader = 228;      // "Estimate"
inline constexpr int32_t kMsgSubjectHeader = 242;       // "Subject"
inline constexpr int32_t kMsgGroupHeader = 243;         // "Group"
inline constexpr int32_t kMsgStdErrHeader = 229;        // "Standard Error"
inline constexpr int32_t kMsgZValueHeader = 230;        // "Z Value"
inline constexpr int32_t kMsgProbZTwoSided = 231;       // every parameter free below
inline constexpr int32_t kMsgProbZOneSided = 343;       // every parameter bounded below
inline constexpr int32_t kMsgProbZMixed = 344;          // some bounded below
inline constexpr int32_t kMsgAsyCovLabel = 1;           // "Asymptotic Covariance Matrix of Estimates"
inline constexpr int32_t kMsgAsyCovDropped = 158;       // no covariance structures: no AsyCov, AsyCorr
inline constexpr int32_t kMsgAsyCorrLabel = 2;          // "Asymptotic Correlation Matrix of Estimates"
inline constexpr int32_t kMsgRowHeader = 245;           // "Row"
inline constexpr int32_t kMsgCovPColumn = 573;          // "CovP%d"
inline constexpr int32_t kMsgAlphaHeader = 233;         // "Alpha"
inline constexpr int32_t kMsgLowerHeader = 234;         // "Lower"
inline constexpr int32_t kMsgUpperHeader = 235;         // "Upper"

// The name of parameter a (the effect's name of a VC structure, "UN(2,1)",
// "Variance", "AR(1)", "Residual", ...) blank-padded into buffer (length
// bytes); returns the length of the name plus 1.
int32_t kor_covparm_name(const KorEstimationState* s, int32_t a, char* buffer, int32_t length);
// The SUBJECT= effect of parameter a's structure (empty for none and for the
// profiled residual variance), as the CovParms table's Subject column shows it.
std::string kor_covparm_subject(const KorEstimationState* s, int32_t a);

// The CovParms table of the estimates (k values in the display scale); the
// Subject column, present when a structure has a SUBJECT= effect, holds its
// name. With wald, after a fit with final estimates, each row also has its
// standard error from the asymptotic covariance, z and Pr > Z (one-sided
// for a parameter bounded below).
void covparms_table(KorEstimationState* s, KorTableWriter* w, const double* estimates, bool wald);

// The AsyCov table of the asymptotic covariance of the parameters after a
// fit with final estimates (one row per parameter: its number, its name and
// its row of the matrix; entries below the small tolerance shown as 0) and
// the AsyCorr table of its correlations (a parameter with no variance gets a
// zero row and column), each when asked for.
void asymptotic_covariance_tables(KorEstimationState* s, KorTableWriter* w, bool covariance,
                                  bool correlation);

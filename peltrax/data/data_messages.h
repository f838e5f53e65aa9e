// Catalogue 839 numbers issued by the data pass.
#pragma once

#include <cstdint>

namespace ovr::peltrax::datamsg {

inline constexpr int32_t kDataRecordUnreadable = 23;
inline constexpr int32_t kTooFewFrequencies = 27;
inline constexpr int32_t kDistNotPerObs = 46;
inline constexpr int32_t kDataSetUnreadable = 92;
inline constexpr int32_t kDataSetNotUsable = 711;
inline constexpr int32_t kArrayTooLarge = 714;
// The LDATA= data set of TYPE=LIN.
inline constexpr int32_t kLdataNotNumeric = 809;
inline constexpr int32_t kLdataMissingVariable = 810;
inline constexpr int32_t kLdataNoParmNoRow = 811;
inline constexpr int32_t kLdataMissingValue = 812;
inline constexpr int32_t kLinkNotPerObs = 47;
inline constexpr int32_t kFullLikelihoodByObs = 506;
inline constexpr int32_t kVarianceWithTrials = 585;
inline constexpr int32_t kTrialsNotBinomial = 586;
inline constexpr int32_t kNoteLead = 511;
inline constexpr int32_t kNoteContinued = 512;
// Pieces of the exclusion note: reason k is kNotePiece + k.
inline constexpr int32_t kNotePiece = 514;
inline constexpr int32_t kAllClassificationsMissing = 539;
inline constexpr int32_t kNoCovarianceParameters = 436;
inline constexpr int32_t kVarianceNotByDistribution = 128;
// "Scale (%*s)": the label of a distribution's own scale parameter.
inline constexpr int32_t kScaleOfDistributionText = 247;
// The display name of distribution code c is text kDistributionNameText + c
// (the t's with its degrees of freedom).
inline constexpr int32_t kDistributionNameText = 110;
inline constexpr int32_t kRandomLayoutRefused = 1910;
inline constexpr int32_t kEventNotALevel = 1912;
inline constexpr int32_t kReadingObservations = 343;  // LOGNOTE: the observations of a group are read
inline constexpr int32_t kEmpiricalOneSubject = 549;  // EMPIRICAL with one subject in the group
inline constexpr int32_t kColumnsNotCentred = 34;  // centring without a constant column
inline constexpr int32_t kRsidePlacesShift = 799;  // rows placed by order after an excluded row
inline constexpr int32_t kRsideLevelTwice = 1917;  // two rows of a subject at one level of an R-side effect
// A multinomial response that is not a CLASS variable with two levels or
// more, or a model without an intercept to carry its cut-points or ratios.
inline constexpr int32_t kMultinomialNotFitted = 1999;
// A BY group without one usable observation.
inline constexpr int32_t kNoUsableObservations = 1989;

}  // namespace ovr::peltrax::datamsg

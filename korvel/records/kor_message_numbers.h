// Message numbers of catalogue 337 that the driver and the records' services
// issue.
#pragma once

#include <cstdint>

namespace kormsg {
// Each value is a key into the message catalogue, so it can change only together with the
// catalogue text. The list is grouped by use and not sorted; search for a value before giving it
// to a new name.
inline constexpr int32_t kBridgeLoad = 17;
inline constexpr int32_t kNoObservation = 31;
inline constexpr int32_t kRepeatedLevelTwice = 35;
inline constexpr int32_t kNoResidualDf = 36;
// One and many have separate numbers, here and for the weights, so the count has to be looked at
// before a message is picked.
inline constexpr int32_t kMissingOne = 32;
inline constexpr int32_t kMissingMany = 33;
inline constexpr int32_t kRowsKeepPlaces = 43;
inline constexpr int32_t kMaternCacheSized = 34;
// LOGNOTE under SPARSE: the steps of the sparse equations.
inline constexpr int32_t kLogSparsePattern = 900;
// 901 is not defined here, so these numbers cannot be formed by adding a step index to 900.
inline constexpr int32_t kLogSparseZeros = 902;
inline constexpr int32_t kLogSparseOrdering = 903;
inline constexpr int32_t kLogSparseOrdered = 904;
inline constexpr int32_t kWeightOne = 41;
inline constexpr int32_t kWeightMany = 42;
// Labels and column headers share one number range with notes and errors, so a new header must not
// reuse a message's number.
inline constexpr int32_t kDimensionsLabel = 10;
inline constexpr int32_t kNObsLabel = 11;
inline constexpr int32_t kDescrHeader = 12;
inline constexpr int32_t kValueHeader = 13;
inline constexpr int32_t kDimCovParms = 80;
inline constexpr int32_t kDimX = 81;
inline constexpr int32_t kDimZPerSubject = 82;
inline constexpr int32_t kDimZ = 83;
inline constexpr int32_t kDimSubjects = 84;
inline constexpr int32_t kDimMaxObs = 85;
inline constexpr int32_t kObsRead = 86;
inline constexpr int32_t kObsUsed = 87;
inline constexpr int32_t kObsNotUsed = 88;
inline constexpr int32_t kNHeader = 89;
inline constexpr int32_t kSumFreqsRead = 91;
inline constexpr int32_t kSumFreqsUsed = 92;
inline constexpr int32_t kLabelHeader = 914;
inline constexpr int32_t kLinWithoutLdata = 185;
inline constexpr int32_t kRandomProduct = 180;
inline constexpr int32_t kRepeatedProduct = 186;
inline constexpr int32_t kRepeatedEffects = 187;
inline constexpr int32_t kModelInfoLabel = 188;
inline constexpr int32_t kHlmNote = 189;
inline constexpr int32_t kNoUsableData = 191;
inline constexpr int32_t kSubjectRequired = 193;
inline constexpr int32_t kOneSubject = 130;
inline constexpr int32_t kNotPrinted = 194;
inline constexpr int32_t kClassLevelsLabel = 195;
inline constexpr int32_t kClassHeader = 196;
inline constexpr int32_t kLevelsHeader = 197;
inline constexpr int32_t kValuesHeader = 198;
inline constexpr int32_t kBadTypeArgument = 199;
inline constexpr int32_t kSscp = 192;
inline constexpr int32_t kSpLinp = 184;
inline constexpr int32_t kNoData = 300;
inline constexpr int32_t kProcAlone = 301;
inline constexpr int32_t kNoModel = 302;
inline constexpr int32_t kResponseNotNumeric = 304;
inline constexpr int32_t kWeightNotNumeric = 307;
inline constexpr int32_t kNotNumeric = 140;
inline constexpr int32_t kRandomNoEffects = 324;
inline constexpr int32_t kTwoSubjects = 325;
// Issued by kor_checked_count for a count above 2147483647 or a NaN, before the step ends.
inline constexpr int32_t kTooMany = 351;
// Tested after the count, so 3e9 elements report 351 and not this. With a count that passes, the
// product exceeds 2^64 only for elements of more than about 8.6e9 bytes.
inline constexpr int32_t kTooLarge = 349;
inline constexpr int32_t kSparseOffPath = 98;
inline constexpr int32_t kAnovaStructures = 761;
inline constexpr int32_t kUtilityFile = 290;
inline constexpr int32_t kSecondAnisotropic = 910;
// This number lies inside the 700 to 725 run of the kInfo values, so that run cannot be treated as
// information rows throughout.
inline constexpr int32_t kNoStructure = 703;
inline constexpr int32_t kInfoData = 700;
inline constexpr int32_t kInfoResponse = 701;
inline constexpr int32_t kInfoWeight = 702;
inline constexpr int32_t kInfoStructures = 704;
inline constexpr int32_t kInfoStructure = 705;
inline constexpr int32_t kInfoSubjects = 706;
inline constexpr int32_t kInfoSubject = 707;
inline constexpr int32_t kInfoGroups = 708;
inline constexpr int32_t kInfoGroup = 709;
inline constexpr int32_t kInfoMethod = 710;
inline constexpr int32_t kInfoResidual = 711;
inline constexpr int32_t kInfoProfile = 712;
inline constexpr int32_t kInfoParameter = 713;
inline constexpr int32_t kInfoAnova = 714;
inline constexpr int32_t kInfoNone = 715;
inline constexpr int32_t kInfoFixedSe = 716;
inline constexpr int32_t kInfoSandwich = 717;
inline constexpr int32_t kInfoModelBased = 718;
inline constexpr int32_t kInfoKrFirstOrder = 719;
inline constexpr int32_t kInfoDfMethod = 720;
inline constexpr int32_t kInfoBetWithin = 721;
inline constexpr int32_t kInfoSatterthwaite = 722;
inline constexpr int32_t kInfoContain = 723;
inline constexpr int32_t kInfoKenwardRoger = 724;
inline constexpr int32_t kInfoKenwardRoger2 = 725;
// Stands apart from the other kInfo values; a range test on 700 to 725 would miss it.
inline constexpr int32_t kInfoResidualDf = 277;
// What the step is building, named when memory runs out there.
inline constexpr int32_t kPhaseDataRows = 9101;
// The phases run without a gap from 9101 to 9107, well above the highest message number in this
// list, 914. The shown allocators do not pass a phase; they end the step with status 1016 alone.
inline constexpr int32_t kPhaseCrossproducts = 9102;
inline constexpr int32_t kPhaseSparseEquations = 9103;
inline constexpr int32_t kPhaseFit = 9104;
inline constexpr int32_t kPhaseInference = 9105;
inline constexpr int32_t kPhaseInfluence = 9106;
inline constexpr int32_t kPhasePosterior = 9107;
}  // namespace kormsg

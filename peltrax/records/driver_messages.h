// Numbers of the PELTRAX catalogue (839) and of the shared catalogues that
// the driver issues.
#pragma once

#include <cstdint>

namespace ovr::peltrax::msg {

inline constexpr int32_t kNoDataSet = 1;
inline constexpr int32_t kNoModel = 2;
inline constexpr int32_t kNoFirstNode = 4;
inline constexpr int32_t kSpecialAssigned = 6;
inline constexpr int32_t kNoLink = 8;
inline constexpr int32_t kLevelizeFailed = 10;
inline constexpr int32_t kTooMany = 12;
inline constexpr int32_t kResponseUnknown = 13;
inline constexpr int32_t kNoResponse = 14;
inline constexpr int32_t kNotNumeric = 15;
inline constexpr int32_t kOptionDataSetUnreadable = 92;
inline constexpr int32_t kOptionDataSetNotBound = 711;  // an option's data set the host cannot bind
inline constexpr int32_t kParmsRange = 1292;            // a PARMS range gives no values or too many
inline constexpr int32_t kCoordinateCount = 1913;
inline constexpr int32_t kUnknownName = 16;
inline constexpr int32_t kBadCovType = 20;
inline constexpr int32_t kProductShape = 1915;   // a direct product needs one effect A*B
inline constexpr int32_t kRsideEffects = 540;            // an R-side statement names more than one effect
inline constexpr int32_t kRsideContinuous = 541;         // an R-side effect with continuous variables
inline constexpr int32_t kRsideEffectAndResidual = 555;  // an R-side effect beside _RESIDUAL_
inline constexpr int32_t kKnotRangeIgnored = 749;        // KNOTMIN= or KNOTMAX= without TYPE=RSMOOTH
inline constexpr int32_t kBinaryLevels = 25;
inline constexpr int32_t kBeforeModel = 28;
inline constexpr int32_t kGeneratorBusy = 29;
inline constexpr int32_t kByObsWithVariance = 31;
inline constexpr int32_t kMultinomialLevels = 38;
inline constexpr int32_t kByObsDistShort = 43;
inline constexpr int32_t kByObsLinkShort = 44;
inline constexpr int32_t kLinkByObsDefault = 45;
inline constexpr int32_t kResponseOptionsIgnored = 40;
inline constexpr int32_t kCharResponse = 48;
inline constexpr int32_t kTrialsDist = 50;
inline constexpr int32_t kCensorOtherDist = 53;
inline constexpr int32_t kGlogitOtherDist = 54;
inline constexpr int32_t kEventWithMultinomial = 579;
inline constexpr int32_t kReferenceWithCumulative = 584;
inline constexpr int32_t kMuSignChange = 80;
inline constexpr int32_t kMuBelowBound = 81;
inline constexpr int32_t kLoglOverridesDist = 82;
inline constexpr int32_t kUserVarianceBesideDist = 507;  // warning: a quasi-likelihood fit, DIST= gives the link
inline constexpr int32_t kMuAfterVariance = 84;
inline constexpr int32_t kNoLinp = 85;
inline constexpr int32_t kMuOverridesLink = 9;
inline constexpr int32_t kReservedName = 131;
inline constexpr int32_t kLognote = 342;
inline constexpr int32_t kSeedTooLarge = 646;
inline constexpr int32_t kSeedNegative = 647;
inline constexpr int32_t kSeedReplaced = 648;
inline constexpr int32_t kSeedChosen = 649;
inline constexpr int32_t kAlphaRange = 757;
inline constexpr int32_t kNsampZero = 759;
inline constexpr int32_t kToleranceRange = 1966;
inline constexpr int32_t kCountTooLarge = 420;
inline constexpr int32_t kUsedNotAssigned = 510;
// What the step is building, named when memory runs out there.
inline constexpr int32_t kPhaseDataRows = 9101;
inline constexpr int32_t kPhaseEquations = 9102;
inline constexpr int32_t kPhaseInference = 9104;
inline constexpr int32_t kCompileErrors = 582;
inline constexpr int32_t kCompileWarnings = 583;
inline constexpr int32_t kMultinomialTwoLevels = 590;
inline constexpr int32_t kBytesTooLarge = 714;
inline constexpr int32_t kSubjectsNotNested = 763;
inline constexpr int32_t kEmpiricalNoSubject = 547;
inline constexpr int32_t kEmpiricalKenwardRoger = 545;  // note
inline constexpr int32_t kEmpiricalSatterthwaite = 546; // note
inline constexpr int32_t kEmpiricalMultinomial = 688;
inline constexpr int32_t kGlogitGroup = 692;             // generalized logits: GROUP= of a variable other than the response
inline constexpr int32_t kGlogitResidual = 693;          // R-side statements with generalized logits
inline constexpr int32_t kGlogitContinuousGroup = 791;  // note: a GROUP= response that is not a CLASS variable
inline constexpr int32_t kIntegralRside = 870;           // R-side RANDOM statements with METHOD=LAPLACE or QUAD
inline constexpr int32_t kIntegralEmpirical = 871;       // note: EMPIRICAL under METHOD=LAPLACE or QUAD
inline constexpr int32_t kIntegralEmpiricalVariant = 874;  // an EMPIRICAL= variant other than CLASSICAL and MBN there
inline constexpr int32_t kRsideRsmooth = 32;
inline constexpr int32_t kSmootherNoContinuous = 33;
inline constexpr int32_t kRsideWithoutSubject = 543;     // note
inline constexpr int32_t kRsidePspline = 573;
inline constexpr int32_t kPsplineOneEffect = 574;
inline constexpr int32_t kRsideSubjectsDiffer = 699;
inline constexpr int32_t kRsideGroupsDiffer = 700;
inline constexpr int32_t kLinWithoutLdata = 808;
inline constexpr int32_t kLdataOtherType = 813;         // warning: LDATA= with a TYPE= other than LIN
inline constexpr int32_t kLearGroup = 419;              // TYPE=SP(LEAR) with GROUP=
inline constexpr int32_t kSmootherConstructed = 784;    // PSPLINE or RSMOOTH on an effect of an EFFECT statement
inline constexpr int32_t kPsplineKnots = 575;           // PSPLINE EQUAL( ) below 1
inline constexpr int32_t kRsmoothKnots = 576;           // RSMOOTH KNOTMETHOD=EQUAL( ) below 2
inline constexpr int32_t kPsplineTooFewKnots = 577;
inline constexpr int32_t kRsmoothOrder = 698;           // RSMOOTH order not above half the effects
inline constexpr int32_t kSimulateStatementDf = 609;    // note: ADJUST=SIMULATE with the statement's df
inline constexpr int32_t kCovtestWeight = 732;
inline constexpr int32_t kCovtestDf = 733;
inline constexpr int32_t kConstructedNotAllowed = 783;
inline constexpr int32_t kOptionWithoutEffect = 1920;  // note
inline constexpr int32_t kStatementNotCarriedOut = 1993;  // warning: SLICE, CODE
inline constexpr int32_t kDefaultKr = 788;        // notes: the degrees-of-freedom method of constructed effects
inline constexpr int32_t kContainKr = 789;
inline constexpr int32_t kDefaultResidual = 964;
inline constexpr int32_t kContainResidual = 965;
inline constexpr int32_t kEmpiricalFastquad = 513;   // note: FASTQUAD is not used
inline constexpr int32_t kKeywordIsVariableR = 689;  // note
inline constexpr int32_t kKeywordIsVariableG = 690;  // note
inline constexpr int32_t kQminQmax = 764;
inline constexpr int32_t kQtolTooSmall = 761;
inline constexpr int32_t kTDfNotPositive = 1281;
inline constexpr int32_t kTDfPseudoLikelihood = 1282;
inline constexpr int32_t kVSubjectBelowOne = 1283;
inline constexpr int32_t kNthreadsRange = 1284;
inline constexpr int32_t kBufsizeRange = 1286;
inline constexpr int32_t kStatementLine = 1285;
inline constexpr int32_t kEffectAfterModel = 1280;
inline constexpr int32_t kRandomNotFitted = 1902;
inline constexpr int32_t kDistributionNotFitted = 1903;
inline constexpr int32_t kIntegralNotFitted = 1911;
inline constexpr int32_t kCompositeNotFitted = 1914;  // METHOD=COMPOSITE of a multinomial or DIST=BYOBS response
inline constexpr int32_t kCompositeNoAsycov = 544;    // ASYCOV/ASYCORR with METHOD=COMPOSITE
inline constexpr int32_t kLevelWeightsNeedQuad = 938;  // RANDOM WEIGHT= or OBSWEIGHT= without METHOD=QUAD
inline constexpr int32_t kResidualLevelWeight = 939;   // WEIGHT= of an R-side RANDOM statement
inline constexpr int32_t kQuadNobound = 740;      // PARMS NOBOUND with METHOD=QUAD
inline constexpr int32_t kIntegralDdfm = 872;      // DDFM=SATTERTHWAITE, KR or KR2 with METHOD=LAPLACE or QUAD
inline constexpr int32_t kIntegralVDisplay = 873;  // RANDOM V= displays with METHOD=LAPLACE or QUAD
inline constexpr int32_t kUserLoglRandom = 822;  // a user _LOGL_ with random effects needs LAPLACE or QUAD
inline constexpr int32_t kUserVarianceNeedsNormal = 878;  // a user _VARIANCE_ under LAPLACE or QUAD needs DIST=NORMAL
inline constexpr int32_t kUserVarianceNormal = 879;       // note: the distribution is taken as normal
// SCORING= refused: with LAPLACE or QUAD (the method's name), generalized
// logits, the statements' own log likelihood, _CENSOR_, a distribution
// without a closed-form deviance.
inline constexpr int32_t kScoringMethod = 876;
inline constexpr int32_t kCentringFiroeeq = 548;  // note: EMPIRICAL=FIROEEQ keeps the design columns uncentred
inline constexpr int32_t kScoringGlogit = 57;
inline constexpr int32_t kScoringLoglik = 60;
inline constexpr int32_t kScoringCensor = 62;
inline constexpr int32_t kScoringNoDeviance = 64;
inline constexpr int32_t kExphessianGlogit = 58;
inline constexpr int32_t kExphessianLoglik = 61;
inline constexpr int32_t kExphessianCensor = 63;
inline constexpr int32_t kExphessianNoDeviance = 65;
inline constexpr int32_t kFastquadCleared = 414;          // note: FASTQUAD is not used for generalized logits
inline constexpr int32_t kLevmarNote = 415;
inline constexpr int32_t kOffsetIsResponse = 36;
inline constexpr int32_t kOffsetIsTrials = 37;
inline constexpr int32_t kSpecialModelVariable = 41;
inline constexpr int32_t kNoVarianceNeeded = 87;     // no variance function where the fit needs one
inline constexpr int32_t kComputedFromFit = 553;     // FREQ, WEIGHT, OFFSET ... computed from the fit's values
inline constexpr int32_t kVarianceWithoutTrials = 587;
inline constexpr int32_t kMuWithoutLinp = 703;
inline constexpr int32_t kNoVariance = 819;          // warning: no variance function
inline constexpr int32_t kUserLoglNoStarts = 820;    // warning: a user _LOGL_ under LAPLACE/QUAD without PARMS values
inline constexpr int32_t kDependsOnPart = 823;       // the mean, variance or log likelihood reads _XBETA_ ...
inline constexpr int32_t kOddsRatioRangeOrder = 781;  // PLOTS=ODDSRATIO(RANGE=(a, b)) with a not below b
inline constexpr int32_t kOddsRatioLogBase = 782;     // PLOTS=ODDSRATIO(LOGBASE=) other than E, 2 or 10
inline constexpr int32_t kOddsRatioLink = 721;        // odds ratios under a link other than the logits
inline constexpr int32_t kOddsRatioConstructed = 790; // MODEL ODDSRATIO with constructed fixed effects

// Shared catalogues.
inline constexpr int32_t kCat372 = 372;
inline constexpr int32_t kNotWithNofit = 1057;
inline constexpr int32_t kCat505 = 505;
inline constexpr int32_t kNotSupportedByStore = 388;
inline constexpr int32_t kCat210 = 210;
inline constexpr int32_t kPlotsNoneWithOthers = 1100;  // 210: PLOTS=NONE with plot requests
inline constexpr int32_t kGraphicsOff = 1104;          // 210: plots requested with graphics off
inline constexpr int32_t kNoPlotsLeft = 1108;          // 210: no plot request left

// Plot requests the model cannot serve.
inline constexpr int32_t kMultinomialPlots = 552;           // multinomial: graphics off
inline constexpr int32_t kMultinomialPlotsOddsRatio = 743;  // multinomial: the odds-ratio plot only
inline constexpr int32_t kBlupWithoutRandom = 750;          // BLUP panels without G-side effects
inline constexpr int32_t kBoxPseudoIgnored = 751;           // BOXPLOT(PSEUDO) without pseudo-data
inline constexpr int32_t kMarginalPanelIntegral = 866;      // NOBLUP Student/Pearson panels, LAPLACE/QUAD
inline constexpr int32_t kStudentPanelIlink = 706;          // STUDENTPANEL(ILINK), link not identity
inline constexpr int32_t kPearsonPanelIlink = 707;          // PEARSONPANEL(NOBLUP ILINK), link not identity

}  // namespace ovr::peltrax::msg

// Option slots and grammar flags of the PELTRAX statements that the driver
// reads, by statement. Each number is the one the grammar assigns; the driver
// tests parse the option and read the slot or flag back.
#pragma once

namespace ovr::peltrax::slots {

// PROC PELTRAX.
namespace proc {
inline constexpr int kSlotBy = 0;
inline constexpr int kSlotClass = 2;
inline constexpr int kSlotId = 3;
inline constexpr int kSlotWeight = 4;
inline constexpr int kSlotMethod = 6;
// MAXOPT= (MAXLMMUPDATE=), INITITER=, PCONV=, ABSPCONV=.
// CLASS REF=: after a variable, the CLASS list's length at that variable
// (71, numbers), the kind (72, codes -1 FIRST, -2 LAST, -3 a quoted level) and
// the quoted levels (73, per variable first, then the global one); after the
// slash, the kind for every variable (74).
// The CLASS statement's TRUNCATE and its width.
inline constexpr int kFlagClassTruncate = 32;
inline constexpr int kSlotClassTruncate = 13;
inline constexpr int kSlotClassRefPositions = 71;
inline constexpr int kSlotClassRefKinds = 72;
inline constexpr int kSlotClassRefTexts = 73;
inline constexpr int kSlotClassGlobalRef = 74;
inline constexpr int kSlotMaxopt = 5;
inline constexpr int kSlotInititer = 21;
inline constexpr int kSlotPconv = 24;
inline constexpr int kSlotAbspconv = 25;
// EMPIRICAL (flag) and its kind: 0 CLASSICAL, 1 DF, 2 ROOT, 3 FIRORES,
// 4 FIROEEQ, 5 MBN.
inline constexpr int kFlagEmpirical = 6;
inline constexpr int kSlotEmpiricalKind = 29;
// FIROEEQ(r); MBN(D= R= NODF).
inline constexpr int kSlotEmpiricalBound = 30;
inline constexpr int kSlotMbnD = 48;
inline constexpr int kSlotMbnR = 49;
inline constexpr int kFlagMbnNodf = 82;
inline constexpr int kSlotFreq = 8;
inline constexpr int kSlotData = 11;
inline constexpr int kSlotNamelen = 12;
inline constexpr int kSlotNoclprint = 9;
inline constexpr int kSlotIc = 41;
inline constexpr int kSlotSparsity = 40;  // SPARSITY=, SPARSE$=
inline constexpr int kSlotSingular = 14;
inline constexpr int kSlotDebug = 18;  // OSDEBUG$=
inline constexpr int kSlotScoring = 23;  // SCORING=
inline constexpr int kSlotSingchol = 19;
inline constexpr int kSlotSingres = 20;
inline constexpr int kSlotOrder = 22;
inline constexpr int kSlotCovtype = 28;
// METHOD=COMPOSITE(MAXNDIFF= MAXDIST=|MAXLAG=); ASYCOV and ASYCORR.
inline constexpr int kSlotMaxndiff = 26;
inline constexpr int kSlotMaxdist = 27;
inline constexpr int kFlagAsycov = 11;
inline constexpr int kFlagAsycorr = 12;
inline constexpr int kSlotRidge = 42;
inline constexpr int kSlotNthreads = 43;
inline constexpr int kSlotBufsize = 44;
// OUTDESIGN=: the design data set.
inline constexpr int kSlotDesignOut = 50;
inline constexpr int kSlotQpoints = 53;
inline constexpr int kSlotInitpl = 54;
inline constexpr int kSlotQfac = 55;
inline constexpr int kSlotQmax = 56;
inline constexpr int kSlotQtol = 57;
inline constexpr int kSlotQmin = 58;
inline constexpr int kSlotEbstep = 59;
inline constexpr int kSlotEbsubstep = 60;
inline constexpr int kSlotEbssfrac = 61;
inline constexpr int kSlotEbtol = 62;
inline constexpr int kSlotEbsstol = 63;
inline constexpr int kSlotSubgradient = 70;
inline constexpr int kFlagNoreml = 9;
inline constexpr int kFlagNoprofile = 8;
inline constexpr int kFlagNobound = 7;
inline constexpr int kFlagNofit = 15;
inline constexpr int kFlagPlots = 19;
inline constexpr int kFlagPlotsNone = 23;
inline constexpr int kFlagLognote = 51;
inline constexpr int kFlagNoitprint = 2;
inline constexpr int kFlagPlotsUnpack = 21;
inline constexpr int kFlagPlotsAll = 24;
inline constexpr int kFlagResidualPanel = 25;
inline constexpr int kFlagStudentPanel = 27;
inline constexpr int kFlagPearsonPanel = 29;
inline constexpr int kSlotResidualPanel = 32;
inline constexpr int kSlotStudentPanel = 34;
inline constexpr int kSlotPearsonPanel = 36;
inline constexpr int kFlagOddsRatio = 67;  // ODDSRATIO, ODDSRATIOS, OR
inline constexpr int kFlagOddsRatioPlot = 91;
inline constexpr int kFlagAnomPlot = 45;
inline constexpr int kFlagDiffPlot = 46;
inline constexpr int kFlagControlPlot = 47;
inline constexpr int kFlagMeanPlot = 48;
inline constexpr int kFlagDiffNoAbs = 60;
inline constexpr int kFlagMeanCl = 61;
inline constexpr int kFlagMeanBand = 62;
inline constexpr int kFlagMeanJoin = 63;
inline constexpr int kFlagMeanAscending = 64;
inline constexpr int kFlagMeanDescending = 65;
inline constexpr int kFlagDiffCenter = 74;
inline constexpr int kFlagDiffNoLines = 75;
inline constexpr int kFlagBoxPlot = 80;
inline constexpr int kSlotBoxPlot = 45;
inline constexpr int kSlotBoxPanel = 47;
inline constexpr int kSlotOddsRatioPanel = 64;
inline constexpr int kSlotOddsRatioLogBase = 65;
inline constexpr int kSlotOddsRatioMin = 66;
inline constexpr int kSlotOddsRatioMax = 67;
inline constexpr int kSlotOddsRatioOrder = 69;
inline constexpr int kFlagOddsRatioClip = 92;
inline constexpr int kFlagOddsRatioStats = 93;
inline constexpr int kFlagItdetails = 13;
inline constexpr int kFlagNoMaxGradient = 50;
inline constexpr int kFlagFastquad = 96;
inline constexpr int kFlagDense = 70;
inline constexpr int kFlagThread = 77;
inline constexpr int kFlagNoThreadsInside = 78;
inline constexpr int kFlagSubgradient = 95;
inline constexpr int kFlagHessian = 3;
inline constexpr int kFlagExphessian = 10;
inline constexpr int kFlagScoremod = 17;
inline constexpr int kFlagGradient = 69;
inline constexpr int kFlagPredvar = 71;
inline constexpr int kFlagQcheck = 89;
inline constexpr int kFlagEbdetails = 90;
}  // namespace proc

// MODEL.
namespace model {
inline constexpr int kSlotResponse = 2;
inline constexpr int kSlotTrials = 3;
inline constexpr int kSlotOffset = 4;
inline constexpr int kSlotObsWeight = 31;
inline constexpr int kSlotEffects = 5;
inline constexpr int kSlotDist = 7;
inline constexpr int kSlotLink = 8;
inline constexpr int kSlotPower = 9;
inline constexpr int kSlotDdfm = 13;
inline constexpr int kSlotDistVar = 16;
inline constexpr int kSlotLinkVar = 17;
inline constexpr int kSlotTdf = 21;
inline constexpr int kSlotReflinp = 20;
inline constexpr int kSlotZeta = 23;
inline constexpr int kSlotLweight = 25;
inline constexpr int kSlotDdf = 24;
inline constexpr int kSlotAlpha = 15;
inline constexpr int kSlotHtype = 22;
inline constexpr int kSlotEvent = 11;
inline constexpr int kSlotEventText = 12;
inline constexpr int kFlagResponseDescending = 8;
inline constexpr int kSlotResponseOrder = 10;  // 1 DATA, 2 FORMATTED, 3 FREQ, 4 INTERNAL
inline constexpr int kFlagResponseOrder = 16;
inline constexpr int kSlotReference = 18;
inline constexpr int kSlotReferenceText = 19;
inline constexpr int kFlagNoint = 1;
inline constexpr int kFlagCovb = 4;
inline constexpr int kFlagCorrb = 5;
inline constexpr int kFlagCl = 11;
inline constexpr int kFlagSolution = 12;
inline constexpr int kFlagCovbi = 13;
inline constexpr int kFlagOddsratio = 15;
inline constexpr int kFlagStdcoef = 14;
inline constexpr int kFlagNocenter = 24;
inline constexpr int kFlagCenter = 25;
inline constexpr int kFlagE = 18;
inline constexpr int kFlagE1 = 19;
inline constexpr int kFlagE2 = 20;
inline constexpr int kFlagE3 = 21;
inline constexpr int kFlagIntercept = 22;
inline constexpr int kFlagChisq = 23;
inline constexpr int kFlagCovbDetails = 26;
inline constexpr int kFlagKrVariant = 27;
inline constexpr int kFlagOddsRatioLabel = 28;  // ODDSRATIO(LABEL)
inline constexpr int kFlagOddsRatioPlr = 29;    // ODDSRATIO(CL=PLR)
}  // namespace model

// RANDOM.
namespace random {
inline constexpr int kSlotEffects = 1;
inline constexpr int kSlotSubject = 2;
inline constexpr int kSlotGroup = 3;
inline constexpr int kSlotType = 4;
inline constexpr int kSlotCoords = 5;
inline constexpr int kSlotLdata = 12;
inline constexpr int kSlotGcoord = 29;
inline constexpr int kSlotKnotCount = 30;
inline constexpr int kSlotDifference = 31;
inline constexpr int kSlotPenalty = 32;
inline constexpr int kSlotCondition = 33;
inline constexpr int kSlotKnotMethod = 23;
inline constexpr int kSlotKnotData = 24;
inline constexpr int kSlotBucket = 25;
inline constexpr int kSlotKnotsRequested = 26;
inline constexpr int kSlotKnotType = 27;
inline constexpr int kSlotKnotMin = 34;
inline constexpr int kSlotKnotMax = 35;
inline constexpr int kFlagSolution = 6;
inline constexpr int kFlagTreeInfo = 21;
inline constexpr int kFlagKnotInfo = 22;
inline constexpr int kFlagNearest = 23;
inline constexpr int kFlagNoLog = 27;
inline constexpr int kSlotResid = 7;
inline constexpr int kSlotTypeParam = 8;
inline constexpr int kSlotV = 13;
inline constexpr int kSlotVc = 14;
inline constexpr int kSlotVci = 15;
inline constexpr int kSlotVcorr = 16;
inline constexpr int kSlotVi = 17;
// The V, VC, VCI, VCORR and VI displays, given with or without subjects.
inline constexpr int kFlagVFirst = 8;
inline constexpr int kFlagVLast = 12;
inline constexpr int kSlotResidual = 28;
inline constexpr int kSlotWeight = 37;
inline constexpr int kFlagResidual = 19;
inline constexpr int kFlagNofullz = 26;
}  // namespace random

// NLOPTIONS.
namespace nloptions {
inline constexpr int kSlotTechnique = 41;
inline constexpr int kTechniqueLevmar = 8;
// The amount of optimisation output.
inline constexpr int kFlagNoprint = 2;
inline constexpr int kFlagPall = 3;
inline constexpr int kFlagPhistory = 4;
inline constexpr int kFlagPsummary = 5;
inline constexpr int kFlagPshort = 6;
inline constexpr int kFlagAll = 7;
}  // namespace nloptions

// PARMS.
namespace parms {
inline constexpr int kSlotValues = 1;
inline constexpr int kSlotGroupValues = 2;
inline constexpr int kSlotData = 3;
inline constexpr int kSlotHold = 4;
inline constexpr int kSlotLowerb = 5;
inline constexpr int kSlotUpperb = 6;
inline constexpr int kSlotGroupEnds = 7;
inline constexpr int kSlotRangeStarts = 8;  // count of slot 2 at each range's first value
inline constexpr int kSlotRangeValues = 9;  // each range's end, then its step when given
inline constexpr int kSlotRangeEnds = 10;   // running count of slot 9 at the end of each range
inline constexpr int kFlagListForm = 1;
inline constexpr int kFlagNoiter = 2;
inline constexpr int kFlagNobound = 4;
inline constexpr int kFlagNoprint = 5;
}  // namespace parms

// SLICE.
namespace slice {
inline constexpr int kFlagLogicalStepdown = 19;
}  // namespace slice

}  // namespace ovr::peltrax::slots

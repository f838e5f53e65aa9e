// The posterior sampler as the KORVEL driver calls it, and the PRIOR
// statement's option slots and flags.
#pragma once

#include <cstdint>
#include <vector>

#include "korvel/inference/kor_inference.h"

struct KorFitContext;
struct KorEstimationState;
struct KorPosteriorTarget;

// PRIOR statement: option slots.
inline constexpr int kPriorKind = 1;  // 1 JEFFREYS, 2 FLAT
inline constexpr int kPriorData = 2;
inline constexpr int kPriorSeed = 5;
inline constexpr int kPriorNsample = 6;
inline constexpr int kPriorOut = 7;
inline constexpr int kPriorOutg = 8;
inline constexpr int kPriorOutgt = 9;
inline constexpr int kPriorAlg = 10;  // 1 INDCHAIN, 2 IMPSAMP, 3 REJSAMP, 4 RWCHAIN
inline constexpr int kPriorBdata = 11;
inline constexpr int kPriorTdata = 12;
inline constexpr int kPriorMdata = 13;
inline constexpr int kPriorPtdata = 14;
inline constexpr int kPriorGrid = 15;
inline constexpr int kPriorGridt = 16;
inline constexpr int kPriorIfactor = 17;
inline constexpr int kPriorSfactor = 18;
inline constexpr int kPriorDivisor = 19;
inline constexpr int kPriorLogrbound = 20;
inline constexpr int kPriorMaxiter = 22;
inline constexpr int kPriorNsearch = 23;
inline constexpr int kPriorUpdate = 24;
inline constexpr int kPriorTrans = 25;  // 1 EXPECTED, 2 OBSERVED, 4 MIVQUE0
inline constexpr int kPriorFuzz = 26;
inline constexpr int kPriorAcceptlow = 28;
inline constexpr int kPriorAcceptmin = 29;
inline constexpr int kPriorStart = 31;
inline constexpr int kPriorStartmin = 32;
inline constexpr int kPriorScale = 33;
inline constexpr int kPriorPopt = 34;  // POPT=n: a positive n prints the bound search
// PRIOR statement: flags.
inline constexpr int kPriorFlagPsearch = 1;
inline constexpr int kPriorFlagLognote = 2;
inline constexpr int kPriorFlagPtrans = 3;
inline constexpr int kPriorFlagNorestart = 6;
inline constexpr int kPriorFlagPopt = 7;
inline constexpr int kPriorFlagMode = 12;
// Bare words: the algorithm and the transformation sources (as ALG= and
// TRANS= when those are not given), and words the sampler has no use for.
inline constexpr int kPriorFlagOnechain = 4;
inline constexpr int kPriorFlagIndchain = 5;
inline constexpr int kPriorFlagVcdf = 8;
inline constexpr int kPriorFlagMivque0 = 9;
inline constexpr int kPriorFlagObserved = 10;
inline constexpr int kPriorFlagExpected = 11;
inline constexpr int kPriorFlagIc = 14;
inline constexpr int kPriorFlagExp = 15;
inline constexpr int kPriorFlagRatio = 16;
inline constexpr int kPriorFlagObs = 17;
inline constexpr int kPriorMaxfunc = 21;
inline constexpr int kPriorConv = 27;
inline constexpr int kPriorNchain = 30;

// Samples the posterior of the covariance parameters of the BY group just
// fitted; 0, or the host status of a failed write. Fatal conditions end the
// step (1012).
int32_t kor_sample_posterior_covparms(KorFitContext* ctx);

// The fitted estimation record as the sampler's target: the objective, its
// Hessian and the fixed-effects solution at any parameter vector (whole
// passes of the fit), the estimates, bounds, held parameters, structures and
// asymptotic covariance. `fit` must outlive the target; the record's
// parameters change with every evaluation (put the estimates back with
// kor_restore_fit).
struct KorFitBinding {
    KorEstimationState* s = nullptr;
    KorFitContext* ctx = nullptr;  // for the random effects; may be null
    KorRandomSolution random;
    int32_t k = 0;
    // The point of the last objective pass (its solution is still in the
    // record), for the fixed-effects draw that follows it.
    std::vector<double> last;
    bool last_usable = false;
};
void kor_target_from_fit(KorEstimationState* s, KorFitBinding* fit, KorPosteriorTarget* target);
// The same with the random effects of the fit context's subject blocks.
void kor_target_from_context(KorFitContext* ctx, KorFitBinding* fit, KorPosteriorTarget* target);
// The record's state at the estimates of the target again.
void kor_restore_fit(KorFitBinding* fit, const KorPosteriorTarget& target);

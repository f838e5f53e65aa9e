// Denominator degrees of freedom of the fixed effects of a KORVEL fit: the
// containment, between-within and residual methods, and the derivatives of
// the covariance of the solution that the Satterthwaite method reads.
//
// The pure routines take plain arrays so that they can be checked apart from
// a fit; kor_effect_ddf gathers their inputs from the fit context.
#pragma once

#include <cstdint>
#include <vector>

#include "common/effects/betwithin_df.h"

struct KorFitContext;

// The between-within split of the fixed effects is the one PELTRAX uses:
// ovr::effects::betwithin_terms and betwithin_effect_df.

// Per fixed effect (MODEL effects in order): whether its design columns vary
// inside a subject and its within count (the non-zero columns of each
// subject's rows, summed over the subjects, less the subject count for a
// varying effect); the subjects with a used observation. Read from the
// group's stored design rows. Returns 0, or 1 without set-up rows.
int32_t kor_betwithin_counts(KorFitContext* ctx, std::vector<uint8_t>* within,
                             std::vector<double>* count, double* subjects_seen);

// The rank that each RANDOM effect adds to [X Z] after X and the RANDOM
// effects before it (one entry per MODEL-and-RANDOM effect of the combined
// model, 0 where none), and rank[X Z] in *rank_xz. Computed subject by
// subject from the stored crossproducts. Returns 0, or 1 when the
// crossproducts are not there.
int32_t kor_random_rank_increments(KorFitContext* ctx, std::vector<double>* increment,
                                   double* rank_xz);

// Containment df of every fixed effect: the smallest rank increment of the
// RANDOM effects that equal or contain it (their structure's SUBJECT= and
// GROUP= variables counted in), else N - rank[X Z]. Empty on failure.
std::vector<double> kor_contain_effect_df(KorFitContext* ctx);

// The df of every fixed effect by the DDF= values and the DDFM= method of the
// fit context: -1 where the tests compute it (Satterthwaite, Kenward-Roger).
// `rank` holds the effect ranks; `intercept_tested` shifts the DDF= values as
// the tests table does. Also stores u and t of the between-within split in
// *between_df and *within_df (residual df and 0 without one).
std::vector<double> kor_effect_ddf(KorFitContext* ctx, const std::vector<double>& rank,
                                   bool intercept_tested, double* between_df, double* within_df);

// dC/dtheta_a = C (X'V^-1 V_a V^-1 X) C of the fixed-effects covariance C for
// every covariance parameter, packed p each, and pointers to them: what the
// Satterthwaite df of a linear combination reads. Empty without the
// derivative products of the fit.
struct KorCovDerivatives {
    std::vector<double> store;
    std::vector<double*> pointers;
};
void kor_fixed_cov_derivatives(KorFitContext* ctx, KorCovDerivatives* out);

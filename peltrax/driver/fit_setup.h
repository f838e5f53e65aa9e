// The records of a fit: attached once per invocation when the statements are
// processed (optimisation state, distribution sums, linear-fit terms, print
// and result requests), and set per BY group from what the data pass leaves
// (design columns kept, observations, sums and log-likelihood constants).
#pragma once

#include <cstdint>

#include "peltrax/records/fit_context.h"
#include "peltrax/records/result_records.h"

namespace ovr::peltrax {

// Allocates the fit's records zeroed from the procedure pool and binds the
// fit's result routines. Called once, at the end of statement processing.
void attach_fit_records(PelFitContext* ctx, const FitRequests& requests);

// Sets the fit's counts, masks and sums of the current BY group after its
// data pass (and its work arrays). 0, or 1 when the group cannot be fitted.
int32_t prepare_group_fit(PelFitContext* ctx);

// The working form of the design columns of the group: with centring on, a
// fit without random effects, by pseudo-likelihood or by the composite
// likelihood sets `scaled_columns` and the columns' centres and scales (the
// data pass's means and standard deviations; no centring without an
// intercept). Other methods, a multinomial response, or centring off keep
// the columns as given.
void centre_and_scale_columns(PelFitContext* ctx);

// Clears every reference the fit holds into the group's pools, before they go.
void forget_group_fit(PelFitContext* ctx);

// The estimation method code of the procedure's METHOD=: -1 without random
// effects, 0 LAPLACE, 1 the pseudo-likelihood methods, 5 COMPOSITE, 6 QUAD.
int32_t method_code_of(int32_t method);

// Whether the PARMS statement keeps the residual scale among the optimised
// parameters (HOLD=, LOWERB=/UPPERB= with a technique that iterates, or
// NOITER) instead of profiling it out of the criterion.
bool parms_keep_scale_in_optimisation(const PelFitContext* ctx);

}  // namespace ovr::peltrax

// The fit of a multinomial response without random effects: its terms
// record, the category values of one observation, starting values from the
// category frequencies, and the estimates in the layout of the result tables
// (cumulative links: the k - 1 cut-points, then the columns after the
// intercept; generalized logits: each design column once per category other
// than the reference one).
#pragma once

#include <cstdint>

#include "peltrax/data/data_messages.h"
#include "peltrax/data/multinomial_rows.h"
#include "peltrax/records/fit_context.h"

namespace ovr::peltrax {

inline constexpr int32_t kMsgMultinomialNotFitted = datamsg::kMultinomialNotFitted;

// Optimised parameters of a model with `categories` levels and `rank` kept
// design columns (the intercept among them).
int32_t multinomial_parameter_count(int32_t categories, int32_t rank, bool cumulative);

// The terms record and the per-category arrays of the group's fit, and the
// number of optimised fixed effects. 0, or 1 after message 1999.
int32_t prepare_multinomial_fit(PelFitContext* ctx);
// The linear model of a multinomial response fitted with random effects by
// pseudo-likelihood: its terms record, k - 1 rows per observation, the fixed
// effects in the layout of the result tables (their mask, count and
// solution), and the intercepts of the first linearisation: the cut-points
// from the cumulative category proportions, or the generalized logits'
// log frequency ratios. 0; 1 when the model cannot be laid out (after
// message 1999) or the data cannot be read.
int32_t prepare_multinomial_random_fit(PelFitContext* ctx);
// The same layout for the Laplace approximation and quadrature, which read
// one row per observation: the optimisation vector starts with the k - 1
// cut-points themselves (cumulative links).
int32_t prepare_multinomial_integral_fit(PelFitContext* ctx);
// The intercepts the category frequencies give (k - 1 values): cut-points at
// the link of the cumulative proportions, or the generalized logits' log
// frequency ratios. 0; 1 the data cannot be read; 5 no cut-point.
int32_t multinomial_frequency_intercepts(PelFitContext* ctx, double* out);
// The fixed effects a fit with random effects starts from, in the layout of
// the result tables: those intercepts, the other columns at 0.
int32_t multinomial_table_starts(PelFitContext* ctx, double* out);
// Used observation i into the engine's observation record with its category
// values at the optimisation vector. 0, or the engine's load failure.
int32_t load_multinomial_observation(PelFitContext* ctx, int64_t i);
// Starting values into the optimisation vector (and the lower bounds of the
// cut-point increments). 0; 1 the data cannot be read; 5 no cut-point start.
int32_t multinomial_start_values(PelFitContext* ctx);
// The search for a linear-predictor value whose mean the link admits
// (finite, above the singularity tolerance): the value REFLINP= gives, else
// 0, 1, 2 and 3 in turn; the first admitted starts the intercept of each of
// the `blocks` response functions of x (the other columns keep their
// values). A value found without REFLINP= becomes the start's linear
// predictor, with 839/78 when it is not 0. 0; 1 no trial admitted.
int32_t linear_predictor_search(PelFitContext* ctx, double* x, int32_t blocks);
// A vector (`matrix` 0: estimates), a packed matrix over the optimised
// parameters (1: the Hessian) or a vector of derivatives (2: the gradient)
// from the optimised form to the reported one: cut-point increments to the
// cut-points, generalized logits category by category to column by column.
void multinomial_reported_form(PelFitContext* ctx, double* v, int32_t matrix);

}  // namespace ovr::peltrax

// The category rows of a multinomial observation in a fit with random
// effects by pseudo-likelihood, and the cumulative link functions they use.
//
// An ordinal response with k categories turns one observation into k - 1
// rows, one per cumulative category i = 0 .. k - 2: the design row is k - 1
// indicator columns (1 at column i) followed by the plain design row without
// its intercept column, the response is 1 when the observed category is at
// most i, the mean is gamma_i = F(eta_i) with eta_i = cut_i + x'b + z'u +
// offset, and the pseudo-response is (response - gamma_i) / F'(eta_i) +
// eta_i - offset with scale 1 / F'(eta_i). The k - 1 rows of an observation
// are correlated: R holds one block per observation,
// C(i, j) = (1 - gamma_i) gamma_j s_i s_j for j <= i, built by the
// covariance routines from the rows' means and scales.
//
// A nominal response (generalized logits) gives one row per category other
// than the reference one, its design row the plain row spread over every
// (k - 1)-th column; R of the observation is the inverse of the covariance
// of its category indicators. With a WEIGHT variable every pseudo-scale of
// an observation is divided by the square root of its weight, so that its
// block of R is divided by the weight: a weight w fits as w copies of the
// observation would.
#pragma once

#include <cstdint>

#include "peltrax/records/fit_context.h"

namespace ovr::peltrax {

// F, dF/deta and d2F/deta2 of a cumulative link at eta; false for another
// link or a value that cannot be formed.
bool cumulative_link_terms(int32_t link, double eta, double* F, double* F1, double* F2);
// The eta with F(eta) = p, 0 < p < 1; false otherwise.
bool cumulative_link_inverse(int32_t link, double p, double* eta);

// Whether a multinomial observation becomes its category rows: a fit with
// random effects by pseudo-likelihood (the Laplace approximation and
// quadrature read one row per observation, its response the category).
bool multinomial_category_rows(const PelFitContext* ctx);
// Rows of the linear model per observation: k - 1 for a multinomial
// response fitted with random effects, else 1.
int32_t multinomial_row_factor(const PelFitContext* ctx);
// The width of the linear model's design rows for a multinomial response
// with random effects: (k - 1) + (q - 1) for a cumulative link, (k - 1) q
// for generalized logits; else q.
int32_t multinomial_design_width(const PelFitContext* ctx);

// One observation as the data give it.
struct MultinomialInput {
    const double* x;  // plain design row, the intercept column first
    const double* z;  // random-effects row (z_width values), or null
    double response;  // the category index 0 .. k - 1
    double offset;
    double trials;
    double weight = 1.0;  // the WEIGHT value: the rows' covariance is divided by it
};

// Writes the k - 1 category rows of `in` into the loaded rows of the group at
// rows *position .. *position + k - 2 at the fixed effects `beta` (the linear
// model's width; null: all 0) and the random-effects solution of `subject`,
// and advances *position by k - 1. 0, or 2 when a linear predictor, mean or
// slope cannot be formed or the slope is below the singularity tolerance.
int32_t multinomial_rows(PelFitContext* ctx, const MultinomialInput& in, int32_t subject,
                         const double* beta, int64_t* position);

}  // namespace ovr::peltrax

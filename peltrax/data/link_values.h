// The mean of one linear-predictor value and the linear predictor of one
// mean, through the compiled statements (the built-in links compute _MU_
// from _LINP_ when _CALCMU_ is 1 and _ETA_ from _MEAN_ when it is 0), with
// the special missing values ".I" and ".M" standing for plus and minus
// infinity; and an estimate row carried to the mean scale.
#pragma once

#include <cstdint>

#include "peltrax/records/fit_context.h"

namespace ovr::peltrax {

// One row of an estimate table: the linear-scale inputs and the mean-scale
// results.
struct LinkEstimateRow {
    double estimate;
    double std_error;
    double lower;
    double upper;
    double mean;
    double mean_std_error;
    double mean_lower;
    double mean_upper;
    double abs_derivative;
    double scale_term;
    double variance_term;
};

double missing_plus_infinity();   // ".I"
double missing_minus_infinity();  // ".M"
bool is_missing_kind(double x, char letter);

// The mean at eta; the derivative d_MU_/d_LINP_ when asked; the row's three
// terms when a row is given.
double inverse_link_value(PelFitContext* ctx, double eta, double* derivative, LinkEstimateRow* row);
// The linear predictor of a mean: directly for a built-in link, by Newton
// steps on the statements from `start` for a mean the statements assign.
// The ordinary missing value when it cannot be found.
double link_value(PelFitContext* ctx, double start, double mean);
// The row's mean, its standard error and (with limits) its limits.
void ilink_estimate(PelFitContext* ctx, LinkEstimateRow* row, bool on, bool with_limits);

}  // namespace ovr::peltrax

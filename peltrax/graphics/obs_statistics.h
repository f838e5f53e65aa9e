// The classical per-observation statistics of a linear regression fit:
// residual, leverage, standard errors with confidence and prediction limits,
// PRESS residual, Cook's D, studentized residuals with and without the
// observation, DFFITS, COVRATIO and the p-value of RStudent. The caller
// supplies x'(X'WX)^- x, the predicted value and the mean squared error.
#pragma once

#include <cstdint>

namespace ovr::peltrax {

struct ObsStatistics {
    uint8_t requests[3];
    double error_df;
    double variance_factor;
    double t_quantile;
    double parm_count;
    double weight;
    double observed;
    double predicted;
    double mse;
    double residual;
    double leverage;
    double one_minus_leverage;
    double stdp;
    double lclm, uclm;
    double stdi;
    double lcl, ucl;
    double press;
    double cooks_d;
    double stdr;
    double student;
    double rstudent;
    double dffits;
    double covratio;
    double rstudent_p;
    double frequency;
};

// Options by kind: 0 the closure of the request bits; 1 (t quantile, error
// df, parameter count); 2 (variance factor, weight, frequency); 3 (observed,
// predicted, mean squared error). Every value argument is a double.
void set_diagnostics_option(int32_t kind, ObsStatistics* s, ...);

// Fills the outputs from the inputs and the request bits; 0 always.
int32_t compute_obs_diagnostics(ObsStatistics* s);

// P(|T| > t) for Student's t with df degrees of freedom, given t squared;
// -2 when the incomplete beta function fails.
double t_two_sided_prob(double t_squared, int32_t df);

}  // namespace ovr::peltrax

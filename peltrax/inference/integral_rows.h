// Rows with a random-effects part after a fit by the Laplace approximation
// or adaptive quadrature: their estimates at the subjects' modes and the
// covariance of the prediction errors.
#pragma once

#include <cstdint>
#include <vector>

namespace ovr::peltrax {

struct PelFitContext;

// For k rows, l (k x p, over the fixed-effects design columns, b their
// estimates) and lr (k x S x q, over each subject's random effects): the
// estimates l b + sum_i lr_i' u_i at the modes u_i, and their packed
// covariance g' C g + sum_i lr_i' P_i lr_i, g the rows' derivatives by all
// parameters of the fit (l over the columns it kept, plus each subject's
// mode derivatives D_i lr_i), C the covariance of all parameters and P_i
// the subject's inverse Hessian at its mode. False when the subjects'
// records at the estimates cannot be had or do not match the fit.
bool integral_rows_joint(PelFitContext* ctx, const double* b, int32_t p, const double* l, const double* lr,
                         int32_t k, std::vector<double>* est, std::vector<double>* cov);

}  // namespace ovr::peltrax

// The u x u residual covariance blocks of a multinomial observation (u = t - 1
// categories, the last implied), packed lower triangles: diag(pi) - pi pi'
// for category probabilities, C(k, l) = (1 - gamma_k) gamma_l (l <= k) for
// cumulative ones, optionally scaled by per-category factors w.
#pragma once

#include <cstdint>

namespace ovr::peltrax {

// out = V with V(k, k) = pi_k (1 - pi_k), V(k, l) = -pi_k pi_l, times w_k w_l
// when w is given. Returns u.
int32_t multinomial_var_weighted(double* out, const double* pi, const double* w, int32_t u);
// out = V^-1: the closed form 1/pi_k + 1/(1 - s) on the diagonal and
// 1/(1 - s) off it (s = sum pi) when there is no w and tol <= s <= 1 - tol
// and every pi_k >= tol; otherwise through the inverse Cholesky factor, with
// zero rows and columns at singular pivots. work: 2u doubles.
void multinomial_var_inverse(double* out, const double* pi, const double* w, double tol, int32_t u,
                             double* work);
// out = C with C(k, l) = (1 - gamma_k) gamma_l for l <= k, times w_k w_l
// when w is given (the residual block of a cumulative-link observation).
void multinomial_cumulative_cov(double* out, const double* gamma, const double* w, int32_t u);
// out = the inverse Cholesky factor of the cumulative covariance C. Returns 1,
// or for u = 1 whether the value is not 0. work: 2u doubles.
int32_t multinomial_cumulative_inverse_factor(double* out, const double* gamma, const double* w,
                                              double tol, int32_t u, double* work);

}  // namespace ovr::peltrax

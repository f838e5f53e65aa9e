// The objective and its derivative sums through the equations of the fixed
// and random effects of one subject (R_i = sigma2 W^-1, G invertible),
// without forming V_i: with A = [X Z y]'R^-1[X Z y] and M = Z'R^-1Z + G^-1,
//   log det V_i = log det R_i + log det G + log det M,
//   [X Z y]'V_i^-1[X Z y] = A - A_{.Z} M^-1 A_{Z.}.
// A subject of N rows and q random columns costs O(N nnz^2 + q^3) instead of
// the O(N^3) of V_i. The derivative sums of the V route follow from the
// same product Q = [X Z r]'V^-1[X Z r]: with V_a = Z D_a Z' + kappa_a R
// (D_a = dG/dtheta_a, kappa_a R the derivative of R), V = ZGZ' + R gives
//   V^-1 V_a V^-1 = V^-1 Z E_a Z' V^-1 + kappa_a V^-1,  E_a = D_a - kappa_a G,
// so every sum is a product of blocks of Q with the E_a. For a parameter of
// G these products come from the covariance structures' kernels of dG
// (trace, bilinear form, block products, sandwich, products over columns),
// which touch only the owner's columns for VC, CS and UN; the profiled
// residual variance's E_a, no derivative of theirs, is formed in G's layout
// and goes through the same products.
#pragma once

#include <cstdint>

#include "korvel/estimation/kor_estimation.h"

// The loaded subject's objective terms (log det V_i and [X y]'V_i^-1[X y]
// added to the record's sums); 1 when done here, 0 when G is not invertible
// and the subject goes through V_i.
int32_t kor_mme_objective_terms(KorEstimationState* s);

// The loaded subject's derivative sums at the solution of the last objective
// pass (the sums of kor_derivative_subject_terms); 1 when done here, 0 when
// the subject goes through V_i.
int32_t kor_mme_derivative_terms(KorEstimationState* s);

// X_i'V_i^-1X_i (packed p) of the loaded subject added to xvx; 1 when done
// here, 0 when the subject goes through V_i.
int32_t kor_mme_fixed_information(KorEstimationState* s, double* xvx);

// X'V^-1X (packed p) of a group of one subject added to xvx from the
// set-up's cross-products, its design rows not loaded; 1 when done here, 0
// when the group has no such cross-products.
int32_t kor_mme_group_fixed_information(KorEstimationState* s, double* xvx);

// Whether a group of this shape evaluates through the equations: one subject
// whose V would be of the order of all rows, R = sigma2 W^-1 and the
// residuals its own.
bool kor_mme_route_wanted(int32_t subject_count, int32_t max_rows, int32_t random_columns,
                          bool r_structures, bool caller_residual, bool sparse);

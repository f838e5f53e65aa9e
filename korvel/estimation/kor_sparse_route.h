// The objective and its derivatives through one sparse Cholesky factor of the
// equations of the fixed and random effects of the whole BY group (PROC
// SPARSE): R = sigma^2 W^-1, G diagonal (variance components).
//
// With A = [X Z y]'W[X Z y] and C = A / sigma^2 + diag(0, G^-1, 0), factored
// with the random columns first, the fixed columns next and the response last:
//   log|V|       = N log sigma^2 - sum log w + log|G| + log|C_ZZ|,
//   log|X'V^-1X| = the log-pivots of the fixed steps,
//   r'V^-1 r     = the square of the last pivot.
// The gradient comes from the adjoint of the factor (its diagonal at the
// random columns, and the whole adjoint against A for sigma^2); the observed
// Hessian from the tangent of the factor along each parameter's change of C
// and one more adjoint pass (central differences of the gradient when that
// has no value).
#pragma once

#include <cstdint>

#include "korvel/estimation/kor_estimation.h"

struct KorFitContext;

// The sparse equations as the set-up left them (the matrix library's
// storage): input pattern and values of order n, the elimination order and
// the factor pattern of that order.
struct KorSparseEquations {
    int32_t n = 0;                             // p + q + 1, the response last
    int32_t fixed_count = 0;                   // p
    const int32_t* pattern = nullptr;          // input pattern
    const double* values = nullptr;            // [X Z y]'W[X Z y]
    const int32_t* order = nullptr;            // node of each step
    const int32_t* factor_pattern = nullptr;   // factor pattern of that order
    int32_t factor_size = 0;                   // its length
    double log_weight_sum = 0;                 // sum of log w over the used observations
};

// Puts the estimation record on the sparse road: allocates the route's arrays
// from its pool, maps every random column to its variance parameter, and sets
// the starting values (no MIVQUE0 pass: it needs the dense road). The record
// must have been allocated with no random columns of its own.
int32_t kor_sparse_route_bind(KorEstimationState* s, const KorSparseEquations& eq,
                              int32_t random_columns);

// The hooks of the state machine (each does the whole group at once).
int32_t kor_sparse_objective(KorEstimationState* s);
int32_t kor_sparse_finish_objective(KorEstimationState* s);
int32_t kor_sparse_derivatives(KorEstimationState* s);
int32_t kor_sparse_newton_system(KorEstimationState* s);

// The objective at theta (k + 1 values, the residual variance at
// residual_index) and, when gradient is given, its k derivatives. Leaves the
// factor of C at theta in the route. DBL_MAX when it has no value there.
double kor_sparse_evaluate(KorEstimationState* s, const double* theta, double* gradient);

// X'V^-1X (packed, order p) at the final estimates, for the tests of the
// fixed effects: the inverse of the fixed block of the inverse equations on
// the columns that are not combinations of earlier ones, and each aliased
// column as the combination of those that the sweep of X'WX gives (V changes
// no dependence). 0, or 1 before the final pass.
int32_t kor_sparse_fixed_information(KorEstimationState* s, double* xvx);

// The derivatives of X'V^-1X along each covariance parameter at the final
// estimates, X'V^-1 V_a V^-1 X (packed, order p, one after another), for the
// Satterthwaite degrees of freedom. With T the inverse of the equations
// without the response, T_ZX = -M^-1 Z'R^-1X Phi (Phi = (X'V^-1X)^-), so row
// i of T_ZX is -(Phi Z_i'V^-1X)' g_i, and for a variance component a over
// the columns J_a
//   Phi (X'V^-1 Z_a Z_a' V^-1 X) Phi = sum over J_a of t_i t_i' / g_i^2;
// V being linear in its parameters, the residual variance's term is
//   Phi (X'V^-1 W^-1 V^-1 X) Phi = (Phi - sum over all columns of t_i t_i' / g_i) / sigma^2.
// Both are taken back through X'V^-1X. 0, or 1 before the final pass.
int32_t kor_sparse_fixed_derivatives(KorEstimationState* s, double* fixed_a);

// The random columns of the sparse equations, and when g is given G on them
// (diagonal, packed, order that count) at the current parameters.
int32_t kor_sparse_g(const KorEstimationState* s, double* g);
// The variances on the diagonal of that G, one per random-effects column (q
// values); returns q.
int32_t kor_sparse_g_variances(const KorEstimationState* s, double* variances);

// The random-effects solutions at the final estimates and their prediction
// variances, one per random column of the equations (the layout of
// kor_sparse_g). With z = C^-1 e_y and x = C^-1 e_j, u_j = -z_j / z_y and
// Var(u_j - uhat_j) = x_j - z_j^2 / z_y, the diagonal of the random block of
// the inverse of the equations without the response; a column whose variance
// is 0 has solution and variance 0. Returns the column count, or -1 before
// the final pass or when the equations have no factor at the estimates.
int32_t kor_sparse_random_solution(KorEstimationState* s, double* estimates, double* variances);

// k linear combinations of the fixed and random effects at the final
// estimates, row i of l (p + q values, the layout of the equations without
// the response) combining (b, u): its value l'(b, u) and the variance of its
// prediction error l'Tl, T the inverse of the equations without the response.
// With w = C^-1 [l; 0] and z_y = (C^-1)_yy (the square of the factor's last
// pivot) the value is -w_y / z_y and the variance l'w - w_y^2 / z_y. With
// derivatives (k x the covariance parameters) also the derivatives of each
// variance, -(Tl)' (dC/dtheta_a) (Tl): |(Tl)_J|^2 / g^2 for a variance
// component over its columns J, (Tl)'A(Tl) / sigma^4 for the residual
// variance. Aliased fixed columns take no part. 0, or 1 before the final pass
// or without a factor at the estimates.
int32_t kor_sparse_combinations(KorEstimationState* s, int32_t k, const double* l, double* values,
                                double* variances, double* derivatives);

// The mixed-model equations at the final estimates bordered by the response
// (packed, order p + q + 1, the layout of the sparse equations):
// [X Z y]'R^-1[X Z y] with G^-1 added on the random diagonal (nothing for a
// variance of 0). 0, or 1 without equations.
int32_t kor_sparse_mmeq(const KorEstimationState* s, double* a);
// Their solution in the same layout: the inverse T of the equations without
// the response from unit-vector solves with the factor, the solutions (b, u)
// in the last row and the residual quadratic form last; aliased fixed columns
// hold zeros. 0, or 1 before the final pass or without a factor.
int32_t kor_sparse_mmeq_solution(KorEstimationState* s, double* a);

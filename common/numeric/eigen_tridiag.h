// Symmetric tridiagonal eigenproblem: reduction of a packed symmetric matrix,
// implicit QL, bisection, inverse iteration and back-transformation.
//
// The tridiagonal form lives in one array "dee" of 3n doubles: d (diagonal),
// e (e[0] = 0, e[i] the element (i, i-1)) and e2 (squares of e; an entry of
// exactly 0 marks a split). e2[0] doubles as the order flag of an eigenvalue
// list: 0 ascending, 2.0 descending.
// Eigenvalue lists come with 32-bit submatrix tags (1-based block numbers).
// Eigenvectors: vector j at Z + j·n.
#pragma once

#include <cstdint>

namespace ovr::numeric {

// Machine precision and thresholds of the eigen and singular value routines.
inline constexpr double kEigenEps = 1.110223024625157e-16;
inline constexpr double kTinyNormal = 2.225073858507202e-308;  // smallest normal + 1 ulp
inline constexpr double kSqrtTinyNormal = 1.491668147e-154;

// Order flag values of e2[0].
inline constexpr double kOrderAscending = 0.0;
inline constexpr double kOrderDescending = 2.0;

// Householder reduction of packed A (order n) to tridiagonal form in dee;
// A keeps the Householder data that tridiag_back_transform reads.
void packed_tridiagonalize(int n, double* A, double* dee);

// All eigenvalues, descending, with tags; sets e2[0] to 2.0. Returns 0, or
// -(j+1) when eigenvalue j failed to converge. scratch: n doubles.
int tridiag_ql_eigenvalues(int n, double* dee, double* w, std::int32_t* tags, double* scratch);

// Eigenvalues by bisection: k > 0 the k largest (returned descending, e2[0]
// set to 2.0), k < 0 the |k| smallest (ascending). eps1 > 0 is an absolute
// tolerance, 0 asks for the default. Returns the number found.
// scratch: 2n doubles.
int tridiag_bisection(int n, int k, double eps1, double* dee, double* w, std::int32_t* tags,
                      double* scratch);

// Eigenvectors of the first m listed eigenvalues. Returns 0, -10, -20 or
// -30: the worst class of slow growth accepted. scratch: 5n doubles.
int tridiag_inverse_iteration(int n, int m, const double* dee, const double* w,
                              const std::int32_t* tags, double* Z, double* scratch);

// Applies the reflections stored in A by packed_tridiagonalize to m vectors.
void tridiag_back_transform(int n, int m, const double* A, double* Z);

// Hypotenuse as the larger magnitude times sqrt(1 + ratio^2).
double guarded_hypot(double a, double b);

}  // namespace ovr::numeric

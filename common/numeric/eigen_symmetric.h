// Eigenvalues and eigenvectors of packed symmetric matrices.
#pragma once

#include "common/numeric/eigen_tridiag.h"

namespace ovr::numeric {

// Status codes of sym_eigen and sym_eigenvalues_extreme.
inline constexpr int kEigenBadArguments = 99;
inline constexpr int kEigenBisectionShort = 98;
inline constexpr int kEigenClusterDependent = 97;
inline constexpr int kEigenUsedBisection = -1;
inline constexpr int kEigenNoConvergence = -30;

// Work of sym_eigen, in doubles per unit of n.
inline constexpr int kSymEigenWorkPerN = 9;
inline constexpr int kExtremeEigenWorkPerN = 6;

// All n eigenvalues of packed A (overwritten) into w, descending; with m > 0
// the eigenvectors of the first m into Z (vector j at Z + j·n). work: 9n
// doubles. Returns 99 (bad arguments), 98 (the bisection fallback found too
// few values), 97 (a cluster's vectors are dependent), or the sum of -1 when
// the bisection fallback was used and the inverse-iteration code (0, -10,
// -20, -30).
int sym_eigen(int n, double* A, double* w, int m, double* Z, double* work);

// k > 0: the k largest eigenvalues, descending; k < 0: the |k| smallest,
// ascending; k = 0: returns 0. Unfound slots of w hold the missing value
// unless the QL fallback fills all n. work: 6n doubles. Returns 99, -30
// (bisection and QL both failed) or 0.
int sym_eigenvalues_extreme(int n, double* A, double* w, int k, double* work);

// Replaces the vectors of every cluster of numerically equal eigenvalues
// among the first m by the rows of the triangular factor of a pivoted QR of
// the cluster; 1 when a cluster's vectors are dependent. scratch: 4n doubles.
int orthogonalize_clusters(int n, int m, const double* dee, const double* w, double* Z,
                           double* scratch);
// The QR for one cluster of p vectors (rows of V, p x n). scratch: 4n doubles.
int cluster_qr_pivoted(int n, int p, double* V, double* scratch);

// Zeroes negligible components and fixes each vector's sign (positive sum,
// or a positive first component of largest magnitude when the sum is ~0).
void normalize_eigvec_signs(int n, int m, double* Z);

}  // namespace ovr::numeric

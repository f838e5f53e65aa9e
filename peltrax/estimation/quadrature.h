// Gauss-Hermite rules of the quadrature method and the size check of its grid.
#pragma once

#include <cstdint>

namespace ovr::peltrax {

// Implicit QL with shifts on the symmetric tridiagonal matrix (diagonal d,
// off-diagonal e, e[i] coupling rows i and i+1): d becomes the eigenvalues in
// ascending order, z (entering as the first unit vector) the first components
// of the eigenvectors. 0, or the index of the eigenvalue that did not converge
// in 30 sweeps (-1 for the first).
int32_t gh_tridiag_eigen(int32_t n, double* d, double* e, double* z);
// The n-point rule: ascending nodes and natural log-weights. Stored rules up to
// 100 points, the Jacobi matrix above. 0, or 35 when no rule could be formed.
int32_t gauss_hermite_points(int32_t n, double* nodes, double* log_weights);
// The eigenvalue route for any n > 1 (also below 100 points, for checks).
int32_t gauss_hermite_eigen(int32_t n, double* nodes, double* log_weights);
// Points n per dimension over blocks of the given orders: 0 with the grid's
// point count, or 35 when a block's points exceed 2^31 - 1 or the storage
// (param_count + 1 + q) x 8 bytes per point exceeds its limit or twice the
// available memory (kilobytes).
int32_t quadrature_grid_check(int32_t n, const int32_t* block_sizes, int32_t blocks,
                              int32_t param_count, int32_t q, double available_kb,
                              double* grid_total);

}  // namespace ovr::peltrax

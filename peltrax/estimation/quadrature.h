// Gauss-Hermite rules of the quadrature method and the size check of its grid;
// the ridge of a starting covariance block.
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
// The multilevel grid of FASTQUAD: n points per dimension of each level's
// unit (level_dims from the outermost level in). 0 with the grid's point
// count, or 35 when, going from the innermost level out, the points of the
// levels within times 8 bytes times those of the level exceed 2^31 - 1.
int32_t multilevel_grid_check(int32_t n, const int32_t* level_dims, int32_t levels, double* grid_total);

// The ridge of a packed a x a starting covariance block: 0 when it is positive
// definite, else 1.05 times the first shift of the ladder 1e-8, 4e-8, ... that
// makes it so. Returns 0, or 23 for a block with a missing or infinite
// element (no starting solution can be formed from it).
int32_t packed_block_ridge(const double* block, int32_t a, int32_t debug_level, double* ridge);

}  // namespace ovr::peltrax

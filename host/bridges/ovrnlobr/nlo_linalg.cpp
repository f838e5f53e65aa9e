// Small dense routines of the optimiser: Cholesky factor and solve, and the
// eigensystem of a reduced Hessian through the numeric library.
#include <cmath>
#include <cstring>

#include "common/numeric/eigen_symmetric.h"
#include "host/bridges/ovrnlobr/nlo_internal.h"

namespace nlo {

// Row by row, reading only the lower triangle of A, so that A = L * L'. For A = (4 2; 2 3) the
// rows of L are (2, 0) and (1, sqrt 2).
bool cholesky(double* L, const double* A, int k) {
    for (int i = 0; i < k; ++i) {
        for (int j = 0; j <= i; ++j) {
            double s = A[i * k + j];
            for (int p = 0; p < j; ++p) s -= L[i * k + p] * L[j * k + p];
            if (i == j) {
                // Also catches a NaN pivot. L is then only partly filled and must not be used.
                if (!(s > 0.0)) return false;
                L[i * k + i] = std::sqrt(s);
            } else {
                L[i * k + j] = s / L[j * k + j];
            }
        }
        for (int j = i + 1; j < k; ++j) L[i * k + j] = 0.0;
    }
    return true;
}

void chol_solve(const double* L, int k, const double* rhs, double* out) {
    for (int i = 0; i < k; ++i) {
        double s = rhs[i];
        for (int p = 0; p < i; ++p) s -= L[i * k + p] * out[p];
        out[i] = s / L[i * k + i];
    }
    // The first loop solved L*y = rhs; this one solves L'*out = y from the last row up, hence the
    // swapped index L[p*k + i]. out may be rhs itself.
    for (int i = k - 1; i >= 0; --i) {
        double s = out[i];
        for (int p = i + 1; p < k; ++p) s -= L[p * k + i] * out[p];
        out[i] = s / L[i * k + i];
    }
}

bool sym_eigen_dense(const double* A, int k, double* w, double* V, double* scratch) {
    double* packed = scratch;
    // The packed triangle takes the front of scratch: for k = 4, work starts at element 10.
    double* work = scratch + k * (k + 1) / 2;
    for (int i = 0; i < k; ++i)
        for (int j = 0; j <= i; ++j) packed[i * (i + 1) / 2 + j] = A[i * k + j];
    const int rc = ovr::numeric::sym_eigen(k, packed, w, k, V, work);
    // Zero and the negative codes above kEigenNoConvergence are accepted; positive codes are
    // failures.
    return rc <= 0 && rc > ovr::numeric::kEigenNoConvergence;
}

}  // namespace nlo

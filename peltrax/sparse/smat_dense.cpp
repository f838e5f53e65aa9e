// Packed Cholesky with rank detection and the generalised inverse G = L'^-1 L^-1
// formed in place. Rejected pivots leave zero columns in L and zero rows and
// columns in G, so M G M = M for a positive semi-definite M.
#include <cmath>

#include "common/host/host_context.h"
#include "peltrax/sparse/smat_internal.h"

namespace ovr::peltrax {

using namespace smat_detail;

namespace {

// Element (k, i), k >= i, of the lower factor in either packing.
struct Packed {
    double* v;
    int64_t n;
    bool upper;
    double& at(int64_t k, int64_t i) const { return upper ? v[upper_by_rows(i, k, n)] : v[k * (k + 1) / 2 + i]; }
};

}  // namespace

int32_t dense_factor_invert(double* values, int32_t n, double* log_det, int32_t* nonsingular_count,
                            int32_t mode, double tolerance, int32_t kind, int16_t* definite) {
    if (not_finite(tolerance)) tolerance = kSmatDefaultTolerance;
    Packed L{values, n, kind == kSmatByRows};
    HostPool* scratch_pool = long_lived_pool();
    double* q = static_cast<double*>(smat_alloc(scratch_pool, int64_t{n} * 8 + 8, kPoolOrdinary));
    for (int64_t i = 0; i < n; ++i) q[i] = std::fabs(L.at(i, i));
    if (mode < 6) {
        *log_det = 0.0;
        *nonsingular_count = 0;
        *definite = 1;
        for (int64_t i = 0; i < n; ++i) {
            double h = L.at(i, i);
            for (int64_t j = 0; j < i; ++j) h -= L.at(i, j) * L.at(i, j);
            if (std::isnan(h) || h <= tolerance * q[i]) {
                if (std::isnan(h) || h < kSmatNegativePivot) {
                    // A NaN pivot cannot be judged and fails like a negative one.
                    *definite = 0;
                    smat_release(scratch_pool, q);
                    return kSmatNotDefinite;
                }
                for (int64_t k = i; k < n; ++k) L.at(k, i) = 0.0;
                continue;
            }
            *log_det += std::log(h);
            *nonsingular_count += 1;
            double root = std::sqrt(h);
            L.at(i, i) = root;
            for (int64_t k = i + 1; k < n; ++k) {
                double s = L.at(k, i);
                for (int64_t j = 0; j < i; ++j) s -= L.at(k, j) * L.at(i, j);
                L.at(k, i) = s / root;
            }
        }
        if (mode == 5) {
            smat_release(scratch_pool, q);
            return kSmatOk;
        }
    }
    // L becomes L^-1 column by column. Only rejected pivots (a zero diagonal of
    // the factor) give zero columns, whatever the scale of the matrix.
    for (int64_t i = 0; i < n; ++i) {
        if (!(L.at(i, i) > 0)) {
            for (int64_t k = i; k < n; ++k) L.at(k, i) = 0.0;
            continue;
        }
        L.at(i, i) = 1.0 / L.at(i, i);
        for (int64_t k = i + 1; k < n; ++k) {
            double lkk = L.at(k, k);
            if (!(lkk > 0)) {
                L.at(k, i) = 0.0;
                continue;
            }
            double s = 0.0;
            for (int64_t m = i; m < k; ++m) s += L.at(k, m) * L.at(m, i);
            L.at(k, i) = -s / lkk;
        }
    }
    for (int64_t j = 0; j < n; ++j) {
        for (int64_t k = j; k < n; ++k) {
            double s = 0.0;
            for (int64_t m = k; m < n; ++m) s += L.at(m, k) * L.at(m, j);
            L.at(k, j) = s;
        }
    }
    smat_release(scratch_pool, q);
    return kSmatOk;
}

}  // namespace ovr::peltrax

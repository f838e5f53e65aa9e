// The ridge that makes a starting covariance block positive definite: the
// first shift on a geometric ladder that the tridiagonal Cholesky recurrence
// accepts, times 1.05.
#include <vector>

#include "common/host/abi/service_stubs.h"
#include "common/numeric/eigen_tridiag.h"
#include "peltrax/estimation/est_internal.h"
#include "peltrax/estimation/quadrature.h"

namespace ovr::peltrax {
namespace {

constexpr double kAcceptPivot = 1.053671212772351e-8;
constexpr double kLadderEnd = 8.988465674311578e307;

bool accepted(const double* d, const double* e, int32_t a, double shift) {
    double c = d[0] + shift;
    if (!(c > kAcceptPivot)) return false;
    for (int32_t i = 1; i < a; ++i) {
        const double t = e[i] / std::sqrt(c);
        c = d[i] + shift - t * t;
        if (!(c > kAcceptPivot)) return false;
    }
    return true;
}

}  // namespace

int32_t packed_block_ridge(const double* block, int32_t a, int32_t debug_level, double* ridge) {
    *ridge = 0.0;
    const int64_t packed = int64_t(a) * (a + 1) / 2;
    // A block with a missing or infinite element has no ridge: the ladder
    // would climb to the largest double and hand out a meaningless start.
    for (int64_t k = 0; k < packed; ++k)
        if (!std::isfinite(block[k])) return 23;
    std::vector<double> work(static_cast<size_t>(packed)), dee(static_cast<size_t>(3 * a));
    std::memcpy(work.data(), block, sizeof(double) * size_t(packed));
    numeric::packed_tridiagonalize(a, work.data(), dee.data());
    const double* d = dee.data();
    const double* e = dee.data() + a;
    if (accepted(d, e, a, 0.0)) return 0;
    double g = 2.5e-9, h = 0.0;
    while (g < kLadderEnd) {
        g *= 4.0;
        h += g;
        if (accepted(d, e, a, h)) break;
    }
    *ridge = 1.05 * h;
    if (debug_level == 3) hostLogPrintf("\nRidge value is %12.85f\n", *ridge);
    return 0;
}

}  // namespace ovr::peltrax

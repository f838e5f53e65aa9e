// LU decomposition with partial pivoting.
#include "common/numeric/lu_decompose.h"

#include <cmath>
#include <utility>

namespace ovr::numeric {
namespace {

// Smallest normal double plus one unit: a product at or below it is taken as
// a zero determinant.
constexpr double kTinyProduct = 2.225073858507202e-308;
constexpr double kDecimalBase = 10.0;

}  // namespace

int lu_decompose(int n, int lda, double tolerance, DecimalDeterminant* det, double* A,
                 std::int32_t* pivots) {
    if (det != nullptr) *det = {1.0, 0.0};
    if (n < 1) return 0;
    // The index is computed in 64 bits so that r * lda cannot overflow an int.
    auto at = [&](int r, int c) -> double& { return A[static_cast<std::int64_t>(r) * lda + c]; };
    int singular = 0;
    for (int i = 0; i < n - 1; ++i) {
        int p = i;
        double best = std::fabs(at(i, i));
        for (int r = i + 1; r < n; ++r) {
            if (std::fabs(at(r, i)) > best) {
                best = std::fabs(at(r, i));
                p = r;
            }
        }
        pivots[i] = p;
        // No usable pivot: the column is counted and left alone, and the remaining columns are
        // still processed so that the count covers the whole matrix.
        if (best <= tolerance) {
            ++singular;
            continue;
        }
        if (p != i) std::swap(at(p, i), at(i, i));
        const double piv = at(i, i);
        // Storing the multipliers negated turns the elimination below into additions: a column (2,
        // 4) pivots on 4 and leaves -0.5 under it.
        for (int r = i + 1; r < n; ++r) at(r, i) = -at(r, i) / piv;
        // Rows are swapped from column i on; multipliers in earlier columns stay where they are,
        // so a solve must apply each interchange together with its own column's multipliers.
        for (int j = i + 1; j < n; ++j) {
            if (p != i) std::swap(at(p, j), at(i, j));
            const double t = at(i, j);
            for (int r = i + 1; r < n; ++r) at(r, j) += at(r, i) * t;
        }
    }
    pivots[n - 1] = n - 1;
    if (std::fabs(at(n - 1, n - 1)) <= tolerance) ++singular;
    if (singular > 0) {
        if (det != nullptr) *det = {0.0, 0.0};
        return singular;
    }
    if (det == nullptr) return 0;
    for (int i = 0; i < n; ++i) {
        // Each row interchange flips the sign of the determinant.
        if (pivots[i] != i) det->mantissa = -det->mantissa;
        det->mantissa *= at(i, i);
        if (!std::isfinite(det->mantissa)) {
            // Scaling a NaN or infinite mantissa into [1, 10) never ends.
            *det = {0.0, 0.0};
            return kLuDeterminantNotFinite;
        }
        if (std::fabs(det->mantissa) <= kTinyProduct) {
            det->mantissa = 0.0;
            det->exponent = 1.0;
            continue;
        }
        // Rescaling after each factor keeps a long product from overflowing: a diagonal of 20, 30
        // gives 2e1, then 60e1, held as 6e2.
        while (std::fabs(det->mantissa) >= kDecimalBase) {
            det->mantissa /= kDecimalBase;
            det->exponent += 1.0;
        }
        while (std::fabs(det->mantissa) < 1.0) {
            det->mantissa *= kDecimalBase;
            det->exponent -= 1.0;
        }
    }
    return 0;
}

}  // namespace ovr::numeric

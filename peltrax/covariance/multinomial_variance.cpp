/*
 * Fills packed lower-triangle covariance blocks for one observation and inverts them in the
 * caller's storage. The inverse for plain probabilities has a closed form while they stay clear of
 * the bounds; otherwise the block is built, factored and multiplied back from its inverse factor.
 * The cumulative route stops at the inverse factor. No state is kept between calls.
 */
#include "peltrax/covariance/multinomial_variance.h"

#include <cmath>

#include "peltrax/engine/engine_kernels.h"

namespace ovr::peltrax {
namespace {

// Row k starts after k(k + 1)/2 entries, so (2, 1) sits at 3 + 1 = 4. Requires l <= k.
int64_t at(int64_t k, int64_t l) { return k * (k + 1) / 2 + l; }

// The inverse factor of the packed block A (order u) in place.
void inverse_factor(double* A, int32_t u, double tol, double* work) {
    // The second u doubles of work become the kernel's byte scratch, hence the 2u that callers
    // supply.
    packed_chol_factor(A, u, work, reinterpret_cast<char*>(work + u), tol);
}

}  // namespace

int32_t multinomial_var_weighted(double* out, const double* pi, const double* w, int32_t u) {
    for (int32_t k = 0; k < u; ++k) {
        for (int32_t l = 0; l < k; ++l) {
            out[at(k, l)] = -pi[k] * pi[l] * (w != nullptr ? w[k] * w[l] : 1.0);
        }
        out[at(k, k)] = pi[k] * (1.0 - pi[k]) * (w != nullptr ? w[k] * w[k] : 1.0);
    }
    return u;
}

void multinomial_var_inverse(double* out, const double* pi, const double* w, double tol, int32_t u,
                             double* work) {
    if (w == nullptr && u > 0) {
        double s = 0.0;
        double m = pi[0];
        for (int32_t k = 0; k < u; ++k) {
            s += pi[k];
            m = pi[k] < m ? pi[k] : m;
        }
        // These bounds keep 1/pi_k and 1/(1 - s) finite. For pi = (0.2, 0.3), s = 0.5 and c = 2,
        // so the diagonal is 7 and 5.33 with 2 off it.
        if (s <= 1.0 - tol && s >= tol && m >= tol) {
            const double c = 1.0 / (1.0 - s);
            for (int32_t k = 0; k < u; ++k) {
                for (int32_t l = 0; l < k; ++l) out[at(k, l)] = c;
                out[at(k, k)] = 1.0 / pi[k] + c;
            }
            return;
        }
    }
    multinomial_var_weighted(out, pi, w, u);
    if (u == 1) {
        const double x = out[0] > tol ? 1.0 / std::sqrt(out[0]) : 0.0;
        out[0] = x * x;
        return;
    }
    inverse_factor(out, u, tol, work);
    // L^-T L^-1 in place: element (i, j) reads rows k >= i, untouched until
    // row i is written, so the rows go in ascending order.
    for (int32_t i = 0; i < u; ++i) {
        for (int32_t j = 0; j <= i; ++j) {
            double s = 0.0;
            for (int32_t k = i; k < u; ++k) s += out[at(k, i)] * out[at(k, j)];
            work[j] = s;
        }
        for (int32_t j = 0; j <= i; ++j) out[at(i, j)] = work[j];
    }
}

void multinomial_cumulative_cov(double* out, const double* gamma, const double* w, int32_t u) {
    for (int32_t k = 0; k < u; ++k)
        for (int32_t l = 0; l <= k; ++l)
            out[at(k, l)] = w != nullptr ? (1.0 - gamma[k]) * gamma[l] * w[k] * w[l] : (1.0 - gamma[k]) * gamma[l];
}

int32_t multinomial_cumulative_inverse_factor(double* out, const double* gamma, const double* w,
                                              double tol, int32_t u, double* work) {
    multinomial_cumulative_cov(out, gamma, w, u);
    if (u == 1) {
        out[0] = out[0] > tol ? 1.0 / std::sqrt(out[0]) : 0.0;
        return out[0] != 0.0 ? 1 : 0;
    }
    inverse_factor(out, u, tol, work);
    // Singular pivots do not change this result; cumulative_inverse_factor detects them by their
    // zero diagonal entries.
    return 1;
}

}  // namespace ovr::peltrax

// Gauss-Hermite rules for the weight exp(-x^2): the stored rules up to 100
// points, the eigenvalues of the Jacobi matrix above them, and the size check
// of the product grid over the random-effects blocks.
#include <vector>

#include "common/host/abi/service_stubs.h"
#include "common/numeric/gauss_rules.h"
#include "peltrax/estimation/est_internal.h"
#include "peltrax/estimation/quadrature.h"

namespace ovr::peltrax {
namespace {

constexpr double kLogRootPi = 0.5723649429247001;
// Relative size below which an off-diagonal element counts as zero beside its two diagonal
// neighbours.
constexpr double kEps = 1.110223024625157e-16;
constexpr double kZeroNode = 1.110223024625157e-12;
constexpr int32_t kMaxSweeps = 30;

}  // namespace

// Implicit QL iteration on a symmetric tridiagonal matrix, in place: d holds the diagonal and ends
// as ascending eigenvalues, e[i] couples rows i and i + 1 and is destroyed. z is one row of the
// eigenvector matrix, so each rotation costs constant work. Returns 0, or nonzero without
// convergence.
int32_t gh_tridiag_eigen(int32_t n, double* d, double* e, double* z) {
    if (n <= 0) return 0;
    e[n - 1] = 0.0;
    for (int32_t l = 0; l < n; ++l) {
        int32_t sweeps = 0;
        for (;;) {
            int32_t m = l;
            for (; m < n - 1; ++m)
                if (std::fabs(e[m]) <= kEps * (std::fabs(d[m]) + std::fabs(d[m + 1]))) break;
            if (m == l) break;
            // Failure at the first eigenvalue gives -1, because l = 0 would read as success.
            if (sweeps == kMaxSweeps) return l == 0 ? -1 : l;
            ++sweeps;
            // e[l] is nonzero here, since otherwise the scan would have stopped at m == l. The
            // shift adds r with the sign of g, so the denominator cannot cancel.
            double g = (d[l + 1] - d[l]) / (2.0 * e[l]);
            double r = std::hypot(g, 1.0);
            g = d[m] - d[l] + e[l] / (g + (g >= 0 ? std::fabs(r) : -std::fabs(r)));
            double s = 1.0, c = 1.0, p = 0.0;
            int32_t i = m - 1;
            for (; i >= l; --i) {
                double f = s * e[i];
                const double b = c * e[i];
                r = std::hypot(f, g);
                e[i + 1] = r;
                // A vanished rotation splits the matrix early; leaving with i >= l tells the code
                // below to rescan instead of finishing the sweep.
                if (r == 0.0) {
                    d[i + 1] -= p;
                    e[m] = 0.0;
                    break;
                }
                s = f / r;
                c = g / r;
                g = d[i + 1] - p;
                r = (d[i] - g) * s + 2.0 * c * b;
                p = s * r;
                d[i + 1] = g + p;
                g = c * r - b;
                f = z[i + 1];
                z[i + 1] = s * z[i] + c * f;
                z[i] = c * z[i] - s * f;
            }
            if (r == 0.0 && i >= l) continue;
            d[l] -= p;
            e[l] = g;
            e[m] = 0.0;
        }
    }
    for (int32_t i = 0; i < n - 1; ++i) {
        int32_t k = i;
        for (int32_t j = i + 1; j < n; ++j)
            if (d[j] < d[k]) k = j;
        if (k != i) {
            std::swap(d[i], d[k]);
            std::swap(z[i], z[k]);
        }
    }
    return 0;
}

int32_t gauss_hermite_points(int32_t n, double* nodes, double* log_weights) {
    if (n < 1) return 35;
    numeric::QuadratureRule rule{};
    rule.kind = numeric::kRuleHermite;
    rule.points = n;
    if (n > 1 && numeric::quadrature_rule(&rule) == 0 && rule.nodes != nullptr) {
        // The table holds one half, outermost node first. For n = 5, h = 3 and the entries used
        // are 0, 1, 2, 1, 0, the first three negated, which gives ascending nodes.
        const int32_t h = (n + 1) / 2;
        for (int32_t i = 0; i < n; ++i) {
            const int32_t t = i < h ? i : n - 1 - i;
            nodes[i] = i < h ? -rule.nodes[t] : rule.nodes[t];
            log_weights[i] = rule.log_weights[t];
        }
        return 0;
    }
    if (n == 1) {
        nodes[0] = 0.0;
        log_weights[0] = kLogRootPi;
        return 0;
    }
    return gauss_hermite_eigen(n, nodes, log_weights);
}

// Needs n >= 1. The eigenvalues are the nodes, and log_weights first serves as the eigenvectors'
// first row. For n = 2 the nodes are -0.7071 and 0.7071, each with log weight 0.5724 - 0.6931 =
// -0.1208.
int32_t gauss_hermite_eigen(int32_t n, double* nodes, double* log_weights) {
    std::vector<double> e(size_t(n), 0.0);
    for (int32_t i = 0; i < n; ++i) {
        nodes[i] = 0.0;
        log_weights[i] = 0.0;
    }
    for (int32_t i = 0; i + 1 < n; ++i) e[size_t(i)] = std::sqrt((i + 1) * 0.5);
    log_weights[0] = 1.0;
    // A solve that does not converge leaves no usable rule: refuse it.
    if (gh_tridiag_eigen(n, nodes, e.data(), log_weights) != 0) return 35;
    for (int32_t i = 0; i < n; ++i) {
        // Rounding leaves the middle node of an odd rule slightly off 0.
        if (std::fabs(nodes[i]) < kZeroNode) nodes[i] = 0.0;
        const double z = log_weights[i];
        // A component that underflowed to 0 has no finite logarithm, so -kBig takes its place.
        log_weights[i] = z != 0.0 ? kLogRootPi + 2.0 * std::log(std::fabs(z)) : -kBig;
    }
    return 0;
}

int32_t quadrature_grid_check(int32_t n, const int32_t* block_sizes, int32_t blocks,
                              int32_t param_count, int32_t q, double available_kb,
                              double* grid_total) {
    double F = 1.0;
    for (int32_t i = 0; i < blocks; ++i) {
        const double f = std::pow(double(n), double(block_sizes[i]));
        if (f > 2147483647.0) return 35;
        F *= f;
    }
    // Bytes for param_count + 1 + q doubles per grid point. The factor 1/512 demands twice that
    // amount in kilobytes: 8 values on 1,000,000 points are 64,000,000 bytes and need available_kb
    // of 125,000.
    const double T = (double(param_count) + 1.0 + q) * 8.0 * F;
    if (T > 2104533974.06 || available_kb < T * 0.001953125) return 35;
    *grid_total = F;
    return 0;
}

int32_t multilevel_grid_check(int32_t n, const int32_t* level_dims, int32_t levels, double* grid_total) {
    // From the innermost level out: g points of the levels within, f of
    // this one, and 8 bytes a point.
    double g = 1.0;
    for (int32_t l = levels - 1; l >= 0; --l) {
        const double f = n == 1 ? 1.0 : std::pow(double(n), double(level_dims[l]));
        // The test covers the running product, not this level alone. With n = 7 and dimensions {1,
        // 2}, the inner level gives 49 points and the outer one 343, or 2744 bytes.
        if (g * 8.0 * f > 2147483647.0) return 35;
        g *= f;
    }
    *grid_total = g;
    return 0;
}

}  // namespace ovr::peltrax

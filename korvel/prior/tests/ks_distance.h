// The one-sample Kolmogorov-Smirnov distance of the sampler's tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace prior_test {

// sup |F_n - F| of a sample against a continuous CDF.
inline double ks_distance(std::vector<double> x, const std::function<double(double)>& cdf) {
    std::sort(x.begin(), x.end());
    const double n = double(x.size());
    double d = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double f = cdf(x[i]);
        d = std::max({d, f - double(i) / n, double(i + 1) / n - f});
    }
    return d;
}
// The 0.1% critical value of the one-sample KS distance.
inline double ks_critical(size_t n) { return 1.95 / std::sqrt(double(n)); }

}  // namespace prior_test

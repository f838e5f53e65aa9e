// Statistics for the graph primitives; see graph_stats.h.
#include "host/out/graph_stats.h"

#include <algorithm>
#include <cmath>

namespace host::out {

// Reduces lists of values to the figures a box plot needs. box_stats sorts its own copy first,
// because sorted_quantile interpolates by position and relies on ascending order, and takes the
// mean from mean_sd. Empty input yields zeros.
double sorted_quantile(const std::vector<double>& s, double p) {
    if (s.empty()) return 0;
    double h = (static_cast<double>(s.size()) - 1) * p;
    auto lo = static_cast<std::size_t>(std::floor(h));
    // At p = 1, lo is already the last index, so hi is held there.
    std::size_t hi = std::min(lo + 1, s.size() - 1);
    return s[lo] + (h - static_cast<double>(lo)) * (s[hi] - s[lo]);
}

void mean_sd(const std::vector<double>& v, double* mean, double* sd) {
    double m = 0;
    for (double x : v) m += x;
    m = v.empty() ? 0 : m / static_cast<double>(v.size());
    double ss = 0;
    for (double x : v) ss += (x - m) * (x - m);
    *mean = m;
    *sd = v.size() > 1 ? std::sqrt(ss / static_cast<double>(v.size() - 1)) : 0;
}

BoxStats box_stats(std::vector<double> v) {
    BoxStats b;
    if (v.empty()) return b;
    std::sort(v.begin(), v.end());
    b.q1 = sorted_quantile(v, 0.25);
    b.median = sorted_quantile(v, 0.5);
    b.q3 = sorted_quantile(v, 0.75);
    double sd;
    mean_sd(v, &b.mean, &sd);
    double iqr = b.q3 - b.q1;
    // For 1, 2, 3, 4, 100 the quartiles are 2 and 4, so the fences are -1 and 7: 100 becomes an
    // outlier and the whiskers end at 1 and 4.
    double lo_fence = b.q1 - 1.5 * iqr;
    double hi_fence = b.q3 + 1.5 * iqr;
    b.low_whisker = b.q1;
    b.high_whisker = b.q3;
    for (double x : v) {
        if (x < lo_fence || x > hi_fence) {
            b.outliers.push_back(x);
        } else {
            b.low_whisker = std::min(b.low_whisker, x);
            b.high_whisker = std::max(b.high_whisker, x);
        }
    }
    return b;
}

}  // namespace host::out

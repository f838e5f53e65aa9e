// Small statistics the graph primitives need: quantiles, box statistics.
#pragma once

#include <vector>

namespace host::out {

struct BoxStats {
    double q1 = 0, median = 0, q3 = 0, mean = 0;
    double low_whisker = 0, high_whisker = 0;
    std::vector<double> outliers;
};

// Quantile of sorted values by linear interpolation between order statistics.
double sorted_quantile(const std::vector<double>& sorted, double p);
// Quartiles, mean, whiskers at the most extreme values within 1.5 IQR.
BoxStats box_stats(std::vector<double> values);
void mean_sd(const std::vector<double>& v, double* mean, double* sd);

}  // namespace host::out

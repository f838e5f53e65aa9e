// Exponentiated columns and generalized-logit category probabilities.
#include "peltrax/inference/mean_scale.h"

#include <algorithm>
#include <cmath>

#include "common/numeric/distributions.h"
#include "common/numeric/normal.h"
#include "common/numeric/numeric_status.h"
#include "common/numeric/packed_kernels.h"

namespace ovr::peltrax {
namespace {

using numeric::is_special_missing;
using numeric::ordinary_missing;

// One missing entry spoils the whole quadratic form, so a single hit is enough.
bool any_missing(const std::vector<double>& v) {
    for (double x : v)
        if (is_special_missing(x) || std::isnan(x)) return true;
    return false;
}

}  // namespace

double exp_estimate_value(double x) {
    if (is_special_missing(x) || std::isnan(x) || x >= numeric::kLogLargestDouble) return ordinary_missing();
    if (x <= numeric::kExpUnderflowLimit) return 0.0;
    return std::exp(x);
}

bool category_probabilities(const std::vector<double>& eta, std::vector<double>* probs) {
    // Every entry starts as missing, so a false return leaves no partly filled result.
    probs->assign(eta.size(), ordinary_missing());
    // The 1 is the reference category. Predictors 0 and 0 make the total 3 and each probability
    // 1/3.
    double total = 1.0;
    for (double e : eta) {
        if (is_special_missing(e) || std::isnan(e) || e > numeric::kLogLargestDouble) return false;
        total += exp_estimate_value(e);
    }
    for (size_t i = 0; i < eta.size(); ++i) (*probs)[i] = exp_estimate_value(eta[i]) / total;
    return true;
}

CategoryMean category_mean_estimate(const std::vector<double>& probs, const std::vector<double>& q, int32_t k,
                                    bool limits, double alpha, double df) {
    const double miss = ordinary_missing();
    CategoryMean m{probs[size_t(k)], miss, miss, miss};
    if (any_missing(probs) || any_missing(q)) return m;
    const double pi = m.mu;
    std::vector<double> g(probs.size());
    // Derivatives of probability k by each linear predictor. Probabilities 0.5 and 0.2 with k = 0
    // give 0.25 and -0.1.
    for (size_t i = 0; i < probs.size(); ++i) g[i] = int32_t(i) == k ? pi * (1.0 - pi) : -pi * probs[i];
    m.std_err = std::sqrt(numeric::packed_quad_form(g.data(), q.data(), int32_t(g.size()), 1));
    // From here on a return without limits still carries the probability and its standard error.
    if (!limits || is_special_missing(alpha) || std::isnan(alpha)) return m;
    double z;
    if (is_special_missing(df) || std::isnan(df)) {
        z = numeric::normal_quantile(1.0 - alpha / 2.0);
    } else if (numeric::t_quantile(1.0 - alpha / 2.0, df, &z) != 0) {
        return m;
    }
    const double half = z * m.std_err;
    if (is_special_missing(half) || std::isnan(half)) return m;
    // A probability of 0.9 with half-width 0.2 gets the limits 0.7 and 1, not 1.1.
    m.lower = std::max(0.0, pi - half);
    m.upper = std::min(1.0, pi + half);
    return m;
}

}  // namespace ovr::peltrax

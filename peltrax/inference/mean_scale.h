// Values of an estimate row beyond the linear predictor: the exponentiated
// columns, and for a generalized-logit model the probabilities of the
// response categories with the delta-method error and Wald limits of one.
#pragma once

#include <cstdint>
#include <vector>

namespace ovr::peltrax {

// exp(x), "." when x is missing or at least ln of the largest double, 0 at or
// below the underflow limit.
double exp_estimate_value(double x);

// Probabilities of the K - 1 non-reference categories from their linear
// predictors (the reference category's is exp(0)). false, with every
// probability ".", when a predictor is missing or would overflow.
bool category_probabilities(const std::vector<double>& eta, std::vector<double>* probs);

struct CategoryMean {
    double mu, std_err, lower, upper;
};

// The mean-scale estimate of non-reference category k: its probability, the
// delta-method standard error from the packed covariance q of the linear
// predictors, and Wald limits at 1 - alpha/2 (t with df, normal when df is
// missing) truncated to [0, 1] when limits are wanted.
CategoryMean category_mean_estimate(const std::vector<double>& probs, const std::vector<double>& q, int32_t k,
                                    bool limits, double alpha, double df);

}  // namespace ovr::peltrax

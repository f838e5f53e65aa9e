// The p-value side of likelihood-ratio tests of covariance parameters: the
// choice between a plain chi-square, the DF-only form and a chi-bar-square
// mixture, the mixtures of DF= and WGHT= lists, and the statistic of a
// restricted objective against the full one.
#pragma once

#include <cstdint>
#include <vector>

namespace ovr::peltrax {

// p-value methods.
inline constexpr int32_t kCovtestPlain = 0;
inline constexpr int32_t kCovtestByDf = 1;
inline constexpr int32_t kCovtestMixture = 2;
inline constexpr int32_t kCovtestClassical = 3;
inline constexpr int32_t kCovtestNoP = 4;

struct CovtestMixture {
    std::vector<double> df;       // per component; missing: the test's DF
    std::vector<double> weights;  // per component
};

// The mixture of a DF= and a WGHT= list (either may be empty, not both):
// as many components as the longer list, missing df and zero weights where a
// list is short, weights 1/count without WGHT=, else divided by their sum
// when it exceeds tol (all 0 otherwise).
CovtestMixture covtest_list_mixture(const std::vector<double>& df, const std::vector<double>& weights,
                                    double tol);

// The method for a test with `df` degrees of freedom: a parameters fixed at a
// bound, b fixed inside their bounds, c free at a bound; `diagonal_g_only`
// when the model has only G-side effects, all of diagonal structures. Sets
// the mixture when the method is kCovtestMixture.
int32_t covtest_choose_method(double df, int32_t a, int32_t b, int32_t c, bool diagonal_g_only,
                              CovtestMixture* mixture);

struct CovtestRow {
    double objective, chisq, prob;  // missing where not computed
};

// The row of a test: restricted objective f0 against the full f. With
// `iteration_limit` the refit stopped at MAXITER: ChiSq shown, no p-value.
CovtestRow covtest_statistic(double f0, double f, double df, int32_t method, const CovtestMixture& mixture,
                             bool iteration_limit);

// The two-character note of a method ("--", "DF", "MI", "  ").
const char* covtest_note(int32_t method);

}  // namespace ovr::peltrax

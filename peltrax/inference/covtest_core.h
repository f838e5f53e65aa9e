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

// How a test meets the one G block of a model whose only G-side structure
// is a single unstructured block of order n without banding.
struct CovtestUnBlock {
    int32_t order = 0;              // n; 0 when the model has no such block
    int32_t variances_fixed = 0;    // variances of the block the test fixes
    bool variance_at_zero = false;  // the fixed variance is fixed at 0
    int32_t row_fixed = 0;          // fixed parameters in its row and column, itself included
    int32_t other_fixed = 0;        // fixed parameters outside that row and column
};

// The method for a test with `df` degrees of freedom: a parameters fixed at a
// bound, b fixed inside their bounds, c free at a bound; `diagonal_g_only`
// when the model has only G-side effects, all of diagonal structures; `un`
// (may be null) the single unstructured block: a test that takes one random
// effect out of it (its variance at 0 and every covariance of its row at 0,
// nothing else) reads 1/2 chi2_{n-1} + 1/2 chi2_n. Sets the mixture when the
// method is kCovtestMixture.
int32_t covtest_choose_method(double df, int32_t a, int32_t b, int32_t c, bool diagonal_g_only,
                              CovtestMixture* mixture, const CovtestUnBlock* un = nullptr);

struct CovtestRow {
    double objective, chisq, prob;  // missing where not computed
};

// The row of a test: restricted objective f0 against the full f. With
// `iteration_limit` the refit stopped at MAXITER: ChiSq shown, no p-value.
CovtestRow covtest_statistic(double f0, double f, double df, int32_t method, const CovtestMixture& mixture,
                             bool iteration_limit);

// The two-character note of a method ("--", "DF", "MI", "  ").
const char* covtest_note(int32_t method);

// The bit a method adds to the notes a table has used: 1 for the plain
// chi-square, 2 for "DF", 4 for "MI"; CLASSICAL and a test without p-value
// add none.
uint32_t covtest_note_bit(int32_t method);

// The footnote lines (texts of catalogue 839) of the notes used, in the
// order DF, MI, --; with NOBOUND the line saying the bounds were not in
// force follows.
std::vector<int32_t> covtest_footnotes(uint32_t notes_used, bool no_bound);

// The texts (catalogue 839) that say what the tests are based on and what
// their Objective column holds: `integral` after the Laplace approximation
// or quadrature, `composite` after a composite-likelihood fit, `linear` for
// a normal or lognormal response with the identity link, `restricted` for a
// restricted (residual) criterion. The title's second part is 0 where the
// title has none.
struct CovtestTexts {
    int32_t title_part = 0;
    int32_t objective_header = 0;
};
CovtestTexts covtest_texts(bool integral, bool composite, bool linear, bool restricted);

}  // namespace ovr::peltrax

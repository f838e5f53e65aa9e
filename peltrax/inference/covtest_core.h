// The p-value side of likelihood-ratio tests of covariance parameters: the
// choice between a plain chi-square, the DF-only form and a chi-bar-square
// mixture, the mixtures of DF= and WGHT= lists, and the statistic of a
// restricted objective against the full one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ovr::peltrax {

// p-value methods.
inline constexpr int32_t kCovtestPlain = 0;
inline constexpr int32_t kCovtestByDf = 1;
inline constexpr int32_t kCovtestMixture = 2;
inline constexpr int32_t kCovtestClassical = 3;
inline constexpr int32_t kCovtestNoP = 4;
// After a composite-likelihood fit: the statistic compares composite
// objectives, which no chi-square (or mixture of them) describes; it is
// shown without a p-value.
inline constexpr int32_t kCovtestComposite = 5;
// The refit stopped at the MAXITER= limit before it converged: the
// statistic at the point it stopped, without a p-value.
inline constexpr int32_t kCovtestStopped = 6;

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
// `iteration_limit` (or the method kCovtestStopped) the refit stopped at
// MAXITER: ChiSq shown, no p-value; kCovtestComposite shows ChiSq without a
// p-value.
CovtestRow covtest_statistic(double f0, double f, double df, int32_t method, const CovtestMixture& mixture,
                             bool iteration_limit);

// The two-character note of a method ("--", "DF", "MI", "CL", "IT", "  ").
const char* covtest_note(int32_t method);

// The bit a method adds to the notes a table has used: 1 for the plain
// chi-square, 2 for "DF", 4 for "MI", 8 for "CL", 16 for "IT"; CLASSICAL and
// a refused or failed test add none.
uint32_t covtest_note_bit(int32_t method);

// The footnote lines (texts of catalogue 839) of the notes used, in the
// order DF, MI, --, CL, IT; with NOBOUND the line saying the bounds were not
// in force follows.
std::vector<int32_t> covtest_footnotes(uint32_t notes_used, bool no_bound);

// The texts (catalogue 839) that say what the tests are based on and what
// their Objective column holds: `integral` after the Laplace approximation
// or quadrature, `composite` after a composite-likelihood fit, `linear` for
// a normal or lognormal response with the identity link, `restricted` for a
// restricted (residual) criterion. A composite fit is titled by the
// composite likelihood (of the pseudo-data unless the model is linear) and
// its column is the composite objective, restricted or not. The title's
// second part is 0 where the title has none.
struct CovtestTexts {
    int32_t title_part = 0;
    int32_t objective_header = 0;
};
CovtestTexts covtest_texts(bool integral, bool composite, bool linear, bool restricted);

// The headers of the ESTIMATES columns: each parameter by its CovParm name;
// where names repeat, the subject effect and then the GROUP= level are
// added (empty texts where a parameter has none).
std::vector<std::string> covtest_parameter_labels(const std::vector<std::string>& names,
                                                  const std::vector<std::string>& subjects,
                                                  const std::vector<std::string>& groups);

}  // namespace ovr::peltrax

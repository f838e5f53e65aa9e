// The coefficient rows over the fixed effects that the CONTRAST, ESTIMATE
// and LSMEANS statements of a fit form, for consumers that evaluate them at
// solutions other than the fit's own (the posterior sample).
#pragma once

#include <cstdint>
#include <vector>

struct KorFitContext;

// One set of rows L (rows x p, by rows over the fixed-effects columns). A
// set with a random part acts on the random effects u as well: `random`
// holds its coefficients per row and subject block (rows x subjects x q, the
// blocks in load order), and `cov` the packed covariance of its estimates
// from the inverse of the mixed-model equations at the fit, which takes the
// place of L C L' for its F statistic.
struct KorLCombRowSet {
    int32_t rows = 0;
    std::vector<double> l;
    std::vector<double> random;
    std::vector<double> cov;
};

// The sets in the order their statistics are shown: per slice, contrast,
// estimate, LS-mean and LS-mean difference. Slices and contrasts are
// F statistics of all their rows; estimates, LS-means and differences one
// row each.
struct KorStatementRows {
    int32_t p = 0;
    std::vector<KorLCombRowSet> slices, contrasts, estimates, lsmeans, diffs;
};

// Fills rows from the CONTRAST, ESTIMATE and LSMEANS statements, one set per
// row of their tables; a set without rows (rows = 0) stands for a row that is
// not estimable. Statements whose rows cannot be built are passed over, as
// their tables pass them over. The statements are read without a word to
// the log: their notes and warnings were given when their tables were made.
// Returns 0, or 1 when there is no fit to use.
int32_t kor_statement_rows(KorFitContext* ctx, KorStatementRows* rows);

// The CONTRAST/ESTIMATE and LSMEANS shares of kor_statement_rows.
int32_t kor_contrast_estimate_rows(KorFitContext* ctx, KorStatementRows* rows);
int32_t kor_lsmeans_rows(KorFitContext* ctx, KorStatementRows* rows);

// The tables of the statements that read a converged fit's linear
// combinations: CONTRAST and ESTIMATE ("Contrasts", "Estimates") and
// LSMEANS ("LSMeans", "Diffs") and LSMESTIMATE ("LSMEstimates", "LSMFTest"
// and the "Coef" table of ELSM).
#pragma once

#include <cstdint>
#include <vector>

namespace ovr::peltrax {

struct PelFitContext;

// Every CONTRAST and ESTIMATE statement of the step on the group's fit. A
// statement whose rows cannot be built is named by its message and skipped;
// returns 0.
int32_t contrast_estimate_tables(PelFitContext* ctx);

// Every LSMEANS statement of the step on the group's fit: the LS-means of
// each effect, with DIFF their differences and multiplicity adjustment;
// returns 0.
int32_t lsmeans_statements(PelFitContext* ctx);

// Every LSMESTIMATE statement of the step on the group's fit: rows of
// coefficients over the LS-means of one effect, estimated and tested one by
// one (with multiplicity adjustment) and, with JOINT, together; an invalid
// statement gives its message and nothing else. Returns 0.
int32_t lsmestimate_statements(PelFitContext* ctx);

// Under DDFM=SATTERTHWAITE after a pseudo-likelihood fit with random
// effects: the Satterthwaite-type df of the F test of k rows l over the
// fixed-effects columns. False when they cannot be formed.
bool pl_fixed_rows_satterthwaite(PelFitContext* ctx, const double* l, int32_t k, double* df);

// Under DDFM=SATTERTHWAITE or KENWARDROGER after a pseudo-likelihood fit
// with random effects: the own df of one row l over the fixed-effects
// columns. False when they cannot be formed.
bool pl_fixed_row_df(PelFitContext* ctx, const double* l, double* df);

// Under DDFM=KENWARDROGER after a pseudo-likelihood fit with G-side random
// effects of linear structures: the Kenward-Roger df of the F test of k
// rows over the fixed-effects columns, its F scale and the adjusted
// covariance (packed, every column). False when they cannot be formed.
bool pl_fixed_rows_kenward_roger(PelFitContext* ctx, const double* l, int32_t k, double* df, double* f_scale,
                                 std::vector<double>* phi_a);

// Under DDFM=SATTERTHWAITE or KENWARDROGER after a pseudo-likelihood fit
// with random effects: the df of the effect's Type 3 test, which its
// LS-means and LSMESTIMATE statements take as the effect's df. False when
// DDF= gives them or they cannot be formed.
bool pl_effect_own_df(PelFitContext* ctx, int32_t effect, double* df);

// Flags (1 per row) the rows of l (rows x design columns, by rows) that are
// not estimable in the group's fit. False when the fit leaves no solution.
bool rows_estimable(PelFitContext* ctx, const std::vector<double>& l, int32_t rows, std::vector<int32_t>* flags);

// Under DDFM=KENWARDROGER after a pseudo-likelihood fit with G-side random
// effects of linear structures (and no EMPIRICAL): the adjusted covariance
// Phi_A takes the place of the model-based one in the fit summary, which
// keeps the latter as its model-based matrix, so that every later table
// (ParameterEstimates, CovB, LS-means) reads it. False, the summary as it
// was, when the adjustment cannot be formed.
bool pl_kenward_roger_solution(PelFitContext* ctx);

}  // namespace ovr::peltrax

// The equations of the fixed and random effects of a whole BY group in sparse
// form, for fits with large crossed random effects (PROC SPARSE): the lower
// triangle of [X Z y]'W[X Z y] in the matrix library's symmetric storage, its
// fill-reducing order (random columns by minimum degree, then the fixed
// columns, the response last) and the pattern of its Cholesky factor.
//
// The equations are formed from the set-up's compressed design rows
// (kor_sparse_rows.h).
#pragma once

#include <cstdint>

struct KorFitContext;

// True when the group's model can take the sparse road: no SUBJECT= effects
// shared by the RANDOM statements, no REPEATED structure, and variance
// components only on the G side.
bool kor_sparse_road_possible(const KorFitContext* ctx);

// After the data pass: the [X y] totals, the response mean and the sum of log
// weights (as the dense road forms them), the sparse equations, their order
// and the factor pattern. Fills sparse_index (input pattern), sparse_values,
// sparse_nnz, sparse_work (order, position), sparse_perm (factor pattern) and
// sparse_factor_size. 0, or a step status.
int32_t kor_sparse_equations(KorFitContext* ctx);

// Rank counts of the containment degrees of freedom from the sparse equations:
// the columns of [X Z] taken in order (X, then Z as column_effect names the
// effect of each of its columns), rank_of[e] += the columns of effect e that
// raise the rank of the columns before them, each tested against tolerance
// times its diagonal; total_rank = rank [X Z]. 0, or 1 without equations.
int32_t kor_sparse_rank_counts(KorFitContext* ctx, const int32_t* column_effect, double tolerance,
                               double* rank_of, int64_t* total_rank);

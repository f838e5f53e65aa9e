// Sparse symmetric storage of the KORVEL matrix library, its ordering, symbolic
// and numeric factors, solves, products and factor adjoints.
//
// Storage (one int32 array, the pattern, and one double array, the values):
//  - pattern[0..n] are column starts, pattern[0] = n + 1, pattern[n] the total
//    length; pattern[start[j] .. start[j+1]-1] the row indices of the
//    off-diagonal entries of column j (the diagonal is never listed);
//  - values[0..n-1] the diagonal, values[n] a count (assembly) or 0 (a factor),
//    values[k], k > n, the entry whose row stands at pattern[k];
//  - two-half form (general routines): nnz more doubles; for the entry at k of
//    column c with row r, values[k] is element (c, r) and values[k + nnz]
//    element (r, c).
// An input matrix holds each off-diagonal pair once, in either triangle. A
// factor holds the strict lower triangle of L by columns in step order, rows
// ascending, and at the diagonal position s the reciprocal 1/L_ss (0 for a pivot
// at or below the tolerance, whose column is then 0).
//
// Permutations: order[s] is the node eliminated at step s, position[i] the step
// of node i.
//
// Codes: 0 success, 1 an output array too small, -(k+1) failure at step k,
// k + 1 a negligible pivot at step k. The routines issue no messages.
//
// Nothing here allocates. Routines that have a fast path take their scratch
// from the caller (a size function says how much); the plain routines work
// exactly as the reference algorithms describe and are the oracles of the fast
// ones.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvel::matrix {

// Element types of the storage arrays, and a factor as the pair of arrays
// the solves and adjoints take.
using KorSparsePattern = int32_t;
using KorSparseValues = double;
struct KorSparseFactor {
    const KorSparsePattern* pattern;  // step order, rows ascending
    KorSparseValues* values;          // 1/L_ss at s < n, 0 at n, L entries after
};

// ---------------------------------------------------------------------------
// Ordering and symbolic factorisation.

// Bytes of scratch the fast minimum-degree ordering needs for order n.
std::size_t sparse_order_mindeg_work_bytes(int32_t n);

// Minimum-degree ordering. With work (sparse_order_mindeg_work_bytes(n) bytes,
// 8-byte aligned) the fast path runs, otherwise the reference one; both give
// the same order, position, lists and estimate. 0, 1 (initial lists outgrow
// room) or -(s+1) (fill of step s outgrows room). On success room holds
// nnz(L) + 2n + 1.
int32_t sparse_order_mindeg(int32_t n, int32_t* room, const int32_t* pattern, int32_t* order,
                            int32_t* position, int32_t* count, int32_t* head, int32_t* entry_row,
                            int32_t* entry_next, int32_t use_given_order, void* work = nullptr);

// The same ordering (fast path, work as above) with the elimination lists'
// entries in storage of its own that grows as the fill needs: never short of
// room. 0, or 1 when the fill outgrows 32-bit entry numbers; on success room
// holds nnz(L) + 2n + 1.
int32_t sparse_order_mindeg_grown(int32_t n, int32_t* room, const int32_t* pattern, int32_t* order,
                                  int32_t* position, int32_t* count, int32_t* head, void* work);

// The factor pattern from the elimination lists. 0 (room = its length) or 1.
int32_t sparse_symbolic_factor(int32_t n, int32_t* room, const int32_t* order,
                               const int32_t* position, const int32_t* count, const int32_t* head,
                               const int32_t* entry_row, const int32_t* entry_next,
                               int32_t* factor_pattern);

// The same factor pattern from the input pattern and an order (work: n ints).
int32_t sparse_symbolic_factor_direct(int32_t n, int32_t* room, const int32_t* pattern,
                                      const int32_t* order, int32_t* position, int32_t* work,
                                      int32_t* factor_pattern);

// Build (mode 0 pattern, other modes pattern and values) or refill (mode 1) a
// matrix from lower-triangle triplets; half_form 2 writes the second half too.
// 0, 1 a triplet above the diagonal, 2 a duplicate, 3 (refill) an entry absent
// from the pattern, -(i+1) a zero or subnormal diagonal in column i.
int32_t sparse_assemble_triplets(int32_t mode, int32_t half_form, int32_t n, int32_t triplet_count,
                                 const int32_t* row, const int32_t* column, const double* value,
                                 int32_t* pattern, double* values);

// ---------------------------------------------------------------------------
// Numeric factorisation.

// mode 1 symmetric, 0 two-half, 2 symmetric with mask (negative = left out).
void sparse_scatter_values(int32_t mode, const int32_t* mask, int32_t* permuted_mask, int32_t n,
                           const int32_t* pattern, const int32_t* factor_pattern,
                           const int32_t* position, const double* values, double* factor_values);

// Left-looking Cholesky. 0; k + 1 for the last negligible pivot at step k;
// -(k+1) for the first negative (or NaN) pivot at step k. Every failing column
// is zeroed; the factorisation always runs to the end.
int32_t sparse_numeric_factor(int32_t scatter, int32_t n, double tolerance, const int32_t* pattern,
                              const int32_t* factor_pattern, const int32_t* position,
                              int32_t* cursor, const double* values, double* factor_values,
                              double* work);

int32_t sparse_numeric_lu(int32_t scatter, int32_t n, double tolerance, const int32_t* pattern,
                          const int32_t* factor_pattern, const int32_t* position, int32_t* cursor,
                          const double* values, double* factor_values, double* lower_work,
                          double* upper_work);

int32_t sparse_numeric_factor_masked(int32_t scatter, const int32_t* mask, int32_t* permuted_mask,
                                     int32_t n, double tolerance, const int32_t* pattern,
                                     const int32_t* factor_pattern, const int32_t* position,
                                     int32_t* cursor, const double* values, double* factor_values,
                                     double* work);

int32_t sparse_numeric_factor_signed(int32_t scatter, int32_t n, double tolerance,
                                     const int32_t* pattern, const int32_t* factor_pattern,
                                     const int32_t* position, const double* values,
                                     double* factor_values, char* signs);

// Fast numeric factor: supernodes with level-3 BLAS. The plan is built once
// per factor pattern into caller memory; its numeric scratch lives inside it.
struct KorSparseSupernodes;
std::size_t sparse_supernodes_bytes(int32_t n, const int32_t* factor_pattern);
KorSparseSupernodes* sparse_supernodes_build(int32_t n, const int32_t* factor_pattern, void* memory,
                                             std::size_t bytes);
int32_t sparse_supernodes_count(const KorSparseSupernodes* plan);

// Asks the system to back the whole 2 MiB stretches of a large block, before
// it is first written, with large pages: one page fault in place of 512. A
// hint only; nothing changes where the system has no such pages.
void sparse_advise_large_pages(void* block, std::size_t bytes);

// A factor pattern padded so that its supernodes grow wider: a run of
// consecutive supernodes whose last column is an ancestor, in the elimination
// tree, of all its columns becomes one supernode whose columns all hold every
// row of that last column, as long as the entries added stay within
// zero_fraction of the run's entries (the runs grow from the last supernode
// backwards). The result is a factor pattern in the same layout, a superset of
// the given one closed under elimination: its added entries factor to exact
// zeros and leave the others unchanged but for the order of their sums.
// Returns its length; writes it to out only when room is at least that.
int64_t sparse_relaxed_pattern(int32_t n, const int32_t* factor_pattern, double zero_fraction,
                               int32_t* out, int64_t room);

// Same arguments and result as sparse_numeric_factor, through the plan; the
// factor values equal the reference's to rounding, failed pivots give zero
// columns and the reference's code.
int32_t sparse_numeric_factor_supernodal(KorSparseSupernodes* plan, int32_t scatter, int32_t n,
                                         double tolerance, const int32_t* pattern,
                                         const int32_t* factor_pattern, const int32_t* position,
                                         int32_t* cursor, const double* values,
                                         double* factor_values, double* work);

// Log-determinant of the factored matrix: -2 sum log s_j over the steps whose
// stored reciprocal exceeds the tolerance in magnitude; rank counts them.
double sparse_factor_logdet(int32_t n, const double* factor_values, double tolerance,
                            int32_t* rank);

// ---------------------------------------------------------------------------
// Solves and triangular products (one vector in place, node order).

// Permutations in place by cycle walking. Validate first: a permutation with an
// entry out of range or a repeated entry raises the fault signal, leaves x
// untouched and returns 1; else 0.
int32_t sparse_permute_scatter(int32_t n, int32_t* perm, double* x);  // x'[p(k)] = x[k]
int32_t sparse_permute_gather(int32_t n, int32_t* perm, double* x);   // x'[k] = x[p(k)]

void sparse_solve(int32_t n, int32_t* position, const int32_t* factor_pattern,
                  const double* factor_values, double* x);
void sparse_solve_signed(int32_t n, int32_t* position, const int32_t* factor_pattern,
                         const double* factor_values, double* x, const char* signs);
void sparse_solve_lu(int32_t n, int32_t* position, const int32_t* factor_pattern,
                     const double* factor_values, double* x);
void sparse_solve_masked(int32_t n, const int32_t* map, const int32_t* factor_pattern,
                         const double* factor_values, double* x);
void sparse_forward_solve(int32_t n, int32_t* order, const int32_t* factor_pattern,
                          const double* factor_values, double* x);
void sparse_backward_solve(int32_t n, int32_t* order, const int32_t* factor_pattern,
                           const double* factor_values, double* x);
void sparse_multiply_lt(int32_t n, int32_t* order, const int32_t* factor_pattern,
                        const double* factor_values, double* x);
// x <- P' L P x (the product with L, descending steps).
void sparse_upper_recurrence(int32_t n, int32_t* order, const int32_t* factor_pattern,
                             const double* factor_values, double* x);

// ---------------------------------------------------------------------------
// Products.

void sparse_update(int32_t n, int32_t m, int32_t lda, const int32_t* pattern, const double* values,
                   const double* b, double* q, double* work);
void sparse_congruence_factor(int32_t n, int32_t m, int32_t lda, int32_t* order,
                              const int32_t* factor_pattern, const double* factor_values,
                              const double* b, double* q, double* work);
void sparse_matvec_general(const int32_t* map, int32_t n, const int32_t* pattern,
                           const double* values, const double* x, double* y);
double sparse_residual_rms(int32_t n, const int32_t* pattern, const double* values, const double* x,
                           const double* b, double* r);

// ---------------------------------------------------------------------------
// Adjoints and tangents (factor value layout). The plain names use merged
// pattern walks; the _reference forms scan a column per pair. Same results.

int32_t sparse_factor_adjoint(int32_t last, double tolerance, const int32_t* factor_pattern,
                              const double* factor_values, double* f);
int32_t sparse_factor_adjoint_signed(int32_t last, double tolerance, const int32_t* factor_pattern,
                                     const double* factor_values, double* f, const char* signs);
int32_t sparse_factor_tangent(int32_t n, double tolerance, const int32_t* factor_pattern,
                              const double* factor_values, const double* f, double* t, double* a);
int32_t sparse_factor_tangent_signed(int32_t n, double tolerance, const int32_t* factor_pattern,
                                     const double* factor_values, const double* f, double* t,
                                     double* a, const char* signs);

int32_t sparse_factor_adjoint_reference(int32_t last, double tolerance,
                                        const int32_t* factor_pattern, const double* factor_values,
                                        double* f, const char* signs);
int32_t sparse_factor_tangent_reference(int32_t n, double tolerance, const int32_t* factor_pattern,
                                        const double* factor_values, const double* f, double* t,
                                        double* a, const char* signs);

// The unsigned passes through a supernode plan of the same factor pattern
// (relative row maps in place of pattern walks); same results to rounding.
int32_t sparse_factor_adjoint_supernodal(KorSparseSupernodes* plan, int32_t last, double tolerance,
                                         const int32_t* factor_pattern, const double* factor_values,
                                         double* f);
int32_t sparse_factor_tangent_supernodal(KorSparseSupernodes* plan, int32_t n, double tolerance,
                                         const int32_t* factor_pattern, const double* factor_values,
                                         const double* f, double* t, double* a);

// ---------------------------------------------------------------------------
// The library's floating-point fault signal: raises the overflow condition.
void sparse_fault_signal();

}  // namespace korvel::matrix

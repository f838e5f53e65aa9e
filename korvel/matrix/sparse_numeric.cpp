// Scatter of an input matrix into the factor layout and the scalar numeric
// factorisations: left-looking Cholesky, general LU on the symmetric pattern,
// masked Cholesky and right-looking signed Cholesky.
#include <algorithm>
#include <cfenv>
#include <cmath>

#include "korvel/matrix/sparse_matrix.h"

namespace korvel::matrix {

// Turns an input matrix into the factor's step-ordered column layout and factors it there with
// scalar loops. Each factorisation scatters first when asked; otherwise factor_values must already
// hold the permuted matrix. Three of them look left: they gather column i into dense work,
// subtract the earlier columns that hold row i, found through a cursor per column, and write the
// column back. The signed one instead pushes each finished column into the later ones, and raises
// the overflow flag set here if a target slot is absent. The stored diagonal is a reciprocal,
// which the log-determinant reads as 1/L_ss.
void sparse_fault_signal() { std::feraiseexcept(FE_OVERFLOW); }

namespace {

// Position of row t in factor column c (rows ascending), or -1.
int32_t find_in_column(const int32_t* fp, int32_t c, int32_t t) {
    // The binary search relies on ascending rows. The result is an index into the whole pattern
    // array, which is also the index of the entry in the value array.
    const int32_t* b = fp + fp[c];
    const int32_t* e = fp + fp[c + 1];
    const int32_t* it = std::lower_bound(b, e, t);
    return (it != e && *it == t) ? static_cast<int32_t>(it - fp) : -1;
}

}  // namespace

// Sends each input pair to the column of whichever node is eliminated first, whatever triangle the
// input used. The caller's factor pattern must have ascending rows, since slots are found by
// binary search.
void sparse_scatter_values(int32_t mode, const int32_t* mask, int32_t* permuted_mask, int32_t n,
                           const int32_t* pattern, const int32_t* factor_pattern,
                           const int32_t* position, const double* values, double* factor_values) {
    if (n <= 0) return;
    const int32_t* fp = factor_pattern;
    const int32_t nnz_l = fp[n] - fp[0];
    const int32_t nnz_in = pattern[n] - pattern[0];
    const bool two_halves = mode == 0;
    const bool masked = mode == 2;
    // fp[n] already covers the diagonal, the slot at n and one half of the entries. With n = 3 and
    // two entries, fp runs from 4 to 6, so 6 values are cleared, or 8 with two halves. Fill slots
    // get no input value, yet the factorisation reads them, so they must start at zero.
    const int32_t clear = fp[n] + (two_halves ? nnz_l : 0);
    for (int32_t k = 0; k < clear; ++k) factor_values[k] = 0.0;
    // The mask is given by node while the factorisation works by step, so it is carried over to
    // step order here.
    if (masked)
        for (int32_t j = 0; j < n; ++j) permuted_mask[position[j]] = mask[j];
    for (int32_t i = 0; i < n; ++i) {
        if (masked && mask[i] < 0) continue;
        const int32_t s = position[i];
        factor_values[s] = values[i];
        for (int32_t k = pattern[i]; k < pattern[i + 1]; ++k) {
            const int32_t r = pattern[k];
            if (masked && mask[r] < 0) continue;
            const int32_t pr = position[r];
            // With steps 5 and 2 for the two nodes, the entry belongs to column 2, row 5.
            const int32_t c = s < pr ? s : pr;
            const int32_t t = s < pr ? pr : s;
            const int32_t p = find_in_column(fp, c, t);
            if (p < 0) continue;
            // The first half of the factor receives element (c, t), above the diagonal in step
            // order, and the second half element (t, c). When the input column is the later step,
            // the two input halves therefore change places.
            if (two_halves) {
                const double first = values[k];
                const double second = values[k + nnz_in];
                factor_values[p] = s < pr ? first : second;
                factor_values[p + nnz_l] = s < pr ? second : first;
            } else {
                factor_values[p] = values[k];
            }
        }
    }
}

// Step i solves for one column of L. For the matrix with diagonal 4, 5 and off-diagonal 2, step 0
// stores 0.5 and L_10 = 0.5 * 2 = 1; step 1 has 5 - 1 = 4 left and stores 0.5 again.
int32_t sparse_numeric_factor(int32_t scatter, int32_t n, double tolerance, const int32_t* pattern,
                              const int32_t* factor_pattern, const int32_t* position,
                              int32_t* cursor, const double* values, double* factor_values,
                              double* work) {
    if (n <= 0) return 0;
    const int32_t* fp = factor_pattern;
    double* fv = factor_values;
    if (scatter) sparse_scatter_values(1, nullptr, nullptr, n, pattern, fp, position, values, fv);
    // cursor[j] marks the first entry of column j not yet passed. Because i only rises, each
    // column is walked once over the whole factorisation instead of being searched at every step.
    for (int32_t j = 0; j < n; ++j) cursor[j] = fp[j];
    int32_t result = 0;
    for (int32_t i = 0; i < n; ++i) {
        // work is not cleared between steps: a step reads back only the rows loaded here. This
        // needs a factor pattern that includes the fill, so that updates from earlier columns land
        // on loaded rows.
        for (int32_t k = fp[i]; k < fp[i + 1]; ++k) work[fp[k]] = fv[k];
        work[i] = fv[i];
        for (int32_t j = 0; j < i; ++j) {
            int32_t k = cursor[j];
            const int32_t end = fp[j + 1];
            while (k < end && fp[k] < i) ++k;
            cursor[j] = k;
            if (k >= end || fp[k] != i) continue;
            const double d = fv[k];
            work[i] -= d * d;
            // Moving past row i leaves exactly the rows below it, which are the ones column j
            // updates in column i.
            cursor[j] = ++k;
            for (; k < end; ++k) work[fp[k]] -= fv[k] * d;
        }
        const double b = work[i];
        double c = 0.0;
        if (b > tolerance) {
            c = 1.0 / std::sqrt(b);
        } else if (result >= 0) {
            // A NaN pivot fails like a negative one: its column is zeroed and
            // reported, so later columns never see it.
            result = (b < -tolerance || std::isnan(b)) ? -(i + 1) : i + 1;
        }
        fv[i] = c;
        for (int32_t k = fp[i]; k < fp[i + 1]; ++k) fv[k] = c * work[fp[k]];
    }
    return result;
}

// On success the first half holds the rows of U unscaled, the second half the columns of L with a
// unit diagonal, and the diagonal 1/U_ii. Despite its name, lower_work carries the U row and
// upper_work the L column.
int32_t sparse_numeric_lu(int32_t scatter, int32_t n, double tolerance, const int32_t* pattern,
                          const int32_t* factor_pattern, const int32_t* position, int32_t* cursor,
                          const double* values, double* factor_values, double* lower_work,
                          double* upper_work) {
    if (n <= 0) return 0;
    const int32_t* fp = factor_pattern;
    double* fv = factor_values;
    const int32_t nnz_l = fp[n] - fp[0];
    if (scatter) sparse_scatter_values(0, nullptr, nullptr, n, pattern, fp, position, values, fv);
    for (int32_t j = 0; j < n; ++j) cursor[j] = fp[j];
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t k = fp[i]; k < fp[i + 1]; ++k) {
            lower_work[fp[k]] = fv[k];
            upper_work[fp[k]] = fv[k + nnz_l];
        }
        double pivot = fv[i];
        for (int32_t j = 0; j < i; ++j) {
            int32_t k = cursor[j];
            const int32_t end = fp[j + 1];
            while (k < end && fp[k] < i) ++k;
            cursor[j] = k;
            if (k >= end || fp[k] != i) continue;
            // d is U(j, i) and e is L(i, j), so U entries are reduced with e and L entries with d.
            // Swapping them would only go unnoticed for a symmetric matrix.
            const double d = fv[k];
            const double e = fv[k + nnz_l];
            pivot -= d * e;
            cursor[j] = ++k;
            for (; k < end; ++k) {
                lower_work[fp[k]] -= fv[k] * e;
                upper_work[fp[k]] -= fv[k + nnz_l] * d;
            }
        }
        // Unlike the Cholesky above, this stops at once: column i and those after it keep their
        // unfactored values.
        if (std::fabs(pivot) <= tolerance) return i + 1;
        const double inv = 1.0 / pivot;
        fv[i] = inv;
        for (int32_t k = fp[i]; k < fp[i + 1]; ++k) {
            fv[k] = lower_work[fp[k]];
            fv[k + nnz_l] = upper_work[fp[k]] * inv;
        }
    }
    return 0;
}

// Cholesky of the submatrix of nodes whose mask is not negative. Without scatter, permuted_mask
// must already hold the mask in step order, because only the scatter fills it.
int32_t sparse_numeric_factor_masked(int32_t scatter, const int32_t* mask, int32_t* permuted_mask,
                                     int32_t n, double tolerance, const int32_t* pattern,
                                     const int32_t* factor_pattern, const int32_t* position,
                                     int32_t* cursor, const double* values, double* factor_values,
                                     double* work) {
    if (n <= 0) return 0;
    const int32_t* fp = factor_pattern;
    double* fv = factor_values;
    const int32_t* pm = permuted_mask;
    if (scatter)
        sparse_scatter_values(2, mask, permuted_mask, n, pattern, fp, position, values, fv);
    for (int32_t j = 0; j < n; ++j) cursor[j] = fp[j];
    for (int32_t i = 0; i < n; ++i) {
        // A left-out step is passed over both as a target and, below, as a source of updates; its
        // slots in factor_values are not written here.
        if (pm[i] < 0) continue;
        for (int32_t k = fp[i]; k < fp[i + 1]; ++k)
            if (pm[fp[k]] >= 0) work[fp[k]] = fv[k];
        work[i] = fv[i];
        for (int32_t j = 0; j < i; ++j) {
            if (pm[j] < 0) continue;
            int32_t k = cursor[j];
            const int32_t end = fp[j + 1];
            while (k < end && fp[k] < i) ++k;
            cursor[j] = k;
            if (k >= end || fp[k] != i) continue;
            const double d = fv[k];
            work[i] -= d * d;
            cursor[j] = ++k;
            for (; k < end; ++k)
                if (pm[fp[k]] >= 0) work[fp[k]] -= fv[k] * d;
        }
        const double b = work[i];
        // Written as a negated comparison so that a NaN pivot stops the factorisation too.
        if (!(b > tolerance)) return i + 1;
        const double c = 1.0 / std::sqrt(b);
        fv[i] = c;
        for (int32_t k = fp[i]; k < fp[i + 1]; ++k) fv[k] = pm[fp[k]] >= 0 ? c * work[fp[k]] : 0.0;
    }
    return 0;
}

// Right-looking factorisation into L D L', with D = -1 where signs holds '1'. It needs no cursor
// or work array, since each finished column is subtracted directly from the remaining part of
// factor_values.
int32_t sparse_numeric_factor_signed(int32_t scatter, int32_t n, double tolerance,
                                     const int32_t* pattern, const int32_t* factor_pattern,
                                     const int32_t* position, const double* values,
                                     double* factor_values, char* signs) {
    if (n <= 0) return 0;
    const int32_t* fp = factor_pattern;
    double* fv = factor_values;
    if (scatter) sparse_scatter_values(1, nullptr, nullptr, n, pattern, fp, position, values, fv);
    for (int32_t i = 0; i < n; ++i) signs[i] = '0';
    int32_t result = 0;
    for (int32_t i = 0; i < n; ++i) {
        const double a = fv[i];
        bool negative = false;
        double scale;
        if (a < -tolerance) {
            // For pivot -4 and entry 2, c = 0.5 and the entry becomes -1, so -(2 * -1) gives back
            // 2. The later diagonal gains 1, matching the elimination term 2 * 2 / -4, which is
            // why the update below is added.
            negative = true;
            signs[i] = '1';
            const double c = 1.0 / std::sqrt(-a);
            fv[i] = c;
            scale = -c;
            result = -i;
        } else if (a <= tolerance) {
            // Negligible (a pivot equal to the tolerance included, so that a
            // zero pivot with tolerance 0 never stores an infinite reciprocal).
            fv[i] = 0.0;
            for (int32_t k = fp[i]; k < fp[i + 1]; ++k) fv[k] = 0.0;
            result = i;
            continue;
        } else {
            const double c = 1.0 / std::sqrt(a);
            fv[i] = c;
            scale = c;
        }
        for (int32_t k = fp[i]; k < fp[i + 1]; ++k) fv[k] *= scale;
        for (int32_t j = fp[i]; j < fp[i + 1]; ++j) {
            const double d = fv[j];
            if (d == 0.0) continue;
            const int32_t rj = fp[j];
            // Starting at k = j visits each pair of rows once; k = j itself is a diagonal update,
            // whose slot is the step number.
            for (int32_t k = j; k < fp[i + 1]; ++k) {
                const double e = d * fv[k];
                if (e == 0.0) continue;
                const int32_t rk = fp[k];
                double* target = nullptr;
                if (k == j) {
                    target = &fv[rk];
                } else {
                    for (int32_t p = fp[rj]; p < fp[rj + 1]; ++p) {
                        if (fp[p] == rk) {
                            target = &fv[p];
                            break;
                        }
                        if (fp[p] > rk) break;
                    }
                }
                // The pair has no slot in the factor pattern: its update is dropped, the flag is
                // raised and the factorisation goes on.
                if (target == nullptr) {
                    sparse_fault_signal();
                    continue;
                }
                if (negative)
                    *target += e;
                else
                    *target -= e;
            }
        }
    }
    return result;
}

// Logs of reciprocals are subtracted and doubled, as the determinant is the squared product of the
// L_ss. Stored values 0.5 and 0.5 give 2 * (log 2 + log 2) = log 16. The tolerance is compared
// with the reciprocal, not with the pivot, and rank may be null.
double sparse_factor_logdet(int32_t n, const double* factor_values, double tolerance,
                            int32_t* rank) {
    double sum = 0.0;
    int32_t r = 0;
    for (int32_t j = 0; j < n; ++j) {
        const double c = factor_values[j];
        if (std::fabs(c) > tolerance) {
            sum -= std::log(std::fabs(c));
            ++r;
        }
    }
    if (rank) *rank = r;
    return 2.0 * sum;
}

}  // namespace korvel::matrix

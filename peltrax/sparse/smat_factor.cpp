// The factorisation driver: ordering, permutation, symbolic and numeric LDL'
// of the compressed kind, square roots of the diagonal type and the packed
// Cholesky of the dense kinds; the log-determinant; solves with the factor.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "peltrax/sparse/smat_internal.h"

namespace ovr::peltrax {

using namespace smat_detail;

namespace {

// Takes an assembled matrix to a factor and answers log-determinants, solves and inverse elements
// from it. smat_factor advances the state field: a compressed symmetric matrix is ordered,
// permuted, given its symbolic structure and then its numbers, and state 5 marks a usable factor.
// The numeric phase lays its arrays in the shared work block, where the sparse solve and the
// selected inverse read them. The packed and diagonal kinds factor a copy, so the entered values
// survive. smat_refactor reuses the structure for new numbers; smat_solve factors a symmetric
// matrix on demand, while smat_solve_factored insists on state 5.
int32_t symbolic_driver(SMatrix* m) {
    // A work block that is too small comes back as kSmatNoPool, with the number of missing 8-byte
    // cells stored as a double in its first cell. The block is replaced by a larger one and the
    // phase starts again from state 3, with nothing carried over. A capacity of 100 and a
    // shortfall of 20.0 give 120 cells.
    for (;;) {
        int32_t status = smat_symbolic(m);
        if (status != kSmatNoPool) return status;
        double shortfall;
        std::memcpy(&shortfall, m->work, sizeof shortfall);
        double s = std::floor(shortfall);
        double W = m->work_capacity;
        // Tested in double before the casts, because work_capacity is an int32_t and a larger
        // count would not fit.
        if (s + W >= 2147483647.0) return kSmatTooMany;
        int64_t cells = static_cast<int64_t>(W + s);
        smat_release(m->pool, m->work);
        m->work = cells > 0 ? smat_alloc(m->pool, cells * 8, kPoolZeroed) : nullptr;
        m->work_capacity = static_cast<int32_t>(cells);
        m->state = 3;
    }
}

// Numeric LDL' of the permuted matrix. Updates to a column come from the
// columns on its link list, walked from the column linked last, so the order of
// every floating-point operation is fixed.
int32_t numeric_phase(SMatrix* m) {
    const int32_t n = m->rows;
    const double tol = m->settings->pivot_tolerance;
    m->definite = 1;
    // The work block starts with integers: n column starts into the subscripts, n + 1 starts into
    // the factor values, n links, then the subscripts. For n = 4 these begin at 0, 4, 9 and 13.
    // The offsets must agree with what the symbolic phase wrote.
    int32_t* w = static_cast<int32_t*>(m->work);
    const int32_t* xsub = w;
    const int32_t* xlnz = w + n;
    const int32_t* sub = w + 3 * int64_t{n} + 1;
    int32_t* link = w + 2 * int64_t{n} + 1;
    int64_t u = numeric_base_cell(m);
    // Two vectors of n doubles and the factor values follow from cell u; a block without room for
    // them is refused before anything in it is overwritten.
    if (m->work_capacity - 2 * int64_t{n} - u < xlnz[n]) {
        m->definite = 0;
        return kSmatNoPool;
    }
    int32_t* first = w + 3 * int64_t{n} + 2 + xsub[n - 1];
    double* cells = static_cast<double*>(m->work);
    // acc has two roles at once: below k it holds the finished inverse pivots, from k on it
    // gathers the column being formed. It later becomes pivot_inverse without a copy.
    double* acc = cells + u + n;
    double* fv = cells + u + 2 * int64_t{n};
    for (int32_t k = 0; k < n; ++k) {
        acc[k] = 0.0;
        // link[k] heads the list of columns whose next unused row is k, and -1 ends a list. Once
        // column k is done, the same slot holds its successor in another list.
        link[k] = -1;
    }
    double logdet = 0.0;
    int32_t count = 0;
    const int32_t* order = m->order;
    const int32_t* inv = m->inverse_order;
    for (int32_t k = 0; k < n; ++k) {
        int32_t row = order[k];
        for (int32_t p = m->row_start[row]; p < m->row_start[row + 1]; ++p) {
            int32_t r = inv[m->col_index[p]];
            // Scatters the matrix row into acc by permuted position. Positions before k belong to
            // finished columns, whose acc slots now hold inverse pivots and must not be
            // overwritten.
            if (r >= k) acc[r] = m->entry_value[p];
        }
        double d = acc[k];
        for (int32_t j = link[k]; j != -1;) {
            // The successor is saved first because link[j] is rewritten when column j moves to the
            // list of its next row.
            int32_t following = link[j];
            int32_t f = first[j];
            double a = fv[f];
            // fv[f] still holds the element times pivot j; multiplying by the inverse pivot and
            // negating gives -L, the form the solves expect. For the matrix 4, 2; 2, 5 the element
            // 2 becomes -0.5 and the second pivot is 5 + 2 * -0.5 = 4. A rejected pivot has
            // inverse 0, so its column contributes nothing.
            double s = -a * acc[j];
            fv[f] = s;
            d = d + a * s;
            int32_t end = xlnz[j + 1] - 1;
            if (f + 1 <= end) {
                // Maps a position in the values to its row number: value p of column j has row
                // sub[xsub[j] + p - xlnz[j]]. Separate starts let columns share subscripts.
                const int64_t off = int64_t{xsub[j]} - xlnz[j];
                for (int32_t p = f + 1; p <= end; ++p) acc[sub[off + p]] = acc[sub[off + p]] + fv[p] * s;
                first[j] = f + 1;
                int32_t r = sub[off + f + 1];
                link[j] = link[r];
                link[r] = j;
            }
            j = following;
        }
        // The pivot is judged relative to the first stored entry of the row, so the diagonal has
        // to stand first there.
        double akk = std::fabs(m->entry_value[m->row_start[row]]);
        if (std::isnan(d)) {
            // A NaN pivot cannot be judged: the factorisation fails.
            m->definite = 0;
            return kSmatNotDefinite;
        }
        // An accepted pivot enters the log-determinant and the rank; a small one is set to zero,
        // which drops its column, and one below kSmatNegativePivot ends the factorisation. State
        // stays 4 on failure, so the numeric phase can run again.
        if (!(d <= akk * tol)) {
            acc[k] = 1.0 / d;
            logdet = logdet + std::log(d);
            count += 1;
        } else if (d < kSmatNegativePivot) {
            m->definite = 0;
            return kSmatNotDefinite;
        } else {
            acc[k] = 0.0;
        }
        int32_t begin = xlnz[k];
        int32_t end = xlnz[k + 1];
        const int64_t off = int64_t{xsub[k]} - begin;
        for (int32_t p = begin; p < end; ++p) {
            // The column is stored unscaled and its acc slots are cleared for the next column.
            // Scaling waits until each row is reached as a pivot, so the values are all final only
            // after the last k.
            fv[p] = acc[sub[off + p]];
            acc[sub[off + p]] = 0.0;
        }
        if (begin < end) {
            // The column joins the list of its first row below the diagonal, where its first
            // update is due.
            first[k] = begin;
            int32_t r0 = sub[off + begin];
            link[k] = link[r0];
            link[r0] = k;
        }
    }
    m->nonsingular_count = count;
    m->log_det = logdet;
    m->solve_work = cells + u;
    m->pivot_inverse = acc;
    m->factor_values = fv;
    m->state = 5;
    return kSmatOk;
}

// Refreshes the working copy from the entered values, reusing the block of an earlier
// factorisation. smat_set_size releases it when the dimensions may change.
double* copy_for_factor(SMatrix* m) {
    int64_t count = static_cast<int64_t>(m->dense_count);
    if (m->factor_copy == nullptr) m->factor_copy = static_cast<double*>(smat_alloc(m->pool, count * 8, kPoolOrdinary));
    if (count > 0) std::memcpy(m->factor_copy, m->values, static_cast<size_t>(count) * sizeof(double));
    return m->factor_copy;
}

// The diagonal counterpart of the packed Cholesky, except that the tolerance is absolute here and
// not scaled by the element. An element 9 is stored as 3 and adds log 9 to the log-determinant;
// one within the tolerance becomes 0 and adds nothing.
int32_t diagonal_factor(SMatrix* m) {
    double* f = copy_for_factor(m);
    const double tol = m->settings->pivot_tolerance;
    m->definite = 1;
    m->log_det = 0.0;
    m->nonsingular_count = 0;
    for (int32_t i = 0; i < m->rows; ++i) {
        double d = f[i];
        if (std::isnan(d)) {
            m->definite = 0;
            return kSmatNotDefinite;
        }
        if (!(d <= tol)) {
            m->log_det += std::log(d);
            f[i] = std::sqrt(d);
            m->nonsingular_count += 1;
        } else if (d < kSmatNegativePivot) {
            m->definite = 0;
            return kSmatNotDefinite;
        } else {
            f[i] = 0.0;
        }
    }
    m->state = 5;
    return kSmatOk;
}

}  // namespace

// Calling it again on a factored matrix costs nothing, and an empty matrix succeeds with its state
// unchanged.
int32_t smat_factor(SMatrix* m) {
    if (m->entry_count <= 0) return kSmatOk;
    if (m->state == 5) return kSmatOk;
    if (m->type == kSmatEmpty) return kSmatNoType;
    if (m->state <= 0) return kSmatNotAssembled;
    if (m->type == kSmatSymmetric && m->kind == kSmatTreeRows) {
        int32_t status;
        // Each test picks up where an earlier call stopped, so a matrix at state 3 or 4 skips the
        // ordering and permutation already done.
        if (m->state < 2 && (status = smat_order(m)) != kSmatOk) return status;
        if (m->state == 2 && (status = smat_permute(m)) != kSmatOk) return status;
        if (m->state == 3 && (status = symbolic_driver(m)) != kSmatOk) return status;
        if (m->state == 4) return numeric_phase(m);
        return kSmatOk;
    }
    if (m->type == kSmatSymmetric) {
        double* f = copy_for_factor(m);
        // The packed inverse belongs to the previous factor, so it is marked stale before the new
        // factor is computed, even if that fails.
        m->inverse_formed = 0;
        int32_t status = dense_factor_invert(f, m->rows, &m->log_det, &m->nonsingular_count, 5,
                                             m->settings->pivot_tolerance, m->kind, &m->definite);
        if (status != kSmatOk) return status;
        m->state = 5;
        return kSmatOk;
    }
    if (m->type == kSmatDiagonal) return diagonal_factor(m);
    return kSmatUnsupported;
}

// Index p - base pairs each position with the value that smat_refactor expects there, since both
// count from row_start[0] in storage order. The pair is turned into the upper triangle: an entry
// stored in row 3, column 1 is reported as (1, 3).
int32_t smat_entry_positions(const SMatrix* m, int32_t* rows, int32_t* columns) {
    if (m->type == kSmatEmpty) return kSmatNoType;
    if (m->type != kSmatSymmetric || m->kind != kSmatTreeRows) return kSmatUnsupported;
    if (m->state < 1) return kSmatNotAssembled;
    if (m->entry_count <= 0) return kSmatOk;
    const int32_t base = m->row_start[0];
    for (int32_t r = 0; r < m->rows; ++r)
        for (int32_t p = m->row_start[r]; p < m->row_start[r + 1]; ++p) {
            const int32_t c = m->col_index[p];
            rows[p - base] = r < c ? r : c;
            columns[p - base] = r < c ? c : r;
        }
    return kSmatOk;
}

// Takes entry_count values in storage order and repeats only the numeric phase. The pattern must
// be the one the symbolic phase saw, hence the demand for state 4 or more.
int32_t smat_refactor(SMatrix* m, const double* values) {
    if (m->type == kSmatEmpty) return kSmatNoType;
    if (m->type != kSmatSymmetric || m->kind != kSmatTreeRows) return kSmatUnsupported;
    if (m->entry_count <= 0) return kSmatOk;
    if (m->state < 4) return kSmatWrongState;
    std::memcpy(m->entry_value + m->row_start[0], values, sizeof(double) * static_cast<size_t>(m->entry_count));
    // Set back before the run so that a failed pivot cannot leave the old factor marked usable;
    // the log-determinant is withdrawn for the same reason.
    m->state = 4;
    m->log_det = missing();
    return numeric_phase(m);
}

// Factors on demand and returns the sum of logs over accepted pivots. A diagonal matrix 4, 0 with
// a zero tolerance gives log 4 and not minus infinity, so a singular matrix has to be recognised
// from nonsingular_count.
double smat_log_det(SMatrix* m) {
    if (m->entry_count < 1) return missing();
    if (m->type == kSmatEmpty || m->state <= 0 || m->rows != m->columns) return missing();
    if (m->type != kSmatSymmetric && m->type != kSmatDiagonal) return missing();
    if (m->state >= 5) return m->log_det;
    if (smat_factor(m) != kSmatOk) return missing();
    return m->log_det;
}

namespace {

void sparse_solve(SMatrix* m, const double* b, double* x) {
    const int32_t n = m->rows;
    double* y = m->solve_work;
    const int32_t* order = m->order;
    const int32_t* xsub = m->subscript_start;
    const int32_t* xlnz = m->factor_start;
    const int32_t* sub = m->subscripts;
    const double* fv = m->factor_values;
    const double* pinv = m->pivot_inverse;
    // The right-hand side is brought into elimination order, and the final loop writes x back
    // through the same order. The scratch vector lives in the matrix, so two solves on one matrix
    // must not overlap.
    for (int32_t k = 0; k < n; ++k) y[k] = b[order[k]];
    for (int32_t k = 0; k < n; ++k) {
        double t = y[k];
        const int64_t off = int64_t{xsub[k]} - xlnz[k];
        // The values are -L, hence the addition. The unscaled t must be used here, before y[k] is
        // multiplied by the inverse pivot. With values -0.5 and inverse pivots 0.25, 0.25, the
        // vector 8, 12 becomes 2, 2, and the backward loop then gives 1, 2.
        for (int32_t p = xlnz[k]; p < xlnz[k + 1]; ++p) y[sub[off + p]] = y[sub[off + p]] + t * fv[p];
        y[k] = t * pinv[k];
    }
    for (int32_t k = n - 1; k >= 0; --k) {
        const int64_t off = int64_t{xsub[k]} - xlnz[k];
        double s = y[k];
        for (int32_t p = xlnz[k]; p < xlnz[k + 1]; ++p) s = s + fv[p] * y[sub[off + p]];
        y[k] = s;
        x[order[k]] = s;
    }
}

// Triangular solves with the packed factor of a dense kind; a diagonal that is
// not positive (a rejected pivot) is never divided by.
void dense_solve(const SMatrix* m, const double* f, const double* b, double* x, double* t) {
    const int64_t n = m->rows;
    std::memcpy(t, b, static_cast<size_t>(n) * sizeof(double));
    if (m->kind == kSmatByRows) {
        auto U = [&](int64_t i, int64_t j) { return f[upper_by_rows(i, j, n)]; };
        // Works with U' one row at a time: t[i] is finished, then removed from the later elements.
        // A rejected pivot has a zero row in U, so its t[i] reaches no other element.
        for (int64_t i = 0; i < n; ++i) {
            double uii = U(i, i);
            if (uii > 0) t[i] = t[i] / uii;
            for (int64_t j = i + 1; j < n; ++j) t[j] = t[j] - t[i] * U(i, j);
        }
        std::memcpy(x, t, static_cast<size_t>(n) * sizeof(double));
        for (int64_t i = n - 1; i >= 0; --i) {
            double s = 0.0;
            for (int64_t j = i + 1; j < n; ++j) s += U(i, j) * x[j];
            double uii = U(i, i);
            x[i] = uii > 0 ? (x[i] - s) / uii : x[i] - s;
        }
        return;
    }
    // The lower factor by rows, so L(2, 1) is at 2 * 3 / 2 + 1 = 4. Forward substitution takes dot
    // products along rows and the backward loop subtracts multiples of rows, so both run through
    // consecutive elements.
    auto L = [&](int64_t i, int64_t j) { return f[i * (i + 1) / 2 + j]; };
    for (int64_t i = 0; i < n; ++i) {
        double s = 0.0;
        for (int64_t j = 0; j < i; ++j) s += t[j] * L(i, j);
        double lii = L(i, i);
        t[i] = lii > 0 ? (t[i] - s) / lii : t[i] - s;
    }
    std::memcpy(x, t, static_cast<size_t>(n) * sizeof(double));
    for (int64_t i = n - 1; i >= 0; --i) {
        double lii = L(i, i);
        if (lii > 0) x[i] = x[i] / lii;
        for (int64_t j = 0; j < i; ++j) x[j] = x[j] - x[i] * L(i, j);
    }
}

}  // namespace

// Passes the inverse elements on the pattern of the factor to visit, once for each stored
// position, without forming the full inverse. No call is made until all values are computed, so a
// failure reports nothing.
int32_t smat_selected_inverse(SMatrix* m, void (*visit)(void* data, int32_t row, int32_t column, double value),
                              void* data) {
    if (m->type != kSmatSymmetric || m->kind != kSmatTreeRows) return kSmatUnsupported;
    if (m->state != 5) return kSmatWrongState;
    const int32_t n = m->rows;
    if (n < 1 || m->entry_count < 1) return kSmatOk;
    // A rejected pivot has no reciprocal, so full rank is required.
    if (m->nonsingular_count != n) return kSmatNotDefinite;
    const int32_t* xsub = m->subscript_start;
    const int32_t* xlnz = m->factor_start;
    const int32_t* sub = m->subscripts;
    const double* fv = m->factor_values;
    const double* pinv = m->pivot_inverse;
    const int64_t entries = xlnz[n];
    // One block holds the off-diagonal elements, parallel to the factor values, followed by the n
    // diagonal ones.
    auto* z = static_cast<double*>(smat_alloc(m->pool, (entries + n + 1) * 8, kPoolOrdinary));
    if (z == nullptr) return kSmatNoPool;
    double* zd = z + entries;
    // Z = D^-1 L^-1 + (I - L') Z by columns from the last (Takahashi), with
    // fv = -L below the unit diagonal: Z_ik = sum_j fv_jk Z_ij and Z_kk =
    // 1/d_k + sum_j fv_jk Z_jk over the rows j of column k. Every pair a < b
    // of those rows is an entry of column a, and column a holds the rows of
    // column k beyond a in the same order: one merging walk down column a
    // finds them all. Each pair's entry serves both sums; the terms of every
    // sum are added in the order of the rows, as a sum row by row would.
    for (int32_t k = n - 1; k >= 0; --k) {
        const int32_t begin = xlnz[k], end = xlnz[k + 1];
        const int32_t* rows = sub + xsub[k];
        for (int32_t p = begin; p < end; ++p) z[p] = 0.0;
        for (int32_t pa = begin; pa < end; ++pa) {
            const int32_t a = rows[pa - begin];
            z[pa] += fv[pa] * zd[a];
            const int32_t* col = sub + xsub[a];
            const int64_t col_first = xlnz[a];
            const int32_t col_length = xlnz[a + 1] - xlnz[a];
            // q is not reset for the next b, since both row lists run in the same order; this
            // keeps the walk down column a linear.
            int32_t q = 0;
            for (int32_t pb = pa + 1; pb < end; ++pb) {
                const int32_t b = rows[pb - begin];
                while (q < col_length && col[q] != b) ++q;
                if (q == col_length) {
                    // Not the structure of a symbolic factor.
                    smat_release(m->pool, z);
                    return kSmatWrongState;
                }
                const double v = z[col_first + q];
                z[pa] += fv[pb] * v;
                z[pb] += fv[pa] * v;
            }
        }
        // With inverse pivots 0.25, 0.25 and the value -0.5, the last diagonal is 0.25, the
        // off-diagonal -0.125 and the first diagonal 0.25 + 0.0625 = 0.3125, the inverse of 4, 2;
        // 2, 5.
        double s = pinv[k];
        for (int32_t p = begin; p < end; ++p) s += fv[p] * z[p];
        zd[k] = s;
    }
    const int32_t* order = m->order;
    for (int32_t k = 0; k < n; ++k) {
        visit(data, order[k], order[k], zd[k]);
        const int32_t* rows = sub + xsub[k];
        // The permutation is undone here, so the reported row may be smaller or larger than the
        // column; the mirrored element is not visited.
        for (int32_t p = xlnz[k]; p < xlnz[k + 1]; ++p) visit(data, order[rows[p - xlnz[k]]], order[k], z[p]);
    }
    smat_release(m->pool, z);
    return kSmatOk;
}

int32_t smat_solve_factored(SMatrix* m, const double* b, double* x, int32_t nrhs) {
    if (m->entry_count < 1) return kSmatOk;
    if (m->type == kSmatEmpty) return kSmatNoType;
    if (m->state <= 0) return kSmatNotAssembled;
    // This test also keeps out a factor_copy left from before an element was changed, because
    // smat_set_element lowers the state.
    if (m->state != 5) return kSmatWrongState;
    if (b == x) return kSmatOutOfRange;
    const int64_t n = m->rows;
    if (m->type == kSmatDiagonal) {
        const double* f = m->factor_copy != nullptr ? m->factor_copy : m->values;
        // The factor holds square roots, so it is squared: a root of 3 turns 18 into 2. A rejected
        // element gives 0.
        for (int64_t c = 0; c < nrhs; ++c)
            for (int64_t i = 0; i < n; ++i) x[c * n + i] = f[i] > 0 ? b[c * n + i] / (f[i] * f[i]) : 0.0;
        return kSmatOk;
    }
    if (m->type != kSmatSymmetric) return kSmatUnsupported;
    if (m->kind == kSmatTreeRows) {
        for (int64_t c = 0; c < nrhs; ++c) sparse_solve(m, b + c * n, x + c * n);
        return kSmatOk;
    }
    if (m->kind != kSmatByColumns && m->kind != kSmatByRows) return kSmatUnsupported;
    if (nrhs <= 0) return kSmatOk;
    const double* f = m->factor_copy != nullptr ? m->factor_copy : m->values;
    // One scratch vector serves all right-hand sides, since dense_solve refills it from b at its
    // start.
    double* t = static_cast<double*>(smat_alloc(m->pool, n * 8, kPoolOrdinary));
    for (int64_t c = 0; c < nrhs; ++c) dense_solve(m, f, b + c * n, x + c * n, t);
    smat_release(m->pool, t);
    return kSmatOk;
}

namespace {

// Dense kinds: X = G B with the packed generalised inverse G, formed once from
// the factor and kept beside it until the matrix is sized or entered again.
int32_t dense_inverse_solve(SMatrix* m, const double* b, double* x, int32_t nrhs) {
    if (m->state < 5) {
        int32_t status = smat_factor(m);
        if (status != kSmatOk) return status;
    }
    const int64_t n = m->rows;
    const int64_t count = static_cast<int64_t>(m->dense_count);
    // The inverse is formed in a block of its own from a copy of the factor, which stays intact
    // for smat_solve_factored. Later calls go straight to the product.
    if (!m->inverse_formed) {
        if (m->dense_inverse == nullptr) m->dense_inverse = static_cast<double*>(smat_alloc(m->pool, count * 8, kPoolOrdinary));
        const double* f = m->factor_copy != nullptr ? m->factor_copy : m->values;
        if (count > 0) std::memcpy(m->dense_inverse, f, static_cast<size_t>(count) * sizeof(double));
        double ld = 0.0;
        int32_t rank = 0;
        int16_t definite = 1;
        // Mode 6 leaves the outputs as they are.
        dense_factor_invert(m->dense_inverse, m->rows, &ld, &rank, 6, m->settings->pivot_tolerance, m->kind,
                            &definite);
        m->inverse_formed = 1;
    }
    const double* g = m->dense_inverse;
    for (int64_t c = 0; c < nrhs; ++c) {
        const double* bc = b + c * n;
        double* xc = x + c * n;
        for (int64_t i = 0; i < n; ++i) {
            double s = 0.0;
            // Only one triangle of G is stored, so the indices are put in order before the element
            // is located.
            for (int64_t j = 0; j < n; ++j) {
                int64_t lo = i < j ? i : j;
                int64_t hi = i < j ? j : i;
                // Kind 22 holds the lower triangle by rows: (hi, lo) at hi(hi+1)/2 + lo.
                double gij = m->kind == kSmatByRows ? g[upper_by_rows(lo, hi, n)] : g[hi * (hi + 1) / 2 + lo];
                s += gij * bc[j];
            }
            xc[i] = s;
        }
    }
    return kSmatOk;
}

}  // namespace

// An empty matrix returns success with x untouched. Packed symmetric kinds multiply by the
// generalised inverse here, whereas smat_solve_factored does triangular solves on the same factor.
int32_t smat_solve(SMatrix* m, const double* b, double* x, int32_t nrhs) {
    if (m->entry_count < 1) return kSmatOk;
    if (m->type == kSmatEmpty) return kSmatNoType;
    if (m->state <= 0) return kSmatNotAssembled;
    if (b == x) return kSmatOutOfRange;
    if (m->type == kSmatSymmetric && m->kind == kSmatTreeRows) {
        if (m->state < 5) {
            int32_t status = smat_factor(m);
            if (status != kSmatOk) return status;
        }
        return smat_solve_factored(m, b, x, nrhs);
    }
    if (m->type == kSmatSymmetric) return dense_inverse_solve(m, b, x, nrhs);
    if (m->type == kSmatDiagonal) {
        const int64_t n = m->rows;
        const double tol = m->settings->pivot_tolerance;
        m->definite = 1;
        for (int64_t c = 0; c < nrhs; ++c) {
            for (int64_t i = 0; i < n; ++i) {
                // The diagonal kind divides by the entered values directly, so it needs no factor
                // and leaves the state alone.
                double d = m->values[i];
                if (!(d <= tol)) {
                    x[c * n + i] = b[c * n + i] / d;
                } else if (d < kSmatNegativePivot) {
                    // Stops at once, so the elements of x after this one are not written.
                    x[c * n + i] = 0.0;
                    m->definite = 0;
                    return kSmatNotDefinite;
                } else {
                    x[c * n + i] = 0.0;
                }
            }
        }
        return kSmatOk;
    }
    return kSmatUnsupported;
}

}  // namespace ovr::peltrax

// Rank, residual and containment degrees of freedom.
#include "peltrax/inference/rank_df.h"

#include <algorithm>

#include "common/numeric/chol_row.h"
#include "common/numeric/packed_kernels.h"

namespace ovr::peltrax {

// Each row is reduced by the rows before it, so a pivot measures what column j adds beyond the
// columns already factored. With a diagonal of 4 twice and tol 1e-8, an exact copy of an earlier
// column leaves a remainder of 0, not above 4e-8, and goes uncounted. Rows must therefore be
// appended in order, without gaps.
int32_t chol_append_count(double* A, int32_t first, int32_t count, const double* diag, double tol) {
    int32_t taken = 0;
    for (int32_t j = first; j < first + count; ++j) {
        // The threshold scales with the column: at tol 1e-8 a diagonal of 400 gives 4e-6, so
        // rescaling a column does not change whether it counts.
        const double t = diag[j] != 0.0 ? tol * diag[j] : tol;
        const double d = numeric::packed_chol_row(j, A, t);
        // Count exactly the pivots the factor took.
        if (d > t) ++taken;
    }
    return taken;
}

RankDfResult rank_and_residual_df(double* A, int32_t p, double observations, double tol,
                                  const std::vector<ContainmentEffect>& effects, int32_t subjects,
                                  const double* subject_factor, int32_t count_slots) {
    RankDfResult r;
    int32_t q = 0;
    for (const ContainmentEffect& e : effects) q += e.columns;
    // Widened to 64 bits before the product, since subjects * q can be large: p = 3, 10 subjects
    // and q = 2 give order 23.
    const int64_t order = effects.empty() ? p : int64_t(p) + int64_t(subjects) * q;
    std::vector<double> diag(static_cast<size_t>(order));
    // Taken before factoring, which overwrites A; row j of the packed triangle ends at its
    // diagonal, so j = 2 reads A[5].
    for (int64_t j = 0; j < order; ++j) diag[size_t(j)] = A[j * (j + 1) / 2 + j];
    r.rank = chol_append_count(A, 0, p, diag.data(), tol);
    r.residual_df = observations - r.rank;
    if (!effects.empty()) {
        r.containment.assign(size_t(count_slots), 0.0);
        // Runs on across effects and subjects without a reset, because A holds the subjects'
        // blocks one after another behind the p fixed columns.
        int32_t column = p;
        for (int32_t s = 0; s < subjects; ++s) {
            const double f = subject_factor != nullptr ? subject_factor[s] : 1.0;
            for (const ContainmentEffect& e : effects) {
                const int32_t c = chol_append_count(A, column, e.columns, diag.data(), tol);
                column += e.columns;
                r.residual_df -= c * f;
                double& slot = r.containment[size_t(e.count_index)];
                // Effects with the same count_index add up in one slot: 2 pivots at f = 3 add 6. A
                // smoother's slot is set, not summed, yet its pivots still reduce residual_df
                // above.
                slot = e.smoother_df >= 0.0 ? e.smoother_df : slot + c * f;
            }
        }
    }
    r.residual_df = std::max(r.residual_df, 0.0);
    return r;
}

namespace {

// b (n x m, by rows) becomes L^-1 b for the packed lower factor L of order
// n; rows whose pivot was not taken (L(i,i) = 0) give 0.
void forward_solve(const double* l, int32_t n, double* b, int32_t m) {
    // Solves in place from the top: row i needs the finished rows k < i.
    for (int32_t i = 0; i < n; ++i) {
        double* bi = b + int64_t(i) * m;
        const double* li = l + int64_t(i) * (i + 1) / 2;
        // Dividing by this pivot is impossible; the zero row also drops out of every later row's
        // sum.
        if (li[i] == 0.0) {
            std::fill(bi, bi + m, 0.0);
            continue;
        }
        for (int32_t k = 0; k < i; ++k) {
            const double f = li[k];
            if (f == 0.0) continue;
            const double* bk = b + int64_t(k) * m;
            for (int32_t c = 0; c < m; ++c) bi[c] -= f * bk[c];
        }
        for (int32_t c = 0; c < m; ++c) bi[c] /= li[i];
    }
}

// packed c (order m) -= y'y for y (n x m, by rows).
void subtract_cross(const double* y, int32_t n, int32_t m, double* c) {
    for (int32_t k = 0; k < n; ++k) numeric::packed_rank1_update(y + int64_t(k) * m, m, -1.0, c);
}

}  // namespace

RankDfResult subject_blocks_rank_df(const double* xx, int32_t p, double observations, double tol,
                                    const std::vector<ContainmentEffect>& effects, int32_t subjects,
                                    const double* xz, const double* zz, const double* subject_factor,
                                    int32_t count_slots) {
    RankDfResult r;
    const int64_t pp = int64_t(p) * (p + 1) / 2;
    // c stays unfactored and is reduced subject by subject; l is the copy that gets factored in
    // place.
    std::vector<double> xdiag(static_cast<size_t>(p)), c(xx, xx + pp), l(c);
    for (int32_t j = 0; j < p; ++j) xdiag[size_t(j)] = xx[int64_t(j) * (j + 1) / 2 + j];
    r.rank = chol_append_count(l.data(), 0, p, xdiag.data(), tol);
    r.residual_df = observations - r.rank;
    if (!effects.empty()) {
        int32_t q = 0;
        for (const ContainmentEffect& e : effects) q += e.columns;
        const int64_t qq = int64_t(q) * (q + 1) / 2;
        r.containment.assign(size_t(count_slots), 0.0);
        std::vector<double> y(size_t(p) * size_t(q)), schur(static_cast<size_t>(qq)), zdiag(static_cast<size_t>(q)),
            u(size_t(q) * size_t(p));
        for (int32_t s = 0; s < subjects; ++s) {
            const double* zs = zz + int64_t(s) * qq;
            const double* xs = xz + int64_t(s) * p * q;
            for (int32_t k = 0; k < q; ++k) zdiag[size_t(k)] = zs[int64_t(k) * (k + 1) / 2 + k];
            // The columns of subject s given X and the subjects before it.
            if (s > 0) {
                // c lost the previous subject's share at the end of the last round, so its factor
                // is rebuilt. The pivot count is dropped: r.rank is the rank of X alone. For s = 0
                // the factor from the rank step still holds.
                l = c;
                chol_append_count(l.data(), 0, p, xdiag.data(), tol);
            }
            std::copy(xs, xs + int64_t(p) * q, y.begin());
            forward_solve(l.data(), p, y.data(), q);
            // With y = L^-1 X'Z_s, subtracting y'y leaves the part of Z_s'Z_s that X and the
            // earlier subjects do not explain.
            std::copy(zs, zs + qq, schur.begin());
            subtract_cross(y.data(), p, q, schur.data());
            const double f = subject_factor != nullptr ? subject_factor[s] : 1.0;
            // Restarts for each subject, as schur holds just this subject's q columns.
            int32_t column = 0;
            for (const ContainmentEffect& e : effects) {
                const int32_t taken = chol_append_count(schur.data(), column, e.columns, zdiag.data(), tol);
                column += e.columns;
                r.residual_df -= taken * f;
                double& slot = r.containment[size_t(e.count_index)];
                slot = e.smoother_df >= 0.0 ? e.smoother_df : slot + taken * f;
            }
            // C_{s+1} = C_s - X'Z_s (Z_s'Z_s)^- Z_s'X.
            if (s + 1 < subjects) {
                // The counting above overwrote schur, so the block is copied again, this time
                // without the reduction by X. After the last subject c is not read again, and the
                // step is skipped.
                std::copy(zs, zs + qq, schur.begin());
                chol_append_count(schur.data(), 0, q, zdiag.data(), tol);
                // u is the transpose Z_s'X: with p = 3 and q = 2, xs[2] (j = 1, k = 0) goes to
                // u[1].
                for (int32_t k = 0; k < q; ++k)
                    for (int32_t j = 0; j < p; ++j) u[size_t(k) * size_t(p) + size_t(j)] = xs[int64_t(j) * q + k];
                forward_solve(schur.data(), q, u.data(), p);
                subtract_cross(u.data(), q, p, c.data());
            }
        }
    }
    r.residual_df = std::max(r.residual_df, 0.0);
    return r;
}

}  // namespace ovr::peltrax

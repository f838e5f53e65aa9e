// Rank, residual and containment degrees of freedom.
#include "peltrax/inference/rank_df.h"

#include <algorithm>

#include "common/numeric/chol_row.h"

namespace ovr::peltrax {

int32_t chol_append_count(double* A, int32_t first, int32_t count, const double* diag, double tol) {
    int32_t taken = 0;
    for (int32_t j = first; j < first + count; ++j) {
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
    const int64_t order = effects.empty() ? p : int64_t(p) + int64_t(subjects) * q;
    std::vector<double> diag(static_cast<size_t>(order));
    for (int64_t j = 0; j < order; ++j) diag[size_t(j)] = A[j * (j + 1) / 2 + j];
    r.rank = chol_append_count(A, 0, p, diag.data(), tol);
    r.residual_df = observations - r.rank;
    if (!effects.empty()) {
        r.containment.assign(size_t(count_slots), 0.0);
        int32_t column = p;
        for (int32_t s = 0; s < subjects; ++s) {
            const double f = subject_factor != nullptr ? subject_factor[s] : 1.0;
            for (const ContainmentEffect& e : effects) {
                const int32_t c = chol_append_count(A, column, e.columns, diag.data(), tol);
                column += e.columns;
                r.residual_df -= c * f;
                double& slot = r.containment[size_t(e.count_index)];
                slot = e.smoother_df >= 0.0 ? e.smoother_df : slot + c * f;
            }
        }
    }
    r.residual_df = std::max(r.residual_df, 0.0);
    return r;
}

}  // namespace ovr::peltrax

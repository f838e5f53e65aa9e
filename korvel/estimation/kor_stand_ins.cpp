// The row loader over in-memory subjects and the serial packed Cholesky, for
// fits outside the driver (the estimation's own tests and benchmarks).
#include <cmath>

#include "common/numeric/chol_row.h"
#include "korvel/estimation/kor_estimation.h"

namespace {

// Either index order reaches the same stored element of the packed lower triangle: (2,1) and (1,2)
// both give 2*3/2+1 = 4.
inline int64_t pk(int64_t i, int64_t j) {
    return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i;
}

int32_t stand_in_load(KorEstimationState* s) {
    const auto* data = static_cast<const KorStandInData*>(s->driver);
    // Rejected before s->rows is touched, so a failed load leaves the earlier rows in place.
    if (data == nullptr || s->subject_index < 0 || s->subject_index >= data->subject_count)
        return 1;
    const KorStandInSubject& sub = data->subjects[s->subject_index];
    s->rows.n = sub.n;
    s->rows.x = sub.x;
    s->rows.z = sub.z;
    s->rows.y = sub.y;
    s->rows.weights = sub.weights;
    s->rows.position = sub.position;
    return 0;
}

int32_t stand_in_cholesky(KorEstimationState*, double* a, int32_t n, double tol) {
    for (int32_t i = 0; i < n; ++i) {
        // Taken before row i is factored, so the tolerance scales with the original diagonal: 4
        // with tol 1e-8 gives 4e-8, while a zero diagonal falls back to tol itself.
        const double diag = std::fabs(a[pk(i, i)]);
        const double pivot_tol = diag > 0 ? tol * diag : tol;
        const double d = ovr::numeric::packed_chol_row(i, a, pivot_tol);
        // Written as a negation so that a NaN pivot fails too; later rows are then left
        // unfactored.
        if (!(d > pivot_tol)) return 1;
    }
    return 0;
}

}  // namespace

void kor_estimation_stand_ins(KorEstimationEntries* e) {
    e->load_subject_rows = &stand_in_load;
    e->packed_cholesky = &stand_in_cholesky;
}

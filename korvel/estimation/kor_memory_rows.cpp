// The entries of a fit outside the driver (the estimation's own tests and
// benchmarks): the row loader over in-memory subjects, and V_i factored by
// the matrix library's packed Cholesky on its serial route.
#include "korvel/estimation/kor_estimation.h"
#include "korvel/matrix/packed_adapters.h"

namespace {

int32_t memory_load(KorEstimationState* s) {
    const auto* data = static_cast<const KorMemorySubjects*>(s->driver);
    if (data == nullptr || s->subject_index < 0 || s->subject_index >= data->subject_count)
        return 1;
    const KorMemorySubject& sub = data->subjects[s->subject_index];
    s->rows.n = sub.n;
    s->rows.x = sub.x;
    s->rows.z = sub.z;
    s->rows.y = sub.y;
    s->rows.weights = sub.weights;
    s->rows.position = sub.position;
    return 0;
}

// The library goes on past a pivot at or below |v_ii| x tol (its column of
// the factor 0, one rank fewer); V_i must have every pivot.
int32_t library_cholesky(KorEstimationState*, double* a, int32_t n, double tol) {
    int32_t rank = -1;
    const int32_t status = kor_packed_cholesky(nullptr, tol, a, n, &rank, nullptr, nullptr);
    return status != 0 || (n > 0 && rank != n) ? 1 : 0;
}

}  // namespace

void kor_estimation_memory_entries(KorEstimationEntries* e) {
    e->load_subject_rows = &memory_load;
    e->packed_cholesky = &library_cholesky;
}

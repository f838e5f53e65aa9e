// Records that the driver exchanges with the subsystems built on the set-up:
// the degrees-of-freedom terms (created by statement processing, filled by the
// inference) and the record of inference on linear combinations. Only the
// fields the driver reads are fixed here; the owning subsystems may add fields
// after them.
#pragma once

#include <cstdint>

// DDFM=SATTERTHWAITE and KENWARDROGER terms (at `ddfm_terms`): flag bytes
// first, then the three words and four pointers that go into the item store's
// 72-byte degrees-of-freedom descriptor in this order.
struct KorDdfmTerms {
    uint8_t first_order;  // KENWARDROGER(FIRSTORDER) / (LINEAR)
    uint8_t nonlinear;    // some structure is nonlinear in its parameters
    uint8_t reserved[2];
    int32_t order;         // d, order of the matrices
    int32_t packed_size;   // d(d+1)/2
    int32_t matrix_count;  // m, one per covariance parameter
    double** p_matrices;   // m packed matrices P_i
    double** q_matrices;   // m(m+1)/2 packed pair matrices Q_ij (Kenward-Roger)
    double* square_work;   // d*d doubles
    double* term_work;     // term work
};

// Inference on linear combinations, as kor_init_inference fills it.
struct KorLCombRecord {
    double* solution;    // fixed-effects solution (item 3)
    double* covariance;  // its covariance, packed (item 6)
    int32_t df;          // degrees of freedom of the fit
    int32_t reserved;
    void* owner_private[8];  // the inference's own fields
};

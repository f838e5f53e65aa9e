// The arrays of the estimation record, from the fit's pool. Sizes are
// computed in doubles and checked before any allocation.
#include <algorithm>
#include <cmath>

#include "common/host/abi/service_stubs.h"
#include "common/host/host_pool.h"
#include "korvel/estimation/kor_estimation.h"
#include "korvel/estimation/kor_messages.h"

namespace {

// Largest block the estimation asks for in one request (bytes).
constexpr double kLargestBlock = 9.0e15;

// Counts arrive as doubles so that products such as k * n * n cannot wrap in 32-bit arithmetic
// before the limit is tested.
void* checked_block(KorEstimationState* s, double count, double element_size) {
    // An empty dimension still gets one element: with q = 0, packed(0) is 0 and the request
    // becomes 8 bytes.
    const double bytes = std::max(count, 1.0) * element_size;
    // Written as a negated <= so that a NaN size is refused too; the limit lies below 2^53, so the
    // cast to int64_t further down is exact.
    if (!(bytes <= kLargestBlock)) {
        hostIssueMessage(kKorCatalogue, kMsgSizeBeyondLimits);
        hostExitStep(kStatusMemory, 0);
        return nullptr;
    }
    void* block = pool_alloc_zeroed(s->pool, static_cast<int64_t>(bytes));
    if (block == nullptr) hostExitStep(kStatusMemory, 0);
    return block;
}

double* doubles(KorEstimationState* s, double count) {
    return static_cast<double*>(checked_block(s, count, sizeof(double)));
}

// Elements in one triangle of a symmetric n x n matrix, diagonal included: n = 3 gives 6.
double packed(double n) { return n * (n + 1) / 2; }

}  // namespace

double* kor_estimation_doubles(KorEstimationState* s, double count) { return doubles(s, count); }

void kor_estimation_alloc_rows(KorEstimationState* s) {
    const double p = s->fixed_count, q = s->subject_random_count, k = s->cov_parm_count;
    const double n = s->max_subject_rows;
    s->work = doubles(s, 4 * (n + p + q + k + 2) + packed(k + 2) + packed(p + 1) + 2 * p * p);
    s->whitened_x = doubles(s, n * (p + 2));
    s->deriv_x = doubles(s, 2 * k * n * p);
    s->deriv_vec = doubles(s, 2 * k * n);
    // Cleared first because kor_estimation_alloc_v returns early on a non-null v_matrix and would
    // otherwise keep blocks sized for an earlier max_subject_rows. On the mme_route they stay null
    // until that function is called.
    s->v_matrix = s->v_inverse = s->deriv_mats = s->deriv_pair = nullptr;
    if (!s->mme_route) kor_estimation_alloc_v(s);
}

// v_matrix stands for all four arrays, so a repeated call changes nothing.
void kor_estimation_alloc_v(KorEstimationState* s) {
    if (s->v_matrix != nullptr) return;
    const double k = s->cov_parm_count, n = s->max_subject_rows;
    s->v_matrix = doubles(s, 2 * packed(n));
    s->v_inverse = doubles(s, n * n);
    // Room for 2k full squares: k = 4 and n = 10 give 800 doubles.
    s->deriv_mats = doubles(s, 2 * k * n * n);
    s->deriv_pair = doubles(s, packed(n) + n * n);
}

// The counts, max_subject_rows, mme_route and the pool must be set beforehand, since every size is
// derived from them.
void kor_estimation_alloc(KorEstimationState* s) {
    const double p = s->fixed_count, q = s->subject_random_count, k = s->cov_parm_count;
    s->cov_parms = doubles(s, k + 1);
    s->previous_cov_parms = doubles(s, k + 1);
    s->lower_bounds = doubles(s, k);
    s->upper_bounds = doubles(s, k);
    s->cross_products = doubles(s, packed(p + 1));
    s->fixed_solution = doubles(s, p);
    s->xvx_inverse = doubles(s, packed(p));
    s->fixed_pivots = static_cast<char*>(checked_block(s, p + 2, 1));
    s->previous_fixed_pivots = static_cast<char*>(checked_block(s, p + 2, 1));
    s->pivot_marks = static_cast<char*>(checked_block(s, k + 3, 1));
    s->gradient = doubles(s, k);
    // Larger than the k x k triangle because row k holds the gradient: k = 4 takes 21 doubles, not
    // 10.
    s->hessian = doubles(s, packed(k + 2));
    s->grad1 = doubles(s, k);
    s->grad2 = doubles(s, k);
    s->hess1 = doubles(s, packed(k));
    s->hess2 = doubles(s, packed(k));
    s->asymptotic_cov = doubles(s, packed(k));
    s->derivative_work = doubles(s, packed(k + 2) + 4 * (k + 2) + p * p);
    s->active_index = static_cast<int32_t*>(checked_block(s, 2 * k, sizeof(int32_t)));
    s->bounded_work = doubles(s, 2 * k);
    s->work_index = static_cast<int32_t*>(checked_block(s, k, sizeof(int32_t)));
    s->free_marks = static_cast<uint8_t*>(checked_block(s, k, 1));
    s->sum_trace = doubles(s, k);
    s->sum_quad = doubles(s, k);
    s->sum_trace2 = doubles(s, packed(k));
    s->sum_trace_ab = doubles(s, packed(k));
    s->sum_quad_ab = doubles(s, packed(k));
    s->sum_cross = doubles(s, packed(k));
    s->fixed_a = doubles(s, k * packed(p));
    // One packed p x p triangle per parameter pair: k = 4 and p = 2 give 10 * 3 = 30.
    s->fixed_ab = doubles(s, packed(k) * packed(p));
    s->fixed_second = doubles(s, packed(k) * packed(p));
    s->fixed_w = doubles(s, k * p);
    s->zero_derivative = static_cast<uint8_t*>(checked_block(s, k, 1));
    kor_estimation_alloc_rows(s);
    s->expected_info = doubles(s, packed(k));
    s->g_matrix = doubles(s, packed(q));
    s->g_derivs = doubles(s, (k + 1) * packed(q));
    // Bounds start at the largest finite doubles, leaving parameters unrestricted; zeroed bounds
    // would pin each one at 0. Likewise -1 cannot be mistaken for index 0.
    for (int32_t i = 0; i < s->cov_parm_count; ++i) {
        s->lower_bounds[i] = -1.7976931348623157e308;
        s->upper_bounds[i] = 1.7976931348623157e308;
        s->active_index[i] = -1;
    }
}

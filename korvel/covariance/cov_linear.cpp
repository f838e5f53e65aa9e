// Structures linear in their parameters: VC, CS, UN(q), TOEP(q), LIN(q), HF.
// Their second derivatives are zero.
#include <cstdlib>

#include "korvel/covariance/kor_cov_internal.h"

namespace kor_cov_detail {
namespace {

// Finds matrix k in an array of packed lower triangles stored one after another, and sets at to
// the element's place within it. For N = 3 a triangle has 6 values, so matrix 2 starts at offset
// 12. The 64-bit N keeps the offset from overflowing 32 bits.
const double* lin_matrix(const ElemCall& e, std::int32_t k, std::int64_t* at) {
    const std::int64_t N = e.lin ? e.ctx->ldata_r_order : e.n;
    const double* base =
        e.lin ? e.ctx->ldata_r_matrices[0] : e.ctx->ldata_matrices[e.s->ldata_index];
    *at = packed_at(e.a, e.b);
    return base + k * (N * (N + 1) / 2);
}

}  // namespace

double linear_value(const ElemCall& e) {
    const double* th = e.th;
    const std::int32_t lag = std::abs(e.a - e.b);
    switch (e.type) {
        case kCovVc:
            return e.a == e.b ? th[0] : 0.0;
        case kCovCs:
            // th[e.v] is the common covariance in every cell; with e.v == 1 the diagonal adds
            // th[0], so th = {2, 3} gives 5 on the diagonal and 3 elsewhere.
            return th[e.v] + (e.v == 1 && e.a == e.b ? th[0] : 0.0);
        case kCovUn:
            return lag >= e.q ? 0.0 : th[packed_at(e.a, e.b)];
        case kCovToep:
            if (e.a == e.b) return e.v == 1 ? th[0] : 1.0;
            return lag >= e.q ? 0.0 : th[e.v + lag - 1];
        case kCovLin: {
            double sum = 0.0;
            for (std::int32_t k = 0; k < e.q; ++k) {
                std::int64_t at = 0;
                const double* m = lin_matrix(e, k, &at);
                sum += th[k] * m[at];
            }
            return sum;
        }
        case kCovHf:
            // Off the diagonal this is the mean of two variances less th[n]: 4 and 2 with th[n] =
            // 1 give 2.
            return e.a == e.b ? th[e.a] : (th[e.a] + th[e.b]) * 0.5 - th[e.n];
        default:
            return 0.0;
    }
}

double linear_d1(const ElemCall& e, std::int32_t p) {
    const std::int32_t lag = std::abs(e.a - e.b);
    switch (e.type) {
        case kCovVc:
            return e.a == e.b && p == 0 ? 1.0 : 0.0;
        case kCovCs:
            if (p == e.v) return 1.0;
            return e.v == 1 && p == 0 && e.a == e.b ? 1.0 : 0.0;
        case kCovUn:
            return lag < e.q && p == packed_at(e.a, e.b) ? 1.0 : 0.0;
        case kCovToep:
            if (e.a == e.b) return e.v == 1 && p == 0 ? 1.0 : 0.0;
            return lag < e.q && p == e.v + lag - 1 ? 1.0 : 0.0;
        case kCovLin: {
            // The range is tested first so that a p belonging to no matrix does not reach the
            // pointer arithmetic in lin_matrix.
            if (p < 0 || p >= e.q) return 0.0;
            std::int64_t at = 0;
            const double* m = lin_matrix(e, p, &at);
            return m[at];
        }
        case kCovHf:
            if (e.a == e.b) return p == e.a ? 1.0 : 0.0;
            if (p == e.n) return -1.0;
            return p == e.a || p == e.b ? 0.5 : 0.0;
        default:
            return 0.0;
    }
}

}  // namespace kor_cov_detail

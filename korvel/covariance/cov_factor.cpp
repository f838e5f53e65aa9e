// Factor-analytic structures FA(q), FA1(q), FA0(q): Lambda Lambda' plus a
// diagonal of D = fa_diag_count parameters (0, 1 or n), which come first; the
// loadings follow as a lower-trapezoidal n x q matrix stored by rows.
#include <algorithm>

#include "korvel/covariance/kor_cov_internal.h"

namespace kor_cov_detail {
namespace {

std::int32_t row_start(std::int32_t i, std::int32_t q) {
    return i < q ? i * (i + 1) / 2 : q * (q + 1) / 2 + (i - q) * q;
}

double loading(const ElemCall& e, std::int32_t i, std::int32_t k) {
    return e.th[e.s->fa_diag_count + row_start(i, e.q) + k];
}

// Row and factor of loading parameter p (numbered within the structure).
bool loading_at(const ElemCall& e, std::int32_t p, std::int32_t* row, std::int32_t* factor) {
    const std::int32_t at = p - e.s->fa_diag_count;
    if (at < 0) return false;
    for (std::int32_t i = 0; i < e.n; ++i) {
        const std::int32_t width = std::min(i + 1, e.q);
        const std::int32_t start = row_start(i, e.q);
        if (at < start + width) {
            *row = i;
            *factor = at - start;
            return true;
        }
    }
    return false;
}

}  // namespace

double factor_value(const ElemCall& e) {
    const std::int32_t kmax = std::min(std::min(e.a, e.b) + 1, e.q);
    double sum = 0.0;
    for (std::int32_t k = 0; k < kmax; ++k) sum += loading(e, e.a, k) * loading(e, e.b, k);
    const std::int32_t D = e.s->fa_diag_count;
    if (e.a == e.b && D > 0) sum += D == 1 ? e.th[0] : e.th[e.a];
    return sum;
}

double factor_d1(const ElemCall& e, std::int32_t p) {
    const std::int32_t D = e.s->fa_diag_count;
    if (p < D) return e.a == e.b && (D == 1 || p == e.a) ? 1.0 : 0.0;
    std::int32_t r = 0, k = 0;
    if (!loading_at(e, p, &r, &k)) return 0.0;
    double sum = 0.0;
    if (e.a == r && k <= e.b) sum += loading(e, e.b, k);
    if (e.b == r && k <= e.a) sum += loading(e, e.a, k);
    return sum;
}

double factor_d2(const ElemCall& e, std::int32_t p1, std::int32_t p2) {
    std::int32_t r1 = 0, k1 = 0, r2 = 0, k2 = 0;
    if (!loading_at(e, p1, &r1, &k1) || !loading_at(e, p2, &r2, &k2) || k1 != k2) return 0.0;
    double sum = 0.0;
    if (e.a == r1 && e.b == r2) sum += 1.0;
    if (e.a == r2 && e.b == r1) sum += 1.0;
    return sum;
}

}  // namespace kor_cov_detail

// Direct products UN x AR(1), UN x CS and UN x UN: an unstructured first
// factor A (its packed parameters first) times a second factor B addressed by
// the positions modulo the second factor's order. UN x AR(1) takes the signed
// power of AR(1) in its value and in its derivatives alike.
#include <cstdlib>

#include "korvel/covariance/kor_cov_internal.h"

namespace kor_cov_detail {
namespace {

struct Split {
    std::int64_t ia;  // parameter of the first factor
    std::int32_t i, j;
    std::int32_t off_b;  // first parameter of the second factor
};

Split split(const ElemCall& e) {
    const std::int32_t na = e.s->product_order_a;
    const std::int32_t nb = e.s->product_order_b;
    Split s{};
    s.ia = packed_at(e.a / nb, e.b / nb);
    s.i = e.a % nb;
    s.j = e.b % nb;
    s.off_b = na * (na + 1) / 2;
    return s;
}

// The second factor (order 0) or its derivatives in its local parameters.
double second_factor(const ElemCall& e, const Split& s, std::int32_t order, std::int32_t k,
                     std::int32_t l) {
    const double* tb = e.th + s.off_b;
    const std::int32_t lag = std::abs(s.i - s.j);
    switch (e.type) {
        case kCovUnAr:
            if (lag == 0) return order == 0 ? 1.0 : 0.0;
            if (order == 0) return rpow(tb[0], e.L, lag, e.eps);
            if (k != 0 || l != 0) return 0.0;
            return order == 1 ? rpow_d1(tb[0], e.L, lag, e.eps) : rpow_d2(tb[0], e.L, lag, e.eps);
        case kCovUnCs:
            if (lag == 0) return order == 0 ? 1.0 : 0.0;
            if (order == 0) return tb[0];
            return order == 1 && k == 0 ? 1.0 : 0.0;
        case kCovUnUn: {
            const std::int64_t at = packed_at(s.i, s.j);
            if (order == 0) return tb[at];
            return order == 1 && k == at ? 1.0 : 0.0;
        }
        default:
            return 0.0;
    }
}

}  // namespace

double product_value(const ElemCall& e) {
    const Split s = split(e);
    return e.th[s.ia] * second_factor(e, s, 0, 0, 0);
}

double product_d1(const ElemCall& e, std::int32_t p) {
    const Split s = split(e);
    if (p == s.ia) return second_factor(e, s, 0, 0, 0);
    if (p >= s.off_b) return e.th[s.ia] * second_factor(e, s, 1, p - s.off_b, 0);
    return 0.0;
}

double product_d2(const ElemCall& e, std::int32_t p1, std::int32_t p2) {
    const Split s = split(e);
    if (p1 < s.off_b) return 0.0;  // A is linear
    if (p2 >= s.off_b) return e.th[s.ia] * second_factor(e, s, 2, p1 - s.off_b, p2 - s.off_b);
    return p2 == s.ia ? second_factor(e, s, 1, p1 - s.off_b, 0) : 0.0;
}

}  // namespace kor_cov_detail

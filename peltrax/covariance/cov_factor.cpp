// The factor-analytic family: Lambda Lambda' plus a diagonal of 0 (FA0), 1
// (FA1) or n (FA) values. Lambda is n x q lower trapezoidal, stored by rows
// after the diagonal values.
#include "peltrax/covariance/cov_call.h"

namespace ovr::peltrax::cov_detail {
namespace {

int32_t diag_count(const ElemCall& e) { return e.rec->fa_diagonal; }

// First loading of row a.
int64_t row_start(const ElemCall& e, int32_t a) {
    const int64_t r = diag_count(e);
    if (a < e.q) return r + static_cast<int64_t>(a) * (a + 1) / 2;
    return r + static_cast<int64_t>(e.q) * (e.q + 1) / 2 + static_cast<int64_t>(a - e.q) * e.q;
}

double loading(const ElemCall& e, int32_t a, int32_t c) { return e.th[row_start(e, a) + c]; }

// Row and column of the loading that parameter k is; false for a diagonal value.
bool locate(const ElemCall& e, int32_t k, int32_t* row, int32_t* col) {
    const int64_t m = static_cast<int64_t>(k) - diag_count(e);
    if (m < 0) return false;
    const int64_t tri = static_cast<int64_t>(e.q) * (e.q + 1) / 2;
    if (m < tri) {
        int64_t a = 0;
        while ((a + 1) * (a + 2) / 2 <= m) ++a;
        *row = static_cast<int32_t>(a);
        *col = static_cast<int32_t>(m - a * (a + 1) / 2);
    } else {
        *row = static_cast<int32_t>(e.q + (m - tri) / e.q);
        *col = static_cast<int32_t>((m - tri) % e.q);
    }
    return *row < e.n;
}

}  // namespace

double factor_value(const ElemCall& e) {
    int32_t top = e.i < e.j ? e.i : e.j;
    if (top > e.q - 1) top = e.q - 1;
    double s = 0.0;
    for (int32_t c = 0; c <= top; ++c) s += loading(e, e.i, c) * loading(e, e.j, c);
    if (e.i == e.j) {
        const int32_t r = diag_count(e);
        if (r == 1)
            s += e.th[0];
        else if (r > 1)
            s += e.th[e.i];
    }
    return s;
}

double factor_d1(const ElemCall& e, int32_t k) {
    const int32_t r = diag_count(e);
    if (k < r) return e.i == e.j && (r != e.n || k == e.i) ? 1.0 : 0.0;
    int32_t a, c;
    if (!locate(e, k, &a, &c)) return 0.0;
    if (e.i == e.j) return e.i == a ? 2.0 * e.th[k] : 0.0;
    if (a != e.i && a != e.j) return 0.0;
    const int32_t o = a == e.i ? e.j : e.i;
    return c <= o ? loading(e, o, c) : 0.0;
}

double factor_d2(const ElemCall& e, int32_t k, int32_t l) {
    int32_t a, ca, b, cb;
    if (!locate(e, k, &a, &ca) || !locate(e, l, &b, &cb) || ca != cb) return 0.0;
    if (e.i == e.j) return a == b && a == e.i ? 2.0 : 0.0;
    return (a == e.i && b == e.j) || (a == e.j && b == e.i) ? 1.0 : 0.0;
}

}  // namespace ovr::peltrax::cov_detail

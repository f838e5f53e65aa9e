// Heterogeneous structures: n variances on the diagonal and the square-root
// product sqrt(|theta_i theta_j|) times a correlation off it. ARH(1), CSH,
// TOEPH, ANTE(1) and UNR.
#include <cmath>
#include <cstdlib>

#include "common/numeric/sqrt_product.h"
#include "peltrax/covariance/cov_call.h"

namespace ovr::peltrax::cov_detail {
namespace {

double root(const ElemCall& e, int32_t a, int32_t b) {
    return std::sqrt(std::fabs(e.th[a] * e.th[b]));
}

// The product rule's factor for variance k: the d1 and d2 functions multiply it by the correlation
// or its derivative. Unlike root, it also passes the context's floor.
double H(const ElemCall& e, int32_t k) {
    return numeric::sqrt_product_partial_alt(e.th, e.i, e.j, e.ctx->floor, k);
}
double H2(const ElemCall& e, int32_t k, int32_t l) {
    return numeric::sqrt_product_second_partial(e.th, e.i, e.j, e.ctx->floor, k, l);
}

// Index of the single correlation parameter of TOEPH, UNR and CSH; -1 when
// the element lies outside the band.
int32_t corr_index(const ElemCall& e) {
    const int32_t d = std::abs(e.i - e.j);
    if (e.type == kCovCSH) return e.n;
    if (d >= e.q) return -1;
    // Callers handle i == j first, so d is at least 1 here and lag 1 maps to index n, the first
    // value after the variances.
    if (e.type == kCovTOEPH) return e.n + d - 1;
    const int32_t a = e.i > e.j ? e.i : e.j;
    const int32_t b = e.i > e.j ? e.j : e.i;
    // UNR packs the strict lower triangle by rows: with n = 4, i = 3, j = 1 the index is 4 + 3 + 1
    // = 8.
    return e.n + a * (a - 1) / 2 + b;
}

// ANTE(1): the product of the lag-one correlations from lo to hi - 1,
// leaving out the parameters skip1 and skip2.
double ante_product(const ElemCall& e, int32_t skip1, int32_t skip2) {
    const int32_t lo = e.i < e.j ? e.i : e.j;
    const int32_t hi = e.i < e.j ? e.j : e.i;
    double p = 1.0;
    for (int32_t m = lo; m < hi; ++m) {
        // Each correlation enters the product once, so leaving one out gives the derivative in it.
        // With n = 4, i = 0, j = 3 the product is th[4] th[5] th[6], and skip1 = 5 leaves th[4]
        // th[6]. A skip of -1 matches nothing.
        if (e.n + m == skip1 || e.n + m == skip2) continue;
        p *= e.th[e.n + m];
    }
    return p;
}

bool ante_covers(const ElemCall& e, int32_t k) {
    const int32_t lo = e.i < e.j ? e.i : e.j;
    const int32_t hi = e.i < e.j ? e.j : e.i;
    return k >= e.n + lo && k < e.n + hi;
}

}  // namespace

double hetero_value(const ElemCall& e) {
    if (e.i == e.j) return e.th[e.i];
    const int32_t d = std::abs(e.i - e.j);
    switch (e.type) {
        case kCovARH1:
            return root(e, e.i, e.j) * S(e, d);
        case kCovANTE1:
            return root(e, e.i, e.j) * ante_product(e, -1, -1);
        default: {
            const int32_t c = corr_index(e);
            return c < 0 ? 0.0 : root(e, e.i, e.j) * e.th[c];
        }
    }
}

double hetero_d1(const ElemCall& e, int32_t k) {
    if (e.i == e.j) return k == e.i ? 1.0 : 0.0;
    const int32_t d = std::abs(e.i - e.j);
    switch (e.type) {
        case kCovARH1:
            if (k < e.n) return H(e, k) * S(e, d);
            if (k == e.n) return root(e, e.i, e.j) * (d == 1 ? 1.0 : S1(e, d));
            return 0.0;
        case kCovANTE1:
            if (k < e.n) return H(e, k) * ante_product(e, -1, -1);
            return ante_covers(e, k) ? root(e, e.i, e.j) * ante_product(e, k, -1) : 0.0;
        default: {
            const int32_t c = corr_index(e);
            if (c < 0) return 0.0;
            if (k < e.n) return H(e, k) * e.th[c];
            return k == c ? root(e, e.i, e.j) : 0.0;
        }
    }
}

// Expects k <= l: l is tested first, and l < n is taken to mean that both parameters are
// variances, which H2 needs.
double hetero_d2(const ElemCall& e, int32_t k, int32_t l) {
    if (e.i == e.j) return 0.0;
    const int32_t d = std::abs(e.i - e.j);
    switch (e.type) {
        case kCovARH1:
            if (l < e.n) return H2(e, k, l) * S(e, d);
            if (l != e.n) return 0.0;
            if (k < e.n) return H(e, k) * (d == 1 ? 1.0 : S1(e, d));
            if (k != e.n) return 0.0;
            if (d == 1) return 0.0;
            return root(e, e.i, e.j) * (d == 2 ? 2.0 : S2(e, d));
        case kCovANTE1:
            if (l < e.n) return H2(e, k, l) * ante_product(e, -1, -1);
            if (!ante_covers(e, l)) return 0.0;
            if (k < e.n) return H(e, k) * ante_product(e, l, -1);
            // The product is linear in each correlation, so the second derivative in the same one
            // is 0. Only two different correlations, both between the rows, give a term.
            if (k == l || !ante_covers(e, k)) return 0.0;
            return root(e, e.i, e.j) * ante_product(e, k, l);
        default: {
            const int32_t c = corr_index(e);
            if (c < 0) return 0.0;
            if (l < e.n) return H2(e, k, l) * e.th[c];
            // The correlation enters linearly, so k == l == c gives 0 and only the mixed term with
            // a variance is left.
            return l == c && k < e.n ? H(e, k) : 0.0;
        }
    }
}

}  // namespace ovr::peltrax::cov_detail

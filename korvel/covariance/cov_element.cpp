// Preparation and dispatch of the element kernels: the parameter slice, the
// MIVQUE0 reading of FA0(n) as UN, log|rho|, the SP(POWA) log table and the
// binding of the Matern cache and the anisotropy record; then the family of
// the type code. Structures scaled by their own variance apply the variance
// rule here: d/ds0 is the correlation, every other derivative s0 times the
// correlation's.
#include <cmath>

#include "korvel/covariance/kor_cov_internal.h"

using namespace kor_cov_detail;

namespace {

// Gathers what the kernels need for one element. It also writes to the context's shared tables and
// records, so a kernel must run before prepare is called for another element on the same context.
ElemCall prepare(KorFitContext* ctx, const KorCovStructure* s, std::int32_t a, std::int32_t b,
                 std::int32_t c, std::int32_t d, std::int32_t base, std::int32_t lin,
                 std::int32_t order) {
    ElemCall e{};
    e.ctx = ctx;
    e.s = s;
    // Points into the context's parameters rather than copying them. Indices from here on are
    // local to the structure, and th[0] is the variance when v is 1.
    e.th = ctx->covparms + s->first_param;
    e.type = s->type_code;
    e.n = s->order;
    e.q = s->subtype;
    e.v = s->has_variance ? 1 : 0;
    e.a = a;
    e.b = b;
    e.c = c;
    e.d = d;
    e.base = base;
    e.lin = lin;
    e.eps = ctx->singular_tol;
    // With no diagonal and q equal to n, the loadings fill a whole lower triangle of n(n+1)/2
    // values, as many as UN has: 6 for n = 3. Only the local type changes; the structure keeps its
    // FA code.
    if (ctx->mivque0_start && e.type == kCovFa && s->fa_diag_count == 0 && e.q == e.n) {
        e.type = kCovUn;
    }
    double rho = 0.0;
    // Finds where rho is stored: right after the optional variance, after the n leading parameters
    // of the heterogeneous types, or after the first factor's triangle, which is th[6] for na = 3.
    // Other types leave rho at 0.
    switch (e.type) {
        case kCovAr1:
        case kCovSp:
        case kCovArma11:
            rho = e.th[e.v];
            break;
        case kCovArh1:
        case kCovArmah11:
            rho = e.th[e.n];
            break;
        case kCovUnAr: {
            const std::int32_t na = s->product_order_a;
            rho = e.th[na * (na + 1) / 2];
            break;
        }
        default:
            break;
    }
    // Successive elements of a block share rho: its logarithm is kept per thread.
    thread_local double last_rho = 0.0, last_eps = -1.0, last_L = 0.0;
    // The logarithm depends on the tolerance too, so both are compared. The initial last_eps of -1
    // matches no nonnegative tolerance, which forces the first computation even when rho is 0.
    if (rho != last_rho || e.eps != last_eps) {
        last_rho = rho;
        last_eps = e.eps;
        last_L = log_abs(rho, e.eps);
    }
    e.L = last_L;
    if (e.type == kCovSp) {
        if (e.q == kSpPowa && ctx->powa_log_table != nullptr) {
            for (std::int32_t k = 0; k < s->coord_count; ++k) {
                const double r = e.th[e.v + k];
                // A base within the tolerance of zero has no usable logarithm, so kCovLargest
                // marks it in place of a huge negative number or minus infinity.
                ctx->powa_log_table[k] = std::fabs(r) > e.eps ? std::log(std::fabs(r)) : kCovLargest;
            }
        } else if (e.q >= kSpExpga && e.q <= kSpSphga && ctx->aniso_work != nullptr) {
            AnisoWork* w = ctx->aniso_work;
            // Skips the variance, so that params[0], [1] and [2] are the range, scale and angle
            // that kor_aniso_distance reads.
            w->params = e.th + e.v;
            w->diff[0] = w->diff[1] = 0.0;
            w->order = order;
            // The record serves one structure at a time, and its metric belongs to the one bound
            // before. Only a change of structure is noticed here; new parameter values under the
            // same structure do not raise the flag.
            if (w->bound_structure != s) {
                w->bound_structure = s;
                ctx->cov_cache_stale = 1;
            }
        } else if ((e.q == kSpMatern || e.q == kSpMathsw) && ctx->matern_cache != nullptr) {
            if (ctx->matern_cache->bound_structure != s) {
                ctx->matern_cache->bound_structure = s;
                ctx->cov_cache_stale = 1;
            }
        }
    }
    return e;
}

// The kernels of these types return a correlation, and the callers below multiply it by the
// variance when the structure has one.
bool variance_scaled(const ElemCall& e) {
    return e.type == kCovAr1 || e.type == kCovSp || e.type == kCovArma11;
}

// Here i and j count correlation parameters without the variance, so callers subtract e.v first.
// They pass 0 for an index that the order does not use.
double scaled_corr(const ElemCall& e, std::int32_t order, std::int32_t i, std::int32_t j) {
    return e.type == kCovSp ? spatial_corr(e, order, i, j) : serial_corr(e, order, i, j);
}

}  // namespace

// These are exactly the types for which kor_cov_element_deriv2 calls a kernel; the rest get zero
// there. A new type has to be placed in both consistently.
bool kor_cov_type_nonlinear(std::uint32_t t) {
    switch (t) {
        case kCovAr1: case kCovArh1: case kCovSp: case kCovLocalExp: case kCovPom:
        case kCovLocalQuad: case kCovArma11: case kCovFa: case kCovCsh: case kCovToeph:
        case kCovArmah11: case kCovAnte1: case kCovUnr: case kCovUnAr: case kCovUnCs:
        case kCovUnUn:
            return true;
        default:
            return false;
    }
}

double kor_cov_element(KorFitContext* context, const KorCovStructure* structure, std::int32_t a,
                       std::int32_t b, std::int32_t c, std::int32_t d, std::int32_t base,
                       std::int32_t whole_data_lin) {
    const ElemCall e = prepare(context, structure, a, b, c, d, base, whole_data_lin, 0);
    if (variance_scaled(e)) {
        const double r = scaled_corr(e, 0, 0, 0);
        // With a variance of 4 and a correlation of 0.5 the element is 2; without a variance
        // parameter the correlation is itself the element.
        return e.v == 1 ? e.th[0] * r : r;
    }
    switch (e.type) {
        case kCovVc: case kCovCs: case kCovUn: case kCovToep: case kCovLin: case kCovHf:
            return linear_value(e);
        case kCovArh1: case kCovCsh: case kCovToeph: case kCovArmah11: case kCovAnte1:
        case kCovUnr:
            return hetero_value(e);
        case kCovLocalAdd: case kCovLocalExp: case kCovPom: case kCovLocalQuad:
            return local_value(e);
        case kCovFa:
            return factor_value(e);
        case kCovUnAr: case kCovUnCs: case kCovUnUn:
            return product_value(e);
        default:
            return 0.0;
    }
}

double kor_cov_element_deriv1(KorFitContext* context, const KorCovStructure* structure,
                              std::int32_t p, std::int32_t a, std::int32_t b, std::int32_t c,
                              std::int32_t d, std::int32_t base, std::int32_t whole_data_lin) {
    const ElemCall e = prepare(context, structure, a, b, c, d, base, whole_data_lin, 1);
    if (variance_scaled(e)) {
        // The element is s0 times r, so its derivative in s0 is r, taken from the order 0 kernel.
        if (e.v == 1 && p == 0) return scaled_corr(e, 0, 0, 0);
        const double r = scaled_corr(e, 1, p - e.v, 0);
        return e.v == 1 ? e.th[0] * r : r;
    }
    switch (e.type) {
        case kCovVc: case kCovCs: case kCovUn: case kCovToep: case kCovLin: case kCovHf:
            return linear_d1(e, p);
        case kCovArh1: case kCovCsh: case kCovToeph: case kCovArmah11: case kCovAnte1:
        case kCovUnr:
            return hetero_d1(e, p);
        case kCovLocalAdd: case kCovLocalExp: case kCovPom: case kCovLocalQuad:
            return local_d1(e, p);
        case kCovFa:
            return factor_d1(e, p);
        case kCovUnAr: case kCovUnCs: case kCovUnUn:
            return product_d1(e, p);
        default:
            return 0.0;
    }
}

double kor_cov_element_deriv2(KorFitContext* context, const KorCovStructure* structure,
                              std::int32_t p1, std::int32_t p2, std::int32_t a, std::int32_t b,
                              std::int32_t c, std::int32_t d, std::int32_t base,
                              std::int32_t whole_data_lin) {
    // The second derivative is symmetric. Putting the larger index first means a variance
    // parameter, if involved, is p2, so one test below covers both argument orders.
    if (p1 < p2) {
        const std::int32_t t = p1;
        p1 = p2;
        p2 = t;
    }
    const ElemCall e = prepare(context, structure, a, b, c, d, base, whole_data_lin, 2);
    if (variance_scaled(e)) {
        // The element is linear in s0, so differentiating twice in it gives 0. Mixed with another
        // parameter, the factor s0 drops out and the correlation's first derivative remains: p1 =
        // 2 asks for correlation parameter 1.
        if (e.v == 1 && p2 == 0) return p1 == 0 ? 0.0 : scaled_corr(e, 1, p1 - 1, 0);
        const double r = scaled_corr(e, 2, p1 - e.v, p2 - e.v);
        return e.v == 1 ? e.th[0] * r : r;
    }
    switch (e.type) {
        case kCovArh1: case kCovCsh: case kCovToeph: case kCovArmah11: case kCovAnte1:
        case kCovUnr:
            return hetero_d2(e, p1, p2);
        case kCovLocalExp: case kCovPom: case kCovLocalQuad:
            return local_d2(e, p1, p2);
        case kCovFa:
            return factor_d2(e, p1, p2);
        case kCovUnAr: case kCovUnCs: case kCovUnUn:
            return product_d2(e, p1, p2);
        // Types linear in their parameters end here, among them an FA0(n) that prepare has turned
        // into UN.
        default:
            return 0.0;
    }
}

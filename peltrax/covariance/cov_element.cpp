// The catalogue's dispatch: the effective type, the leading variance and the
// correlation parameter are settled once per call, then the family's routine
// gives the element or its derivative.
#include "peltrax/covariance/cov_element.h"

#include <cmath>
#include <limits>

#include "peltrax/covariance/cov_call.h"

namespace ovr::peltrax {
namespace {

using cov_detail::ElemCall;

// remap: the starting-value remapping of CHOL and square FA0 to UN (element
// and first derivatives only).
ElemCall prepare(PelCovContext* ctx, const RandomEffectRecord* rec, const double* theta, int32_t i,
                 int32_t j, int32_t ri, int32_t rj, int32_t off, bool remap) {
    // Copies the arguments and settles the type, the correlation parameter and its logarithm, so
    // that the family routines need not work them out for each element. Fields not set below stay
    // 0.
    ElemCall e{};
    e.ctx = ctx;
    e.rec = rec;
    e.th = theta;
    e.type = rec->type;
    e.n = rec->order;
    e.q = rec->band;
    e.G = rec->has_variance ? 1 : 0;
    e.i = i;
    e.j = j;
    e.ri = ri;
    e.rj = rj;
    e.off = off;
    e.tol = ctx->tol;
    // The change is made to the call's own type; rec->type stays as it is. A square FA0 is one
    // with no diagonal part and as many bands as the block has rows.
    if (remap && ctx->starting) {
        if (e.type == kCovCHOL) e.type = kCovUN;
        if (e.type == kCovFA && rec->fa_diagonal == 0 && rec->band == rec->order) e.type = kCovUN;
    }
    switch (e.type) {
        case kCovAR1:
        case kCovSP:
        case kCovARMA11:
            // The parameter follows the leading variance when there is one: theta[1] with a
            // variance, theta[0] without.
            e.rho = theta[e.G];
            break;
        case kCovARH1:
            // The n leading parameters come first, so a block of order 4 reads theta[4].
            e.rho = theta[e.n];
            break;
        case kCovUNxAR1:
            // Skips the packed lower triangle of the first factor: with factor_a 3 it holds 3 * 4
            // / 2 = 6 values, and the correlation is theta[6].
            e.rho = theta[rec->factor_a * (rec->factor_a + 1) / 2];
            break;
        default:
            e.rho = 0.0;
    }
    e.L = numeric::signed_power_log(e.rho, e.tol);
    // These logarithms go into a scratch array of the context, not into the call, so the next call
    // for such a structure overwrites them. An element must be finished before another one is
    // prepared.
    if (e.type == kCovSP && rec->band == kSpPOWA) {
        // The logarithms of every coordinate's parameter, once per call; the
        // largest double marks a parameter at or below the tolerance.
        for (int32_t c = 0; c < rec->coord_count; ++c) {
            const double r = std::fabs(theta[e.G + c]);
            ctx->powa_log[c] = r > e.tol ? std::log(r) : std::numeric_limits<double>::max();
        }
    }
    return e;
}

// The element is the variance s2 times a correlation, and the product rule gives the derivatives.
// Parameter indices count from the variance, while spatial_corr counts after it, hence the `-
// e.G`: with a variance, k = 1 is the kind's parameter 0.
double serial_or_spatial(const ElemCall& e, int32_t order, int32_t k, int32_t l) {
    // Derivatives in the variance are the correlation's own; the kind's
    // parameters carry the variance as a factor.
    const double s2 = e.G ? e.th[0] : 1.0;
    if (order == 0) return cov_detail::spatial_corr(e, 0, 0, 0) * s2;
    if (order == 1) {
        if (e.G && k == 0) return cov_detail::spatial_corr(e, 0, 0, 0);
        return cov_detail::spatial_corr(e, 1, k - e.G, 0) * s2;
    }
    // Relies on k <= l, which the caller arranges: if either index is the variance, then k is. The
    // element is linear in the variance, so its second derivative there is 0, and a mixed one is
    // the correlation's first derivative.
    if (e.G && k == 0) {
        if (l == 0) return 0.0;
        return cov_detail::spatial_corr(e, 1, l - e.G, 0);
    }
    return cov_detail::spatial_corr(e, 2, k - e.G, l - e.G) * s2;
}

// The family of a type code; every family has its value, first and second
// derivative routines.
enum class Family { None, Linear, Hetero, Spatial, Arma, Factor, Product };

// Must be given the call's effective type, not the record's. A code not listed maps to None, for
// which the three entry points return 0.
Family family_of(int32_t type) {
    switch (type) {
        case kCovVC:
        case kCovCS:
        case kCovUN:
        case kCovTOEP:
        case kCovLIN:
        case kCovHF:
        case kCovRSMOOTH:
        case kCovCHOL:
        case kCovPSPLINE:
            return Family::Linear;
        case kCovARH1:
        case kCovCSH:
        case kCovTOEPH:
        case kCovANTE1:
        case kCovUNR:
            return Family::Hetero;
        case kCovAR1:
        case kCovSP:
            return Family::Spatial;
        case kCovARMA11:
            return Family::Arma;
        case kCovFA:
            return Family::Factor;
        case kCovUNxAR1:
        case kCovUNxCS:
        case kCovUNxUN:
            return Family::Product;
        default:
            return Family::None;
    }
}

}  // namespace

double cov_element(PelCovContext* ctx, const RandomEffectRecord* rec, const double* theta,
                   int32_t i, int32_t j, int32_t ri, int32_t rj, int32_t row_offset) {
    // Remapping is on, so while starting values are computed a square FA0 is evaluated by the
    // linear family as UN, and theta must then hold the parameters in UN's layout.
    const ElemCall e = prepare(ctx, rec, theta, i, j, ri, rj, row_offset, true);
    switch (family_of(e.type)) {
        case Family::Linear:
            return cov_detail::linear_value(e);
        case Family::Hetero:
            return cov_detail::hetero_value(e);
        case Family::Spatial:
            return serial_or_spatial(e, 0, 0, 0);
        case Family::Arma:
            return cov_detail::arma_value(e);
        case Family::Factor:
            return cov_detail::factor_value(e);
        case Family::Product:
            return cov_detail::product_value(e);
        default:
            return 0.0;
    }
}

double cov_element_derivative(PelCovContext* ctx, const RandomEffectRecord* rec,
                              const double* theta, int32_t k, int32_t i, int32_t j, int32_t ri,
                              int32_t rj, int32_t row_offset) {
    // A negative index is no parameter of the slice and is answered before any of theta is read.
    if (k < 0) return 0.0;
    // Uses the same remapping as cov_element, so that the derivative belongs to the structure
    // whose value that function returns.
    const ElemCall e = prepare(ctx, rec, theta, i, j, ri, rj, row_offset, true);
    switch (family_of(e.type)) {
        case Family::Linear:
            return cov_detail::linear_d1(e, k);
        case Family::Hetero:
            return cov_detail::hetero_d1(e, k);
        case Family::Spatial:
            return serial_or_spatial(e, 1, k, 0);
        case Family::Arma:
            return cov_detail::arma_d1(e, k);
        case Family::Factor:
            return cov_detail::factor_d1(e, k);
        case Family::Product:
            return cov_detail::product_d1(e, k);
        default:
            return 0.0;
    }
}

double cov_element_second_derivative(PelCovContext* ctx, const RandomEffectRecord* rec,
                                     const double* theta, int32_t k, int32_t l, int32_t i,
                                     int32_t j, int32_t ri, int32_t rj, int32_t row_offset) {
    // The derivative is symmetric, so the indices are put in ascending order: (3, 1) becomes (1,
    // 3). The spatial routines count on this order, and the single test of k below then covers
    // both indices.
    if (k > l) {
        const int32_t t = k;
        k = l;
        l = t;
    }
    if (k < 0) return 0.0;
    // No remapping here: CHOL and FA0 keep their own type even while starting values are computed.
    const ElemCall e = prepare(ctx, rec, theta, i, j, ri, rj, row_offset, false);
    switch (family_of(e.type)) {
        // Of the linear family only CHOL has second derivatives.
        case Family::Linear:
            return cov_detail::linear_d2(e, k, l);
        case Family::Hetero:
            return cov_detail::hetero_d2(e, k, l);
        case Family::Spatial:
            return serial_or_spatial(e, 2, k, l);
        case Family::Arma:
            return cov_detail::arma_d2(e, k, l);
        case Family::Factor:
            return cov_detail::factor_d2(e, k, l);
        case Family::Product:
            return cov_detail::product_d2(e, k, l);
        default:
            return 0.0;
    }
}

}  // namespace ovr::peltrax

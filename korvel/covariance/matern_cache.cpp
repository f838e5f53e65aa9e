// SP(MATERN) and SP(MATHSW): the Matern correlation of a scaled distance with
// its derivatives in range and smoothness, through a small cyclic cache of
// recently seen scaled distances. A miss is evaluated at the order it asks
// for and its slot remembers that order, so a hit never returns derivatives
// that were not computed, and irregular sites, whose distances never repeat,
// pay no more for the cache than a linear search of its keys.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "korvel/covariance/kor_cov_caches.h"
#include "korvel/covariance/kor_cov_services.h"

void kor_matern_cache_size(MaternCache* cache, std::int64_t m) {
    const double pairs = 0.5 * static_cast<double>(m) * static_cast<double>(m - 1);
    cache->enabled = cache->fraction > 0.0 && pairs > 100.0 ? 1 : 0;
    cache->slot_count = 0;
    if (!cache->enabled) {
        cache->fraction = 0.0;
        cache->keys = nullptr;
        cache->values = nullptr;
        cache->slot_orders = nullptr;
        return;
    }
    const double slots = std::floor(pairs * cache->fraction);
    cache->slot_count = static_cast<std::int32_t>(std::min(slots, double{kMaternMaxSlots}));
}

namespace {

// Derivatives in x and nu from the evaluation, turned into derivatives in rho
// and nu; writes the six quantities into out.
void chain_rule(const ovr::numeric::MaternEval& ev, double D, double rho, double nu,
                std::int32_t order, std::int32_t subtype, double* out) {
    out[kMaternValue] = ev.value;
    for (int k = 1; k < kMaternSlotWidth; ++k) out[k] = 0.0;
    if (order == 0) return;
    const double Mx = ev.d_d;
    const double Mn = ev.d_nu;
    const double Mxx = order == 2 ? ev.d_d_d : 0.0;
    const double Mxn = order == 2 ? ev.d_nu_d : 0.0;
    const double Mnn = order == 2 ? ev.d_nu_nu : 0.0;
    if (subtype == 10) {
        const double s = D / (rho * rho);
        out[kMaternDRange] = -s * Mx;
        out[kMaternDNu] = Mn;
        if (order == 2) {
            out[kMaternDRangeRange] = s * s * Mxx + (2.0 * s / rho) * Mx;
            out[kMaternDRangeNu] = -s * Mxn;
            out[kMaternDNuNu] = Mnn;
        }
        return;
    }
    const double sn = std::sqrt(nu);
    const double g = -2.0 * D * sn / (rho * rho);
    const double h = D / (rho * sn);
    out[kMaternDRange] = g * Mx;
    out[kMaternDNu] = Mn + h * Mx;
    if (order == 2) {
        out[kMaternDRangeRange] = g * g * Mxx + (4.0 * D * sn / (rho * rho * rho)) * Mx;
        out[kMaternDRangeNu] = g * (Mxn + h * Mxx) - (D / (rho * rho * sn)) * Mx;
        out[kMaternDNuNu] = Mnn + h * (2.0 * Mxn + h * Mxx) - (0.5 * D / (rho * nu * sn)) * Mx;
    }
}

}  // namespace

void kor_matern_value(double D, double rho, double nu, MaternCache* cache, std::int32_t order,
                      std::int32_t* stale, std::int32_t subtype) {
    double x = subtype == 10 ? D / rho : 2.0 * D * std::sqrt(nu) / rho;
    x = std::max(x, kMaternMinScaledDistance);
    const bool use_cache = cache->enabled && cache->slot_count > 0 && cache->keys != nullptr &&
                           cache->values != nullptr && cache->slot_orders != nullptr;
    // The slot this evaluation will fill: the next one, or a slot with the
    // same key held at a lower order.
    std::int32_t slot = -1;
    if (use_cache) {
        if (order > cache->held_order || *stale) {
            *stale = 0;
            cache->held_order = order;
            cache->cached_range = rho;
            cache->cached_smoothness = nu;
            cache->next_slot = 0;
            std::memset(cache->keys, 0, sizeof(double) * cache->slot_count);
            std::memset(cache->values, 0, sizeof(double) * kMaternSlotWidth * cache->slot_count);
            std::memset(cache->slot_orders, 0, cache->slot_count);
        } else {
            for (std::int32_t k = 0; k < cache->slot_count && cache->keys[k] != 0.0; ++k) {
                if (std::fabs(cache->keys[k] - x) >= kMaternKeyTolerance) continue;
                if (cache->slot_orders[k] >= order) {
                    std::memcpy(cache->result, cache->values + k * kMaternSlotWidth,
                                sizeof cache->result);
                    return;
                }
                slot = k;
                break;
            }
            // The slot after the last one filled.
            if (slot < 0 && cache->keys[cache->next_slot] != 0.0) {
                cache->next_slot = (cache->next_slot + 1) % cache->slot_count;
            }
        }
        if (slot < 0) slot = cache->next_slot;
    }
    ovr::numeric::MaternEval& ev = cache->eval;
    ev = ovr::numeric::MaternEval{};
    ev.order = order;
    ev.nu = nu;
    ev.distance = x;
    ev.requested_only = 1;
    cache->evaluations[std::clamp(order, 0, 2)] += 1;
    if (ovr::numeric::matern_correlation(&ev) != 0) {
        KorCovMessageArgs args{};
        args.g[0] = nu;
        args.g[1] = x;
        kor_cov_services()->stop(kMsgMaternFailed, kStatusError, &args);
    }
    chain_rule(ev, D, rho, nu, order, subtype, cache->result);
    if (use_cache) {
        cache->keys[slot] = x;
        cache->slot_orders[slot] = static_cast<std::int8_t>(order);
        std::memcpy(cache->values + slot * kMaternSlotWidth, cache->result, sizeof cache->result);
    }
}

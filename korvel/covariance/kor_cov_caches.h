// The two records the spatial element kernels keep between calls: the cache
// of Matern values per scaled distance, and the rotated-and-stretched metric
// of the geometric anisotropic structures with its derivatives.
#pragma once

#include <cstdint>

#include "common/numeric/matern.h"

struct KorCovStructure;

// Quantities of one Matern evaluation in the structure's parameters, in the
// order a cache slot holds them.
enum KorMaternSlot : int {
    kMaternValue = 0,
    kMaternDNu = 1,
    kMaternDRange = 2,
    kMaternDNuNu = 3,
    kMaternDRangeNu = 4,
    kMaternDRangeRange = 5,
    kMaternSlotWidth = 6,
};

// Scaled distances closer than this share one slot.
inline constexpr double kMaternKeyTolerance = 1.053671212772351e-8;
// The scaled distance is never taken below this.
inline constexpr double kMaternMinScaledDistance = 1e-7;
// At most this many slots per BY group.
inline constexpr std::int32_t kMaternMaxSlots = 500;

struct MaternCache {
    ovr::numeric::MaternEval eval;  // the last evaluation, derivatives in range and smoothness
    double cached_range;
    double cached_smoothness;
    const KorCovStructure* bound_structure;
    double* keys;    // slot_count scaled distances; 0 marks an empty slot
    double* values;  // kMaternSlotWidth doubles per slot
    // slot_count derivative orders: the order each filled slot was evaluated
    // at; a slot answers requests up to that order.
    std::int8_t* slot_orders;
    std::int32_t held_order;
    std::int32_t* param_indices;  // kept by the subject set-up for the estimation
    std::int32_t param_index_count;
    std::int32_t slot_count;
    std::int32_t next_slot;
    double fraction;
    std::uint8_t enabled;
    // Results of the last kor_matern_value call, in the order of KorMaternSlot.
    double result[kMaternSlotWidth];
    // Matern evaluations made through this record, by the order evaluated
    // (hits are not counted).
    std::int64_t evaluations[3];
};

struct AnisoWork {
    const double* params;  // range, scale, angle
    const KorCovStructure* bound_structure;
    double diff[2];
    std::int32_t order;
    std::int32_t* angle_indices;  // kept by the subject set-up for the estimation
    std::int32_t angle_index_count;
    // Six packed 2 x 2 matrices (a11, a21, a22): A, dA/dscale, dA/dangle,
    // d2A/dscale2, d2A/(dscale dangle), d2A/dangle2.
    double metric[18];
};

// Sizes the cache for a BY group whose largest subject (or clean REPEATED
// level) has m observations: decides `enabled` and `slot_count`. The caller
// allocates keys, values and slot_orders (slot_count doubles, 6 slot_count
// doubles and slot_count bytes, zeroed) when slot_count > 0.
void kor_matern_cache_size(MaternCache* cache, std::int64_t m);

// Fills cache->result with the Matern correlation of distance D at range rho
// and smoothness nu and, for order 1 or 2, its derivatives in rho and nu.
// subtype 10 is SP(MATERN) (x = D / rho), 11 SP(MATHSW) (x = 2 D sqrt(nu) / rho).
// A miss is evaluated at the requested order, as without the cache, so
// distances that never repeat cost no more evaluations, nor higher orders,
// than no cache; a slot found at a lower order is evaluated again and
// raised in place. A failed evaluation issues 337/913 and ends the step
// with 1012.
void kor_matern_value(double D, double rho, double nu, MaternCache* cache, std::int32_t order,
                      std::int32_t* stale, std::int32_t subtype);

// The anisotropic correlation of the pair whose differences are in work->diff
// (order 0 in work->order), its derivative in parameter i (order 1) or its
// second derivative in parameters i and j (order 2). Parameters count within
// the structure: with a variance 0 is the variance, then range, scale, angle.
// subtype 13 EXPGA, 14 GAUGA, 15 SPHGA.
double kor_aniso_distance(std::int32_t i, std::int32_t j, std::int32_t has_variance,
                          AnisoWork* work, std::int32_t* stale, std::int32_t subtype);

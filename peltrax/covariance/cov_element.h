// Element (i, j) of a covariance structure at the parameter slice theta, and
// its first and second partial derivatives in the slice's parameters.
//
// i, j: row and column within the block (either order). ri, rj: coordinate
// rows of the two observations relative to row_offset (SP only reads them).
// k, l: parameter indices within the slice; second derivatives are symmetric
// in k and l. An index outside the structure's parameters gives 0. The only
// state written is the SP(POWA) scratch of the covariance context.
#pragma once

#include <cstdint>

#include "peltrax/covariance/cov_records.h"

namespace ovr::peltrax {

double cov_element(PelCovContext* ctx, const RandomEffectRecord* rec, const double* theta,
                   int32_t i, int32_t j, int32_t ri, int32_t rj, int32_t row_offset);

double cov_element_derivative(PelCovContext* ctx, const RandomEffectRecord* rec,
                              const double* theta, int32_t k, int32_t i, int32_t j, int32_t ri,
                              int32_t rj, int32_t row_offset);

double cov_element_second_derivative(PelCovContext* ctx, const RandomEffectRecord* rec,
                                     const double* theta, int32_t k, int32_t l, int32_t i,
                                     int32_t j, int32_t ri, int32_t rj, int32_t row_offset);

// The Matern correlation of distance d with range a and smoothness nu, and
// by order its first (1) or first and second (2) derivatives in (nu, a),
// through the record's cache; 0 on success (the result is in
// cache->result), 1 when the correlation cannot be computed.
int32_t matern_value(PelCovContext* ctx, double d, double a, double nu, MaternCache* cache,
                     int32_t order);
// Empties the cache and gives its nodes back.
void matern_cache_clear(MaternCache* cache, HostPool* pool);
// The byte limit of a Matern cache: a quarter of the memory the host
// reports (kilobytes) less one node of order 2; 16 MB when the host
// reports none.
int64_t matern_cache_capacity(int32_t available_kilobytes);
// The builders' check at the first subject of a pass: for each GROUP= level
// compares (range, smoothness) with the pair the cache keeps and asks for a
// reset when either differs or nothing is cached yet.
void matern_cache_check(MaternCache* cache, const double* const* level_params, int32_t levels);
// The same check for a record of the model: its levels' (range, smoothness)
// from the covariance-parameter vector, after the leading variance.
void matern_cache_check_record(const PelCovContext* ctx, const RandomEffectRecord& rec);

}  // namespace ovr::peltrax

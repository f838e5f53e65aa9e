// The sparse library's ordering and symbolic factor in the form the KORVEL
// driver's entry table takes them.
#pragma once

#include <cstdint>

// Minimum-degree ordering (fast path) of a symmetric pattern; lists[0] order,
// lists[1] position, lists[2..3] the elimination lists' counts and heads, their
// entries in storage that grows with the fill. 0 (*room = the estimated
// length of the factor), or non-zero when the fill outgrows 32-bit entry
// numbers. The fast path's work area is taken and given back here.
int32_t kor_sparse_order_entry(int32_t n, int32_t* room, const int32_t* pattern, int32_t* lists[5]);

// The factor pattern of an order; 0 (room = its length) or 1 (room too small).
int32_t kor_sparse_symbolic_entry(int32_t n, int32_t* room, const int32_t* pattern,
                                  const int32_t* order, int32_t* position, int32_t* work,
                                  int32_t* factor_pattern);

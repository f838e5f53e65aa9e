// The nesting order of the SUBJECT= effects of the RANDOM statements.
#pragma once

#include <cstdint>
#include <functional>

namespace ovr::peltrax {

// `contains(later, earlier)` answers the containment of two SUBJECT= effects:
// 0 same, 1 the first contains the second, anything else not.
using ContainsFn = std::function<int(int32_t later, int32_t earlier)>;

// Leaves in `order` the first order of effects 0..n-1, in lexicographic order
// of the index permutation, in which each effect contains or equals the one
// before it. Returns false (order left as the identity) when no order nests.
// No count of the n! orders is ever formed, and a prefix that cannot nest is
// never extended, so thirteen or more effects are searched as well as four.
bool nested_subject_order(int32_t n, const ContainsFn& contains, int32_t* order);

}  // namespace ovr::peltrax

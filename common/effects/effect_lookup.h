// Finding effects and elements, and comparing variable lists as sets.
#pragma once

#include <cstdint>
#include <cstring>

#include "common/effects/model_desc.h"

namespace ovr::effects {

inline constexpr int kSetEqual = 0;
inline constexpr int kSetContained = -1;  // a is contained in b
inline constexpr int kSetContains = 1;    // b is contained in a
inline constexpr int kSetUnrelated = 999;

// 1 when b is given and the four lists of both terms agree element by element.
int terms_equal(const EffectTerm& a, const EffectTerm* b);

// Finds the effect of a term; see the model's member copies. Returns 1 when found.
int find_effect(const EffectTerm& term, const ModelDesc& md, const int32_t* selected,
                int32_t* index, int32_t* count);

// Set comparison (exact for arrays without repeats).
int compare_sets(const void* a, int32_t na, const void* b, int32_t nb, int32_t size);
// Multiset comparison.
int compare_int_sets(const void* a, int32_t na, const void* b, int32_t nb, int32_t size);

int32_t count_element(const void* array, int32_t count, const void* key, int32_t size);
// Position of the first equal element; the count when there is none.
int32_t find_element(const void* array, int32_t count, const void* key, int32_t size);
// Pairs of equal elements (i of a, j of b) in order; returns their number.
int32_t match_element_pairs(const void* a, int32_t na, int32_t* out_a, const void* b, int32_t nb,
                            int32_t* out_b, int32_t size);

// The level of a member of constructed variable cv at its column L: L
// itself for a lag; for a multimember or a collection the level of the
// member (a position in cv.class_vars, or with by_variable a CLASS-table
// index) that column L stands for, -1 when it stands for none of its levels
// (or for a continuous member); -1 for the other kinds.
int32_t constructed_level_index(const ModelDesc& md, const ConstructedVar& cv, int32_t L, int32_t member,
                                bool by_variable);

// 1 when combination a of effect A and combination b of effect B agree on
// the CLASS variables they share, directly or as members of their
// constructed variables; 0 at the first disagreement.
int levels_agree(const ModelDesc& md, const EffectEntry& A, int32_t a, const EffectEntry& B, int32_t b);

inline int compare_sets(const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
    return compare_sets(a.data(), int32_t(a.size()), b.data(), int32_t(b.size()), 4);
}
inline int compare_int_sets(const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
    return compare_int_sets(a.data(), int32_t(a.size()), b.data(), int32_t(b.size()), 4);
}

}  // namespace ovr::effects

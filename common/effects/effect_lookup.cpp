#include "common/effects/effect_lookup.h"

namespace ovr::effects {

namespace {

const unsigned char* at(const void* a, int32_t i, int32_t size) {
    return static_cast<const unsigned char*>(a) + std::size_t(i) * std::size_t(size);
}

int set_result(int32_t m, int32_t na, int32_t nb) {
    if (m == na) return m >= nb ? kSetEqual : kSetContained;
    return m >= nb ? kSetContains : kSetUnrelated;
}

}  // namespace

int terms_equal(const EffectTerm& a, const EffectTerm* b) {
    if (b == nullptr) return 0;
    return a.cont_items == b->cont_items && a.cross_items == b->cross_items &&
                   a.nest_items == b->nest_items && a.nestv_items == b->nestv_items
               ? 1
               : 0;
}

int find_effect(const EffectTerm& term, const ModelDesc& md, const int32_t* selected,
                int32_t* index, int32_t* count) {
    *index = -1;
    *count = 0;
    bool matched_before = false;
    for (int32_t i = 0; i < int32_t(md.effects.size()); ++i) {
        const EffectEntry& e = md.effects[std::size_t(i)];
        bool match;
        if (e.term != nullptr) {
            match = terms_equal(*e.term, &term) != 0;
        } else {
            match = int32_t(e.name.size()) == term.name_len &&
                    e.name.compare(0, e.name.size(), term.name, 0, std::size_t(term.name_len)) == 0;
        }
        if (!match) {
            if (matched_before) break;
            continue;
        }
        const bool qualifies = !e.is_copy || (selected != nullptr && selected[i] > 0);
        if (qualifies) {
            if (*index != -1) break;
            *index = i;
        }
        ++*count;
        matched_before = true;
    }
    return *index != -1 ? 1 : 0;
}

int32_t count_element(const void* array, int32_t count, const void* key, int32_t size) {
    int32_t n = 0;
    for (int32_t i = 0; i < count; ++i)
        n += std::memcmp(at(array, i, size), key, std::size_t(size)) == 0;
    return n;
}

int32_t find_element(const void* array, int32_t count, const void* key, int32_t size) {
    for (int32_t i = 0; i < count; ++i) {
        if (std::memcmp(at(array, i, size), key, std::size_t(size)) == 0) return i;
    }
    return count;
}

int compare_sets(const void* a, int32_t na, const void* b, int32_t nb, int32_t size) {
    int32_t m = 0;
    for (int32_t i = 0; i < na; ++i) m += find_element(b, nb, at(a, i, size), size) < nb;
    return set_result(m, na, nb);
}

int compare_int_sets(const void* a, int32_t na, const void* b, int32_t nb, int32_t size) {
    int32_t m = 0;
    for (int32_t i = 0; i < na; ++i) {
        const void* key = at(a, i, size);
        m += count_element(a, na, key, size) == count_element(b, nb, key, size);
    }
    return set_result(m, na, nb);
}

int32_t match_element_pairs(const void* a, int32_t na, int32_t* out_a, const void* b, int32_t nb,
                            int32_t* out_b, int32_t size) {
    int32_t n = 0;
    for (int32_t i = 0; i < na; ++i) {
        for (int32_t j = 0; j < nb; ++j) {
            if (std::memcmp(at(a, i, size), at(b, j, size), std::size_t(size)) != 0) continue;
            if (out_a != nullptr) out_a[n] = i;
            if (out_b != nullptr) out_b[n] = j;
            ++n;
        }
    }
    return n;
}

}  // namespace ovr::effects

/*
 * Looks up effects and array elements, compares variable lists as sets, and decides whether two
 * level combinations are compatible. The element routines work on raw bytes of a given size, and
 * the rest builds on them: a search that fails returns the array's count, which callers test for.
 * For compatibility, a combination number is first decoded into CLASS levels and constructed
 * columns, and a constructed column is then translated back into the level of one of its members.
 */
#include "common/effects/effect_lookup.h"

#include <algorithm>

namespace ovr::effects {

namespace {

const unsigned char* at(const void* a, int32_t i, int32_t size) {
    return static_cast<const unsigned char*>(a) + std::size_t(i) * std::size_t(size);
}

// m is the number of elements of a that matched. With na = 2, nb = 3 and m = 2, a is contained in
// b; two empty arrays give m = 0 and count as equal.
int set_result(int32_t m, int32_t na, int32_t nb) {
    if (m == na) return m >= nb ? kSetEqual : kSetContained;
    return m >= nb ? kSetContains : kSetUnrelated;
}

}  // namespace

int terms_equal(const EffectTerm& a, const EffectTerm* b) {
    if (b == nullptr) return 0;
    // Order matters, so A*B and B*A are different terms here even though they cross the same
    // variables.
    return a.cont_items == b->cont_items && a.cross_items == b->cross_items &&
                   a.nest_items == b->nest_items && a.nestv_items == b->nestv_items
               ? 1
               : 0;
}

int find_effect(const EffectTerm& term, const ModelDesc& md, const int32_t* selected,
                int32_t* index, int32_t* count) {
    *index = -1;
    *count = 0;
    // Entries of one term stand next to each other, so the scan ends at the first mismatch after a
    // match.
    bool matched_before = false;
    for (int32_t i = 0; i < int32_t(md.effects.size()); ++i) {
        const EffectEntry& e = md.effects[std::size_t(i)];
        bool match;
        if (e.term != nullptr) {
            match = terms_equal(*e.term, &term) != 0;
        } else {
            // An entry without a term, such as the hidden intercept, can only be recognised by its
            // name, and here letter case counts.
            match = int32_t(e.name.size()) == term.name_len &&
                    e.name.compare(0, e.name.size(), term.name, 0, std::size_t(term.name_len)) == 0;
        }
        if (!match) {
            if (matched_before) break;
            continue;
        }
        // A first entry qualifies by itself, a copy only when it is selected. A second qualifying
        // entry ends the count: for three entries with no selection the count is 3, but if the
        // second is selected it is 1, the entries from *index up to the next qualifying one.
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
    // Each element of a is looked up on its own, so repeats are counted again: {1,1} against {1,2}
    // gives m = 2 and comes out as equal. Use compare_int_sets where repeats can occur.
    for (int32_t i = 0; i < na; ++i) m += find_element(b, nb, at(a, i, size), size) < nb;
    return set_result(m, na, nb);
}

int compare_int_sets(const void* a, int32_t na, const void* b, int32_t nb, int32_t size) {
    int32_t m = 0;
    for (int32_t i = 0; i < na; ++i) {
        const void* key = at(a, i, size);
        // An element matches only if it occurs equally often in both arrays. {1,1} is contained in
        // {1,1,2}, while {1,2} against {1,1,2} matches only the 2 and is unrelated.
        m += count_element(a, na, key, size) == count_element(b, nb, key, size);
    }
    return set_result(m, na, nb);
}

int32_t match_element_pairs(const void* a, int32_t na, int32_t* out_a, const void* b, int32_t nb,
                            int32_t* out_b, int32_t size) {
    // Repeats produce every pairing: {5,5} against {5} gives (0,0) and (1,0). Output arrays may
    // need room for na * nb entries; passing null for both just counts.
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

namespace {

// The CLASS levels of combination a of effect e (crossed, then nested).
const int32_t* combination_levels(const EffectEntry& e, int32_t a) {
    // A row of the combination table starts with one column per constructed reference, which are
    // skipped to reach the levels.
    if (!e.combination_table.empty() && e.combination_width > 0)
        return e.combination_table.data() + std::size_t(a) * std::size_t(e.combination_width) +
               std::size_t(e.construct_ref_count());
    // Without a table the CLASS combinations vary fastest, so the remainder picks the level row
    // and construct_column takes the quotient. With 3 CLASS combinations, a = 7 means level row 1
    // and constructed column 2.
    const int32_t B = std::max(1, e.class_combinations);
    return e.level_table.data() + std::size_t(a % B) * std::size_t(e.class_count());
}

// The column of the k-th constructed variable of e in combination a.
int32_t construct_column(const EffectEntry& e, int32_t a, int32_t k) {
    // A row no wider than the CLASS block has no constructed columns to read, so the column is
    // then computed from a.
    if (!e.combination_table.empty() && e.combination_width > e.class_count())
        return e.combination_table[std::size_t(a) * std::size_t(e.combination_width) + std::size_t(k)];
    return e.class_count() > 0 && e.class_combinations != 0 ? a / e.class_combinations : a;
}

bool has_class_members(const ConstructedVar& cv) { return !cv.class_vars.empty(); }

int32_t member_position(const ConstructedVar& cv, int32_t member, bool by_variable) {
    // Here member is already a position in the variable's own list and only needs a range check;
    // otherwise it is a CLASS-table index that has to be searched for.
    if (!by_variable) return member >= 0 && member < int32_t(cv.class_vars.size()) ? member : -1;
    const int32_t at = find_element(cv.class_vars.data(), int32_t(cv.class_vars.size()), &member, 4);
    return at < int32_t(cv.class_vars.size()) ? at : -1;
}

}  // namespace

int32_t constructed_level_index(const ModelDesc& md, const ConstructedVar& cv, int32_t L, int32_t member,
                                bool by_variable) {
    if (cv.kind == kKindLag) return L;
    if (cv.kind == kKindMultimember) {
        const int32_t m = member_position(cv, member, by_variable);
        if (m < 0 || std::size_t(m) >= cv.member_work.size()) return -1;
        const std::vector<int32_t>& columns = cv.member_work[std::size_t(m)];
        // member_work holds the column for each level of the member, so this is the reverse lookup
        // from column to level.
        for (std::size_t level = 0; level < columns.size(); ++level)
            if (columns[level] == L) return int32_t(level);
        return -1;
    }
    if (cv.kind == kKindCollection) {
        const int32_t E = int32_t(cv.cont_vars.size());
        // Continuous members take the first E columns, one each, and have no levels.
        if (L < E) return -1;
        const int32_t m = member_position(cv, member, by_variable);
        if (m < 0) return -1;
        int32_t at = L - E;
        // CLASS members follow one after another, and at is reduced by each block passed. With E =
        // 1 and widths 3 and 2, L = 5 starts at 4, passes the first block and lands on position 1
        // of the second.
        for (int32_t k = 0; k < int32_t(cv.class_vars.size()); ++k) {
            const ModelVarEntry& v = md.class_vars[std::size_t(cv.class_vars[std::size_t(k)])];
            // Reduced coding gives a variable one column fewer than it has levels.
            const int32_t width = std::max(0, md.reduced() ? v.level_count - 1 : v.level_count);
            if (at < width) {
                if (k != m) return -1;
                // The reference level has no column, so positions from it onwards shift up by one.
                // With three levels and reference level 1, columns 0 and 1 stand for levels 0 and
                // 2.
                return md.reduced() && at >= v.ref_level ? at + 1 : at;
            }
            at -= width;
        }
        return -1;
    }
    return -1;
}

int levels_agree(const ModelDesc& md, const EffectEntry& A, int32_t a, const EffectEntry& B, int32_t b) {
    const int32_t* ra = A.class_count() > 0 ? combination_levels(A, a) : nullptr;
    const int32_t* rb = B.class_count() > 0 ? combination_levels(B, b) : nullptr;
    // Level of CLASS variable v in a row of effect e.
    const auto level_in = [](const EffectEntry& e, const int32_t* row, int32_t v) {
        const int32_t at = find_element(e.class_vars.data(), e.class_count(), &v, 4);
        // The fallback is -2 because -1 already means that a column stands for no level of the
        // member.
        return at < e.class_count() ? row[at] : -2;
    };
    // CLASS variables of X against the members of Y's constructed variables.
    const auto class_against_members = [&](const EffectEntry& X, const int32_t* rx, const EffectEntry& Y,
                                           int32_t y, bool lags_too) {
        for (int32_t k = 0; k < Y.construct_ref_count(); ++k) {
            const ConstructedVar& cv = md.constructs[std::size_t(Y.construct_refs[std::size_t(k)])];
            if (!has_class_members(cv)) continue;
            // A lag column is no level of a CLASS variable, so it can't be compared with one
            // directly. Both calls below pass false and so leave lags out.
            if (cv.kind == kKindLag ? !lags_too : cv.kind != kKindMultimember && cv.kind != kKindCollection)
                continue;
            const int32_t col = construct_column(Y, y, k);
            for (int32_t v : X.class_vars) {
                if (find_element(cv.class_vars.data(), int32_t(cv.class_vars.size()), &v, 4) >=
                    int32_t(cv.class_vars.size()))
                    continue;
                const int32_t lv = constructed_level_index(md, cv, col, v, true);
                // A column that stands for no level of v says nothing about it and can't cause a
                // disagreement.
                if (lv != -1 && lv != level_in(X, rx, v)) return false;
            }
        }
        return true;
    };
    // CLASS variables held by both effects are compared directly; those held by just one of them
    // don't restrict anything.
    if (ra != nullptr) {
        if (rb != nullptr)
            for (int32_t k = 0; k < A.class_count(); ++k) {
                const int32_t v = A.class_vars[std::size_t(k)];
                const int32_t at = find_element(B.class_vars.data(), B.class_count(), &v, 4);
                if (at < B.class_count() && ra[k] != rb[at]) return 0;
            }
        if (!class_against_members(A, ra, B, b, false)) return 0;
    } else if (rb != nullptr) {
        if (!class_against_members(B, rb, A, a, false)) return 0;
    }
    for (int32_t i = 0; i < A.construct_ref_count(); ++i) {
        const int32_t pi = A.construct_refs[std::size_t(i)];
        const ConstructedVar& P = md.constructs[std::size_t(pi)];
        if (!has_class_members(P)) continue;
        for (int32_t j = 0; j < B.construct_ref_count(); ++j) {
            const int32_t qj = B.construct_refs[std::size_t(j)];
            const ConstructedVar& Q = md.constructs[std::size_t(qj)];
            // Lags are compared only with lags, since their index is the column itself while the
            // other kinds yield member levels.
            if (!has_class_members(Q) || (P.kind == kKindLag) != (Q.kind == kKindLag)) continue;
            const int32_t ca = construct_column(A, a, i), cb = construct_column(B, b, j);
            for (int32_t v : P.class_vars) {
                if (find_element(Q.class_vars.data(), int32_t(Q.class_vars.size()), &v, 4) >=
                    int32_t(Q.class_vars.size()))
                    continue;
                const int32_t la = constructed_level_index(md, P, ca, v, true);
                const int32_t lb = constructed_level_index(md, Q, cb, v, true);
                // For the same constructed variable even -1 against a real level is a
                // disagreement. Collections are exempt, because each of their columns belongs to a
                // single member and gives -1 for all others; they follow the looser rule, where
                // both sides need a level.
                if (pi == qj && P.kind != kKindCollection) {
                    if (la != lb) return 0;
                } else if (la != -1 && lb != -1 && la != lb) {
                    return 0;
                }
            }
        }
    }
    return 1;
}

}  // namespace ovr::effects

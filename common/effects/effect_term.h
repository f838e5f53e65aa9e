// One parsed effect: its variable lists in canonical order, and the rules by
// which entries enter them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace ovr::effects {

// Codes of list entries: 0 or more a variable position; -2 - k the k-th new
// name; -10000000 - k the k-th EFFECT-statement name.
inline constexpr int32_t kNewNameFirst = -2;
inline constexpr int32_t kNewNameLast = -9999999;
inline constexpr int32_t kEffectNameFirst = -10000000;

inline constexpr int32_t new_name_code(int32_t k) { return kNewNameFirst - k; }
inline constexpr int32_t effect_name_code(int32_t k) { return kEffectNameFirst - k; }
inline constexpr bool is_effect_name_code(int32_t c) { return c <= kEffectNameFirst; }
inline constexpr bool is_new_name_code(int32_t c) {
    return c <= kNewNameFirst && c > kEffectNameFirst;
}

// List kinds of add_term_variable.
inline constexpr int32_t kListContinuous = 1;
inline constexpr int32_t kListCrossed = 2;
inline constexpr int32_t kListNesting = 3;
inline constexpr int32_t kListNestedValue = 4;
inline constexpr int32_t kListNewName = 5;
inline constexpr int32_t kListEffectName = 6;

inline constexpr int32_t kVoidTerm = -1;  // last_nest of a term nested by two values
inline constexpr std::size_t kNestValueBytes = 16;

inline constexpr int32_t kMarkerAllParms = 2;

using NestValue = std::array<char, kNestValueBytes>;

struct EffectTerm {
    EffectTerm* next = nullptr;
    std::vector<int32_t> cont_items;
    std::vector<int32_t> cross_items;
    // The crossed entries in the order the statement wrote them (cross_items
    // is sorted; terms written A*B and B*A are one effect).
    std::vector<int32_t> written_cross;
    std::vector<int32_t> nest_items;
    std::vector<int32_t> nestv_items;
    std::vector<NestValue> nestv_values;
    int32_t last_nest = 0;
    int32_t marker = 0;
    std::string name;
    int32_t name_len = 0;

    int32_t variable_count() const {
        return int32_t(cont_items.size() + cross_items.size() + nest_items.size());
    }
    bool empty() const { return variable_count() == 0 && nestv_items.empty(); }
};

// True when code a goes before code b in a list: the codes below -1 first in
// descending order, then the positions in ascending order.
bool code_precedes(int32_t a, int32_t b);

// Inserts a code into the list of the given kind (value: for kind 4 only).
void add_term_variable(int32_t code, EffectTerm* term, int32_t kind, const NestValue* value);

// 0 when the two terms are the same effect, else a value whose sign orders them.
int compare_effect_terms(const EffectTerm& a, const EffectTerm& b);

// Frees a term allocated with new (lists included).
void free_effect_term(EffectTerm* term);

// The trace dump of a term (the lines the DEBUG "SEM" setting asks for).
std::string dump_effect_term(const EffectTerm& term);

}  // namespace ovr::effects

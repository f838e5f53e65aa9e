/*
 * Keeps the variable lists of an effect in one canonical order, so that terms written differently
 * can be recognised as the same effect by a plain walk through their lists. add_term_variable
 * picks the list for a kind, settles duplicates and inserts where code_precedes says;
 * compare_effect_terms relies on that order. nestv_items and nestv_values run in parallel, so both
 * must change at the same index.
 */
#include "common/effects/effect_term.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace ovr::effects {

// Gives the order -2, -3, ..., -10000000, ..., then -1, 0, 1 and up. Equal codes yield false both
// ways, which lets an insertion land after its equals.
bool code_precedes(int32_t a, int32_t b) {
    const bool a_neg = a < -1;
    const bool b_neg = b < -1;
    if (a_neg != b_neg) return a_neg;
    return a_neg ? a > b : a < b;
}

namespace {

// New names share the continuous list and effect names the crossed one; a kind not listed falls
// through to the nested-value list.
std::vector<int32_t>& list_of(EffectTerm* term, int32_t kind) {
    switch (kind) {
        case kListContinuous:
        case kListNewName:
            return term->cont_items;
        case kListCrossed:
        case kListEffectName:
            return term->cross_items;
        case kListNesting:
            return term->nest_items;
        default:
            return term->nestv_items;
    }
}

// Length decides before content: {5} sorts before {1, 2}, and {1, 9} before {2, 3}.
int compare_lists(const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
    if (a.size() != b.size()) return a.size() > b.size() ? 1 : -1;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
    }
    return 0;
}

}  // namespace

void add_term_variable(int32_t code, EffectTerm* term, int32_t kind, const NestValue* value) {
    std::vector<int32_t>& list = list_of(term, kind);
    // Continuous code 3 added twice gives {3, 3}, while crossed code 3 added twice stays {3}.
    const bool repeats_kept = is_effect_name_code(code) || kind == kListContinuous ||
                              kind == kListNewName || kind == kListEffectName;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i] == code) {
            if (repeats_kept) continue;
            // The same variable nested at a second, different value marks the term void; the value
            // stored first stays. A null value counts as 16 zero bytes.
            if (kind == kListNestedValue) {
                NestValue given{};
                if (value != nullptr) given = *value;
                if (std::memcmp(term->nestv_values[i].data(), given.data(), kNestValueBytes) != 0)
                    term->last_nest = kVoidTerm;
            }
            return;
        }
    }
    // After any equal entries: before the first entry the code strictly precedes.
    std::size_t insert_at = list.size();
    // In {-2, 0, 4}, code 2 goes in before 4 and code -3 before 0.
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (code_precedes(code, list[i])) {
            insert_at = i;
            break;
        }
    }
    list.insert(list.begin() + std::ptrdiff_t(insert_at), code);
    // Effect names enter cross_items too but are not recorded here, and a dropped duplicate has
    // already returned above.
    if (kind == kListCrossed) term->written_cross.push_back(code);
    if (kind == kListNestedValue) {
        NestValue given{};
        if (value != nullptr) given = *value;
        term->nestv_values.insert(term->nestv_values.begin() + std::ptrdiff_t(insert_at), given);
    }
}

// written_cross, name and last_nest take no part, so the written order of crossed variables makes
// no difference.
int compare_effect_terms(const EffectTerm& a, const EffectTerm& b) {
    if (int c = compare_lists(a.cont_items, b.cont_items)) return c;
    if (int c = compare_lists(a.cross_items, b.cross_items)) return c;
    if (int c = compare_lists(a.nest_items, b.nest_items)) return c;
    if (int c = compare_lists(a.nestv_items, b.nestv_items)) return c;
    if (a.nestv_values.size() != b.nestv_values.size())
        return a.nestv_values.size() > b.nestv_values.size() ? 1 : -1;
    for (std::size_t i = 0; i < a.nestv_values.size(); ++i) {
        const int c =
            std::memcmp(a.nestv_values[i].data(), b.nestv_values[i].data(), kNestValueBytes);
        if (c != 0) return c > 0 ? 1 : -1;
    }
    if (a.marker != b.marker) return a.marker > b.marker ? 1 : -1;
    return 0;
}

// Frees this one term; next is not followed, so a chain must be walked by the caller.
void free_effect_term(EffectTerm* term) { delete term; }

std::string dump_effect_term(const EffectTerm& term) {
    std::string out =
        "\n    Effect " + term.name.substr(0, std::size_t(std::max(0, term.name_len))) + ": ";
    if (term.marker > 1) out += term.marker == kMarkerAllParms ? "ALL_PARMS" : "_RESPONSE_";
    out += '\n';
    const auto section = [&out](const char* label, const std::vector<int32_t>& list) {
        if (list.empty()) return;
        out += label;
        char buf[32];
        for (int32_t v : list) {
            std::snprintf(buf, sizeof buf, "%5d", v);
            out += buf;
        }
        out += '\n';
    };
    section(" Cont  vars:", term.cont_items);
    section(" Cross vars:", term.cross_items);
    section(" Nest  vars:", term.nest_items);
    section(" Nestv vars:", term.nestv_items);
    if (!term.nestv_values.empty()) {
        out += " Nestv values:";
        // Appended by length, since a value may fill all 16 bytes without a terminator.
        for (const NestValue& v : term.nestv_values) out.append(v.data(), kNestValueBytes);
        out += '\n';
    }
    return out;
}

}  // namespace ovr::effects

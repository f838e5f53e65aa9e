/*
 * Builds the display name of an effect from its variable lists and compares names without regard
 * to case. Item codes are first resolved to text, then the names are shortened evenly until the
 * whole fits the width limit, and finally they are joined with "*" and brackets. If there are too
 * many parts, or even one-character names don't fit, a message is issued and a fixed replacement
 * name is used.
 */
#include "common/effects/effect_names.h"

#include <algorithm>
#include <cctype>

namespace ovr::effects {

// Special codes count down from their first value, so the difference is the index into the name
// list. A code outside its list yields an empty text instead of an error.
std::string component_text(const EffectParseState& state, const EffectParseEnv& env, int32_t list,
                           int32_t code) {
    if (is_effect_name_code(code)) {
        const std::size_t k = std::size_t(kEffectNameFirst - code);
        return k < state.effect_names.size() ? state.effect_names[k] : std::string();
    }
    if (is_new_name_code(code)) {
        const std::size_t k = std::size_t(kNewNameFirst - code);
        return k < state.new_names.size() ? state.new_names[k] : std::string();
    }
    const std::vector<std::string>& names = list == 2 ? env.class_names : env.continuous_names;
    return code >= 0 && std::size_t(code) < names.size() ? names[std::size_t(code)] : std::string();
}

namespace {

struct Component {
    std::string text;
    int32_t width = 0;
};

void set_long_name(EffectTerm* term, EffectParseEnv& env) {
    env.messages(kCatalogueEffects, kMsgLongName);
    term->name = kLongNameEffect;
    term->name_len = int32_t(term->name.size());
}

}  // namespace

void build_effect_name(EffectTerm* term, const EffectParseState& state, EffectParseEnv& env) {
    // Each nesting value counts as two parts towards the limit, although values are not written
    // into the name.
    const int32_t parts = term->variable_count() + 2 * int32_t(term->nestv_items.size());
    if (parts >= kLongNameParts) {
        set_long_name(term, env);
        return;
    }
    std::vector<Component> comps;
    for (int32_t c : term->cont_items) comps.push_back({component_text(state, env, 1, c), 0});
    for (int32_t c : term->cross_items) comps.push_back({component_text(state, env, 2, c), 0});
    for (int32_t c : term->nest_items) comps.push_back({component_text(state, env, 2, c), 0});
    int32_t total = 0;
    int32_t largest = 0;
    for (Component& c : comps) {
        c.width = int32_t(c.text.size());
        // One extra character per name covers its separator. With nesting the last one becomes the
        // closing bracket, as in A(B) with 4 characters; without it the final "*" is dropped,
        // hence the correction below.
        total += c.width + 1;
        largest = std::max(largest, c.width);
    }
    const bool has_nest = !term->nest_items.empty();
    if (!has_nest && !comps.empty()) total -= 1;

    const int32_t width = state.name_width;
    int32_t allowed = largest;
    // Each pass lowers the cap by one and trims the names above it, front to back, stopping as
    // soon as the total fits. Widths 6 and 3 with a limit of 8 start at 10; two passes cut the
    // first name to 4 and leave the second whole.
    while (total > width && allowed > 1) {
        --allowed;
        for (Component& c : comps) {
            if (total <= width) break;
            if (c.width > allowed) {
                c.width = allowed;
                --total;
            }
        }
    }
    if (total > width) {
        set_long_name(term, env);
        return;
    }
    std::string name;
    if (comps.empty()) {
        name = kInterceptName;
    } else {
        const std::size_t n_lead = term->cont_items.size() + term->cross_items.size();
        for (std::size_t i = 0; i < comps.size(); ++i) {
            if (i == n_lead && has_nest) {
                // The "*" after the last leading name turns into the bracket; with nested names
                // alone there is nothing to replace, so it is added.
                if (!name.empty() && name.back() == '*')
                    name.back() = '(';
                else
                    name += '(';
            }
            name += comps[i].text.substr(0, std::size_t(comps[i].width));
            name += '*';
        }
        if (has_nest)
            name.back() = ')';
        else
            name.pop_back();
    }
    term->name = name;
    term->name_len = int32_t(name.size());
}

bool names_equal(const std::string& a, const std::string& b) {
    // Lengths must agree exactly, so trailing blanks make two names different.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

}  // namespace ovr::effects

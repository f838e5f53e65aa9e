/*
 * Turns a parsed effect chain into the model's effect entries and works out the printed widths of
 * CLASS levels. Each term is copied into an entry, its EFFECT-statement codes are split off into
 * references to constructed variables, and the remaining positions are checked against the model's
 * tables. A term that names split statements then fans out into one entry per member combination,
 * each with its own composed name. Entries keep a pointer to their term, so the chain has to
 * outlive them.
 */
#include "common/effects/effect_list_build.h"

#include <algorithm>
#include <cctype>

#include "common/effects/effect_names.h"

namespace ovr::effects {

namespace {

// Trailing blanks and letter case are ignored. The length test must come before the loop, which
// indexes the constant by the same position.
bool equals_intercept(const std::string& name) {
    std::string t = name;
    while (!t.empty() && t.back() == ' ') t.pop_back();
    if (t.size() != 9) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(t[i])) !=
            std::toupper(static_cast<unsigned char>(kInterceptName[i])))
            return false;
    }
    return true;
}

}  // namespace

// Zero gives the fixed default and a positive option is taken as it is. A negative one derives the
// width from the variable: a format with its own width wins, a format without one falls back to
// the default width, and an unformatted variable uses its length or the numeric width. Without a
// variable the result is -1.
int32_t class_level_width(const HostVarDescriptor* var, int32_t option) {
    constexpr int32_t kDefaultWidth = 16;
    constexpr int32_t kNumericWidth = 12;
    if (option == 0) return kDefaultWidth;
    if (option > 0) return option;
    if (var == nullptr) return -1;
    if (var->format_name_length > 0 || var->format_width > 0)
        return var->format_width > 0 ? var->format_width : var->default_width;
    return var->type == kHostVarCharacter ? var->length : kNumericWidth;
}

void apply_class_level_widths(ModelDesc& md, int32_t option) {
    md.level_width_option = option;
    md.level_width_max = 0;
    md.level_width_total = 0;
    // Offsets are running sums of the widths before each variable. A width of -1 counts as zero so
    // that it can't pull later offsets back: widths 8, -1, 12 give offsets 0, 8, 8 and a total of
    // 20.
    for (ModelVarEntry& e : md.class_vars) {
        e.level_width = class_level_width(e.var, option);
        e.level_text_offset = md.level_width_total;
        md.level_width_total += std::max(e.level_width, 0);
        md.level_width_max = std::max(md.level_width_max, e.level_width);
    }
}

void init_effect_entry(EffectEntry& entry, const EffectTerm& term) {
    entry.term = &term;
    entry.cont_vars = term.cont_items;
    entry.cross_vars = term.cross_items;
    entry.nest_vars = term.nest_items;
    entry.class_vars = term.cross_items;
    // Crossed positions come first, then nested ones. The level rows read in levels_agree follow
    // this same order.
    entry.class_vars.insert(entry.class_vars.end(), term.nest_items.begin(), term.nest_items.end());
    const std::string name = term.name.substr(0, std::size_t(std::max(0, term.name_len)));
    // Any spelling of the intercept is stored in its one standard form, so later exact comparisons
    // of entry names can match it.
    entry.name = equals_intercept(name) ? std::string(kInterceptName) : name;
}

std::string compose_effect_name(const ModelDesc& md, const EffectEntry& e) {
    std::string name;
    for (int32_t c : e.cont_vars) name += md.cont_vars[std::size_t(c)].name + "*";
    for (int32_t k : e.construct_refs) name += md.constructs[std::size_t(k)].name + "*";
    for (int32_t c : e.cross_vars) name += md.class_vars[std::size_t(c)].name + "*";
    // Every name so far has left a "*" behind it, so the last one is overwritten by the bracket.
    // With A crossed and B nested, "A*" becomes "A(", then "A(B*", then "A(B)".
    if (!e.nest_vars.empty()) {
        if (!name.empty())
            name.back() = '(';
        else
            name = "(";
        for (int32_t c : e.nest_vars) name += md.class_vars[std::size_t(c)].name + "*";
        name.back() = ')';
    } else if (!name.empty()) {
        name.pop_back();
    }
    if (int32_t(name.size()) > md.effect_name_limit) name.resize(std::size_t(md.effect_name_limit));
    return name;
}

int build_effect_entries(ModelDesc& md, const EffectTerm* chain, bool no_intercept, bool alt_tables,
                         const MessageSink& messages, int32_t term_limit) {
    // Earlier results are dropped first. After a failure the entries made before the bad term stay
    // in place, so a caller has to go by the return code.
    md.effects.clear();
    md.term_copies.clear();
    // Both bits are cleared before they are set, so a rebuild doesn't inherit the previous choice;
    // other flags are kept.
    md.model_flags =
        uint8_t((md.model_flags & ~(kModelNoIntercept | kModelReducedCoding)) |
                (no_intercept ? kModelNoIntercept : 0) | (alt_tables ? kModelReducedCoding : 0));
    if (!no_intercept) {
        // The intercept comes from no term, and it adds nothing to term_copies. That list is
        // therefore indexed by position in the chain, not by position in md.effects.
        EffectEntry icpt;
        icpt.name = kInterceptName;
        md.effects.push_back(icpt);
    }
    int32_t taken = 0;
    for (const EffectTerm* t = chain; t != nullptr && (term_limit < 0 || taken < term_limit); t = t->next, ++taken) {
        EffectEntry e;
        init_effect_entry(e, *t);
        // Constructed references leave the CLASS block.
        std::vector<int32_t> cross;
        for (int32_t c : e.cross_vars) {
            if (is_effect_name_code(c)) {
                // Codes run downwards from kEffectNameFirst, so the first code is statement 0 and
                // the code two below it is statement 2.
                const int32_t k = kEffectNameFirst - c;
                // Without a statement map each statement is exactly one constructed variable, so
                // the number is bounded by the constructs themselves.
                const int32_t statements = md.effect_stmt_map.empty()
                                               ? int32_t(md.constructs.size())
                                               : int32_t(md.effect_stmt_map.size());
                if (k >= statements) {
                    messages(kCatalogueEffects, kMsgUnknownName,
                             {MessageArg::of(int64_t(e.name.size())), MessageArg::of(e.name)});
                    raise_build_status(md, kStatusStepError);
                    return 1;
                }
                e.construct_refs.push_back(k);
            } else {
                cross.push_back(c);
            }
        }
        e.cross_vars = cross;
        // The block made by init_effect_entry still holds the statement codes, so it is rebuilt
        // from the crossed positions that remain.
        e.class_vars = cross;
        e.class_vars.insert(e.class_vars.end(), e.nest_vars.begin(), e.nest_vars.end());
        for (int32_t c : e.cont_vars) {
            if (c < 0 || c >= int32_t(md.cont_vars.size())) {
                messages(kCatalogueEffects, kMsgUnknownName,
                         {MessageArg::of(int64_t(e.name.size())), MessageArg::of(e.name)});
                raise_build_status(md, kStatusStepError);
                return 1;
            }
        }
        // Nested positions are covered here too; they were not searched for statement codes, so
        // each must be a plain CLASS index.
        for (int32_t c : e.class_vars) {
            if (c < 0 || c >= int32_t(md.class_vars.size())) {
                messages(kCatalogueEffects, kMsgUnknownName,
                         {MessageArg::of(int64_t(e.name.size())), MessageArg::of(e.name)});
                raise_build_status(md, kStatusStepError);
                return 1;
            }
        }
        // Statement numbers become the position of the statement's first entry;
        // a term naming split statements makes one entry per member combination,
        // the last reference varying fastest.
        std::vector<int32_t> members(e.construct_refs.size(), 1);
        for (std::size_t i = 0; i < e.construct_refs.size(); ++i) {
            const int32_t k = e.construct_refs[i];
            if (k < int32_t(md.effect_stmt_map.size())) {
                // At least one member is assumed, which keeps the product below from becoming zero
                // and the term from vanishing.
                members[i] = std::max(1, md.effect_stmt_map[std::size_t(k)].second);
                e.construct_refs[i] = md.effect_stmt_map[std::size_t(k)].first;
            }
        }
        int64_t copies = 1;
        for (int32_t m : members) copies *= m;
        md.term_copies.push_back(int32_t(copies));
        const std::vector<int32_t> base = e.construct_refs;
        // j is read as a mixed-radix number whose last digit belongs to the last reference. With
        // members 2 and 3, j = 4 gives 4 % 3 = 1 for the last and (4 / 3) % 2 = 1 for the first.
        for (int64_t j = 0; j < copies; ++j) {
            EffectEntry c = e;
            // find_effect relies on this mark to tell the first entry of a term from its further
            // member combinations.
            c.is_copy = j > 0;
            int64_t stride = 1;
            for (std::size_t i = members.size(); i-- > 0;) {
                c.construct_refs[i] = base[i] + int32_t((j / stride) % members[i]);
                stride *= members[i];
            }
            // The name is composed only now because it depends on the member chosen for this copy.
            if (!c.construct_refs.empty()) c.name = compose_effect_name(md, c);
            md.effects.push_back(std::move(c));
        }
    }
    md.effect_work.assign(md.effects.size(), {});
    return 0;
}

}  // namespace ovr::effects

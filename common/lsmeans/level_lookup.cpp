/*
 * Translates texts typed by a user into model indices: formatted level values into the index of an
 * effect's level combination, and a covariate name into its variable number. An effect is treated
 * as a series of parts, its constructed variables first and its CLASS part last.
 * component_value_count says how many texts a part consumes, find_component_level resolves them to
 * a level, and lookup_level_values slices the texts by those counts and combines the levels into
 * one index. The counts and the matching must therefore agree for each kind of constructed
 * variable. find_model_variable stands apart from this path and reads only the model.
 */
#include "common/lsmeans/level_lookup.h"

#include <cstdlib>

#include "common/host/collation.h"

namespace ovr::lsmeans {

namespace {

using effects::ConstructedVar;
using effects::EffectEntry;
using effects::MessageArg;
using effects::ModelDesc;

constexpr int32_t kCatalogueLsmeans = 183;

std::string trimmed(const std::string& s) {
    const std::size_t a = s.find_first_not_of(' ');
    if (a == std::string::npos) return {};
    const std::size_t b = s.find_last_not_of(' ');
    return s.substr(a, b - a + 1);
}

bool same_text(const std::string& level, const std::string& value) {
    return trimmed(level) == trimmed(value);
}

// Levels of a constructed part (its radix).
int32_t construct_levels(const ConstructedVar& cv) {
    return cv.column_count > 0 ? cv.column_count : int32_t(cv.labels.size());
}

}  // namespace

// Part numbers run from 0 to c inclusive, where c is the CLASS part, which takes one text per
// CLASS variable. A collection takes a text for each of its CLASS variables even though only one
// may be filled. Other kinds take none, and find_component_level finds no level for them.
int32_t component_value_count(const ModelDesc& md, const EffectEntry& e, int32_t part) {
    const int32_t c = e.construct_ref_count();
    if (part < 0 || part > c) return 0;
    if (part == c) return e.class_count();
    const ConstructedVar& cv = md.constructs[std::size_t(e.construct_refs[std::size_t(part)])];
    switch (cv.kind) {
        case effects::kKindMultimember:
        case effects::kKindLag: return 1;
        case effects::kKindCollection: return int32_t(cv.class_vars.size());
        default: return 0;
    }
}

int32_t effect_level_value_count(const ModelDesc& md, const EffectEntry& e) {
    int32_t n = 0;
    for (int32_t p = 0; p <= e.construct_ref_count(); ++p) n += component_value_count(md, e, p);
    return n;
}

// Returns an index within the part only, not within the effect. A blank text can match a level
// whose own text is blank, except in a collection, where blank means that the slot is not used.
int32_t find_component_level(const ModelDesc& md, const EffectEntry& e, int32_t part,
                             const std::vector<std::string>& v) {
    const int32_t c = e.construct_ref_count();
    const int32_t m = int32_t(v.size());
    if (part < 0 || part > c) return -1;
    if (part < c) {
        const ConstructedVar& cv = md.constructs[std::size_t(e.construct_refs[std::size_t(part)])];
        if (cv.kind == effects::kKindMultimember || cv.kind == effects::kKindLag) {
            if (m < 1) return -1;
            for (std::size_t i = 0; i < cv.labels.size(); ++i)
                if (same_text(cv.labels[i], v[0])) return int32_t(i);
            return -1;
        }
        if (cv.kind == effects::kKindCollection) {
            const int32_t members = int32_t(cv.class_vars.size());
            int32_t t = -1;
            // Exactly one slot may be filled, and its position t tells which CLASS variable the
            // text belongs to; none or two filled slots give -1.
            for (int32_t i = 0; i < std::min(m, members); ++i) {
                if (trimmed(v[std::size_t(i)]).empty()) continue;
                if (t >= 0) return -1;
                t = i;
            }
            if (t < 0) return -1;
            const effects::ModelVarEntry& var =
                md.class_vars[std::size_t(cv.class_vars[std::size_t(t)])];
            int32_t level = -1;
            for (std::size_t i = 0; i < var.level_texts.size(); ++i)
                if (same_text(var.level_texts[i], v[std::size_t(t)])) {
                    level = int32_t(i);
                    break;
                }
            if (level < 0) return -1;
            // Columns of the collection are counted with its continuous variables first, then the
            // levels of each CLASS variable in turn. With one continuous variable and CLASS
            // variables of 3 and 4 levels, level 2 of the second gives 1 + 3 + 2 = 6.
            int32_t before = int32_t(cv.cont_vars.size());
            for (int32_t j = 0; j < t; ++j)
                before += md.class_vars[std::size_t(cv.class_vars[std::size_t(j)])].level_count;
            return level + before;
        }
        return -1;
    }
    const int32_t w = e.class_count();
    if (m < w) return -1;
    // Each table row holds one level index per CLASS variable, and the first row that matches in
    // all of them wins. Without CLASS variables w is 0, so row 0 matches at once if the table has
    // a row.
    for (int32_t r = 0; r < e.level_table_rows; ++r) {
        const int32_t* row = e.level_table.data() + std::size_t(r) * std::size_t(w);
        bool all = true;
        for (int32_t j = 0; j < w && all; ++j) {
            const effects::ModelVarEntry& var = md.class_vars[std::size_t(e.class_vars[std::size_t(j)])];
            const int32_t lv = row[j];
            all = lv >= 0 && std::size_t(lv) < var.level_texts.size() &&
                  same_text(var.level_texts[std::size_t(lv)], v[std::size_t(j)]);
        }
        if (all) return r;
    }
    return -1;
}

int32_t lookup_level_values(int32_t count, const std::vector<std::string>& values, int32_t first,
                            const ModelDesc& md, const EffectEntry& e,
                            const effects::MessageSink& messages) {
    // No values selects combination 0 without a message, so callers cannot tell this from a real
    // match on the first level.
    if (count == 0) return 0;
    const int32_t need = effect_level_value_count(md, e);
    if (count < need) {
        messages(kCatalogueLsmeans, kMsgTooFewLevelValues, effects::message_args({MessageArg::of(e.name)}));
        return -1;
    }
    if (count > need) {
        messages(kCatalogueLsmeans, kMsgTooManyLevelValues, effects::message_args({MessageArg::of(e.name)}));
        // Cutting count to need makes the slices taken below add up to exactly the number of
        // copies.
        count = need;
    }
    // Trimmed copies; the caller's texts stay as they are.
    std::vector<std::string> copies;
    for (int32_t j = 0; j < count; ++j) {
        const std::size_t at = std::size_t(first + j);
        // A position outside the caller's values becomes a blank text instead of being read.
        copies.push_back(first >= 0 && at < values.size() ? trimmed(values[at]) : std::string());
    }
    int64_t result = 0;
    int32_t position = 0;
    bool failed = false;
    const int32_t c = e.construct_ref_count();
    for (int32_t p = 0; p <= c && !failed; ++p) {
        const int32_t d = component_value_count(md, e, p);
        const std::vector<std::string> part(copies.begin() + position,
                                            copies.begin() + position + d);
        const int32_t level = find_component_level(md, e, p, part);
        if (level < 0) {
            failed = true;
            break;
        }
        const int64_t radix =
            p < c ? construct_levels(md.constructs[std::size_t(e.construct_refs[std::size_t(p)])])
                  : int64_t(e.level_table_rows);
        // Mixed-radix index in which the CLASS part varies fastest: level 2 of a constructed
        // variable and row 1 of a 3-row table give 2 * 3 + 1 = 7. Checking the limit after each
        // part keeps the next 64-bit product from overflowing.
        result = result * radix + level;
        position += d;
        if (result > INT32_MAX) failed = true;
    }
    if (!failed && result != -1) return int32_t(result);
    // Only a single value can be quoted in the message; a blank one is shown as a quoted blank so
    // that it stays visible.
    if (count == 1) {
        const std::string shown = copies[0].empty() ? std::string("' '") : copies[0];
        messages(kCatalogueLsmeans, kMsgLevelNotFound,
                 effects::message_args({MessageArg::of(shown), MessageArg::of(e.name)}));
    } else {
        messages(kCatalogueLsmeans, kMsgLevelsNotFound, effects::message_args({MessageArg::of(e.name)}));
    }
    return -1;
}

// Within each effect, covariates inside constructed variables are tried before the effect's own.
// *index is written only on a match.
int32_t find_model_variable(const ModelDesc& md, const std::string& name, int32_t* index) {
    std::string key = name;
    while (!key.empty() && key.back() == ' ') key.pop_back();
    if (key.empty()) return 0;
    bool met = false;
    auto matches = [&](int32_t v) {
        const effects::ModelVarEntry& var = md.cont_vars[std::size_t(v)];
        // The name is taken by its stored length, with a negative length read as empty; the
        // entry's own name serves when there is no variable record.
        std::string n = var.var != nullptr && var.var->name != nullptr
                            ? std::string(var.var->name, std::size_t(std::max<int16_t>(
                                                               var.var->name_length, 0)))
                            : var.name;
        while (!n.empty() && n.back() == ' ') n.pop_back();
        return n.size() == key.size() &&
               collate_compare(n.data(), int32_t(n.size()), key.data(), int32_t(key.size()),
                               nullptr) == 0;
    };
    auto number = [&](int32_t v) {
        const effects::ModelVarEntry& var = md.cont_vars[std::size_t(v)];
        if (index != nullptr) *index = v;
        // The sign is dropped because 0 and -1 are return codes here. Without a variable record
        // the position counted from 1 is used.
        return var.var != nullptr ? std::abs(var.var->var_number) : v + 1;
    };
    for (const EffectEntry& e : md.effects) {
        for (int32_t k : e.construct_refs)
            for (int32_t v : md.constructs[std::size_t(k)].cont_vars) {
                met = true;
                if (matches(v)) return number(v);
            }
        for (int32_t v : e.cont_vars) {
            met = true;
            if (matches(v)) return number(v);
        }
    }
    // met separates a name that matched nothing (-1) from effects that have no covariates at all
    // (0).
    return met ? -1 : 0;
}

}  // namespace ovr::lsmeans

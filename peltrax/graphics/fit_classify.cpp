// Model classification for the fit plots; see fit_classify.h.
#include "peltrax/graphics/fit_classify.h"

#include <algorithm>

namespace ovr::peltrax {
namespace {

namespace fx = ovr::effects;

// Level count of one CLASS variable, with a negative count read as 0. The result is 64 bits wide,
// so the products of counts below are formed in 64 bits.
int64_t levels(const fx::ModelDesc& md, int32_t v) {
    return std::max<int64_t>(md.class_vars[size_t(v)].level_count, 0);
}

// Names (and labels) of the CLASS variables of one mark joined by " * ",
// and the width of their joined level texts.
void role_texts(const fx::ModelDesc& md, const std::vector<int32_t>& marks, int32_t mark, std::string* names,
                std::string* labels, int32_t* width) {
    // Continuous variables come first in marks, so CLASS variable v sits at nc + v. Names and
    // labels are appended to what the strings already hold, while the width restarts at 0.
    const size_t nc = md.cont_vars.size();
    *width = 0;
    bool first = true;
    for (size_t v = 0; v < md.class_vars.size(); ++v) {
        if (marks[nc + v] != mark) continue;
        const fx::ModelVarEntry& e = md.class_vars[v];
        // A variable needs room for its longest level text without trailing blanks, and each
        // further variable adds one separator: longest texts of 6 and 3 characters give 6 + 1 + 3
        // = 10.
        int32_t w = 0;
        for (std::string t : e.level_texts) {
            while (!t.empty() && t.back() == ' ') t.pop_back();
            w = std::max(w, int32_t(t.size()));
        }
        *width += w + (first ? 0 : 1);
        *names += (first ? "" : " * ") + e.name;
        *labels += (first ? "" : " * ") + e.name;
        first = false;
    }
}

}  // namespace

// Marks the variables the effects use, counts them, picks the kind from the counts and settings,
// then describes it. The marks change from use to role on the way, so the description must be
// built after the choice. A refusal leaves `out` and the settings untouched.
int32_t zreg_classify_fit(const fx::ModelDesc& md, FitSettings* s, std::unique_ptr<FitDescription>* out) {
    const size_t nc = md.cont_vars.size(), nk = md.class_vars.size();
    std::vector<int32_t> marks(nc + nk, kMarkUnused);
    // Stays true while each effect has CLASS variables alone, at most two, and a two-variable
    // effect has exactly one nesting variable. Only then can a nesting mark lead to the nested
    // plot.
    bool nested_only = true;
    for (const fx::EffectEntry& e : md.effects) {
        for (int32_t v : e.cont_vars)
            if (v >= 0 && size_t(v) < nc) marks[size_t(v)] = kMarkUsed;
        for (int32_t v : e.class_vars)
            if (v >= 0 && size_t(v) < nk) marks[nc + size_t(v)] = kMarkUsed;
        for (int32_t r : e.construct_refs) {
            nested_only = false;
            if (r < 0 || size_t(r) >= md.constructs.size()) continue;
            const fx::ConstructedVar& cv = md.constructs[size_t(r)];
            if (cv.kind == fx::kKindLag) return kFitNoShape;
            // A constructed variable counts through its source variables: a spline of x makes x a
            // regressor.
            for (int32_t v : cv.cont_vars)
                if (v >= 0 && size_t(v) < nc) marks[size_t(v)] = kMarkUsed;
            for (int32_t v : cv.class_vars)
                if (v >= 0 && size_t(v) < nk) marks[nc + size_t(v)] = kMarkUsed;
        }
        const size_t k = e.class_vars.size();
        if (!e.construct_refs.empty() || !e.cont_vars.empty() || k > 2) nested_only = false;
        if (k == 2 && e.nest_vars.size() != 1) nested_only = false;
        // The nesting variables of a nested effect.
        for (int32_t v : e.nest_vars)
            if (v >= 0 && size_t(v) < nk) marks[nc + size_t(v)] = kMarkNested;
    }
    int32_t c = 0, n = 0;
    for (size_t v = 0; v < nc; ++v) c += marks[v] == kMarkUsed;
    // kMarkUsed and kMarkNested are both positive, so a nesting variable is counted too.
    for (size_t v = 0; v < nk; ++v) n += marks[nc + v] > 0;

    // A negative kind means undecided; the interaction branch tests for it at its end.
    int32_t kind = -100;
    double extension = 0;
    // The x levels are the product of the level counts of the variables marked kMarkUsed: 6 and 5
    // levels make 30, over the default limit of 25.
    auto x_levels_ok = [&] {
        int64_t product = 1;
        for (size_t v = 0; v < nk; ++v)
            if (marks[nc + v] == kMarkUsed) product *= levels(md, int32_t(v));
        return product <= s->max_x_levels;
    };
    if (c == 1 && n == 0) {
        kind = kFitOneRegressor;
    } else if (c == 1 && n <= 2) {
        // Groups are level combinations: 4 and 3 levels make 12, over the default limit of 10.
        int64_t product = 1;
        for (size_t v = 0; v < nk; ++v)
            if (marks[nc + v] == kMarkUsed) {
                // The new mark makes role_texts put the variable in the group texts instead of the
                // x texts.
                marks[nc + v] = kMarkGroup;
                product *= levels(md, int32_t(v));
            }
        if (product > s->max_groups) return kFitTooManyGroups;
        kind = kFitByGroups;
    } else if (c == 2 && n == 0) {
        for (size_t v = 0; v < nc; ++v)
            if (marks[v] == kMarkUsed && md.cont_vars[v].level_count < 2) return kFitConstantRegressor;
        if (!s->contour_style) {
            kind = kFitConditional;
        } else {
            kind = kFitContour;
            // A contour starts with this extension, and a spline on either regressor sets it to 0.
            extension = 0.05;
            for (const fx::EffectEntry& e : md.effects)
                for (int32_t r : e.construct_refs) {
                    if (r < 0 || size_t(r) >= md.constructs.size()) continue;
                    const fx::ConstructedVar& cv = md.constructs[size_t(r)];
                    if (cv.kind != fx::kKindSpline) continue;
                    for (int32_t v : cv.cont_vars)
                        if (v >= 0 && size_t(v) < nc && marks[size_t(v)] == kMarkUsed) extension = 0;
                }
        }
    } else if (c == 0 && (n == 1 || (n == 2 && s->interaction_as_x))) {
        if (!x_levels_ok()) return kFitTooManyXLevels;
        kind = s->fit_box_plots ? kFitBox : kFitOneWay;
    } else if (c == 0 && n == 2) {
        // The first variable in model order normally takes the x axis and the second the groups.
        // In a nested plot the nesting variable takes the groups: if B is nested in A and A comes
        // first, A gets kMarkGroup and next_mark gives B kMarkUsed.
        int32_t next_mark = kMarkGroup, seen = 0;
        for (size_t v = 0; v < nk; ++v) {
            int32_t& m = marks[nc + v];
            if (m <= 0) continue;
            if (seen++ == 0) {
                if (levels(md, int32_t(v)) > s->max_x_levels) return kFitTooManyXLevels;
                if (m == kMarkNested && nested_only) {
                    m = kMarkGroup;
                    kind = kFitNested;
                    next_mark = kMarkUsed;
                } else {
                    m = kMarkUsed;
                    next_mark = kMarkGroup;
                }
            } else {
                if (levels(md, int32_t(v)) > s->max_groups) return kFitTooManyGroups;
                // If only the second variable nests, next_mark is already kMarkGroup, so just the
                // kind changes.
                if (m == kMarkNested && nested_only) kind = kFitNested;
                m = next_mark;
            }
        }
        if (kind < 0) kind = kFitInteraction;
    } else {
        return kFitNoShape;
    }
    // Tested before classify_only, so a trial call gets the same refusal as a full one.
    if (kind == kFitBox && s->has_weights) return kFitWeightedBox;
    if (s->classify_only) return kind;

    auto d = std::make_unique<FitDescription>();
    d->kind = kind;
    d->cont_used = c;
    d->class_used = n;
    d->variable_marks = marks;
    d->current_levels.assign(nk, 0);
    d->grid_extension = extension;
    // A fit is linear only if no effect uses a spline or polynomial or combines more than one
    // continuous input. Without regressors the flag stays 0.
    if (c == 1 || c == 2) {
        bool stopped = false;
        for (const fx::EffectEntry& e : md.effects) {
            size_t inputs = e.cont_vars.size();
            for (int32_t r : e.construct_refs) {
                if (r < 0 || size_t(r) >= md.constructs.size()) continue;
                const fx::ConstructedVar& cv = md.constructs[size_t(r)];
                if (cv.kind == fx::kKindSpline || cv.kind == fx::kKindPolynomial) stopped = true;
                inputs += cv.cont_vars.size();
            }
            if (e.cont_vars.size() > 1 || inputs > 1) stopped = true;
            if (stopped) break;
        }
        d->linear = !stopped && kind != kFitContour;
    }
    // This writes to the caller's settings, so a later call with the same object finds the value
    // set and keeps it.
    if (s->grid_intervals == 0) s->grid_intervals = kind == kFitContour ? 49 : 199;
    role_texts(md, marks, kMarkUsed, &d->x_names, &d->x_label, &d->x_text_length);
    role_texts(md, marks, kMarkGroup, &d->group_names, &d->group_label, &d->group_text_length);
    d->x_text.assign(size_t(d->x_text_length), '\0');
    d->group_text.assign(size_t(d->group_text_length), '\0');
    *out = std::move(d);
    return kind;
}

}  // namespace ovr::peltrax

// Switching a model description between one response function and the
// columns of a multinomial fit.
#include "peltrax/inference/response_levels.h"

namespace ovr::peltrax {
namespace {

// Moves every effect after the first intercept that is not one itself by
// `shift` columns; intercepts get `intercept_columns` columns.
void shift_ordinal(effects::ModelDesc& md, int32_t intercept_columns, int32_t shift) {
    bool after_intercept = false;
    for (effects::EffectEntry& e : md.effects) {
        if (is_intercept_effect(e)) {
            // Set outright rather than scaled, so the same routine undoes the switch when called
            // with 1 and the negated shift.
            e.combination_count = intercept_columns;
            after_intercept = true;
        } else if (after_intercept) {
            e.first_column += shift;
        }
    }
    md.column_count += shift;
}

}  // namespace

bool is_intercept_effect(const effects::EffectEntry& e) {
    return e.class_vars.empty() && e.cont_vars.empty() && e.construct_refs.empty();
}

void save_response_levels(effects::ModelDesc& md, ResponseLevels& r) {
    const int32_t a = r.levels - 1;
    // A repeated call does nothing; otherwise the columns would grow twice and the saved flags
    // would be overwritten.
    if (a < 1 || r.expanded) return;
    if (r.ordinal) {
        // Restoring writes these back, which discards any change made to the flags while the
        // layout is switched.
        r.saved_flags = md.model_flags;
        r.saved_split_flags = md.split_flags;
        shift_ordinal(md, a, r.levels - 2);
    } else {
        int32_t next = 0;
        for (size_t k = 0; k < md.effects.size(); ++k) {
            effects::EffectEntry& e = md.effects[k];
            e.combination_count *= a;
            // Each later effect starts where the one before it ends. With a = 2, starts 0, 1, 3
            // and counts 1, 2, 1 become starts 0, 2, 6 and counts 2, 4, 2. Dividing by a gives the
            // old starts back as long as the effects were adjacent and in column order.
            e.first_column = k == 0 ? e.first_column * a : next;
            next = e.first_column + e.combination_count;
        }
        md.column_count *= a;
    }
    r.expanded = true;
}

void restore_response_levels(effects::ModelDesc& md, ResponseLevels& r) {
    const int32_t a = r.levels - 1;
    if (a < 1 || !r.expanded) return;
    if (r.ordinal) {
        md.model_flags = r.saved_flags;
        md.split_flags = r.saved_split_flags;
        // For 4 levels an effect moved from column 1 to 3 returns to 1, and the intercept goes
        // from 3 columns to one.
        shift_ordinal(md, 1, -(r.levels - 2));
    } else {
        for (effects::EffectEntry& e : md.effects) {
            e.first_column /= a;
            e.combination_count /= a;
        }
        md.column_count /= a;
    }
    r.expanded = false;
}

}  // namespace ovr::peltrax

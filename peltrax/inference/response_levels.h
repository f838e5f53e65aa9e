// The fixed-effects columns of a multinomial response laid over the model
// description: the description describes one response function, the fit has
// one intercept per response function (cumulative links) or every effect
// once per response function (generalized logits). Code that walks the
// effects against the fitted columns switches the description to that
// layout and back, always in pairs.
#pragma once

#include <cstdint>

#include "common/effects/model_desc.h"

namespace ovr::peltrax {

// The response levels of a multinomial fit and what switching the layout
// keeps: the description's flags as they were, and whether it is switched.
struct ResponseLevels {
    int32_t levels = 0;     // L, the number of response levels
    bool ordinal = false;   // cumulative links: one intercept per response function
    uint8_t saved_flags = 0;
    uint8_t saved_split_flags = 0;
    bool expanded = false;  // the description holds the multinomial layout
};

// An intercept effect: one without variables of any kind.
bool is_intercept_effect(const effects::EffectEntry& e);

// Switches the description to the layout of L - 1 response functions:
// ordinal, every intercept effect gets L - 1 columns and every later effect
// starts L - 2 columns later (the total grows by L - 2); nominal, every
// effect's columns, first column and the total are multiplied by L - 1.
void save_response_levels(effects::ModelDesc& md, ResponseLevels& r);

// Switches it back to one response function.
void restore_response_levels(effects::ModelDesc& md, ResponseLevels& r);

}  // namespace ovr::peltrax

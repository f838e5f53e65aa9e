// Display names of parsed effects: A*B, A*B(C), shortened to the state's width.
#pragma once

#include "common/effects/parse_state.h"

namespace ovr::effects {

inline constexpr const char* kLongNameEffect = "LONGNAME EFFECT";
inline constexpr const char* kInterceptName = "Intercept";
inline constexpr int32_t kLongNameParts = 17;

// Sets term->name and name_len (one column and one byte per character).
void build_effect_name(EffectTerm* term, const EffectParseState& state, EffectParseEnv& env);

// Variable and effect names compare equal ignoring case.
bool names_equal(const std::string& a, const std::string& b);

}  // namespace ovr::effects

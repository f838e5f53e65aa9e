// The semantic actions of the effect-list rules of the statement grammars: the
// callback the host parser calls with an action code and argument.
#pragma once

#include <cstdint>
#include <string>

#include "common/effects/parse_state.h"

namespace ovr::effects {

inline constexpr int16_t kActBeginEffect = 0;
inline constexpr int16_t kActName = 1;
inline constexpr int16_t kActNestName = 2;
inline constexpr int16_t kActEndSingle = 4;
inline constexpr int16_t kActEndInElement = 5;
inline constexpr int16_t kActEndElement = 6;
inline constexpr int16_t kActAddMode = 7;
inline constexpr int16_t kActNeedsEffectStatement = 8;
inline constexpr int16_t kActOperator = 10;
inline constexpr int16_t kActClassStatement = 11;
inline constexpr int16_t kActDegreeLimit = 12;
inline constexpr int16_t kActEffectStatement = 14;

// The token stream as the callback sees it: the current token and a look at
// the ones that follow.
struct EffectTokens {
    std::string current;
    double number = 0;                             // value of a number token (action 12)
    std::string (*peek)(void* context) = nullptr;  // the token after the current one
    void (*consume)(void* context) = nullptr;      // drop the token peek returned
    void* context = nullptr;
};

// One parse action on the current state; does nothing once the parse status is
// set or without a state.
void effect_parse_action(EffectParseState* state, EffectParseEnv& env, EffectTokens& tokens,
                         int16_t code, int16_t arg);

// Name resolution: a data-set variable number, an EFFECT code (effect set), a
// new-name code, or 0 after message 174/6.
int32_t resolve_effect_name(EffectParseState& state, EffectParseEnv& env, const std::string& name,
                            bool* effect);

}  // namespace ovr::effects

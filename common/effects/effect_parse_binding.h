// The binding of the effect-list parse actions to the host parser: the
// callback that the grammars' action 39 reaches through the statement-list
// record, and its installation.
#pragma once

#include "common/effects/parse_actions.h"
#include "common/host/abi/records_parser.h"

namespace ovr::effects {

// The token services the callback uses to look past the current token.
struct EffectTokenServices {
    // The token after the given one (null at the end).
    const abi::TokenRecord* (*next)(void* parse, const abi::TokenRecord* token) = nullptr;
    // Drops the token that next returned (the host services leave it: the
    // grammars match it).
    void (*consume)(void* parse) = nullptr;
};

// The host's token services, through the service stubs.
EffectTokenServices host_token_services();

// What the callback works on while a statement is parsed.
struct EffectParseBinding {
    EffectParseState* state = nullptr;
    EffectParseEnv* env = nullptr;
    EffectTokenServices tokens = host_token_services();
    // Called before each action with the statement list (the current node and
    // effect-list slot), so that the caller can switch the statement record
    // the action registers its effects with; optional.
    void (*before_action)(void* context, const abi::StatementListRecord& list) = nullptr;
    void* context = nullptr;
};

// The callback of the statement-list record: (parse handle, current token,
// action record, unused). Does nothing without an installed binding or for a
// record that is not of action 39.
void effect_parse_callback(void* parse, const abi::TokenRecord* token,
                           const abi::ParseActionRecord* action, void* unused);

// Puts the callback and the binding into the statement-list record; the
// binding must outlive the parse. Removing clears both.
void install_effect_parse_action(abi::StatementListRecord& list, EffectParseBinding& binding);
void remove_effect_parse_action(abi::StatementListRecord& list);

}  // namespace ovr::effects

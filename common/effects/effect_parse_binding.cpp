#include "common/effects/effect_parse_binding.h"

#include "common/host/abi/parse_actions.h"
#include "common/host/abi/service_stubs.h"

namespace ovr::effects {

namespace {

// The statement list the callback was installed into (one step at a time).
abi::StatementListRecord* g_effect_list = nullptr;

const abi::TokenRecord* host_next(void* parse, const abi::TokenRecord* token) {
    return static_cast<const abi::TokenRecord*>(
        hostNextToken(nullptr, const_cast<abi::TokenRecord*>(token), parse, nullptr));
}

std::string token_text(const abi::TokenRecord* t) {
    if (t == nullptr || t->text == nullptr || t->length <= 0) return {};
    return std::string(t->text, std::size_t(t->length));
}

// The look-ahead state of one call.
struct Lookahead {
    EffectParseBinding* binding;
    void* parse;
    const abi::TokenRecord* at;  // the token peek looks past
    const abi::TokenRecord* peeked = nullptr;
};

std::string peek(void* context) {
    auto* la = static_cast<Lookahead*>(context);
    if (la->binding->tokens.next == nullptr) return {};
    la->peeked = la->binding->tokens.next(la->parse, la->at);
    return token_text(la->peeked);
}

void consume(void* context) {
    auto* la = static_cast<Lookahead*>(context);
    if (la->binding->tokens.consume != nullptr) la->binding->tokens.consume(la->parse);
    if (la->peeked != nullptr) la->at = la->peeked;
    la->peeked = nullptr;
}

}  // namespace

// The statement grammars match the "*" between the names of an effect
// themselves, so the actions look past it without taking it from the parser
// (taking it would split A*B into the effects A and B).
EffectTokenServices host_token_services() { return EffectTokenServices{&host_next, nullptr}; }

void effect_parse_callback(void* parse, const abi::TokenRecord* token,
                           const abi::ParseActionRecord* action, void*) {
    if (action == nullptr || action->kind != abi::kActEffect || g_effect_list == nullptr) return;
    auto* binding = static_cast<EffectParseBinding*>(g_effect_list->effect_state);
    if (binding == nullptr || binding->state == nullptr || binding->env == nullptr) return;
    if (binding->before_action != nullptr) binding->before_action(binding->context, *g_effect_list);
    Lookahead la{binding, parse, token};
    EffectTokens tokens;
    tokens.current = token_text(token);
    tokens.number = token != nullptr ? token->number : 0.0;
    tokens.peek = &peek;
    tokens.consume = &consume;
    tokens.context = &la;
    effect_parse_action(binding->state, *binding->env, tokens, action->code, action->argument);
    g_effect_list->parse_status = binding->env->parse_status;
}

void install_effect_parse_action(abi::StatementListRecord& list, EffectParseBinding& binding) {
    list.effect_state = &binding;
    list.effect_action = &effect_parse_callback;
    g_effect_list = &list;
}

void remove_effect_parse_action(abi::StatementListRecord& list) {
    list.effect_state = nullptr;
    list.effect_action = nullptr;
    if (g_effect_list == &list) g_effect_list = nullptr;
}

}  // namespace ovr::effects

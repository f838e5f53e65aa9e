// Fuzzes the scanner and the parser with both procedures' grammars. The first
// byte picks the grammar and the road; the rest is the program text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "host/parser/engine.h"
#include "host/parser/node_dump.h"
#include "korvel_tables.h"
#include "peltrax_tables.h"

namespace {

class FuzzEnv : public host::parser::ParseEnvironment {
  public:
    // Whether a name is a variable depends on its length alone, so the same input takes the same
    // path each time: "abc" gives 3, "ab" gives 0.
    int find_variable(std::string_view name) override {
        return name.size() % 3 == 0 ? static_cast<int>(name.size()) : 0;
    }
};

// The callback finds the engine here instead of through its untyped pointers. It is set only while
// parse runs, and null makes the callback return at once.
host::parser::Engine* g_engine = nullptr;

// Exercises the token services an effect callback uses.
void effect_action(void*, const ovr::abi::TokenRecord* tok, const ovr::abi::ParseActionRecord*,
                   void*) {
    if (!g_engine || !tok) return;
    const ovr::abi::TokenRecord* next = g_engine->next_token(tok);
    if (next && next->length == 1 && next->text[0] == ';') g_engine->consume_token();
    ovr::abi::OptionSlot* slot = nullptr;
    if (ovr::abi::StatementNode* n = g_engine->current_node())
        if (n->slot_count > 0) slot = &n->options[0];
    // Only the first slot is used, and only while its type is still 0; a slot with another type is
    // left alone.
    if (slot && slot->type == 0) g_engine->list_add(slot, 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    // Bit 1 picks both this word and the grammar below, so they agree: mode 3 puts "korvel "
    // before the text, mode 1 "peltrax ".
    if (mode & 1) text = ((mode & 2) ? "korvel " : "peltrax ") + text;
    FuzzEnv env;
    ovr::abi::StatementListRecord list{};
    list.effect_action = effect_action;
    host::parser::ParseOptions options;
    const bool korvel = mode & 2;
    // Bit 2 counts only for the other grammar: mode 4 selects Generated, mode 6 does not.
    if (korvel) {
        options.programs_allowed = false;
        options.names_shadow_keywords = true;
    } else if (mode & 4) {
        options.mode = host::parser::ParseMode::Generated;
    }
    host::parser::Engine e(
        korvel ? &korvel_grammar::kGrammarTemplate : &peltrax_grammar::kGrammarTemplate, &list, env,
        options);
    g_engine = &e;
    e.parse(text);
    g_engine = nullptr;
    std::string dump = host::parser::dump_statements(list);
    // False for any real dump, so the result is 0.
    return dump.size() > SIZE_MAX / 2;
}

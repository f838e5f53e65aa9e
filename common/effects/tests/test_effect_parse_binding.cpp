// The parse-action callback reached through the statement-list record, as the
// host parser calls it for action 39, over a token stream.
#include <gtest/gtest.h>

#include <cstring>

#include "common/effects/effect_parse_binding.h"
#include "common/host/abi/parse_actions.h"

namespace ovr::effects {
namespace {

// Backs the token records with strings it owns. The records point into texts, so texts must not
// change after construction, and a copied Stream would still point at the original's strings.
struct Stream {
    std::vector<std::string> texts;
    std::vector<abi::TokenRecord> tokens;
    int consumed = 0;
    explicit Stream(std::vector<std::string> t) : texts(std::move(t)) {
        for (const std::string& s : texts) {
            abi::TokenRecord r{};
            r.text = s.c_str();
            r.length = int16_t(s.size());
            tokens.push_back(r);
        }
    }
};

// The two token services ignore their context argument and find the stream here, so a test sets it
// before its first action. TearDown resets it.
Stream* g_stream = nullptr;

// Finds the position by pointer difference, so t must point into the current stream's tokens. The
// last token has no successor: with four tokens, index 3 returns null.
const abi::TokenRecord* next(void*, const abi::TokenRecord* t) {
    const std::ptrdiff_t i = t - g_stream->tokens.data();
    if (i < 0 || i + 1 >= std::ptrdiff_t(g_stream->tokens.size())) return nullptr;
    return &g_stream->tokens[std::size_t(i + 1)];
}
void consume(void*) { ++g_stream->consumed; }

struct Binding : ::testing::Test {
    EffectParseEnv env;
    EffectParseState state;
    StatementEffects model{"MODEL", {}};
    EffectParseBinding binding;
    abi::StatementListRecord list{};
    void SetUp() override {
        env.data_set_names = {"A", "B", "x"};
        env.data_set_character = {false, false, false};
        env.class_names = {"A", "B"};
        env.statement = &model;
        // The binding only points at the fixture's state and environment, which is why TearDown
        // removes the action while they still exist.
        binding.state = &state;
        binding.env = &env;
        binding.tokens = EffectTokenServices{&next, &consume};
    }
    void TearDown() override {
        remove_effect_parse_action(list);
        g_stream = nullptr;
    }
    // What the parser does for action 39(code, arg) with the last matched token.
    void act(int16_t code, const abi::TokenRecord* token = nullptr, int16_t arg = 0) {
        abi::ParseActionRecord rec{code, arg, abi::kActEffect, 0};
        // After removal the pointer is null and the call does nothing.
        if (list.effect_action) list.effect_action(nullptr, token, &rec, nullptr);
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (EffectTerm* t = state.chain.head; t != nullptr; t = t->next) out.push_back(t->name);
        return out;
    }
};

TEST_F(Binding, ActionsThroughTheStatementList) {
    Stream s({"A", "*", "B", "x"});
    g_stream = &s;
    install_effect_parse_action(list, binding);
    EXPECT_EQ(list.effect_state, &binding);
    const auto& t = s.tokens;
    // k is the position of the first token of each effect.
    for (int k : {0, 3}) {  // "A*B", then "x"
        act(abi::kEffAddMode);
        act(abi::kEffNeedsEffectStmt);
        act(abi::kEffBegin);
        act(abi::kEffName, &t[std::size_t(k)]);
        // While handling "A" the callback looks ahead, finds "*" and consumes it, which accounts
        // for the single consume counted below. The next name delivered is therefore "B" at index
        // 2.
        if (k == 0) act(abi::kEffName, &t[2]);  // the token after the consumed "*"
        act(abi::kEffEndInElement);
        act(abi::kEffEndElement);
    }
    EXPECT_EQ(names(), (std::vector<std::string>{"A*B", "x"}));
    EXPECT_EQ(s.consumed, 1);
    EXPECT_EQ(list.parse_status, 0);
    // x is no class variable but is a numeric data set variable, so its use in an effect adds it
    // to the continuous names.
    EXPECT_EQ(env.continuous_names, (std::vector<std::string>{"x"}));
}

TEST_F(Binding, IgnoresOtherRecordsAndAnUninstalledList) {
    Stream s({"A"});
    g_stream = &s;
    // Not installed: nothing reachable, nothing happens.
    effect_parse_callback(nullptr, &s.tokens[0], nullptr, nullptr);
    install_effect_parse_action(list, binding);
    // The code is a valid effect action, but the third field is not kActEffect, so the callback
    // must not begin a term.
    abi::ParseActionRecord other{abi::kEffBegin, 0, 6, 0};
    list.effect_action(nullptr, &s.tokens[0], &other, nullptr);
    EXPECT_EQ(state.current, nullptr);
    remove_effect_parse_action(list);
    EXPECT_EQ(list.effect_action, nullptr);
    effect_parse_callback(nullptr, &s.tokens[0], &other, nullptr);
    EXPECT_TRUE(names().empty());
}

}  // namespace
}  // namespace ovr::effects

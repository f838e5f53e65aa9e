// Effect lists driven through the parse actions as the statement grammar calls them.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "common/effects/parse_actions.h"

namespace ovr::effects {
namespace {

// Drives the effect-list parse actions with hand-made token sequences and checks the resulting
// term chain, the registered names, the messages and the parse status. Harness owns the state
// those actions share: act loads the current and following tokens and calls effect_parse_action,
// and element strings such calls into one whole list element. Messages land in Recorder through a
// context pointer, and list shorthand is resolved by expand against the small data set that init
// sets up. init has to run before the first action, since it wires the callbacks to the Harness
// they serve.
struct Recorder {
    std::vector<std::pair<int32_t, int32_t>> messages;
    static void issue(void* ctx, int32_t cat, int32_t num, const std::vector<MessageArg>&) {
        static_cast<Recorder*>(ctx)->messages.push_back({cat, num});
    }
};

// The host's variable-list service over the test data set.
std::vector<int32_t> expand(const EffectParseEnv& env, int32_t type, const std::string& first,
                            const std::string& second) {
    std::vector<int32_t> out;
    const auto& names = env.data_set_names;
    // An unknown name gets names.size(), one past the last index, so callers compare against the
    // size before using the result.
    const auto index = [&](const std::string& n) {
        return int32_t(std::find(names.begin(), names.end(), n) - names.begin());
    };
    switch (type) {
        case 2: {  // x1-x3
            // Both names need a digit, since substr throws at npos. The stem comes from the first
            // name: x1 and x3 give stem x and numbers 1 to 3, hence indexes 4, 5 and 6.
            std::size_t d = first.find_first_of("0123456789");
            const std::string stem = first.substr(0, d);
            for (int i = std::stoi(first.substr(d));
                 i <= std::stoi(second.substr(second.find_first_of("0123456789"))); ++i) {
                const int32_t v = index(stem + std::to_string(i));
                // Numbers with no matching variable are skipped silently.
                if (v < int32_t(names.size())) out.push_back(v);
            }
            break;
        }
        // Prefix match: rfind from position 0 can succeed only at the start of a name, so abc
        // yields abc1 and abc2.
        case 6:
            for (std::size_t i = 0; i < names.size(); ++i)
                if (names[i].rfind(first, 0) == 0) out.push_back(int32_t(i));
            break;
        case 7:
        case 8:
            // Type 7 selects the numeric variables, type 8 the character ones (here just s).
            for (std::size_t i = 0; i < names.size(); ++i)
                if (env.data_set_character[i] == (type == 8)) out.push_back(int32_t(i));
            break;
        default:
            // Range by data set position, both ends included. An unknown first name gives an empty
            // list; an unknown second one runs to the last variable.
            for (int32_t i = index(first); i <= index(second) && i < int32_t(names.size()); ++i)
                out.push_back(i);
    }
    return out;
}

// After init it holds pointers to itself, so a copy or move would leave the callbacks aimed at the
// old object; build it in place and call init there.
struct Harness {
    Recorder rec;
    EffectParseEnv env;
    EffectParseState state;
    StatementEffects model{"MODEL", {}};
    std::string following;
    EffectTokens tokens;

    static std::string peek(void* c) { return static_cast<Harness*>(c)->following; }
    // One token of lookahead is held: after this, peek returns an empty string until act loads
    // another.
    static void consume(void* c) { static_cast<Harness*>(c)->following.clear(); }

    void init() {
        env.messages = MessageSink{&Recorder::issue, &rec};
        env.data_set_names = {"A", "B", "C", "x", "x1", "x2", "x3", "abc1", "abc2", "s", "y"};
        // Runs parallel to data_set_names, so both lists must change together.
        env.data_set_character = {false, false, false, false, false, false,
                                  false, false, false, true,  false};
        env.class_names = {"A", "B", "C"};
        env.statement = &model;
        env.expand_list = &expand;
        tokens.peek = &peek;
        tokens.consume = &consume;
        tokens.context = this;
    }
    void act(int16_t code, int16_t arg = 0, std::string current = "", std::string next = "") {
        tokens.current = std::move(current);
        // Must be loaded before the call, because peek reads it from inside the action.
        following = std::move(next);
        effect_parse_action(&state, env, tokens, code, arg);
    }
    // One element: effects separated by the operator (index) between them.
    void element(const std::vector<std::vector<std::string>>& effects, int16_t op = kOpBar,
                 int limit = 0) {
        // Both settings go out as 0, so a case that needs kActNeedsEffectStatement at 1 has to
        // send its actions by hand.
        act(kActAddMode, 0);
        act(kActNeedsEffectStatement, 0);
        for (std::size_t e = 0; e < effects.size(); ++e) {
            if (e > 0) act(kActOperator, op);
            act(kActBeginEffect);
            const auto& names = effects[e];
            bool nest = false;
            for (std::size_t i = 0; i < names.size(); ++i) {
                // The parenthesis is not sent as a token; it switches the names after it to
                // kActNestName. {B, (, A} becomes kActName B, then kActNestName A.
                if (names[i] == "(") {
                    nest = true;
                    continue;
                }
                // The star is shown only when another crossed name follows: {A, B} sends A with a
                // star ahead and B with nothing ahead.
                const std::string next =
                    i + 1 < names.size() && !nest && names[i + 1] != "(" ? "*" : "";
                act(nest ? kActNestName : kActName, 0, names[i], next);
            }
            act(kActEndInElement);
        }
        if (limit > 0) {
            // The number is stored before the action that uses it, and the limit is sent while the
            // element is still open. A limit of 0 sends no action.
            tokens.number = limit;
            act(kActDegreeLimit);
        }
        act(kActEndElement);
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (EffectTerm* t = state.chain.head; t != nullptr; t = t->next) out.push_back(t->name);
        return out;
    }
};

struct Driver : ::testing::Test, Harness {
    void SetUp() override { init(); }
};

TEST_F(Driver, ModelListsAndRegistration) {
    element({{"A"}});
    element({{"B"}});
    element({{"A", "B"}});
    element({{"x"}});
    EXPECT_EQ(names(), (std::vector<std::string>{"A", "B", "A*B", "x"}));
    // A and B are CLASS names already, so the count stays at 3; x is not, and is registered as
    // continuous.
    EXPECT_EQ(env.class_names.size(), 3u);
    EXPECT_EQ(env.continuous_names, (std::vector<std::string>{"x"}));
    EXPECT_EQ(model.effects.size(), 4u);
    EXPECT_EQ(env.parse_status, 0);
}

TEST_F(Driver, BarsWithDegreeLimitAndNesting) {
    // Three barred effects expand to 7 terms; the limit of 2 drops A*B*C and leaves 6. Each new
    // effect is followed by its crossings with the terms before it.
    element({{"A"}, {"B"}, {"C"}}, kOpBar, 2);
    EXPECT_EQ(names(), (std::vector<std::string>{"A", "B", "A*B", "C", "A*C", "B*C"}));
    element({{"B", "(", "A"}});
    EXPECT_EQ(names().back(), "B(A)");
    element({{"x", "(", "A"}});
    EXPECT_EQ(names().back(), "x(A)");
    EXPECT_EQ(env.parse_status, 0);
}

TEST_F(Driver, ListExpansions) {
    element({{"x1"}, {"x3"}}, kOpNumberedRange);
    EXPECT_EQ(names(), (std::vector<std::string>{"x1", "x2", "x3"}));
    EXPECT_EQ(env.continuous_names, (std::vector<std::string>{"x1", "x2", "x3"}));
    // Sent by hand because element never supplies the colon lookahead that marks a prefix;
    // prefix_token is likewise filled in before kActEndElement.
    act(kActAddMode, 0);
    act(kActBeginEffect);
    act(kActName, 0, "abc", ":");
    act(kActEndInElement);
    act(kActOperator, kOpPrefix);
    state.prefix_token = "abc";
    act(kActEndElement);
    EXPECT_EQ(names(), (std::vector<std::string>{"x1", "x2", "x3", "abc1", "abc2"}));
    EXPECT_EQ(env.parse_status, 0);
}

TEST_F(Driver, BadInputMessagesAndStatuses) {
    struct Case {
        const char* what;
        std::function<void(Harness&)> run;
        int32_t message;
        int16_t status;
    };
    const std::vector<Case> cases = {
        {"continuous nesting",
         [](Harness& d) {
             // Using x as an effect first registers it as continuous before it appears as a
             // nesting name.
             d.element({{"x"}});
             d.element({{"B", "(", "x"}});
         },
         kMsgNestContinuous, 2000},
        {"unknown name", [](Harness& d) { d.element({{"nosuch"}}); }, kMsgUnknownName, 2000},
        {"bars with a range",
         [](Harness& d) {
             // Builds A | x1 - x3, two different list operators within one element.
             for (const char* n : {"A", "x1"}) {
                 d.act(kActBeginEffect);
                 d.act(kActName, 0, n);
                 d.act(kActEndInElement);
                 d.act(kActOperator, std::string(n) == "A" ? kOpBar : kOpNumberedRange);
             }
             d.act(kActBeginEffect);
             d.act(kActName, 0, "x3");
             d.act(kActEndInElement);
             d.act(kActEndElement);
         },
         kMsgOneListOperator, 2000},
        {"CLASS after effects",
         [](Harness& d) {
             d.element({{"A"}});
             d.act(kActClassStatement);
         },
         kMsgStatementOrder, 2000},
        {"character as continuous", [](Harness& d) { d.element({{"s"}}); }, kMsgCharacterContinuous,
         2000},
        {"prefix without match",
         [](Harness& d) {
             // The run stops at kActName, so the message has to be raised by then, without waiting
             // for the end of the element.
             d.act(kActBeginEffect);
             d.act(kActName, 0, "zz", ":");
         },
         kMsgPrefixNoMatch, 2000},
        {"prefix crossed",
         [](Harness& d) {
             d.act(kActBeginEffect);
             d.act(kActName, 0, "A", "*");
             d.following = "abc";
             d.state.crossed_token = "abc";
             d.act(kActName, 0, "abc", ":");
         },
         93, 2000},
        // The element's other terms go with the refused one (the sanitizer
        // build finds them if they are lost instead).
        {"continuous bar element without an EFFECT statement",
         [](Harness& d) {
             d.act(kActAddMode, 0);
             d.act(kActNeedsEffectStatement, 1);
             for (const char* n : {"x", "A", "B"}) {
                 if (std::string(n) != "x") d.act(kActOperator, kOpBar);
                 d.act(kActBeginEffect);
                 d.act(kActName, 0, n);
                 d.act(kActEndInElement);
             }
             d.act(kActEndElement);
         },
         kMsgNeedsEffectStatement, 2000},
    };
    for (const Case& c : cases) {
        // A fresh harness per case, since a status left by one case would silence the next.
        Harness d;
        d.init();
        c.run(d);
        ASSERT_FALSE(d.rec.messages.empty()) << c.what;
        EXPECT_EQ(d.rec.messages.back(), std::make_pair(kCatalogueEffects, c.message)) << c.what;
        EXPECT_EQ(d.env.parse_status, c.status) << c.what;
        // Once the status is set every later action does nothing.
        const std::size_t before = d.rec.messages.size();
        // With status 0 this element would add kMsgUnknownName, as the second case shows, so an
        // unchanged count proves the actions were skipped.
        d.element({{"nosuch"}});
        EXPECT_EQ(d.rec.messages.size(), before) << c.what;
    }
}

TEST_F(Driver, EffectStatementNames) {
    // The two names differ only in case; parsing a plain A is enough to bring out the single
    // message.
    env.effect_statement_names = {"spl", "SPL"};
    element({{"A"}});
    ASSERT_EQ(rec.messages.size(), 1u);
    EXPECT_EQ(rec.messages[0].second, 22);
    Harness d;
    d.init();
    d.env.effect_statement_names = {"spl"};
    d.element({{"spl", "A"}});
    ASSERT_EQ(d.state.chain.head->cross_items.size(), 2u);
    // Code 0 is the position of spl in effect_statement_names; A takes the second item.
    EXPECT_EQ(d.state.chain.head->cross_items[0], effect_name_code(0));
    EXPECT_EQ(d.names(), (std::vector<std::string>{"spl*A"}));
}

TEST_F(Driver, NewNamesWhenAllowed) {
    state.allow_new_names = 1;
    element({{"eta"}});
    // eta is in neither the data set nor the CLASS list, so it is held as a continuous item coded
    // by its position among the new names.
    EXPECT_EQ(state.chain.head->cont_items, (std::vector<int32_t>{new_name_code(0)}));
    EXPECT_EQ(names(), (std::vector<std::string>{"eta"}));
    // No operator list precedes this limit. It is reported, but the status stays 0, so parsing
    // could go on.
    act(kActDegreeLimit);
    EXPECT_EQ(rec.messages.back().second, kMsgDegreeWithoutList);
    EXPECT_EQ(env.parse_status, 0);
}

}  // namespace
}  // namespace ovr::effects

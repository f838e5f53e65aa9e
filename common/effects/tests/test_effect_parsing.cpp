// Effect terms, names and the expansion of bar expressions.
#include <gtest/gtest.h>

#include "common/effects/effect_chain.h"
#include "common/effects/effect_names.h"

namespace ovr::effects {
namespace {

// Keeps the category and number of each message and drops its arguments. The function is static so
// that it fits a plain function pointer; the recorder itself comes back through ctx.
struct Recorder {
    std::vector<std::pair<int32_t, int32_t>> messages;
    static void issue(void* ctx, int32_t cat, int32_t num, const std::vector<MessageArg>&) {
        static_cast<Recorder*>(ctx)->messages.push_back({cat, num});
    }
};

struct Fixture : ::testing::Test {
    Recorder rec;
    EffectParseEnv env;
    EffectParseState state;
    StatementEffects model{"MODEL", {}};
    void SetUp() override {
        env.messages = MessageSink{&Recorder::issue, &rec};
        env.class_names = {"A", "B", "C", "D"};
        env.continuous_names = {"x", "z"};
        env.statement = &model;
    }
    // Returns a heap-allocated term. Tests that only compare or name a term delete it themselves,
    // while terms appended to the bar list are left to the parse state.
    EffectTerm* term(std::vector<int32_t> cross, std::vector<int32_t> nest = {},
                     std::vector<int32_t> cont = {}) {
        auto* t = new EffectTerm;
        for (int32_t c : cross) add_term_variable(c, t, kListCrossed, nullptr);
        for (int32_t c : nest) add_term_variable(c, t, kListNesting, nullptr);
        for (int32_t c : cont) add_term_variable(c, t, kListContinuous, nullptr);
        return t;
    }
    std::vector<std::string> chain_names() const {
        std::vector<std::string> out;
        for (EffectTerm* t = state.chain.head; t != nullptr; t = t->next) out.push_back(t->name);
        return out;
    }
    // Expands the terms as if joined by bars and adds the results to the chain. A limit of 0 sets
    // no bound on the degree. A failing ASSERT leaves only this helper, not the calling test.
    void bar(std::vector<EffectTerm*> terms, int32_t limit = 0) {
        for (EffectTerm* t : terms) state.bar.append(t);
        state.degree_limit = limit;
        ASSERT_EQ(AddBarEffects(state, env), 0);
    }
};

TEST(EffectTerm, ListOrderAndRepeats) {
    EffectTerm t;
    for (int32_t c : {-3, 4, -2, 1}) add_term_variable(c, &t, kListContinuous, nullptr);
    // Negative codes come first, from -2 down to -3, then the others in ascending order, whatever
    // the order of insertion.
    EXPECT_EQ(t.cont_items, (std::vector<int32_t>{-2, -3, 1, 4}));
    EffectTerm u;
    for (int32_t c : {0, 1, 1}) add_term_variable(c, &u, kListCrossed, nullptr);
    // A class variable crossed with itself adds nothing and is dropped. Continuous variables and
    // constructed effects keep the repeat, since x*x is a different column from x.
    EXPECT_EQ(u.cross_items, (std::vector<int32_t>{0, 1}));
    EffectTerm x;
    add_term_variable(0, &x, kListContinuous, nullptr);
    add_term_variable(0, &x, kListContinuous, nullptr);
    EXPECT_EQ(x.cont_items, (std::vector<int32_t>{0, 0}));
    EffectTerm e;
    add_term_variable(effect_name_code(0), &e, kListEffectName, nullptr);
    add_term_variable(effect_name_code(0), &e, kListEffectName, nullptr);
    EXPECT_EQ(e.cross_items.size(), 2u);
    EffectTerm v;
    NestValue a{}, b{};
    a[0] = 'a';
    b[0] = 'b';
    add_term_variable(2, &v, kListNestedValue, &a);
    add_term_variable(2, &v, kListNestedValue, &a);
    // Repeating the same value for a variable is harmless. A second, different value asks for two
    // levels at once, so the term is marked void.
    EXPECT_EQ(v.last_nest, 0);
    add_term_variable(2, &v, kListNestedValue, &b);
    EXPECT_EQ(v.last_nest, kVoidTerm);
}

TEST(EffectTerm, ComparisonIgnoresWrittenOrder) {
    EffectTerm ab, ba, abc;
    for (int32_t c : {0, 1}) add_term_variable(c, &ab, kListCrossed, nullptr);
    for (int32_t c : {1, 0}) add_term_variable(c, &ba, kListCrossed, nullptr);
    for (int32_t c : {0, 1}) add_term_variable(c, &abc, kListCrossed, nullptr);
    add_term_variable(2, &abc, kListNesting, nullptr);
    EXPECT_EQ(compare_effect_terms(ab, ba), 0);
    EXPECT_NE(compare_effect_terms(ab, abc), 0);
    // Swapping the arguments must flip the sign, as an ordering needs.
    EXPECT_EQ(compare_effect_terms(ab, abc), -compare_effect_terms(abc, ab));
}

TEST_F(Fixture, NameShorteningExample) {
    env.class_names = {"Treatment", "Location", "Region"};
    EffectTerm* t = term({0, 1}, {2});
    build_effect_name(t, state, env);
    // The full name would take 9 + 8 + 6 letters and 3 separators, 26 in all. Six letters go, four
    // from the first name and two from the second, to reach 20; the shortest component stays
    // whole.
    EXPECT_EQ(t->name, "Treat*Locati(Region)");
    EXPECT_EQ(t->name_len, 20);
    delete t;
}

TEST_F(Fixture, NameCases) {
    struct Case {
        std::vector<std::string> names;
        std::vector<int32_t> cross, nest, cont;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{"A"}, {}, {}, {}, "Intercept"},
        {{"A"}, {}, {}, {0}, "x"},
        {{"A"}, {}, {}, {0, 0}, "x*x"},
        {{"A", "B", "C"}, {0, 1}, {2}, {}, "A*B(C)"},
        // Two components of width 10: total 21, the first is cut to 9.
        {{"AAAAAAAAAA", "BBBBBBBBBB"}, {0, 1}, {}, {}, "AAAAAAAAA*BBBBBBBBBB"},
    };
    for (const Case& c : cases) {
        env.class_names = c.names;
        EffectTerm* t = term(c.cross, c.nest, c.cont);
        build_effect_name(t, state, env);
        EXPECT_EQ(t->name, c.expected);
        delete t;
    }
    // Shortening a name is silent; only the long-name fallback issues a message.
    EXPECT_TRUE(rec.messages.empty());
}

TEST_F(Fixture, LongNames) {
    std::vector<int32_t> sixteen;
    env.class_names.clear();
    for (int32_t i = 0; i < 17; ++i) env.class_names.push_back("V" + std::to_string(i));
    for (int32_t i = 0; i < 16; ++i) sixteen.push_back(i);
    EffectTerm* t = term(sixteen);
    build_effect_name(t, state, env);  // 16 parts need 31 columns
    // Even at one letter per part, 16 letters and 15 stars exceed the default width, so no
    // shortening can help.
    EXPECT_EQ(t->name, kLongNameEffect);
    sixteen.push_back(16);
    EffectTerm* u = term(sixteen);
    // All 17 names in full would fit in 200 columns, so this shows that the number of parts is a
    // limit of its own.
    state.name_width = 200;
    build_effect_name(u, state, env);  // 17 parts whatever the width
    EXPECT_EQ(u->name, kLongNameEffect);
    EXPECT_EQ(rec.messages.size(), 2u);
    EXPECT_EQ(rec.messages[0], std::make_pair(kCatalogueEffects, kMsgLongName));
    delete t;
    delete u;
}

TEST_F(Fixture, BarExpansionOrder) {
    bar({term({0}), term({1}), term({2})});
    // Each further term is added and then crossed with the effects already there: B brings A*B,
    // and C brings A*C, B*C and A*B*C. Three distinct variables give 7 effects.
    EXPECT_EQ(chain_names(),
              (std::vector<std::string>{"A", "B", "A*B", "C", "A*C", "B*C", "A*B*C"}));
    EXPECT_EQ(model.effects.size(), 7u);
}

TEST_F(Fixture, BarExpansionCases) {
    struct Case {
        std::vector<std::pair<std::vector<int32_t>, std::vector<int32_t>>> terms;  // cross, nest
        std::vector<std::vector<int32_t>> cont;
        int32_t limit;
        std::vector<std::string> expected;
    };
    // A limit of 2 removes A*B*C from the full expansion. Repeated class variables collapse, so
    // A|A leaves A, but x|x keeps x*x. Nesting counts towards the degree: with limit 1, B(A) is
    // dropped. A written term over the limit goes too, which leaves only D from A*B*C|D.
    const std::vector<Case> cases = {
        {{{{0}, {}}, {{1}, {}}, {{2}, {}}}, {{}, {}, {}}, 2, {"A", "B", "A*B", "C", "A*C", "B*C"}},
        {{{{0}, {}}, {{0}, {}}}, {{}, {}}, 0, {"A"}},
        {{{{0, 1}, {}}, {{1}, {}}}, {{}, {}}, 0, {"A*B", "B"}},
        {{{{0}, {}}, {{1}, {0}}}, {{}, {}}, 0, {"A", "B(A)"}},
        {{{{0}, {}}, {{1}, {0}}}, {{}, {}}, 1, {"A"}},
        {{{{0, 1, 2}, {}}, {{3}, {}}}, {{}, {}}, 1, {"D"}},
        {{{{}, {}}, {{}, {}}}, {{0}, {0}}, 0, {"x", "x*x"}},
    };
    for (const Case& c : cases) {
        // Each case starts with an empty chain and its own statement, so effects of one case
        // cannot be taken for duplicates in the next. The environment must be pointed at the new
        // statement each time, since stmt lasts for one round only.
        EffectParseState s;
        StatementEffects stmt{"MODEL", {}};
        env.statement = &stmt;
        for (std::size_t i = 0; i < c.terms.size(); ++i)
            s.bar.append(term(c.terms[i].first, c.terms[i].second, c.cont[i]));
        s.degree_limit = c.limit;
        ASSERT_EQ(AddBarEffects(s, env), 0);
        std::vector<std::string> names;
        for (EffectTerm* t = s.chain.head; t != nullptr; t = t->next) names.push_back(t->name);
        EXPECT_EQ(names, c.expected);
    }
}

TEST_F(Fixture, SecondListingRegistersOnce) {
    bar({term({0})});
    bar({term({0})});
    EXPECT_EQ(chain_names().size(), 1u);
    EXPECT_EQ(model.effects.size(), 1u);
    StatementEffects contrast{"CONTRAST", {}};
    register_statement_effect(&contrast, state.chain.head, env);
    register_statement_effect(&contrast, state.chain.head, env);
    // The model statement above lists a repeated effect once, whereas the contrast statement keeps
    // an entry for each mention.
    EXPECT_EQ(contrast.effects.size(), 2u);
}

// B*A and A*B are one effect of the model, but each statement keeps the
// crossing as it wrote it (a direct product takes its factors from it).
TEST_F(Fixture, StatementsKeepTheCrossingAsWritten) {
    bar({term({1, 0})});
    StatementEffects random{"RANDOM", {}};
    env.statement = &random;
    bar({term({0, 1})});
    ASSERT_EQ(chain_names(), (std::vector<std::string>{"A*B"}));
    // The chain holds the crossing in sorted order, although the first statement wrote B before A.
    // The written order survives only in the statement, looked up by the effect's position in its
    // list.
    EXPECT_EQ(state.chain.head->cross_items, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(model.crossing_as_written(0), (std::vector<int32_t>{1, 0}));
    EXPECT_EQ(random.crossing_as_written(0), (std::vector<int32_t>{0, 1}));
    ASSERT_EQ(random.effects.size(), 1u);
    // Both statements refer to the same effect; the second one did not create another.
    EXPECT_EQ(random.effects[0], model.effects[0]);
}

TEST_F(Fixture, MustExistModeRejectsNewEffects) {
    bar({term({0})});
    StatementEffects lsmeans{"LSMEANS", {}};
    env.statement = &lsmeans;
    state.add_mode = kAddMustExist;
    // B is not among the effects of the model, so the call fails, sets the syntax status and
    // issues one message.
    state.bar.append(term({1}));
    EXPECT_EQ(AddBarEffects(state, env), -1);
    EXPECT_EQ(env.parse_status, kStatusSyntax);
    ASSERT_EQ(rec.messages.size(), 1u);
    EXPECT_EQ(rec.messages[0].second, kMsgEffectMustExist);
    // INTERCEPT (an empty term) passes.
    env.parse_status = 0;
    state.bar.append(new EffectTerm);
    // This could not succeed with B still in the bar list, so it also shows that the failed call
    // emptied it.
    EXPECT_EQ(AddBarEffects(state, env), 0);
}

TEST_F(Fixture, ContinuousEffectNeedsEffectStatement) {
    state.needs_effect_statement = 1;
    // The term has no class variable, only x, which is not accepted while this flag is set.
    state.bar.append(term({}, {}, {0}));
    EXPECT_EQ(AddBarEffects(state, env), -1);
    ASSERT_EQ(rec.messages.size(), 1u);
    EXPECT_EQ(rec.messages[0].second, kMsgNeedsEffectStatement);
}

}  // namespace
}  // namespace ovr::effects

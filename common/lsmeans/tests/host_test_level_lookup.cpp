// Levels named by formatted values and covariates named by name.
#include <gtest/gtest.h>

#include "common/effects/effect_host_messages.h"
#include "common/effects/effect_list_build.h"
#include "common/effects/tests/fake_levels.h"
#include "common/host/host_context.h"
#include "common/lsmeans/level_lookup.h"
#include "host/testkit/test_host.h"

namespace ovr::lsmeans {
namespace {

using effects::testkit::MessageLog;

// Checks how formatted values are matched to a row of an effect's level table, which messages a
// mismatch sends, and how a covariate is found by name. The model used has A crossed with B and,
// on request, an effect of x. Its terms are linked before the effect entries are built, and the
// entries exist before the observations fill the level tables that the lookups search. The model
// owns its terms and deletes them, so it must not be copied.
struct AbModel {
    std::vector<effects::EffectTerm*> terms;
    effects::ModelDesc md;
    // A (levels "1", "2") crossed with B (levels "a", "b", "c"), with x.
    explicit AbModel(bool with_x) {
        md = effects::testkit::make_model({{"A", 2}, {"B", 3}}, {"x"});
        md.class_vars[0].level_texts = {"1", "2"};
        md.class_vars[1].level_texts = {"a", "b", "c"};
        terms = {effects::testkit::make_term({0}), effects::testkit::make_term({0, 1})};
        if (with_x) terms.push_back(effects::testkit::make_term({}, {}, {0}));
        // The build below receives only the first term, so the others must be reachable through
        // next.
        for (std::size_t i = 0; i + 1 < terms.size(); ++i) terms[i]->next = terms[i + 1];
        EXPECT_EQ(effects::build_effect_entries(md, terms[0], false, false, {}), 0);
        std::vector<effects::testkit::Observation> data;
        // One observation per combination, so A*B gets all six rows.
        for (int a = 0; a < 2; ++a)
            for (int b = 0; b < 3; ++b) data.push_back({{1.0}, {a, b}});
        effects::testkit::levelize(md, data);
    }
    ~AbModel() {
        for (auto* t : terms) delete t;
    }
    const effects::EffectEntry& ab() const { return md.effects[2]; }
};

class LevelLookup : public ::testing::Test {
  protected:
    LevelLookup() { bind_host(host_.object(), nullptr); }
    host::testkit::TestHost host_;
};

TEST_F(LevelLookup, CombinationsByFormattedValues) {
    AbModel m(true);
    const auto& e = m.ab();
    ASSERT_EQ(e.class_count(), 2);
    EXPECT_EQ(effect_level_value_count(m.md, e), 2);
    // The row whose levels read 1 and b.
    int32_t want = -1;
    // Each row holds two 0-based level numbers, A then B. The texts 1 and b are therefore the pair
    // 0, 1.
    for (int32_t r = 0; r < e.level_table_rows; ++r)
        if (e.level_table[std::size_t(2 * r)] == 0 && e.level_table[std::size_t(2 * r + 1)] == 1)
            want = r;
    // The lookup starts at offset 1, so the leading x is skipped and the count covers only what
    // follows it. Surrounding blanks are ignored but case matters. A surplus value is reported
    // while the row is still found, too few values give -1, and a count of 0 gives 0 without a
    // message.
    struct Case {
        std::vector<std::string> values;
        int32_t count;
        int32_t result;
        std::vector<int32_t> messages;
    } cases[] = {
        {{"x", " 1 ", "b"}, 2, want, {}},
        {{"x", " 1 ", "B"}, 2, -1, {kMsgLevelsNotFound}},
        {{"x", "1", "b", "c"}, 3, want, {kMsgTooManyLevelValues}},
        {{"x", "1"}, 1, -1, {kMsgTooFewLevelValues}},
        {{"x"}, 0, 0, {}},
    };
    for (const Case& c : cases) {
        MessageLog log;
        EXPECT_EQ(lookup_level_values(c.count, c.values, 1, m.md, e, log.sink()), c.result)
            << c.values[1];
        EXPECT_EQ(log.numbers, c.messages) << c.values[1];
    }
    // One value for the one-variable effect A: a miss and a blank both say 100.
    for (const std::string v : {"3", "  "}) {
        MessageLog log;
        EXPECT_EQ(lookup_level_values(1, {v}, 0, m.md, m.md.effects[1], log.sink()), -1);
        EXPECT_EQ(log.numbers, std::vector<int32_t>{kMsgLevelNotFound});
    }
    MessageLog log;
    // The text 2 is the second level of A, hence row 1.
    EXPECT_EQ(lookup_level_values(1, {"2"}, 0, m.md, m.md.effects[1], log.sink()), 1);
    // Through the host's message service the texts arrive whole.
    EXPECT_EQ(lookup_level_values(1, {"3"}, 0, m.md, m.md.effects[1], effects::host_message_sink()), -1);
    EXPECT_EQ(lookup_level_values(1, {"x", "1"}, 1, m.md, e, effects::host_message_sink()), -1);
    const std::string name = m.md.effects[1].name;
    std::vector<std::string> expected = {"The value 3 names no level of " + name + ".",
                                         "Too few values are given to name a level of " + e.name + "."};
    for (const std::string& text : expected) {
        bool found = false;
        // The text may sit anywhere within a logged line, so a prefix does not matter.
        for (const std::string& line : host_.log()) found |= line.find(text) != std::string::npos;
        EXPECT_TRUE(found) << text;
    }
}

TEST_F(LevelLookup, ModelVariables) {
    AbModel with(true), without(false);
    // The odd start value shows that the call really wrote the 0 expected below.
    int32_t index = -5;
    EXPECT_EQ(find_model_variable(with.md, "x", &index), 1);
    EXPECT_EQ(index, 0);
    // Case and trailing blanks do not matter for a name, and the index pointer may be null.
    EXPECT_EQ(find_model_variable(with.md, "X  ", nullptr), 1);
    EXPECT_EQ(find_model_variable(with.md, "z", nullptr), -1);
    EXPECT_EQ(find_model_variable(with.md, "", nullptr), 0);
    // This model description also lists x, but no term uses it, so the answer is 0 and not the -1
    // of an unknown name.
    EXPECT_EQ(find_model_variable(without.md, "x", nullptr), 0);
}

}  // namespace
}  // namespace ovr::lsmeans

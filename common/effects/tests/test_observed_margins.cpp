// Observed margins against counts and means taken directly from the data.
#include <gtest/gtest.h>

#include <cmath>

#include "common/effects/effect_list_build.h"
#include "common/effects/observed_margins.h"
#include "common/effects/tests/fake_levels.h"

namespace ovr::effects {
namespace {

using testkit::Observation;

constexpr double kTol = 1e-12;  // sums of a few dozen exact products

// Collects the (catalogue, number) pairs of issued messages; a test reads them to see that the
// right message came exactly once or not at all.
struct Recorder {
    std::vector<std::pair<int32_t, int32_t>> got;
    static void issue(void* c, int32_t cat, int32_t num, const std::vector<MessageArg>&) {
        static_cast<Recorder*>(c)->got.push_back({cat, num});
    }
    MessageSink sink() { return MessageSink{&Recorder::issue, this}; }
};

// A small unbalanced data set with its model. It owns the terms through raw pointers and deletes
// them, so it must not be copied.
struct Fixture {
    std::vector<EffectTerm*> terms;
    ModelDesc md;
    std::vector<Observation> data;
    std::vector<double> freq;
    Fixture() {
        md = testkit::make_model({{"A", 3}, {"B", 2}}, {"x"});
        // ~ A + B + x + A:x
        terms = {testkit::make_term({0}), testkit::make_term({1}), testkit::make_term({}, {}, {0}),
                 testkit::make_term({0}, {}, {0})};
        for (std::size_t i = 0; i + 1 < terms.size(); ++i) terms[i]->next = terms[i + 1];
        // EXPECT and not ASSERT, because ASSERT returns from the function and cannot be used in a
        // constructor.
        EXPECT_EQ(build_effect_entries(md, terms[0], false, false, {}), 0);
        // Eleven observations: 3, 4 and 4 for the levels of A, 5 and 6 for those of B.
        const int counts[3][2] = {{2, 1}, {1, 3}, {2, 2}};
        double x = 0.5;
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 2; ++b)
                for (int r = 0; r < counts[a][b]; ++r) {
                    data.push_back({{x}, {a, b}});
                    // The observation has already been added, so size() starts at 1 and the
                    // frequencies run 1.35, 1.7, 2.05, 1. Truncated they count as 1, 1, 2, 1.
                    freq.push_back(1.0 + 0.35 * double(data.size() % 4));  // 1, 1.35, 1.7, 2.05
                    x += 0.75;
                }
        testkit::levelize(md, data);
    }
    ~Fixture() {
        for (EffectTerm* t : terms) delete t;
    }
    // Column positions by effect. The intercept is effect 0, so the terms start at 1, and
    // first_column is valid only after levelize().
    int32_t col_A(int a) const { return md.effects[1].first_column + a; }
    int32_t col_B(int b) const { return md.effects[2].first_column + b; }
    int32_t col_x() const { return md.effects[3].first_column; }
    int32_t col_Ax(int a) const { return md.effects[4].first_column + a; }
};

TEST(ObservedMargins, WeightedColumnSums) {
    Fixture f;
    DesignContext ctx(&f.md);
    MarginsPass pass(ctx, 1, false);
    const double w = 1.5;
    std::vector<double> nA(3, 0), nB(2, 0);
    double W = 0;
    for (std::size_t i = 0; i < f.data.size(); ++i) {
        // add() takes no observation; it works on the one last classified in the context, so
        // classify() has to come first each time.
        testkit::classify(ctx, f.data[i]);
        EXPECT_EQ(pass.add(0, w, f.freq[i]), 1);
        // For example, a frequency of 2.05 with weight 1.5 counts 2 * 1.5 = 3, not 3.075.
        const double c = std::trunc(f.freq[i]) * w;  // frequencies truncate
        nA[std::size_t(f.data[i].levels[0])] += c;
        nB[std::size_t(f.data[i].levels[1])] += c;
        W += c;
    }
    // A skipped observation changes nothing.
    testkit::classify(ctx, f.data[0]);
    // A nonzero first argument marks the observation as unusable: add() returns 0, and the totals
    // checked below must not include it.
    EXPECT_EQ(pass.add(0x01, w, 1.0), 0);
    std::vector<double> S;
    double Wgot = 0;
    Recorder rec;
    ASSERT_TRUE(pass.margins(S, Wgot, rec.sink(), nullptr));
    EXPECT_NEAR(Wgot, W, kTol);
    EXPECT_NEAR(S[0], W, kTol);                       // intercept
    EXPECT_NEAR(S[std::size_t(f.col_x())], W, kTol);  // x counts with value 1
    for (int a = 0; a < 3; ++a) {
        EXPECT_NEAR(S[std::size_t(f.col_A(a))], nA[std::size_t(a)], kTol);
        EXPECT_NEAR(S[std::size_t(f.col_Ax(a))], nA[std::size_t(a)], kTol);
    }
    for (int b = 0; b < 2; ++b) EXPECT_NEAR(S[std::size_t(f.col_B(b))], nB[std::size_t(b)], kTol);
    EXPECT_TRUE(rec.got.empty());
}

TEST(ObservedMargins, ByLevelAverageRows) {
    Fixture f;
    DesignContext ctx(&f.md);
    // In this mode the pass averages the design rows within each level of effect 1, which is A, so
    // x enters with its value and not with 1.
    MarginsPass pass(ctx, 1, true);
    // Level 2 of A is absent from the margins data.
    std::vector<double> n(3, 0), xsum(3, 0), b1(3, 0);
    for (std::size_t i = 0; i < f.data.size(); ++i) {
        const auto& o = f.data[i];
        if (o.levels[0] == 2) continue;
        testkit::classify(ctx, o);
        pass.add(0, 1.0, f.freq[i]);
        const double c = std::trunc(f.freq[i]);
        n[std::size_t(o.levels[0])] += c;
        xsum[std::size_t(o.levels[0])] += c * o.values[0];
        // The column of B's second level averages to the weighted share of observations at that
        // level.
        b1[std::size_t(o.levels[0])] += o.levels[1] == 1 ? c : 0.0;
    }
    Recorder rec;
    const auto rows = pass.by_level_rows(rec.sink(), nullptr);
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->rows, 3);
    for (int a = 0; a < 2; ++a) {
        const double* r = rows->row(a);
        EXPECT_NEAR(r[0], 1.0, kTol);
        EXPECT_NEAR(r[f.col_A(a)], 1.0, kTol);
        EXPECT_NEAR(r[f.col_A(1 - a)], 0.0, kTol);
        EXPECT_NEAR(r[f.col_B(1)], b1[std::size_t(a)] / n[std::size_t(a)], kTol);
        EXPECT_NEAR(r[f.col_x()], xsum[std::size_t(a)] / n[std::size_t(a)], kTol);
        EXPECT_NEAR(r[f.col_Ax(a)], xsum[std::size_t(a)] / n[std::size_t(a)], kTol);
    }
    // A level without observations has no average, so its whole row is missing and not zero, while
    // the row itself is kept.
    for (int32_t j = 0; j < rows->columns; ++j) EXPECT_TRUE(is_missing(rows->row(2)[j])) << j;
}

TEST(ObservedMargins, NothingUsedEndsTheStep) {
    Fixture f;
    DesignContext ctx(&f.md);
    // Both ways of reading the result must report an empty pass alike: one message, the error
    // status and no result.
    for (bool by_level : {false, true}) {
        MarginsPass pass(ctx, 1, by_level);
        testkit::classify(ctx, f.data[0]);
        pass.add(0x80, 1.0, 1.0);
        Recorder rec;
        int32_t status = 0;
        std::vector<double> S;
        double W = 0;
        const bool ok = by_level ? pass.by_level_rows(rec.sink(), &status).has_value()
                                 : pass.margins(S, W, rec.sink(), &status);
        EXPECT_FALSE(ok);
        EXPECT_EQ(status, kStatusStepError);
        ASSERT_EQ(rec.got.size(), 1u);
        EXPECT_EQ(rec.got[0], std::make_pair(kCatalogueData, kMsgNoMarginObservations));
    }
    // A target outside the model counts nothing.
    MarginsPass none(ctx, 99, true);
    testkit::classify(ctx, f.data[0]);
    EXPECT_EQ(none.add(0, 1.0, 1.0), 0);
    Recorder rec;
    EXPECT_FALSE(none.by_level_rows(rec.sink(), nullptr).has_value());
}

TEST(ObservedMargins, ResponseNamedClassVariablesHidden) {
    ModelDesc md = testkit::make_model({{"Y", 2}, {"A", 3}, {"B", 2}, {"y2", 2}}, {});
    md.class_vars[3].numeric = false;
    EffectEntry e;
    e.class_vars = {1, 2};
    md.effects.push_back(e);
    e.class_vars = {2};
    md.effects.push_back(e);
    // "y" matches Y (case ignored); "Y2" is numeric but the CLASS y2 is not;
    // "B" is used by an effect.
    auto saved = hide_response_class_vars(md, {{"y", true}, {"Y2", true}, {"B", true}});
    ASSERT_TRUE(saved.changed);
    ASSERT_EQ(md.class_vars.size(), 3u);
    EXPECT_EQ(md.class_vars[0].name, "A");
    EXPECT_EQ(md.effects[0].class_vars, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(md.effects[1].class_vars, (std::vector<int32_t>{1}));
    // The saved state brings back both the variables and the effects' old indices.
    restore_hidden_class_vars(md, saved);
    ASSERT_EQ(md.class_vars.size(), 4u);
    EXPECT_EQ(md.class_vars[0].name, "Y");
    EXPECT_EQ(md.effects[0].class_vars, (std::vector<int32_t>{1, 2}));
    // B is used by the effects, so a response of that name hides nothing.
    EXPECT_FALSE(hide_response_class_vars(md, {{"B", true}}).changed);
}

}  // namespace
}  // namespace ovr::effects

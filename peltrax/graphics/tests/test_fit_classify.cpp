// Model classification for the fit plots: a table of model shapes with the
// plot kind (or refusal) each gets, and the roles and texts of the variables.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/effects/effect_list_build.h"
#include "common/effects/tests/fake_levels.h"
#include "peltrax/graphics/fit_classify.h"

namespace ovr::peltrax {
namespace {

namespace fx = ovr::effects;
namespace tk = ovr::effects::testkit;

// A model of CLASS variables A, B, C (level counts given) and continuous x1,
// x2, x3, with the effects given as terms.
struct Model {
    // The model description that the classifier reads. Tests change it after construction, for
    // example to make a variable constant or to add a constructed variable.
    fx::ModelDesc md;
    // Owned here: the destructor deletes these pointers, so a Model must not be copied and a term
    // must not be given to two Models.
    std::vector<fx::EffectTerm*> terms;
    // Needs at least one term, because terms[0] heads the list handed to build_effect_entries, and
    // at most three level counts, because there are only three CLASS names. Level counts and texts
    // are filled in before the effects are built.
    Model(std::vector<int32_t> class_levels, std::vector<fx::EffectTerm*> t) : terms(std::move(t)) {
        std::vector<std::pair<std::string, int32_t>> cls;
        const char* names[] = {"A", "B", "C"};
        for (size_t i = 0; i < class_levels.size(); ++i) cls.push_back({names[i], class_levels[i]});
        md = tk::make_model(cls, {"x1", "x2", "x3"});
        for (auto& v : md.cont_vars) v.level_count = 2;  // varies
        for (size_t i = 0; i < md.class_vars.size(); ++i) {
            md.class_vars[i].level_count = class_levels[i];
            // Texts run L1, L2 and so on, so a variable with fewer than ten levels has texts of
            // two characters.
            for (int k = 0; k < class_levels[i]; ++k) md.class_vars[i].level_texts.push_back("L" + std::to_string(k + 1));
        }
        // Chains the terms in the order given. Writing i + 1 < size() avoids the unsigned
        // wraparound that size() - 1 would have on an empty vector.
        for (size_t i = 0; i + 1 < terms.size(); ++i) terms[i]->next = terms[i + 1];
        // EXPECT rather than ASSERT, because a fatal assertion returns from the function and gtest
        // does not allow that in a constructor.
        EXPECT_EQ(fx::build_effect_entries(md, terms[0], false, false, {}), 0);
    }
    ~Model() {
        for (auto* t : terms) delete t;
    }
};

// The numbers are positions among the CLASS variables: cls({0, 1}) is A*B, cls({1}, {0}) is B
// nested in A, and cls({}) is a term without variables.
fx::EffectTerm* cls(std::vector<int32_t> cross, std::vector<int32_t> nest = {}) { return tk::make_term(cross, nest); }
// Positions among the continuous variables; a repeated one gives a power, so cont({0, 0}) is
// x1*x1.
fx::EffectTerm* cont(std::vector<int32_t> c) { return tk::make_term({}, {}, c); }

// Pairs of rows pin the limits from both sides: 10 groups still plot and 11 do not, 25 levels on
// the x axis still plot and 26 do not.
TEST(FitClassify, KindsAndRefusalsByModelShape) {
    struct Case {
        const char* what;
        std::vector<int32_t> levels;
        // A factory rather than a list, since the Model built for the row deletes its terms.
        std::function<std::vector<fx::EffectTerm*>()> terms;
        // Runs after the effects are built and just before classification; null leaves the
        // settings and the model as they are.
        std::function<void(FitSettings&, fx::ModelDesc&)> adjust;
        // A negative kind is a refusal, for which no description is expected.
        int32_t kind;
        int linear;  // -1: not checked
    } cases[] = {
        {"x1", {}, [] { return std::vector{cont({0})}; }, nullptr, kFitOneRegressor, 1},
        {"x1 x1*x1", {}, [] { return std::vector{cont({0}), cont({0, 0})}; }, nullptr, kFitOneRegressor, 0},
        {"x1 A(10)", {10}, [] { return std::vector{cont({0}), cls({0})}; }, nullptr, kFitByGroups, 1},
        {"x1 A(11)", {11}, [] { return std::vector{cont({0}), cls({0})}; }, nullptr, kFitTooManyGroups, -1},
        {"x1 A B C", {2, 2, 2}, [] { return std::vector{cont({0}), cls({0}), cls({1}), cls({2})}; }, nullptr,
         kFitNoShape, -1},
        {"x1 x2", {}, [] { return std::vector{cont({0}), cont({1})}; }, nullptr, kFitConditional, 1},
        {"x1 x2 contour", {}, [] { return std::vector{cont({0}), cont({1})}; },
         [](FitSettings& s, fx::ModelDesc&) { s.contour_style = true; }, kFitContour, 0},
        {"x1 x2, x2 constant", {}, [] { return std::vector{cont({0}), cont({1})}; },
         [](FitSettings&, fx::ModelDesc& md) { md.cont_vars[1].level_count = 1; }, kFitConstantRegressor, -1},
        {"x1 x2 x3", {}, [] { return std::vector{cont({0}), cont({1}), cont({2})}; }, nullptr, kFitNoShape, -1},
        {"x1 x2 A", {2}, [] { return std::vector{cont({0}), cont({1}), cls({0})}; }, nullptr, kFitNoShape, -1},
        {"A(25)", {25}, [] { return std::vector{cls({0})}; }, nullptr, kFitOneWay, -1},
        {"A(26)", {26}, [] { return std::vector{cls({0})}; }, nullptr, kFitTooManyXLevels, -1},
        {"A box", {3}, [] { return std::vector{cls({0})}; },
         [](FitSettings& s, fx::ModelDesc&) { s.fit_box_plots = true; }, kFitBox, -1},
        {"A box weighted", {3}, [] { return std::vector{cls({0})}; },
         [](FitSettings& s, fx::ModelDesc&) {
             // The same model with box plots alone gets kFitBox; adding weights is what changes
             // the answer.
             s.fit_box_plots = true;
             s.has_weights = true;
         },
         kFitWeightedBox, -1},
        {"A B A*B", {3, 4}, [] { return std::vector{cls({0}), cls({1}), cls({0, 1})}; }, nullptr, kFitInteraction,
         -1},
        {"A B(11)", {3, 11}, [] { return std::vector{cls({0}), cls({1})}; }, nullptr, kFitTooManyGroups, -1},
        {"A(26) B", {26, 2}, [] { return std::vector{cls({0}), cls({1})}; }, nullptr, kFitTooManyXLevels, -1},
        {"A*B as x", {3, 4}, [] { return std::vector{cls({0, 1})}; },
         [](FitSettings& s, fx::ModelDesc&) { s.interaction_as_x = true; }, kFitOneWay, -1},
        {"A B(A)", {3, 2}, [] { return std::vector{cls({0}), cls({1}, {0})}; }, nullptr, kFitNested, -1},
        {"A B C", {2, 2, 2}, [] { return std::vector{cls({0}), cls({1}), cls({2})}; }, nullptr, kFitNoShape, -1},
        {"nothing", {}, [] { return std::vector{cls({})}; }, nullptr, kFitNoShape, -1},
    };
    for (const Case& c : cases) {
        Model m(c.levels, c.terms());
        FitSettings s;
        if (c.adjust) c.adjust(s, m.md);
        std::unique_ptr<FitDescription> d;
        EXPECT_EQ(zreg_classify_fit(m.md, &s, &d), c.kind) << c.what;
        if (c.kind < 0) {
            EXPECT_EQ(d, nullptr) << c.what;
            continue;
        }
        // Fatal, because the checks below dereference the description; a failure here also ends
        // the remaining rows.
        ASSERT_NE(d, nullptr) << c.what;
        EXPECT_EQ(d->kind, c.kind) << c.what;
        // The settings are passed by pointer because the call fills in a grid size that was left
        // unset.
        EXPECT_EQ(s.grid_intervals, c.kind == kFitContour ? 49 : 199) << c.what;
        if (c.linear >= 0) EXPECT_EQ(int(d->linear), c.linear) << c.what;
    }
}

TEST(FitClassify, RolesTextsAndSettingsKept) {
    // A B A*B: A on the x axis, B the groups.
    Model m({3, 4}, {cls({0}), cls({1}), cls({0, 1})});
    FitSettings s;
    // A size chosen by the caller must survive the call instead of becoming the 199 used for kinds
    // other than contour.
    s.grid_intervals = 30;
    std::unique_ptr<FitDescription> d;
    ASSERT_EQ(zreg_classify_fit(m.md, &s, &d), kFitInteraction);
    EXPECT_EQ(s.grid_intervals, 30);
    const size_t nc = m.md.cont_vars.size();
    // Marks list the continuous variables first, then the CLASS variables: with x1 to x3, nc is 3,
    // so A is at 3 and B at 4.
    EXPECT_EQ(d->variable_marks[nc + 0], kMarkUsed);
    EXPECT_EQ(d->variable_marks[nc + 1], kMarkGroup);
    EXPECT_EQ(d->x_names, "A");
    EXPECT_EQ(d->group_names, "B");
    EXPECT_EQ(d->x_text_length, 2);
    EXPECT_EQ(d->class_used, 2);
    EXPECT_EQ(d->current_levels.size(), 2u);
    EXPECT_EQ(d->overall_f, -1);

    // A regressor by two groups: both CLASS variables are groups.
    Model g({2, 3}, {cont({0}), cls({0, 1})});
    FitSettings gs;
    // Reuses d, so the checks below also need the call to replace the description left from the
    // first model.
    ASSERT_EQ(zreg_classify_fit(g.md, &gs, &d), kFitByGroups);
    EXPECT_EQ(d->group_names, "A * B");
    EXPECT_EQ(d->group_text_length, 5);

    // Classify only: the kind, and no description.
    FitSettings only;
    only.classify_only = true;
    std::unique_ptr<FitDescription> none;
    EXPECT_EQ(zreg_classify_fit(m.md, &only, &none), kFitInteraction);
    EXPECT_EQ(none, nullptr);
    // The settings stay untouched too: the grid size is not filled in as it is in a full call.
    EXPECT_EQ(only.grid_intervals, 0);

    // A LAG constructed variable is refused, whatever else the model holds.
    Model lag({}, {cont({0})});
    fx::ConstructedVar cv;
    cv.kind = fx::kKindLag;
    cv.cont_vars = {0};
    lag.md.constructs.push_back(cv);
    // The reference is a position in md.constructs, so 0 is the variable just added. Without it
    // this is the plain x1 model, which the table above expects to be kFitOneRegressor.
    lag.md.effects.back().construct_refs = {0};
    FitSettings ls;
    EXPECT_EQ(zreg_classify_fit(lag.md, &ls, &d), kFitNoShape);
}

}  // namespace
}  // namespace ovr::peltrax

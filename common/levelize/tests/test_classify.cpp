// Classification flags of single observations and the missing-value checks of
// effects with constructed variables.
#include <cmath>

#include "common/levelize/classify.h"
#include "common/levelize/levelize.h"
#include "common/levelize/tests/harness.h"

namespace ovr::levelize::testing {
namespace {

const double kNaN = std::nan("");

class ClassifyTest : public LevelizeTest {
  protected:
    // Classifies observation i (0-based) with the given requests.
    int32_t classify(int64_t i, double* y = nullptr, double* w = nullptr, double* f = nullptr) {
        // Moves the source's cursor directly instead of stepping to the row, so observations can
        // be classified in any order once levelize has run.
        data.row = i;
        return classify_observation(&ctx, y, w, f);
    }
};

TEST_F(ClassifyTest, FlagsOfMissingValuesWeightsAndFrequencies) {
    // Rows: 0 complete; 1 CLASS missing; 2 X missing; 3 Y missing; 4 weight 0;
    // 5 FREQ negative.
    int32_t cg = data.addText("G", {"a", " ", "b", "a", "b", "a"}, 1);
    int32_t cx = data.addNumeric("X", {1, 2, kNaN, 3, 4, 5});
    int32_t cy = data.addNumeric("Y", {1, 1, 1, kNaN, 1, 1});
    int32_t cw = data.addNumeric("W", {1, 1, 1, 1, 0, 1});
    int32_t cf = data.addNumeric("F", {1, 1, 1, 1, 1, -1});
    classVar(cg);
    continuousVar(cx);
    // These are positions in the model's own lists, not data columns: X is column 1 of the source
    // but continuous variable 0.
    EffectEntry& e = effect("G*X", {0});
    e.cont_vars = {0};
    ModelVarEntry y, w, f;
    y.var = data.var(cy);
    w.var = data.var(cw);
    f.var = data.var(cf);
    // The context keeps pointers to these locals, so they have to live until the last
    // classification.
    ctx.responses = &y;
    ctx.responseCount = 1;
    ctx.weights = &w;
    ctx.freqVar = &f;
    model.model_flags2 = kModelPerVariableLevels;  // keep every level for the checks below
    attach();
    ASSERT_EQ(levelize(&ctx), kLevelizeOk);
    double yy, ww, ff;
    EXPECT_EQ(classify(0, &yy, &ww, &ff), 0);
    EXPECT_EQ(classify(1, &yy, &ww, &ff), kObsEffectMissing | kObsClassMissing | kObsNotPlaced);
    // Only these three bits are compared; row 2 may carry others as well.
    EXPECT_EQ(
        classify(2, &yy, &ww, &ff) & (kObsEffectMissing | kObsContinuousMissing | kObsNotPlaced),
        kObsEffectMissing | kObsContinuousMissing | kObsNotPlaced);
    // A missing response alone does not stop the observation from being placed in the effect.
    EXPECT_EQ(classify(3, &yy, &ww, &ff), kObsResponseMissing);
    EXPECT_EQ(classify(4, &yy, &ww, &ff), kObsBadWeight);
    EXPECT_EQ(classify(5, &yy, &ww, &ff), kObsBadWeight);
    // Changed after levelization and effective without repeating it. Only the zero weight of row 4
    // becomes acceptable; the frequency of -1 in row 5 is still flagged.
    model.model_flags2 |= kModelZeroWeightsAllowed;
    EXPECT_EQ(classify(4, &yy, &ww, &ff), 0);
    EXPECT_EQ(classify(5, &yy, &ww, &ff), kObsBadWeight);
    model.model_flags2 &= uint8_t(~kModelZeroWeightsAllowed);
    data.row = 4;
    // The return value is 1 for a usable observation. Row 4 fails again because zero weights were
    // disallowed just above.
    EXPECT_EQ(classify_with_weight(&ctx, &ww), 0);
    data.row = 5;
    EXPECT_EQ(classify_with_weight(&ctx, &ww), 1);  // only the weight is asked for
    data.row = 3;
    EXPECT_EQ(classify_with_responses(&ctx, &yy), 0);
}

TEST_F(ClassifyTest, ContinuousValuesAreStandardizedUnlessKeptRaw) {
    int32_t cg = data.addText("G", {"a", "a", "a"}, 1);
    int32_t cx = data.addNumeric("X", {2, 6, 4});
    int32_t cc = data.addNumeric("C", {5, 5, 5});
    classVar(cg);
    continuousVar(cx);
    continuousVar(cc);
    effect("X", {}).cont_vars = {0, 1};
    attach();
    ASSERT_EQ(levelize(&ctx), kLevelizeOk);
    // A count of 2 stands for a variable that varies, not for its three distinct values; the
    // constant C gets 1.
    EXPECT_EQ(model.cont_vars[0].level_count, 2);
    EXPECT_EQ(model.cont_vars[1].level_count, 1);
    classify(1);
    // Mean and midrange of 2, 6, 4 are both 4, and half the range and the n - 1 standard deviation
    // are both 2, so these data do not tell which pair is used.
    EXPECT_DOUBLE_EQ(ctx.values[0], 1.0);  // (6 - 4) / 2
    EXPECT_DOUBLE_EQ(ctx.values[1], 0.0);  // constant
    model.model_flags |= kModelKeepRawContinuous;
    classify(1);
    EXPECT_DOUBLE_EQ(ctx.values[0], 6.0);
    // The effect's value is the product of its raw variables, 6 * 5; with standardized values the
    // constant would have made it 0.
    EXPECT_DOUBLE_EQ(model.effect_work[0].value, 30.0);
}

TEST_F(ClassifyTest, ResponseThatIsAClassVariableFlagsTheResponse) {
    int32_t cr = data.addText("R", {"u", "v", " "}, 1);
    classVar(cr);
    effect("R", {0});
    ModelVarEntry y;
    y.var = data.var(cr);
    ctx.responses = &y;
    ctx.responseCount = 1;
    model.model_flags = kModelCombosWithoutValues;
    attach();
    ASSERT_EQ(levelize(&ctx), kLevelizeOk);
    // The response shares the level index of the class variable, so its missingness is judged from
    // the level and not from a number.
    ASSERT_EQ(ctx.responseClassSlot[0], &ctx.classIndex[0]);
    // The blank in row 2 has to count against the response only, not also as a missing CLASS
    // value.
    EXPECT_EQ(classify(2) & (kObsResponseMissing | kObsClassMissing), kObsResponseMissing);
}

TEST_F(ClassifyTest, MultimemberEffectsPassWhileAMemberHasALevel) {
    int32_t c1 = data.addText("M1", {"a", " ", " ", "a"}, 1);
    int32_t c2 = data.addText("M2", {" ", "b", " ", "b"}, 1);
    int32_t c3 = data.addText("M3", {" ", " ", " ", "c"}, 1);
    for (int32_t c : {c1, c2, c3}) classVar(c);
    ConstructedVar mm;
    mm.name = "MM";
    mm.kind = kKindMultimember;
    mm.class_vars = {0, 1, 2};
    model.constructs.push_back(mm);
    effect("MM", {}).construct_refs = {0};
    model.model_flags2 = kModelPerVariableLevels;
    attach();
    ASSERT_EQ(levelize(&ctx), kLevelizeOk);
    EXPECT_EQ(model.constructs[0].column_count, 3);  // union a, b, c
    // Rows 0 and 1 have a single member present and row 3 has all of them; one is enough to pass.
    for (int64_t row : {0, 1, 3}) {
        classify(row);
        int32_t flags = 0;
        EXPECT_EQ(check_effect_missing(&flags, &ctx, &model, 0), 1) << row;
    }
    // check_effect_missing works on the state left by the last classification, so row 2 stays
    // current for the remaining checks.
    classify(2);
    int32_t flags = 0;
    EXPECT_EQ(check_effect_missing(&flags, &ctx, &model, 0), 0);
    EXPECT_EQ(flags, kObsEffectMissing | kObsNotPlaced);
    // The model holds a copy of mm, so the setting has to be changed there.
    model.constructs[0].all_missing_allowed = 1;
    flags = 0;
    EXPECT_EQ(check_effect_missing(&flags, &ctx, &model, 0), 1);
    EXPECT_EQ(flags, kObsAllMembersMissing);
    EXPECT_EQ(model.effects[0].missing_flag, 1);
    // An observation that arrives already marked as not placed is refused, even though all members
    // missing is now allowed.
    flags = kObsNotPlaced;
    EXPECT_EQ(check_effect_missing(&flags, &ctx, &model, 0), 0);
    EXPECT_EQ(model.effects[0].missing_flag, 1);  // untouched
}

TEST_F(ClassifyTest, MultimemberMembersDisagreeingOnMissingLevelsEndTheStep) {
    int32_t c1 = data.addText("M1", {"a"}, 1);
    int32_t c2 = data.addText("M2", {"b"}, 1);
    // Only M1 treats missing as a level. No effect uses the construct, so the disagreement is
    // caught from its definition alone.
    classVar(c1).missing_is_level = 1;
    classVar(c2);
    ConstructedVar mm;
    mm.name = "MM";
    mm.kind = kKindMultimember;
    mm.class_vars = {0, 1};
    model.constructs.push_back(mm);
    attach();
    try {
        levelize(&ctx);
        // Reached only if levelize returns; it also leaves the test before the message is checked.
        FAIL();
    } catch (const FakeStepExit& e) {
        EXPECT_EQ(e.status, 3000);
    }
    EXPECT_TRUE(sawMessage(174, 85));
}

}  // namespace
}  // namespace ovr::levelize::testing

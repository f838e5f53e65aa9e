// The change rule of subject values: a value with a CLASS level is a new
// subject when the level differs, or at the same level when the value moved
// by more than the tolerance. The former key x + 0.98723 * level merged
// (0.98723, level 0) with (0, level 1).
#include <gtest/gtest.h>

#include <vector>

#include "common/effects/model_desc.h"
#include "peltrax/data/subjects.h"

namespace ovr::peltrax {
namespace {

TEST(SubjectKeys, LevelOrValueChangeStartsASubject) {
    const double tol = 1.110223024625157e-12;
    struct Case {
        double prev;
        int32_t prev_level;
        double x;
        int32_t level;
        bool changed;
    };
    const Case cases[] = {
        {0.0, 1, 0.98723, 0, true},     // the same sum x + 0.98723 * level, different subjects
        {3.0, 0, 3.0, 0, false},        //
        {3.0, 0, 3.0 + 1e-13, 0, false},  // within the tolerance: one subject
        {3.0, 0, 3.0 + 1e-9, 0, true},
        {3.0, 0, 5.0, 0, true},
        {3.0, 2, 3.0, 1, true},
    };
    for (const Case& c : cases) {
        // Effect 1 of two: effect 0's count and previous value stay as they are.
        int32_t counts[2] = {5, 7};
        double previous[4] = {9.0, 4.0, c.prev, double(c.prev_level)};
        EXPECT_EQ(count_value_change(1, c.x, c.level, counts, previous, tol), c.changed)
            << c.prev << "/" << c.prev_level << " -> " << c.x << "/" << c.level;
        EXPECT_EQ(counts[0], 5);
        EXPECT_EQ(previous[0], 9.0);
        EXPECT_EQ(previous[1], 4.0);
        EXPECT_EQ(counts[1], c.changed ? 8 : 7);
        // A new value becomes the previous one; within the tolerance the
        // first value of the run stays.
        EXPECT_EQ(previous[2], c.changed ? c.x : c.prev);
        EXPECT_EQ(previous[3], c.changed ? double(c.level) : double(c.prev_level));
    }
}

// Values in input order: the first always counts, and 3, 3, 5, 3 make three
// values (the 3 after the 5 is a new one), as R's rle() counts runs.
TEST(SubjectKeys, CountValueChangeCountsRuns) {
    const struct {
        std::vector<double> x;
        int32_t runs;
    } cases[] = {{{3, 3, 5, 3}, 3}, {{1}, 1}, {{2, 2, 2}, 1}, {{0, 1, 0, 1}, 4}, {{-1e300, 1e300}, 2}};
    for (const auto& c : cases) {
        int32_t count = 0;
        double previous[2] = {kNoPreviousValue, -1.0};
        for (double x : c.x) count_value_change(0, x, 0, &count, previous, 1e-12);
        EXPECT_EQ(count, c.runs) << c.x.size();
    }
}

// The position of a combination of levels among an effect's levels: the
// row of its table of present combinations, the level count for a
// combination that does not occur, 0 without CLASS variables, -1 without a
// table.
TEST(SubjectKeys, EffectLevelPosition) {
    effects::EffectEntry ab;
    ab.cross_vars = {0, 2};  // the first and third CLASS variables of the fit
    ab.class_vars = {0, 2};
    ab.level_table = {0, 0, 0, 2, 1, 1, 1, 2};  // rows (0,0), (0,2), (1,1), (1,2)
    ab.level_table_rows = 4;
    const struct {
        int32_t a, b, want;
    } cases[] = {{0, 0, 0}, {0, 2, 1}, {1, 1, 2}, {1, 2, 3}, {0, 1, 4}, {1, 0, 4}};
    for (const auto& c : cases) {
        const int32_t levels[3] = {c.a, 7, c.b};
        EXPECT_EQ(effect_level_position(ab, levels), c.want) << c.a << "," << c.b;
    }
    const int32_t any[3] = {1, 1, 1};
    effects::EffectEntry continuous;
    continuous.cont_vars = {0};
    EXPECT_EQ(effect_level_position(continuous, any), 0);
    effects::EffectEntry no_table = ab;
    no_table.level_table.clear();
    no_table.level_table_rows = 0;
    EXPECT_EQ(effect_level_position(no_table, any), -1);
}

}  // namespace
}  // namespace ovr::peltrax

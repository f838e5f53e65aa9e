// The change rule of subject values: a value with a CLASS level is a new
// subject when the level differs, or at the same level when the value moved
// by more than the tolerance. The former key x + 0.98723 * level merged
// (0.98723, level 0) with (0, level 1).
#include <gtest/gtest.h>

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
    for (const Case& c : cases)
        EXPECT_EQ(value_changed(c.prev, c.prev_level, c.x, c.level, tol), c.changed)
            << c.prev << "/" << c.prev_level << " -> " << c.x << "/" << c.level;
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

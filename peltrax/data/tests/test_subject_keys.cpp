// The change rule of subject values: a value with a CLASS level is a new
// subject when the level differs, or at the same level when the value moved
// by more than the tolerance. The former key x + 0.98723 * level merged
// (0.98723, level 0) with (0, level 1).
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ovr::peltrax

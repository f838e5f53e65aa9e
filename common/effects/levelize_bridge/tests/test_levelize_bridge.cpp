// The levelization's service table filled by the effects library.
#include <gtest/gtest.h>

#include "common/effects/levelize_bridge/levelize_services.h"

namespace ovr::effects {
namespace {

// Runs both services through the table on a crossing of a three-level and a two-level variable.
TEST(LevelizeBridge, ReducedTableAndColumnNames) {
    levelize::ModelDesc m;
    m.classVars.resize(2);
    m.classVars[0].levelCount = 3;
    m.classVars[0].reference = 2;
    m.classVars[0].parameterization = 0;
    m.classVars[0].levels = {"lo", "mid", "hi"};
    m.classVars[1].levelCount = 2;
    m.classVars[1].levels = {"x1", "x2"};
    levelize::EffectEntry e;
    e.name = "A*B";
    e.crossed = {0, 1};
    m.effects.push_back(e);
    const levelize::ModelServices& s = levelize_model_services();
    ASSERT_EQ(s.buildReducedLevelTable(&m, &m.effects[0]), 0);
    // (3 - 1) x (2 - 1) rows; B's reference level defaults to the first.
    EXPECT_EQ(m.effects[0].reducedTable, (std::vector<int32_t>{0, 1, 1, 1}));
    // Three columns of two level indices each; column 1 is the pair (0, 1), so lo with x2.
    m.effects[0].columnTable = {0, 0, 0, 1, 1, 0};
    m.effects[0].columnTableWidth = 2;
    m.effects[0].columnCount = 3;
    ASSERT_EQ(s.buildEffectColumnNames(&m, 0, 6), 0);
    // The effect name is padded to the width 6 passed above and one blank follows, which gives
    // four blanks before lo. In the column name the star and the blanks become underscores.
    EXPECT_EQ(m.columnLabels[1], "A*B    lo x2");
    EXPECT_EQ(m.columnNames[1], "A_B____lo_x2");
}

}  // namespace
}  // namespace ovr::effects

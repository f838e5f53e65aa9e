// Levelization with the services of the effects library: reduced level tables
// in drop-level mode and design-column names made by the library, here through
// small stand-ins that follow the services' contracts.
#include "common/levelize/levelize.h"
#include "common/levelize/tests/harness.h"

namespace ovr::levelize::testing {
namespace {

// The reduced table: (levels - 1) per crossed variable times the levels of the
// nesting variables, from the level counts alone (no model flag is read).
int32_t reduced_table(ModelDesc* m, EffectEntry* e) {
    std::vector<int32_t> extent;
    for (int32_t v : e->cross_vars) extent.push_back(m->class_vars[size_t(v)].level_count - 1);
    for (int32_t v : e->nest_vars) extent.push_back(m->class_vars[size_t(v)].level_count);
    int64_t rows = 1;
    for (int32_t x : extent) rows *= x;
    e->level_table_alt.clear();
    std::vector<int32_t> at(extent.size(), 0);
    for (int64_t r = 0; r < rows; ++r) {
        e->level_table_alt.insert(e->level_table_alt.end(), at.begin(), at.end());
        for (size_t k = extent.size(); k-- > 0;) {
            if (++at[k] < extent[k]) break;
            at[k] = 0;
        }
    }
    return 0;
}

int32_t effect_names(ModelDesc* m, int32_t effect, int32_t) {
    const EffectEntry& e = m->effects[size_t(effect)];
    for (int32_t c = 0; c < e.combination_count; ++c) {
        m->column_names[size_t(e.first_column + c)] = e.name;
        m->column_labels[size_t(e.first_column + c)] = e.name + " column";
    }
    m->column_name_width = std::max(m->column_name_width, int32_t(e.name.size()));
    return 0;
}

const ModelServices kServices = {&reduced_table, &effect_names, nullptr};

TEST_F(LevelizeTest, DropLevelTablesCoverEveryColumnWithTheFirstVariableKept) {
    data.addNumeric("A", {1, 2, 3, 1});
    data.addText("B", {"x", "y", "x", "y"}, 1);
    classVar(0, kOrderInternal);
    classVar(1);
    effect("A", {0});
    effect("B(A)", {1}, {0});
    ctx.services = &kServices;
    model.model_flags = kModelDropLevel | kModelNoIntercept;
    model.names_wanted = 1;
    attach();
    ASSERT_EQ(levelize(&ctx), kLevelizeOk);
    const EffectEntry& a = model.effects[0];
    ASSERT_EQ(a.combination_count, 3);  // all levels of the first variable
    ASSERT_EQ(a.combination_table.size(), 3u);
    EXPECT_EQ(a.combination_table, (std::vector<int32_t>{0, 1, 2}));
    const EffectEntry& b = model.effects[1];
    EXPECT_EQ(b.combination_count, 3);  // (2 - 1) x 3
    EXPECT_EQ(b.combination_table, b.level_table_alt);
    // Names from the library, made unique here.
    EXPECT_EQ(model.column_names,
              (std::vector<std::string>{"A", "A2", "A3", "B(A)", "B(A)2", "B(A)3"}));
}

}  // namespace
}  // namespace ovr::levelize::testing

// Switching a model description to the columns of a multinomial fit and
// back: the column counts, first columns and totals of small descriptions
// worked out by hand.
#include <gtest/gtest.h>

#include <vector>

#include "peltrax/inference/response_levels.h"

namespace {

using ovr::effects::EffectEntry;
using ovr::effects::ModelDesc;
using ovr::peltrax::ResponseLevels;

struct Shape {
    std::vector<int32_t> first, count;
    int32_t total;
};

Shape shape_of(const ModelDesc& md) {
    Shape s{{}, {}, md.column_count};
    for (const EffectEntry& e : md.effects) {
        s.first.push_back(e.first_column);
        s.count.push_back(e.combination_count);
    }
    return s;
}

// Effects of the given column counts, laid out one after the other; a
// positive variable code makes an effect that is not an intercept.
ModelDesc model(const std::vector<std::pair<int32_t, bool>>& effects) {
    ModelDesc md;
    int32_t next = 0;
    for (const auto& [columns, intercept] : effects) {
        EffectEntry e;
        e.first_column = next;
        e.combination_count = columns;
        if (!intercept) e.cont_vars.push_back(0);
        md.effects.push_back(e);
        next += columns;
    }
    md.column_count = next;
    return md;
}

struct Case {
    const char* what;
    std::vector<std::pair<int32_t, bool>> effects;
    int32_t levels;
    bool ordinal;
    Shape expanded;
};

TEST(ResponseLevels, SwitchesToTheMultinomialLayoutAndBack) {
    const Case cases[] = {
        // Three ordered levels: two intercepts, X one column later.
        {"ordinal", {{1, true}, {1, false}}, 3, true, {{0, 2}, {2, 1}, 3}},
        // Four unordered levels: every effect three times over.
        {"nominal", {{1, true}, {2, false}}, 4, false, {{0, 3}, {3, 6}, 9}},
        // No intercept first: nothing moves, the total still grows.
        {"ordinal without a leading intercept", {{2, false}, {1, false}}, 4, true, {{0, 2}, {2, 1}, 5}},
        // Two levels: one response function, nothing changes.
        {"binary", {{1, true}, {3, false}}, 2, false, {{0, 1}, {1, 3}, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ModelDesc md = model(c.effects);
        md.model_flags = 0x12;
        md.split_flags = 0x05;
        const Shape before = shape_of(md);
        ResponseLevels r;
        r.levels = c.levels;
        r.ordinal = c.ordinal;
        ovr::peltrax::save_response_levels(md, r);
        const Shape after = shape_of(md);
        EXPECT_EQ(after.first, c.expanded.first);
        EXPECT_EQ(after.count, c.expanded.count);
        EXPECT_EQ(after.total, c.expanded.total);
        // Switching twice does not widen twice.
        ovr::peltrax::save_response_levels(md, r);
        EXPECT_EQ(shape_of(md).total, c.expanded.total);
        md.model_flags = 0;
        ovr::peltrax::restore_response_levels(md, r);
        const Shape back = shape_of(md);
        EXPECT_EQ(back.first, before.first);
        EXPECT_EQ(back.count, before.count);
        EXPECT_EQ(back.total, before.total);
        if (c.ordinal) {
            EXPECT_EQ(md.model_flags, 0x12) << "the saved flags come back";
        }
        EXPECT_EQ(md.split_flags, 0x05);
    }
}

}  // namespace

// EFFECT-statement options the grammar cannot produce or that the model's
// split flags change, on hand-filled statements.
#include <gtest/gtest.h>

#include "common/effects/effect_statements.h"
#include "common/effects/tests/fake_levels.h"

namespace ovr::effects {
namespace {

using Log = testkit::MessageLog;

// Fills just the name, kind and variables; all else keeps its default, so a test sets only the
// options it is about.
EffectStatement spline(std::vector<StatementVariable> vars) {
    EffectStatement s;
    s.name = "s";
    s.kind = kKindSpline;
    s.variables = std::move(vars);
    return s;
}

TEST(EffectStatementOptions, PercentileLists) {
    struct Case {
        std::vector<double> values;
        int result;
        std::vector<int32_t> messages;
        int32_t status;
        // Compared only when the build returns 0, as are the cleaned percentiles.
        int32_t knots;
        std::vector<double> cleaned;
    };
    const Case cases[] = {
        // Out of range: the first pass stops the build.
        {{10, 120}, 1, {96}, kStatusStepError, 0, {}},
        {{-1}, 1, {96}, kStatusStepError, 0, {}},
        // Repeats beyond degree + 1 dropped, with a warning.
        {{50, 50, 50, 50, 50, 10}, 0, {62}, kStatusWarning, 5, {10, 50, 50, 50, 50}},
        // An empty list works as PERCENTILES(3).
        {{}, 0, {95}, kStatusWarning, 3, {}},
    };
    // A fresh model and log tie messages and status to one build. In the third case the degree is
    // 3, so four of the five 50s stay; with the 10 sorted to the front that makes 5 knots. The
    // empty list gives 3 knots, yet its stored percentiles stay empty.
    for (const Case& c : cases) {
        ModelDesc md = testkit::make_model({}, {});
        Log log;
        EffectStatement s = spline({{"x"}});
        s.knot_method = kKnotPercentiles;
        s.percentile_form = 1;
        s.percentiles = c.values;
        EXPECT_EQ(build_constructed_variables(md, {s}, log.sink()), c.result);
        EXPECT_EQ(log.numbers, c.messages);
        EXPECT_EQ(md.build_status, c.status);
        if (c.result == 0) {
            EXPECT_EQ(md.constructs[0].spline.knot_count, c.knots);
            EXPECT_EQ(md.constructs[0].spline.percentiles, c.cleaned);
        }
    }
}

TEST(EffectStatementOptions, SplitFlagsOfTheModel) {
    // 0x20 splits every spline into columns; 0x04 keeps every statement whole.
    EffectStatement s = spline({{"x"}, {"z"}});
    // Each variable gets its own spline of 7 columns, so splitting yields 14 constructs and the
    // first column of z lands at index 7.
    s.separate = true;
    EffectStatement p;
    p.name = "p";
    p.kind = kKindPolynomial;
    p.variables = {{"x"}, {"z"}};
    p.poly_degree = 2;
    p.include_name = true;
    {
        ModelDesc md = testkit::make_model({}, {});
        md.split_flags = kSplitSplines;
        Log log;
        ASSERT_EQ(build_constructed_variables(md, {s}, log.sink()), 0);
        EXPECT_EQ(md.constructs.size(), 14u);
        EXPECT_EQ(md.constructs[7].name, "s_z:1");
    }
    {
        ModelDesc md = testkit::make_model({}, {});
        // With both flags set, keeping whole wins: two statements give two constructs. The 5
        // polynomial columns are x, z and the three second-degree terms.
        md.split_flags = kSplitKeepWhole | kSplitSplines;
        Log log;
        ASSERT_EQ(build_constructed_variables(md, {s, p}, log.sink()), 0);
        ASSERT_EQ(md.constructs.size(), 2u);
        EXPECT_EQ(md.constructs[0].column_count, 14);
        EXPECT_EQ(md.constructs[1].column_count, 5);
        // With the whole polynomial kept, INCLUDENAME names its labels.
        EXPECT_EQ(md.constructs[1].labels[2], "p_x^2");
        // The pair holds the index of the statement's first construct and the number of its
        // constructs: statement 1 owns one, at index 1.
        EXPECT_EQ(md.effect_stmt_map[1], std::make_pair(1, 1));
    }
}

TEST(EffectStatementOptions, DetailsDelimiter) {
    struct Case {
        bool given;
        const char* text;
        char delimiter;
        std::vector<int32_t> messages;
    };
    const Case cases[] = {
        {false, "", ' ', {}},
        {true, "|", '|', {}},
        {true, "", ' ', {65}},
        {true, "ab", 'a', {64}},
    };
    for (const Case& c : cases) {
        ModelDesc md = testkit::make_model({{"a", 2}}, {});
        Log log;
        EffectStatement s;
        s.name = "c";
        s.kind = kKindCollection;
        s.variables = {{"a"}};
        s.details = true;
        // Tells an omitted delimiter from an empty one: both end as a blank, but only the empty
        // one is reported, with message 65. A longer text is cut to its first character with
        // message 64.
        s.delimiter_given = c.given;
        s.delimiter = c.text;
        ASSERT_EQ(build_constructed_variables(md, {s}, log.sink()), 0);
        EXPECT_EQ(md.constructs[0].delimiter, c.delimiter);
        EXPECT_EQ(log.numbers, c.messages);
    }
}

}  // namespace
}  // namespace ovr::effects

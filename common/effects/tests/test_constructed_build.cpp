// Polynomial monomials and labels, spline column counts and member names.
#include <gtest/gtest.h>

#include "common/effects/constructed_build.h"

namespace ovr::effects {
namespace {

// Checks how effect statements become constructed variables, from the counting and naming helpers
// up to whole statements. The helper tests fix the order and labels of monomials, the spline
// column count and the member names. The statement tests then run build_constructed_variables,
// which fills the model's constructs and a map from each statement to its members, and
// build_effect_entries, which expands a term over those members. Messages go to a recording sink,
// so bad input is checked by message number and status.
TEST(ConstructedBuild, PolynomialMonomialsAndLabels) {
    const std::vector<std::string> names = {"x", "y"};
    const auto m = polynomial_monomials(2, 2, 2);
    ASSERT_EQ(m.size(), 5u);
    std::vector<std::string> labels;
    for (const auto& mono : m) labels.push_back(format_monomial_label(mono, names, {}));
    EXPECT_EQ(labels, (std::vector<std::string>{"x", "y", "x^2", "x*y", "y^2"}));
    const auto m1 = polynomial_monomials(2, 2, 1);
    ASSERT_EQ(m1.size(), 3u);
    EXPECT_EQ(format_monomial_label(m1[2], names, {}), "x*y");
    PolyLabelStyle expand;
    expand.expand = true;
    EXPECT_EQ(format_monomial_label({0, 1, 1}, names, expand), "x*y*y");
    EXPECT_EQ(format_monomial_label({0, 1, 1}, names, {}), "x*y^2");
    PolyLabelStyle prefixed;
    prefixed.prefix = "s_";
    EXPECT_EQ(format_monomial_label({0, 0}, names, prefixed), "s_x^2");
    // The count of monomials of degree exactly 3 in 3 inputs is C(5, 3).
    const auto m3 = polynomial_monomials(3, 3, 3);
    EXPECT_EQ(int32_t(m3.size()), 3 + 6 + binomial_count(5, 3));
}

TEST(ConstructedBuild, SplineColumnsAndMemberNames) {
    // The sink takes a plain function and a context pointer, so issue is static and gets its
    // Recorder back from the context. Only the message number is kept.
    struct Recorder {
        std::vector<int32_t> numbers;
        static void issue(void* c, int32_t, int32_t n, const std::vector<MessageArg>&) {
            static_cast<Recorder*>(c)->numbers.push_back(n);
        }
    } rec;
    const MessageSink sink{&Recorder::issue, &rec};
    int32_t status = 0;
    EXPECT_EQ(spline_column_count({}, "s", sink, &status), 7);  // 3 knots + degree 3 + 1
    SplineColumnRule natural;
    natural.natural = true;
    natural.knots = 2;
    // A natural spline of 2 knots has 2 columns, not the 2 + 3 + 1 = 6 of the ordinary rule.
    EXPECT_EQ(spline_column_count(natural, "s", sink, &status), 2);
    SplineColumnRule none;
    none.knots = 0;
    none.degree = 0;
    none.no_powers = true;
    // No knots, degree 0 and no powers leave nothing to build: the count is 0 and the status is
    // set. The two messages recorded are all from this call, so the two calls before it issued
    // none.
    EXPECT_EQ(spline_column_count(none, "s", sink, &status), 0);
    EXPECT_EQ(status, kStatusStepError);
    EXPECT_EQ(rec.numbers, (std::vector<int32_t>{86, 73}));
    // Column 3 of 7 is numbered after a colon, while a member with a single column gets no such
    // number.
    EXPECT_EQ(spline_member_name("s", "x", 1, 0, 1, 3, 7), "s:3");
    EXPECT_EQ(spline_member_name("s", "z", 2, 2, 3, 1, 1), "s_z_S2");
}

TEST(ConstructedBuild, AuxiliaryCounts) {
    EXPECT_EQ(binomial_count(10, 3), 120);
    EXPECT_EQ(binomial_count(52, 5), 2598960);
    // The true value is far beyond 32 bits, so the count stops at the largest int32_t instead of
    // wrapping.
    EXPECT_EQ(binomial_count(200, 100), 2147483647);
    std::vector<int32_t> l = {3, -1, 3, 1, 2, 1};
    // Returns the new length and shortens the list in place. The first occurrence of each value
    // keeps its position, and the negative entry is dropped as well.
    EXPECT_EQ(remove_duplicate_ints(l), 3);
    EXPECT_EQ(l, (std::vector<int32_t>{3, 1, 2}));
}

}  // namespace
}  // namespace ovr::effects

#include "common/effects/effect_list_build.h"
#include "common/effects/effect_statements.h"
#include "common/effects/tests/fake_levels.h"

namespace ovr::effects {
namespace {

using Log = testkit::MessageLog;

EffectStatement statement(const char* name, int32_t kind, std::vector<StatementVariable> vars) {
    EffectStatement s;
    s.name = name;
    s.kind = kind;
    s.variables = std::move(vars);
    return s;
}

TEST(EffectStatements, MembersOfSplitSplinesAndPolynomials) {
    ModelDesc md = testkit::make_model({{"a", 2}}, {});
    Log log;
    EffectStatement s = statement("s", kKindSpline, {{"x"}});
    // Splitting turns each spline column into a construct of its own, 7 with the default knots and
    // degree.
    s.split = true;
    EffectStatement p = statement("p", kKindPolynomial, {{"x"}, {"y"}});
    p.poly_degree = 2;
    EffectStatement q = statement("q", kKindPolynomial, {{"x"}, {"y"}});
    q.poly_degree = 2;
    q.max_power = 1;
    ASSERT_EQ(build_constructed_variables(md, {s, p, q}, log.sink()), 0);
    ASSERT_EQ(md.effect_stmt_map.size(), 3u);
    // Each pair is a start index and a member count, so the ranges follow one another: 0 + 7 = 7,
    // then 7 + 5 = 12.
    EXPECT_EQ(md.effect_stmt_map[0], std::make_pair(0, 7));
    EXPECT_EQ(md.effect_stmt_map[1], std::make_pair(7, 5));
    EXPECT_EQ(md.effect_stmt_map[2], std::make_pair(12, 3));
    std::vector<std::string> names;
    for (const ConstructedVar& cv : md.constructs) names.push_back(cv.name);
    // The second polynomial repeats x, y and x*y: members are kept per statement and not merged by
    // name.
    EXPECT_EQ(names, (std::vector<std::string>{"s:1", "s:2", "s:3", "s:4", "s:5", "s:6", "s:7", "x",
                                               "y", "x^2", "x*y", "y^2", "x", "y", "x*y"}));
    // A term crossing a with the split spline gives one effect per member.
    EffectTerm* t = testkit::make_term({0, effect_name_code(0)});
    ASSERT_EQ(build_effect_entries(md, t, true, false, log.sink()), 0);
    EXPECT_EQ(md.effects.size(), 7u);
    // The constructed member comes first in the name, although the term lists the other variable
    // first.
    EXPECT_EQ(md.effects[6].name, "s:7*a");
    // The term still belongs to the test after the build.
    delete t;
    EXPECT_TRUE(log.numbers.empty());
}

TEST(EffectStatements, BadStatementsGiveTheirMessages) {
    struct Case {
        EffectStatement s;
        int32_t message;
        int32_t status;
    };
    // Two variables with only one weight between them, which ends in message 23.
    EffectStatement weights = statement("m", kKindMultimember, {{"a"}, {"b"}});
    weights.weights = {{"w"}};
    EffectStatement lag_no_within = statement("l", kKindLag, {{"a"}});
    lag_no_within.period = "t";
    // This one has both period and within, so what remains wrong is x, which is not among the
    // model's class variables.
    EffectStatement lag_cont = statement("l", kKindLag, {{"x"}});
    lag_cont.period = "t";
    lag_cont.within = {{"b"}};
    const std::vector<Case> cases = {
        {statement("e", kKindSpline, {}), 67, kStatusNoVariables},
        {statement("m", kKindMultimember, {{"a"}, {"x"}}), 24, kStatusStepError},
        {weights, 23, kStatusStepError},
        {statement("c", kKindCollection, {{"a"}, {"name", false}}), 25, kStatusStepError},
        {statement("p", kKindPolynomial, {{"x"}, {"a"}}), 69, kStatusStepError},
        {statement("l", kKindLag, {{"a"}}), 76, kStatusStepError},
        {lag_no_within, 75, kStatusStepError},
        {lag_cont, 74, kStatusStepError},
    };
    for (const Case& c : cases) {
        // A fresh model and log for each case, so that constructs, status and messages do not
        // carry over.
        ModelDesc md = testkit::make_model({{"a", 2}, {"b", 3}}, {});
        Log log;
        EXPECT_EQ(build_constructed_variables(md, {c.s}, log.sink()), 1) << c.message;
        ASSERT_FALSE(log.numbers.empty());
        // Only the last message is compared; others may come before it.
        EXPECT_EQ(log.numbers.back(), c.message);
        EXPECT_EQ(md.build_status, c.status) << c.message;
    }
}

}  // namespace
}  // namespace ovr::effects

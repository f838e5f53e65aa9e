// LS-means coefficient rows of models with constructed effects: column
// weights, settings of the continuous variables, group rules and the level
// agreement through constructed members, against values worked out by hand.
#include <gtest/gtest.h>

#include "common/effects/effect_lookup.h"
#include "common/effects/lsmeans_rows.h"
#include "common/effects/tests/fake_levels.h"

namespace ovr::effects {
namespace {

using testkit::Observation;

constexpr double kTol = 1e-14;

// Adds an effect crossing CLASS positions with constructed variables.
void add_effect(ModelDesc& md, std::vector<int32_t> cross, std::vector<int32_t> refs = {},
                std::vector<int32_t> cont = {}) {
    EffectEntry e;
    e.cross_vars = cross;
    e.class_vars = cross;
    e.construct_refs = std::move(refs);
    e.cont_vars = std::move(cont);
    md.effects.push_back(e);
}

// Every combination of the CLASS levels, x running 0.1, 0.2, ...
std::vector<Observation> all_levels(const ModelDesc& md) {
    std::vector<Observation> data;
    int64_t n = 1;
    for (const ModelVarEntry& v : md.class_vars) n *= v.level_count;
    for (int64_t r = 0; r < n; ++r) {
        Observation o;
        int64_t rest = r;
        for (const ModelVarEntry& v : md.class_vars) {
            o.levels.push_back(int32_t(rest % v.level_count));
            rest /= v.level_count;
        }
        o.values.assign(md.cont_vars.size(), 0.1 * double(r + 1));
        data.push_back(o);
    }
    return data;
}

// Intercept, A (2 levels) and a truncated-power spline of x with columns
// 1, x, (x - 0.3)+.
ModelDesc spline_model() {
    ModelDesc md = testkit::make_model({{"A", 2}}, {"x"});
    ConstructedVar s;
    s.kind = kKindSpline;
    s.cont_vars = {0};
    s.column_count = 3;
    s.spline.basis = 2;
    s.spline.degree = 1;
    s.spline.power_terms = 2;
    s.spline.columns_per_var = 3;
    s.spline.var_knots = {{0.3}};
    md.constructs.push_back(s);
    add_effect(md, {});
    add_effect(md, {0});
    add_effect(md, {}, {0});
    testkit::levelize(md, all_levels(md));
    return md;
}

TEST(LsmeansConstructed, SplineColumnsAreWeightedNotNormalised) {
    ModelDesc md = spline_model();
    testkit::MessageLog log;
    const int32_t f = md.effects[2].first_column;
    // Equal weights: the spline's compatible columns stay 1, times its value.
    auto rows = lsmeans_coef_rows(md, 1, {1.0, 1.0, 2.0}, nullptr, log.sink());
    ASSERT_TRUE(rows.has_value());
    for (int32_t l = 0; l < 3; ++l) EXPECT_EQ(rows->row(0)[f + l], 2.0);
    // With a column-weight vector the block is that vector; the value is not applied.
    EffectColumnWeights w;
    w.resize(md.effects.size());
    w.has[2] = 1;
    w.weights[2] = {0.2, 0.5, 0.3};
    rows = lsmeans_coef_rows(md, 1, {1.0, 1.0, 2.0}, nullptr, log.sink(), &w);
    ASSERT_TRUE(rows.has_value());
    for (int32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(rows->row(i)[0], 1.0);
        EXPECT_EQ(rows->row(i)[1 + i], 1.0);
        EXPECT_EQ(rows->row(i)[2 - i], 0.0);
        for (int32_t l = 0; l < 3; ++l) EXPECT_NEAR(rows->row(i)[f + l], w.weights[2][std::size_t(l)], kTol);
    }
    // At x = 0.5 the weights are the spline's columns there: 1, 0.5, 0.2.
    EXPECT_EQ(constructed_columns_at(md, {0.5}, w), 3);
    rows = lsmeans_coef_rows(md, 1, {1.0, 1.0, 1.0}, nullptr, log.sink(), &w);
    ASSERT_TRUE(rows.has_value());
    const double at[3] = {1.0, 0.5, 0.2};
    for (int32_t l = 0; l < 3; ++l) EXPECT_NEAR(rows->row(1)[f + l], at[l], kTol);
    // An effect without a vector is left alone.
    EXPECT_EQ(w.of(1), nullptr);
    EXPECT_TRUE(log.numbers.empty());
    // A spline cannot be a target.
    EXPECT_FALSE(lsmeans_coef_rows(md, 2, {}, nullptr, log.sink()).has_value());
    EXPECT_EQ(log.numbers, std::vector<int32_t>{792});
}

TEST(LsmeansConstructed, SplitPolynomialMembersAreNormalised) {
    ModelDesc md = testkit::make_model({}, {"x", "z"});
    ConstructedVar p;
    p.kind = kKindPolynomial;
    p.cont_vars = {0};
    p.column_count = 2;
    md.constructs = {p, p};
    md.effect_stmt_map = {{0, 2}};  // one statement split into two members
    add_effect(md, {});
    add_effect(md, {}, {0});
    testkit::levelize(md, all_levels(md));
    EXPECT_FALSE(no_normalise(md, md.effects[1]));
    testkit::MessageLog log;
    const auto rows = lsmeans_coef_rows(md, 0, {1.0, 3.0}, nullptr, log.sink());
    ASSERT_TRUE(rows.has_value());
    // The two columns share one group: normalised to 1/2 each, times 3.
    EXPECT_NEAR(rows->row(0)[1], 1.5, kTol);
    EXPECT_NEAR(rows->row(0)[2], 1.5, kTol);
    // A whole polynomial statement keeps its columns as they are.
    md.effect_stmt_map.clear();
    EXPECT_TRUE(no_normalise(md, md.effects[1]));
}

TEST(LsmeansConstructed, CollectionGroupsFollowItsMembers) {
    // Collection of x and A (3 levels) crossed with B (2 levels): P = 2;
    // one group of 2 columns for x, then one group of 6 for A.
    ModelDesc md = testkit::make_model({{"A", 3}, {"B", 2}}, {"x"});
    ConstructedVar c;
    c.kind = kKindCollection;
    c.cont_vars = {0};
    c.class_vars = {0};
    c.column_count = 4;
    md.constructs = {c};
    add_effect(md, {1}, {0});
    testkit::levelize(md, all_levels(md));
    const EffectEntry& e = md.effects[0];
    ASSERT_EQ(e.combination_count, 8);
    EXPECT_EQ(group_end(md, e, 0), 2);
    EXPECT_EQ(group_end(md, e, 2), 8);
    EXPECT_EQ(group_end(md, e, 4), 8);
}

// A multimember of A and B (three shared levels each) next to A: only the
// multimember column of A's own level agrees with it.
TEST(LsmeansConstructed, MultimemberColumnsAgreeThroughTheirMembers) {
    ModelDesc md = testkit::make_model({{"A", 3}, {"B", 3}}, {});
    ConstructedVar mm;
    mm.kind = kKindMultimember;
    mm.class_vars = {0, 1};
    mm.column_count = 3;
    mm.member_work = {{0, 1, 2}, {0, 1, 2}};
    md.constructs = {mm};
    add_effect(md, {});
    add_effect(md, {0});
    add_effect(md, {}, {0});
    testkit::levelize(md, all_levels(md));
    const EffectEntry& A = md.effects[1];
    const EffectEntry& M = md.effects[2];
    EXPECT_EQ(constructed_level_index(md, md.constructs[0], 2, 0, true), 2);
    EXPECT_EQ(constructed_level_index(md, md.constructs[0], 2, 7, true), -1);
    for (int32_t i = 0; i < 3; ++i)
        for (int32_t l = 0; l < 3; ++l) EXPECT_EQ(levels_compatible(md, A, i, M, l), i == l ? 1 : 0);
    testkit::MessageLog log;
    const auto rows = lsmeans_coef_rows(md, 1, {}, nullptr, log.sink());
    ASSERT_TRUE(rows.has_value());
    for (int32_t i = 0; i < 3; ++i)
        for (int32_t l = 0; l < 3; ++l) EXPECT_EQ(rows->row(i)[M.first_column + l], i == l ? 1.0 : 0.0);
    // The multimember itself as the target: its own column only.
    const auto own = lsmeans_coef_rows(md, 2, {}, nullptr, log.sink());
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->row(1)[M.first_column + 1], 1.0);
    EXPECT_EQ(own->row(1)[M.first_column], 0.0);
    // A's columns against multimember column 1: A = 2 only (1/1).
    EXPECT_EQ(own->row(1)[A.first_column + 1], 1.0);
    EXPECT_EQ(own->row(1)[A.first_column], 0.0);
    EXPECT_TRUE(log.numbers.empty());
}

TEST(LsmeansConstructed, NoEffectMarginsAndLagAdjustments) {
    // A NOEFFECT multimember of B and C under observed margins: its value
    // times its share of the total weight.
    ModelDesc md = testkit::make_model({{"A", 2}, {"B", 2}, {"C", 2}}, {});
    ConstructedVar mm;
    mm.kind = kKindMultimember;
    mm.class_vars = {1, 2};
    mm.column_count = 2;
    mm.member_work = {{0, 1}, {0, 1}};
    mm.noeffect = true;
    md.constructs = {mm};
    add_effect(md, {});
    add_effect(md, {0});
    add_effect(md, {}, {0});
    testkit::levelize(md, all_levels(md));
    const std::vector<double> S(std::size_t(md.column_count), 1.0);
    testkit::MessageLog log;
    auto rows = lsmeans_coef_rows(md, 1, {1.0, 1.0, 1.0}, &S, log.sink(), nullptr, 8.0);
    ASSERT_TRUE(rows.has_value());
    // Both columns compatible, normalised to 1/2, times 2 / 8.
    const int32_t f = md.effects[2].first_column;
    EXPECT_NEAR(rows->row(0)[f], 0.125, kTol);
    EXPECT_NEAR(rows->row(0)[f + 1], 0.125, kTol);

    // A lag over R = 4 time levels as the target: its own column, R / (R - 1).
    ModelDesc lm = testkit::make_model({{"T", 3}}, {});
    ConstructedVar lag;
    lag.kind = kKindLag;
    lag.class_vars = {0};
    lag.column_count = 3;
    lag.lag.period_levels = 4;
    lm.constructs = {lag};
    add_effect(lm, {});
    add_effect(lm, {}, {0});
    testkit::levelize(lm, all_levels(lm));
    rows = lsmeans_coef_rows(lm, 1, {1.0, 1.0}, nullptr, log.sink());
    ASSERT_TRUE(rows.has_value());
    for (int32_t i = 0; i < 3; ++i)
        for (int32_t l = 0; l < 3; ++l) EXPECT_NEAR(rows->row(i)[1 + l], i == l ? 4.0 / 3.0 : 0.0, kTol);
    EXPECT_TRUE(log.numbers.empty());
}

}  // namespace
}  // namespace ovr::effects

// Design rows against independently built model matrices.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "common/effects/column_layout.h"
#include "common/effects/design_row.h"
#include "common/effects/design_row_stream.h"
#include "common/effects/effect_list_build.h"
#include "common/effects/tests/fake_levels.h"

namespace ovr::effects {
namespace {

using testkit::Observation;

// Unbalanced data over A (3 levels), B (2 levels), x; every A*B cell occupied.
std::vector<Observation> small_data() {
    // The counts sum to 11 observations: 2 and 1 for the first level of A, 1 and 3 for the second,
    // 2 and 2 for the third. Unequal cells keep a mix-up of A's and B's order from cancelling out,
    // and the fixed seed repeats the same x values from run to run.
    std::vector<Observation> d;
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> u(-2, 2);
    const int counts[3][2] = {{2, 1}, {1, 3}, {2, 2}};
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 2; ++b)
            for (int r = 0; r < counts[a][b]; ++r) d.push_back({{u(gen)}, {a, b}});
    return d;
}

// Owns the heap-allocated terms of one chain and deletes them when it leaves scope. Pass it by
// reference, as the helpers below do: a copy would hold the same pointers and delete them a second
// time.
struct ChainOwner {
    std::vector<EffectTerm*> terms;
    ~ChainOwner() {
        for (EffectTerm* t : terms) delete t;
    }
    EffectTerm* link(std::vector<EffectTerm*> ts) {
        // Call link once per owner. The assignment replaces the earlier pointers without deleting
        // them, so a test that needs a second model makes a second owner.
        terms = ts;
        // Writing the bound as i + 1 < size keeps an empty list from wrapping around, as size() -
        // 1 would. The last term's next is left as it came from make_term.
        for (std::size_t i = 0; i + 1 < ts.size(); ++i) ts[i]->next = ts[i + 1];
        return ts.empty() ? nullptr : ts[0];
    }
};

// Builds the five-term model shared by several tests. In make_term the first list holds class
// variables and the third holds continuous ones, so the last term is A crossed with x. The caller
// must still run levelize on the result before it reads column_count or builds rows.
ModelDesc model_ab_x(ChainOwner& owner, bool reduced) {
    ModelDesc md = testkit::make_model({{"A", 3}, {"B", 2}}, {"x"});
    EffectTerm* chain =
        owner.link({testkit::make_term({0}), testkit::make_term({1}), testkit::make_term({0, 1}),
                    testkit::make_term({}, {}, {0}), testkit::make_term({0}, {}, {0})});
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function without a
    // value and does not compile where a ModelDesc is returned. The first flag is false here and
    // the column counts then include one for the intercept; the tests that pass true count none.
    EXPECT_EQ(build_effect_entries(md, chain, false, reduced, {}), 0);
    return md;
}

// The indicator columns of ~A + B + A:B + x + A:x with all levels, by level.
TEST(DesignRow, FullCodingMatchesDummyMatrix) {
    ChainOwner owner;
    ModelDesc md = model_ab_x(owner, false);
    const auto data = small_data();
    testkit::levelize(md, data);
    // Intercept 1, A 3, B 2, A*B 6, x 1 and A*x 3 make 16 columns: under full coding no level is
    // dropped.
    ASSERT_EQ(md.column_count, 1 + 3 + 2 + 6 + 1 + 3);
    DesignContext ctx(&md);
    std::vector<double> row(static_cast<std::size_t>(md.column_count));
    for (const Observation& o : data) {
        // classify loads one observation into the context and design_row reads it from there, so
        // the two calls go in this order for each observation.
        testkit::classify(ctx, o);
        design_row(ctx, nullptr, nullptr, row.data());
        for (std::size_t e = 0; e < md.effects.size(); ++e) {
            const EffectEntry& ef = md.effects[e];
            for (int32_t c = 0; c < ef.combination_count; ++c) {
                // Dummy value: product of the indicators of the column's levels
                // times the continuous variables.
                double expect = 1.0;
                // An effect without class variables skips this loop and keeps the factor 1. For
                // A*B and an observation at levels (1, 0), only the combination (1, 0) keeps 1;
                // the other five columns each meet at least one zero indicator.
                for (int32_t j = 0; j < ef.class_count(); ++j) {
                    // The combination table is flat, one row of combination_width levels per
                    // column of the effect. Position j in that row belongs to class_vars[j], which
                    // in turn is the index into the observation's levels.
                    const int32_t lv =
                        ef.combination_table[std::size_t(c * ef.combination_width + j)];
                    expect *=
                        o.levels[std::size_t(ef.class_vars[std::size_t(j)])] == lv ? 1.0 : 0.0;
                }
                for (int32_t v : ef.cont_vars) expect *= o.values[std::size_t(v)];
                EXPECT_DOUBLE_EQ(row[std::size_t(ef.first_column + c)], expect)
                    << ef.name << " " << c;
            }
        }
    }
}

// Reduced coding: sum-to-zero (code 0) against the textbook contrast matrix.
TEST(DesignRow, ReducedEffectCoding) {
    // The expected row is written out by hand from the contrasts instead of being read from the
    // model's tables, so an error in those tables cannot hide in the expectation.
    ChainOwner owner;
    ModelDesc md = model_ab_x(owner, true);
    const auto data = small_data();
    testkit::levelize(md, data);
    // 1 + (A 2) + (B 1) + (A*B 2) + x + (A*x 2)
    ASSERT_EQ(md.column_count, 9);
    DesignContext ctx(&md);
    std::vector<double> row(9);
    // The last level of each factor is the reference and gets -1 in every column. For A at level 2
    // and B at level 1, the A columns are -1, -1, the B column is -1, the two A*B columns are 1, 1
    // and the two A*x columns are both -x.
    const double contrA[3][2] = {{1, 0}, {0, 1}, {-1, -1}};
    const double contrB[2] = {1, -1};
    for (const Observation& o : data) {
        testkit::classify(ctx, o);
        design_row(ctx, nullptr, nullptr, row.data());
        const int a = o.levels[0], b = o.levels[1];
        const double x = o.values[0];
        const std::vector<double> expect = {1,
                                            contrA[a][0],
                                            contrA[a][1],
                                            contrB[b],
                                            contrA[a][0] * contrB[b],
                                            contrA[a][1] * contrB[b],
                                            x,
                                            contrA[a][0] * x,
                                            contrA[a][1] * x};
        for (std::size_t i = 0; i < 9; ++i) EXPECT_DOUBLE_EQ(row[i], expect[i]) << i;
    }
}

TEST(DesignRow, CodedRowsByParameterization) {
    ModelVarEntry v;
    v.level_count = 3;
    v.ref_level = 2;
    double out[3];
    // Codes level k into n columns, scaled by a, and returns a copy of just those n values. It
    // captures v by reference, so it changes level_mode for good, and level_values set between
    // calls are seen by later ones.
    const auto coded = [&](int32_t mode, int32_t k, int32_t n, double a) {
        v.level_mode = mode;
        code_class_level(v, out, k, n, a);
        return std::vector<double>(out, out + n);
    };
    // Effect coding puts the multiplier in the column of the level itself. At the reference level,
    // 2 here, all columns get its negative, while reference coding leaves them at zero.
    EXPECT_EQ(coded(kCodeEffect, 0, 2, 2.5), (std::vector<double>{2.5, 0}));
    EXPECT_EQ(coded(kCodeEffect, 2, 2, 2.5), (std::vector<double>{-2.5, -2.5}));
    EXPECT_EQ(coded(kCodeReference, 2, 2, 2.5), (std::vector<double>{0, 0}));
    // Polynomial coding works on the numeric level values, not on the level index. Level 1 has the
    // value 2 and yields 2, 4, 8, the first three powers; level 0 has the value 0 and yields
    // zeros.
    v.level_values = {0, 2, 5};
    EXPECT_EQ(coded(kCodePolynomial, 0, 3, 1), (std::vector<double>{0, 0, 0}));
    EXPECT_EQ(coded(kCodePolynomial, 1, 3, 1), (std::vector<double>{2, 4, 8}));
    EXPECT_EQ(coded(kCodeOrdinal, 1, 2, 1), (std::vector<double>{1, 0}));
    // Thermometer, n = 2: d = sqrt(1.5 * 3 / 8) = 0.75.
    const auto t = coded(kCodeThermometer, 1, 2, 1);
    // The scale goes through a square root, so these two are compared within a tolerance where the
    // codings above are compared exactly.
    EXPECT_NEAR(t[0], 0.75, 1e-15);
    EXPECT_NEAR(t[1], -0.75, 1e-15);
}

// Indicator weight rows (1 at the observation's level) must reproduce the
// unweighted row, under full and under reduced coding, at every level,
// the reference level included.
TEST(DesignRow, IndicatorWeightRowsEqualNoWeights) {
    for (bool reduced : {false, true}) {
        ChainOwner owner;
        ModelDesc md = model_ab_x(owner, reduced);
        for (ModelVarEntry& v : md.class_vars) v.level_mode = kCodeEffect;
        const auto data = small_data();
        testkit::levelize(md, data);
        DesignContext ctx(&md);
        std::vector<double> plain(static_cast<std::size_t>(md.column_count)),
            weighted(plain.size());
        std::vector<double> wb(2);
        for (const Observation& o : data) {
            testkit::classify(ctx, o);
            // The weights set further down stay in the context for the next observation. Without
            // this clear, the plain row would be a weighted one from the second observation on.
            ctx.weight_rows.clear();
            design_row(ctx, nullptr, nullptr, plain.data());
            wb = {0, 0};
            wb[std::size_t(o.levels[1])] = 1;
            // One entry per class variable: null leaves A to its ordinary coding, and B takes its
            // values from wb. The context holds only a pointer, so wb must outlive the design_row
            // call. For B at level 1, wb is {0, 1}.
            ctx.weight_rows = {nullptr, wb.data()};
            if (reduced) {
                // Under reduced coding a weight row replaces the coding of its
                // variable; compare only effects without B.
                design_row(ctx, nullptr, nullptr, weighted.data());
                for (const EffectEntry& ef : md.effects) {
                    // The value 1 is the index of B among the class variables, so this passes over
                    // B and A*B and leaves the effects whose columns B's weights must not touch.
                    if (std::find(ef.class_vars.begin(), ef.class_vars.end(), 1) !=
                        ef.class_vars.end())
                        continue;
                    for (int32_t c = 0; c < ef.combination_count; ++c)
                        EXPECT_DOUBLE_EQ(weighted[std::size_t(ef.first_column + c)],
                                         plain[std::size_t(ef.first_column + c)]);
                }
            } else {
                design_row(ctx, nullptr, nullptr, weighted.data());
                // Exact equality is fair here, since multiplying by a weight of 1 or 0 causes no
                // rounding.
                EXPECT_EQ(weighted, plain) << "A level " << o.levels[0];
            }
        }
    }
}

// Weight row on B only, effect A*B under full coding: an observation at A's
// reference (last) level keeps its indicator.
TEST(DesignRow, WeightRowKeepsReferenceLevelUnderFullCoding) {
    ModelDesc md = testkit::make_model({{"A", 2}, {"B", 2}}, {});
    ChainOwner owner;
    EffectTerm* chain = owner.link({testkit::make_term({0, 1})});
    ASSERT_EQ(build_effect_entries(md, chain, true, false, {}), 0);
    // One observation per cell, so that levelize sees all four combinations and the effect gets
    // the four columns that row is sized for.
    std::vector<Observation> data = {{{}, {0, 0}}, {{}, {0, 1}}, {{}, {1, 0}}, {{}, {1, 1}}};
    testkit::levelize(md, data);
    DesignContext ctx(&md);
    const double wb[2] = {0.25, 0.75};
    std::vector<double> row(4);
    testkit::classify(ctx, data[3]);  // A at its reference level 2
    ctx.weight_rows = {nullptr, wb};
    // The observation itself is at B's second level, yet both columns under A's second level are
    // filled: the weight row takes the place of B's indicator, giving 1 * 0.25 and 1 * 0.75, and
    // the columns under A's first level stay 0.
    design_row(ctx, nullptr, nullptr, row.data());
    // Columns (a1,b1) (a1,b2) (a2,b1) (a2,b2): A's indicator times B's weights.
    EXPECT_EQ(row, (std::vector<double>{0, 0, 0.25, 0.75}));
}

// Cox-de Boor recursion on the full knot vector T (standard indexing).
double cox_de_boor(const std::vector<double>& T, int i, int d, double x) {
    // The intervals are half open, so an x that falls on a knot belongs to the interval on its
    // right and is counted once. The caller must supply knots up to index i + d + 1.
    if (d == 0) return (T[std::size_t(i)] <= x && x < T[std::size_t(i + 1)]) ? 1.0 : 0.0;
    double v = 0;
    const double a = T[std::size_t(i + d)] - T[std::size_t(i)];
    const double b = T[std::size_t(i + d + 1)] - T[std::size_t(i + 1)];
    // The width checks skip intervals that vanish at repeated knots, which would divide by zero.
    // With knots 0, 1, 2, degree 1 and x = 0.5, the first branch gives 0.5 * 1 and the second
    // gives 1.5 * 0, hence 0.5.
    if (a > 0) v += (x - T[std::size_t(i)]) / a * cox_de_boor(T, i, d - 1, x);
    if (b > 0) v += (T[std::size_t(i + d + 1)] - x) / b * cox_de_boor(T, i + 1, d - 1, x);
    return v;
}

// Builds a model whose single effect is a spline in x, optionally crossed with the class variables
// in cross. The spline is construct 0, and tests adjust md.constructs[0] afterwards, before they
// call levelize.
ModelDesc spline_model(ChainOwner& owner, int32_t basis, int32_t degree, std::vector<double> knots,
                       int32_t columns, std::vector<int32_t> cross = {}) {
    ModelDesc md = testkit::make_model({{"A", 2}}, {"x"});
    ConstructedVar s;
    s.kind = kKindSpline;
    s.name = "spl";
    s.cont_vars = {0};
    s.spline.basis = basis;
    s.spline.degree = degree;
    s.spline.var_knots = {knots};
    s.spline.columns_per_var = columns;
    s.column_count = columns;
    md.constructs.push_back(s);
    // The construct's code goes into the same list as the class variables, behind them. Since
    // cross is taken by value, the caller's list is untouched.
    cross.push_back(effect_name_code(0));
    EffectTerm* chain = owner.link({testkit::make_term(cross)});
    EXPECT_EQ(build_effect_entries(md, chain, true, false, {}), 0);
    return md;
}

TEST(DesignRow, BsplineColumnsMatchCoxDeBoor) {
    // Degree 3, three interior knots, three boundary knots on each side.
    const int d = 3;
    const std::vector<double> knots = {-0.75, -0.5, -0.25, 0,   0.25, 0.5,
                                       0.75,  1.0,  1.25,  1.5, 1.75, 2.0};
    const int32_t K = int32_t(knots.size());
    // With 12 knots and degree 3 this is 10 columns.
    const int32_t cols = K - d + 1;
    ChainOwner owner;
    ModelDesc md = spline_model(owner, 1, d, knots, cols);
    std::vector<Observation> data;
    // The points run from 0 to 0.975 in steps of 0.025. The factor 0.999 pulls the last one back
    // from 1 to 0.999, so each x lies in [0, 1).
    for (int i = 0; i <= 40; ++i) data.push_back({{0.0 + 0.025 * i * (i < 40 ? 1 : 0.999)}, {0}});
    testkit::levelize(md, data);
    ASSERT_EQ(md.column_count, cols);
    // The recursion needs one more knot at each end: 14 knots give 14 - 3 - 1 = 10 functions, one
    // per column. The distance 1 is arbitrary. The added knots enter only the first function,
    // which ends at 0, and the last, which starts at 1.25, and both vanish on the tested range.
    std::vector<double> T = {knots.front() - 1};
    T.insert(T.end(), knots.begin(), knots.end());
    T.push_back(knots.back() + 1);
    DesignContext ctx(&md);
    std::vector<double> row(static_cast<std::size_t>(cols));
    for (const Observation& o : data) {
        testkit::classify(ctx, o);
        design_row(ctx, nullptr, nullptr, row.data());
        double sum = 0;
        for (int32_t j = 0; j < cols; ++j) {
            EXPECT_NEAR(row[std::size_t(j)], cox_de_boor(T, j, d, o.values[0]), 1e-13)
                << o.values[0];
            sum += row[std::size_t(j)];
        }
        EXPECT_NEAR(sum, 1.0, 1e-13);  // partition of unity inside the data range
    }
}

TEST(DesignRow, TruncatedPowerAndConstructedSlowest) {
    // Degree 2, powers of x, knots (1, 1, 3), x = 2: 2, 4, then 1, 1, 0.
    ChainOwner owner;
    ModelDesc md = spline_model(owner, 2, 2, {1, 1, 3}, 5);
    // Here the row starts with x and x squared, without a constant, and the three knots add the
    // other columns: (2 - 1)^2 twice, as a repeated knot keeps its own column, and 0 for the knot
    // 3 that lies above x.
    md.constructs[0].spline.power_terms = 1;
    std::vector<Observation> data = {{{2.0}, {0}}};
    testkit::levelize(md, data);
    DesignContext ctx(&md);
    std::vector<double> row(5);
    testkit::classify(ctx, data[0]);
    design_row(ctx, nullptr, nullptr, row.data());
    EXPECT_EQ(row, (std::vector<double>{2, 4, 1, 1, 0}));

    // spl*A: the spline varies slowest, A fastest.
    ChainOwner owner2;
    ModelDesc m2 = spline_model(owner2, 2, 2, {1, 1, 3}, 5, {0});
    m2.constructs[0].spline.power_terms = 1;
    // The model was built with five spline columns, so the new count has to be set before
    // levelize, which lays out the columns: 3 spline columns times 2 levels of A give the 6
    // asserted below.
    m2.constructs[0].column_count = 3;
    m2.constructs[0].spline.var_knots = {{}};  // x, x^2 only plus nothing: three columns below
    m2.constructs[0].spline.power_terms = 2;
    std::vector<Observation> d2 = {{{2.0}, {0}}, {{2.0}, {1}}};
    testkit::levelize(m2, d2);
    ASSERT_EQ(m2.column_count, 6);
    DesignContext c2(&m2);
    std::vector<double> r2(6);
    testkit::classify(c2, d2[1]);
    design_row(c2, nullptr, nullptr, r2.data());
    // Spline values (1, x, x^2) = (1, 2, 4); A at its second column.
    EXPECT_EQ(r2, (std::vector<double>{0, 1, 0, 2, 0, 4}));
}

TEST(DesignRow, PolynomialColumnsAreRawMonomials) {
    ModelDesc md = testkit::make_model({}, {"x", "y"});
    ConstructedVar p;
    p.kind = kKindPolynomial;
    p.name = "p";
    p.cont_vars = {0, 1};
    p.poly.degree = 2;
    // Each inner list names the variables multiplied together, and a repeated index raises the
    // power: {0, 0} is x squared and {0, 1} is x times y. The order of the lists is the order of
    // the columns.
    p.poly.monomials = {{0}, {1}, {0, 0}, {0, 1}, {1, 1}};
    p.column_count = 5;
    md.constructs.push_back(p);
    ChainOwner owner;
    EffectTerm* chain = owner.link({testkit::make_term({effect_name_code(0)})});
    ASSERT_EQ(build_effect_entries(md, chain, true, false, {}), 0);
    std::vector<Observation> data = {{{1.5, -2.0}, {}}, {{0.5, 3.0}, {}}};
    testkit::levelize(md, data);
    DesignContext ctx(&md);
    std::vector<double> row(5);
    for (const Observation& o : data) {
        testkit::classify(ctx, o);
        design_row(ctx, nullptr, nullptr, row.data());
        const double x = o.values[0], y = o.values[1];
        EXPECT_EQ(row, (std::vector<double>{x, y, x * x, x * y, y * y}));
    }
    // Centre-and-scale standardization.
    md.constructs[0].poly.standardize = 3;
    md.constructs[0].poly.centres = {1, 0};
    md.constructs[0].poly.scales = {2, 4};
    testkit::classify(ctx, data[0]);
    design_row(ctx, nullptr, nullptr, row.data());
    // Standardization comes before the products. For the first observation x becomes (1.5 - 1) / 2
    // = 0.25 and y becomes (-2 - 0) / 4 = -0.5, and the x*y column is the product of those two.
    EXPECT_DOUBLE_EQ(row[0], 0.25);
    EXPECT_DOUBLE_EQ(row[3], 0.25 * -0.5);
}

TEST(DesignRow, CollectionAndMultimember) {
    ModelDesc md = testkit::make_model({{"A", 3}, {"B", 3}}, {"x"});
    ConstructedVar c;
    c.kind = kKindCollection;
    c.cont_vars = {0};
    c.class_vars = {0};
    // One column for x followed by three for the levels of A.
    c.column_count = 4;
    md.constructs.push_back(c);
    ConstructedVar m;
    m.kind = kKindMultimember;
    m.class_vars = {0, 1};
    // Maps the levels of each member variable to the shared columns. Both maps are the identity,
    // so level 1 of A and level 1 of B add to the same column.
    m.member_work = {{0, 1, 2}, {0, 1, 2}};
    m.column_count = 3;
    md.constructs.push_back(m);
    DesignContext ctx(&md);
    // Values and levels are set by hand, since this test evaluates the constructs directly and
    // uses neither levelize nor design_row.
    ctx.values = {4.0};
    ctx.levels = {2, 2};
    constructed_variable_columns(ctx, 0);
    EXPECT_EQ(md.constructs[0].values, (std::vector<double>{4, 0, 0, 1}));
    // One flag per construct, zeroed before a construct is evaluated again with other levels or
    // settings.
    ctx.computed.assign(2, 0);
    // Level -1 stands for no level: in the collection A's indicators are all zero while x keeps
    // its 4, and in the multimember construct only B contributes.
    ctx.levels = {-1, 2};
    constructed_variable_columns(ctx, 0);
    EXPECT_EQ(md.constructs[0].values, (std::vector<double>{4, 0, 0, 0}));
    constructed_variable_columns(ctx, 1);
    EXPECT_EQ(md.constructs[1].values, (std::vector<double>{0, 0, 1}));
    ctx.computed.assign(2, 0);
    // Both members are at the same level, so their contributions add up to 2 in one column.
    ctx.levels = {1, 1};
    constructed_variable_columns(ctx, 1);
    EXPECT_EQ(md.constructs[1].values, (std::vector<double>{0, 2, 0}));
    ctx.computed.assign(2, 0);
    md.constructs[1].row_standardize = 1;
    constructed_variable_columns(ctx, 1);
    EXPECT_EQ(md.constructs[1].values, (std::vector<double>{0, 1, 0}));
    // Row standardization divides by the row sum, 2 / 2 = 1, while weight_sum keeps the sum from
    // before the division.
    EXPECT_EQ(md.constructs[1].weight_sum, 2);
}

TEST(ColumnLayout, ReducedTableAndSearch) {
    ModelDesc md = testkit::make_model({{"A", 4}, {"B", 1}}, {});
    md.model_flags = kModelReducedCoding;
    // With this coding the table leaves out the reference level itself, 1, and keeps 0, 2, 3.
    // Under level_mode 1 below, the last level is the one left out, whatever ref_level says.
    md.class_vars[0].ref_level = 1;
    EffectEntry e;
    e.cross_vars = e.class_vars = {0};
    build_reduced_level_table(md, e);
    EXPECT_EQ(e.level_table_alt, (std::vector<int32_t>{0, 2, 3}));
    md.class_vars[0].level_mode = 1;
    build_reduced_level_table(md, e);
    EXPECT_EQ(e.level_table_alt, (std::vector<int32_t>{0, 1, 2}));
    EffectEntry b;
    b.cross_vars = b.class_vars = {1};
    build_reduced_level_table(md, b);
    // B has a single level, and taking one away leaves no rows.
    EXPECT_TRUE(b.level_table_alt.empty());

    EffectEntry one;
    one.cross_vars = one.class_vars = {0};
    one.level_table = {2};
    one.level_table_rows = 1;
    int32_t lv[2] = {2, 0};
    // The result is the row of the level table that matches. An absent combination returns the
    // number of rows, 1 for this table, so callers must compare with level_table_rows before using
    // the index.
    EXPECT_EQ(level_combination_index(one, lv), 0);
    lv[0] = 1;
    EXPECT_EQ(level_combination_index(one, lv), 1);
    // Radix guess on a different row, combination absent.
    EffectEntry g;
    g.cross_vars = g.class_vars = {0};
    g.level_table = {0, 1, 3};
    g.level_table_rows = 3;
    // The table has a gap, level 2, so a row computed from the level alone can be wrong. Row 2
    // holds level 3, so asking for level 2 must report absence with 3, and asking for level 3 must
    // still find row 2.
    g.class_radix = {1};
    lv[0] = 2;
    EXPECT_EQ(level_combination_index(g, lv), 3);
    lv[0] = 3;
    EXPECT_EQ(level_combination_index(g, lv), 2);
}

}  // namespace
}  // namespace ovr::effects

namespace ovr::effects {
namespace {

// The stream clears only the columns its previous row set; its rows equal
// design_row's, observation after observation.
TEST(DesignRow, StreamEqualsWholeRows) {
    ChainOwner owner;
    ModelDesc md = model_ab_x(owner, false);
    const auto data = small_data();
    testkit::levelize(md, data);
    DesignContext ctx(&md);
    // The stream reads the same context as design_row, so one classify serves both. Calling next
    // before classify would build the row of the previous observation.
    DesignRowStream stream(ctx);
    std::vector<double> row(static_cast<std::size_t>(md.column_count));
    for (const Observation& o : data) {
        testkit::classify(ctx, o);
        design_row(ctx, nullptr, nullptr, row.data());
        const double* s = stream.next();
        // The returned pointer is copied into a vector at once. Comparing the full width catches a
        // nonzero left over from the previous observation, for example its A*B indicator after a
        // change of cell.
        EXPECT_EQ(std::vector<double>(s, s + md.column_count), row);
    }
}

}  // namespace
}  // namespace ovr::effects

// Effect totals and column weights, against sums worked out by hand.
#include <gtest/gtest.h>

#include "common/effects/effect_sums.h"

namespace ovr::effects {
namespace {

constexpr double kTol = 1e-12;  // sums of a few small exact values

ConstructedVar construct(int32_t kind, int32_t columns, std::vector<int32_t> cont = {},
                         std::vector<int32_t> cls = {}) {
    ConstructedVar cv;
    cv.kind = kind;
    cv.column_count = columns;
    cv.cont_vars = std::move(cont);
    cv.class_vars = std::move(cls);
    return cv;
}

// An effect over columns [first, first + C): constructed variables (in list
// order) outer, the CLASS part of B columns inner, as the column layout does.
EffectEntry effect(const ModelDesc& md, int32_t first, std::vector<int32_t> refs,
                   std::vector<int32_t> cls, int32_t B) {
    EffectEntry e;
    e.first_column = first;
    e.construct_refs = std::move(refs);
    e.class_vars = std::move(cls);
    e.class_combinations = B;
    int32_t C = B;
    for (int32_t r : e.construct_refs) C *= md.constructs[std::size_t(r)].column_count;
    e.combination_count = C;
    const int32_t ncv = e.construct_ref_count();
    e.combination_width = ncv + e.class_count();
    e.combination_table.assign(std::size_t(C) * std::size_t(e.combination_width), 0);
    for (int32_t c = 0; c < C; ++c) {
        int32_t rest = c / B;
        for (int32_t k = ncv; k-- > 0;) {
            const int32_t n =
                md.constructs[std::size_t(e.construct_refs[std::size_t(k)])].column_count;
            e.combination_table[std::size_t(c) * std::size_t(e.combination_width) +
                                std::size_t(k)] = rest % n;
            rest /= n;
        }
    }
    return e;
}

ModelDesc base_model() {
    ModelDesc md;
    md.class_vars.resize(2);
    md.class_vars[0].level_count = 3;  // A
    md.class_vars[1].level_count = 2;  // B
    md.cont_vars.resize(1);            // x
    return md;
}

std::vector<double> weights_of(const ModelDesc& md, const std::vector<double>& sums, double a,
                               std::vector<double>* totals = nullptr) {
    EffectColumnWeights w;
    std::vector<double> out(md.effects.size(), -1.0);
    accumulate_effect_sums(md, sums.data(), out.data(), nullptr, a, w);
    if (totals) *totals = out;
    const auto* v = w.of(md.effects.size() - 1);
    return v ? *v : std::vector<double>{};
}

TEST(EffectSums, TotalsAndDivisors) {
    ModelDesc md = base_model();
    md.effects.push_back(effect(md, 0, {}, {}, 1));   // intercept
    md.effects.push_back(effect(md, 1, {}, {0}, 3));  // A
    md.effects.push_back(effect(md, 4, {}, {1}, 2));  // B
    const std::vector<double> sums = {6, 1, 2, 3, 4, 5};
    const std::vector<double> divisors = {0.0, missing_value(), 4.0};
    std::vector<double> out(3);
    EffectColumnWeights w;
    w.resize(3);
    w.weights[1] = {9, 9, 9};
    w.has[1] = 1;
    accumulate_effect_sums(md, sums.data(), out.data(), divisors.data(), 2.0, w);
    EXPECT_NEAR(out[0], 12.0, kTol);         // divisor 0: undivided
    EXPECT_NEAR(out[1], 12.0, kTol);         // missing divisor: undivided
    EXPECT_NEAR(out[2], 2.0 * 9 / 4, kTol);  // divided
    // Effects without constructed variables keep whatever weights they had.
    EXPECT_EQ(w.weights[1], (std::vector<double>{9, 9, 9}));
    EXPECT_EQ(w.of(0), nullptr);
    // Missing sums or output: nothing happens.
    out.assign(3, -1.0);
    accumulate_effect_sums(md, nullptr, out.data(), nullptr, 1.0, w);
    accumulate_effect_sums(md, sums.data(), nullptr, nullptr, 1.0, w);
    EXPECT_EQ(out, (std::vector<double>(3, -1.0)));
}

TEST(EffectSums, SplineWeights) {
    struct Case {
        const char* what;
        bool crossed;  // with B (2 levels)
        int32_t split;
        std::vector<double> expected;
    };
    const std::vector<double> sums = {1, 2, 3, 4, 5, 6};
    const double a = 2.0;
    const std::vector<Case> cases = {
        // Columns sharing a spline column: the sum of their sums, times a
        // (the LS-means rows average them over the CLASS levels they keep).
        {"crossed", true, 0, {6, 6, 14, 14, 22, 22}},
        // Alone: a times the column sums.
        {"alone", false, 0, {2, 4, 6, 8, 10, 12}},
        // Every spline split: the effect's total everywhere.
        {"split", true, 1, std::vector<double>(6, 42.0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ModelDesc md = base_model();
        md.constructs.push_back(construct(kKindSpline, c.crossed ? 3 : 6, {0}));
        md.constructs[0].spline.split = c.split;
        md.effects.push_back(effect(md, 0, {0},
                                    c.crossed ? std::vector<int32_t>{1} : std::vector<int32_t>{},
                                    c.crossed ? 2 : 1));
        std::vector<double> totals;
        const auto w = weights_of(md, sums, a, &totals);
        EXPECT_NEAR(totals[0], 42.0, kTol);
        ASSERT_EQ(w.size(), c.expected.size());
        for (std::size_t k = 0; k < w.size(); ++k) EXPECT_NEAR(w[k], c.expected[k], kTol) << k;
    }
}

// A spline crossed with a polynomial and no CLASS variable: each column is
// its own product of spline and polynomial columns, and keeps its own sum.
TEST(EffectSums, SplineTimesPolynomialKeepsEachColumn) {
    ModelDesc md = base_model();
    md.constructs.push_back(construct(kKindSpline, 2, {0}));
    md.constructs.push_back(construct(kKindPolynomial, 2, {0}));
    md.effects.push_back(effect(md, 0, {0, 1}, {}, 1));
    EXPECT_EQ(weights_of(md, {1, 2, 3, 4}, 1.0), (std::vector<double>{1, 2, 3, 4}));
}

TEST(EffectSums, PolynomialWeights) {
    const std::vector<double> sums = {1, 2, 3, 4, 5, 6, 7, 8};
    {  // no CLASS variables: a times the column sums
        ModelDesc md = base_model();
        md.constructs.push_back(construct(kKindPolynomial, 2, {0}));
        md.effects.push_back(effect(md, 0, {0}, {}, 1));
        EXPECT_EQ(weights_of(md, sums, 3.0), (std::vector<double>{3, 6}));
    }
    {  // crossed with B: each run of B columns gets a times the run's sum
        ModelDesc md = base_model();
        md.constructs.push_back(construct(kKindPolynomial, 2, {0}));
        md.effects.push_back(effect(md, 0, {0}, {1}, 2));
        EXPECT_EQ(weights_of(md, sums, 1.0), (std::vector<double>{3, 3, 7, 7}));
    }
    {  // crossed with A*B (6 combinations shown as 4 here): the runs of 4
        ModelDesc md = base_model();
        md.constructs.push_back(construct(kKindPolynomial, 2, {0}));
        md.effects.push_back(effect(md, 0, {0}, {0, 1}, 4));
        EXPECT_EQ(weights_of(md, sums, 1.0), (std::vector<double>{10, 10, 10, 10, 26, 26, 26, 26}));
    }
    {  // split members crossed with B: the effect's total everywhere
        ModelDesc md = base_model();
        md.constructs.push_back(construct(kKindPolynomial, 1, {0}));
        md.constructs.push_back(construct(kKindPolynomial, 1, {0, 0}));
        md.effect_stmt_map = {{0, 2}};
        md.effects.push_back(effect(md, 0, {1}, {1}, 2));
        EXPECT_EQ(weights_of(md, sums, 2.0), (std::vector<double>{6, 6}));
    }
}

TEST(EffectSums, CollectionWeights) {
    {  // collection of x and A (3 levels) alone: (b * sum of x's column, 2, 2, 2), b = a * 2
        ModelDesc md = base_model();
        md.constructs.push_back(construct(kKindCollection, 4, {0}, {0}));
        md.effects.push_back(effect(md, 0, {0}, {}, 1));
        EXPECT_EQ(weights_of(md, {5, 1, 2, 3}, 0.5), (std::vector<double>{5, 2, 2, 2}));
    }
    {  // crossed with B: one run of 2 for x, one of 2 x 3 for A; then times b = 2a
        ModelDesc md = base_model();
        md.constructs.push_back(construct(kKindCollection, 4, {0}, {0}));
        md.effects.push_back(effect(md, 0, {0}, {1}, 2));
        const std::vector<double> sums = {1, 2, 1, 1, 1, 1, 1, 1};
        EXPECT_EQ(weights_of(md, sums, 1.0), (std::vector<double>{6, 6, 12, 12, 12, 12, 12, 12}));
    }
    {  // a collection of CLASS members only gets no weights
        ModelDesc md = base_model();
        md.constructs.push_back(construct(kKindCollection, 3, {}, {0}));
        md.effects.push_back(effect(md, 0, {0}, {}, 1));
        EXPECT_TRUE(weights_of(md, {1, 2, 3}, 1.0).empty());
    }
}

}  // namespace
}  // namespace ovr::effects

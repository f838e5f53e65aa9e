// Set comparisons, containment, column labels, LS-means rows and the model
// matrices by type.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "common/effects/column_labels.h"
#include "common/effects/containment.h"
#include "common/effects/design_row.h"
#include "common/effects/effect_list_build.h"
#include "common/effects/lsmeans_rows.h"
#include "common/effects/model_info.h"
#include "common/effects/tests/fake_levels.h"
#include "common/numeric/sweep_packed.h"

namespace ovr::effects {
namespace {

using testkit::Observation;

// Test sink that keeps each issued message as a (catalogue, number) pair and drops its arguments.
// The sink carries the address of this object, so the recorder has to outlive the context it is
// handed to and must stay where it is.
struct Recorder {
    std::vector<std::pair<int32_t, int32_t>> messages;
    static void issue(void* ctx, int32_t cat, int32_t num, const std::vector<MessageArg>&) {
        static_cast<Recorder*>(ctx)->messages.push_back({cat, num});
    }
    MessageSink sink() { return {&Recorder::issue, this}; }
};

// Owns the terms of a chain and deletes them with the test. The pointers are raw, so a copied
// Terms would delete the same terms twice.
struct Terms {
    std::vector<EffectTerm*> all;
    ~Terms() {
        for (EffectTerm* t : all) delete t;
    }
    // Joins the terms in the order given and returns the head. It replaces the list of owned
    // terms, so call it once per object, and with at least one term because ts[0] is read
    // unconditionally.
    EffectTerm* link(std::vector<EffectTerm*> ts) {
        all = ts;
        for (std::size_t i = 0; i + 1 < ts.size(); ++i) ts[i]->next = ts[i + 1];
        return ts[0];
    }
};

// The last case separates the two comparisons: compare_sets ignores repeats, so {1, 1} equals {1},
// while compare_int_sets counts them and reports the pair as unrelated, not as contained.
TEST(Lookup, SetComparisons) {
    struct Case {
        std::vector<int32_t> a, b;
        int sets, multisets;
    };
    const std::vector<Case> cases = {
        {{1, 2}, {2, 1}, kSetEqual, kSetEqual},    {{1}, {1, 2}, kSetContained, kSetContained},
        {{1, 2}, {1}, kSetContains, kSetContains}, {{1, 3}, {1, 2}, kSetUnrelated, kSetUnrelated},
        {{1, 1}, {1}, kSetEqual, kSetUnrelated},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compare_sets(c.a, c.b), c.sets);
        EXPECT_EQ(compare_int_sets(c.a, c.b), c.multisets);
    }
    const int32_t key = 5;
    // An empty list may be passed as a null pointer; the result is 0.
    EXPECT_EQ(find_element(nullptr, 0, &key, 4), 0);
    const int32_t a[] = {1, 2, 1}, b[] = {1, 3};
    int32_t oa[4], ob[4];
    // Every equal pair is reported, not just the first: the 1 at position 0 of b matches positions
    // 0 and 2 of a. That gives two pairs, the second being (2, 0), as checked below.
    EXPECT_EQ(match_element_pairs(a, 3, oa, b, 2, ob, 4), 2);
    EXPECT_EQ(oa[1], 2);
    EXPECT_EQ(ob[1], 0);
}

TEST(Lookup, FindEffectByTermAndIntercept) {
    ModelDesc md = testkit::make_model({{"A", 2}, {"B", 2}}, {});
    Terms terms;
    EffectTerm* chain = terms.link({testkit::make_term({0}), testkit::make_term({0, 1})});
    ASSERT_EQ(build_effect_entries(md, chain, false, false, {}), 0);
    int32_t index, count;
    EffectTerm probe;
    // The probe takes B before A while the model holds A*B, so the lookup must not depend on the
    // order of the variables. Index 2 follows from intercept 0, A 1, A*B 2.
    add_term_variable(1, &probe, kListCrossed, nullptr);
    add_term_variable(0, &probe, kListCrossed, nullptr);
    EXPECT_EQ(find_effect(probe, md, nullptr, &index, &count), 1);
    EXPECT_EQ(index, 2);
    // The intercept has no variables to compare, so this probe carries only its name and the
    // length of that name.
    EffectTerm icpt;
    icpt.name = "Intercept";
    icpt.name_len = 9;
    EXPECT_EQ(find_effect(icpt, md, nullptr, &index, &count), 1);
    EXPECT_EQ(index, 0);
}

TEST(Containment, ClassAndContinuousEffects) {
    ModelDesc md = testkit::make_model({{"A", 2}, {"B", 2}, {"C", 2}}, {"x", "z"});
    Terms terms;
    EffectTerm* chain =
        terms.link({testkit::make_term({0}), testkit::make_term({0, 1}), testkit::make_term({0, 2}),
                    testkit::make_term({}, {}, {0}), testkit::make_term({}, {}, {0, 0}),
                    testkit::make_term({0}, {}, {0}), testkit::make_term({0, 1}, {}, {0}),
                    testkit::make_term({0, 1}, {}, {1})});
    ASSERT_EQ(build_effect_entries(md, chain, false, false, {}), 0);
    const auto c = [&](int i, int j) {
        return effect_containment(md, md.effects[std::size_t(i)], md.effects[std::size_t(j)]);
    };
    // Positions in md.effects: the intercept is put in front of the chain, then the terms follow
    // in chain order. Adding or moving a term above means changing this list too.
    enum { I, A, AB, AC, X, XX, AX, ABX, ABZ };
    EXPECT_EQ(c(A, A), kSetEqual);
    // The sign gives the direction: 1 when the first effect contains the second, -1 when it is
    // contained in it. The continuous parts must be the same for either: x against x*x is
    // unrelated, and so is A*x against A*B*z although A lies within A*B.
    EXPECT_EQ(c(AB, A), 1);
    EXPECT_EQ(c(A, AB), -1);
    EXPECT_EQ(c(AB, AC), kSetUnrelated);
    EXPECT_EQ(c(A, I), 1);
    EXPECT_EQ(c(X, XX), kSetUnrelated);
    EXPECT_EQ(c(AX, ABX), -1);
    EXPECT_EQ(c(ABX, AX), 1);
    EXPECT_EQ(c(AX, ABZ), kSetUnrelated);
    ContainmentCache cache(md);
    EXPECT_EQ(cache.get(AB, A), 1);
    // The table is square, with the first effect as the row. After AB against A has been asked
    // for, the mirrored entry in row A, column AB holds the opposite sign.
    EXPECT_EQ(cache.table[std::size_t(A) * md.effects.size() + AB], -1);
}

TEST(ColumnLabels, LabelWidthsAndUniqueNumberedNames) {
    ModelDesc md = testkit::make_model({{"A", 2}, {"B", 2}}, {});
    md.class_vars[0].level_texts = {"lo", "hi"};
    md.class_vars[1].level_texts = {"x1", "x2"};
    Terms terms;
    EffectTerm* chain = terms.link({testkit::make_term({0}), testkit::make_term({0, 1})});
    // With the third argument true there is no intercept, so A is effect 0 with columns 0 and 1,
    // and A*B is effect 1 with columns 2 to 5. This is where the six names and labels below come
    // from.
    ASSERT_EQ(build_effect_entries(md, chain, true, false, {}), 0);
    md.effects[1].name = "A*B";
    std::vector<Observation> data = {{{}, {0, 0}}, {{}, {0, 1}}, {{}, {1, 0}}, {{}, {1, 1}}};
    testkit::levelize(md, data);
    md.column_names.assign(6, "");
    md.column_labels.assign(6, "");
    build_effect_column_names(md, 1, 6);
    // Effect name padded to W = 6, a blank, the A part, the separator, the B part.
    EXPECT_EQ(md.column_labels[2], "A*B    lo x1");
    // 6 for the padded name, 1 blank, 2 for "lo", 1 separator and 2 for "x1" make 12.
    EXPECT_EQ(md.column_labels[2].size(), 12u);

    // Numbered names are built from the column position counted from 1, so column 2 becomes _X3.
    // The map holds as many keys as there are columns only if no name occurs twice.
    md.numbered_names = 1;
    build_all_column_names(md);
    std::map<std::string, int> seen;
    for (const std::string& n : md.column_names) ++seen[n];
    EXPECT_EQ(seen.size(), md.column_names.size());
    EXPECT_EQ(md.column_names[0], "_X1");
    EXPECT_EQ(md.column_names[2], "_X3");

    md.numbered_names = 0;
    // Without numbering the name comes from the effect, and one of 40 characters has to be cut to
    // 32.
    md.effects[0].name = std::string(40, 'L');
    build_all_column_names(md);
    EXPECT_EQ(md.column_names[0].size(), 32u);

    // In this level mode the label is made from the level's position, counted from 1, so position
    // 10 gives POLY11. No level texts are set here, and none are needed.
    ModelVarEntry poly;
    poly.level_mode = 4;
    poly.level_count = 12;
    EXPECT_EQ(level_part(poly, 10), "POLY11");
}

// A spline of one variable labels its columns with the bare number. With two variables each label
// gets the variable's name in front and the numbering starts again at 1 for the second, giving 2 *
// 3 = 6 labels.
TEST(ColumnLabels, SplineLabels) {
    ModelDesc md = testkit::make_model({}, {"x", "z"});
    ConstructedVar s;
    s.kind = kKindSpline;
    s.cont_vars = {0};
    s.spline.columns_per_var = 3;
    md.constructs.push_back(s);
    // push_back stored a copy, so changing s now affects only the second spline.
    s.cont_vars = {0, 1};
    md.constructs.push_back(s);
    build_variable_labels(md);
    EXPECT_EQ(md.constructs[0].labels, (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(md.constructs[1].labels,
              (std::vector<std::string>{"x:1", "x:2", "x:3", "z:1", "z:2", "z:3"}));
}

// A model with its data, responses and matrix context in one object. Once levelize() has run, the
// design, info and its data source point at members of this same object, so it must not be copied
// or moved afterwards. Fill md, data and y before calling levelize().
struct Fitted {
    ModelDesc md;
    Terms terms;
    std::vector<Observation> data;
    std::vector<double> y;
    std::size_t cursor = 0;
    ModelInfoContext info;
    DesignContext design;

    // Levels and columns from the data; the pass reads y and 2y + 1.
    void levelize() {
        // Levels and column positions come from the data and have to be in md before a design row
        // is formed.
        testkit::levelize(md, data);
        design.attach(&md);
        info.design = &design;
        info.source = {&Fitted::rewind, &Fitted::next, this};
        // Must agree with the number of responses that next() writes.
        info.q = 2;
    }
    // Lets the data be read from the start again, which a request needs when the crossproducts
    // have to be rebuilt.
    static void rewind(void* c) { static_cast<Fitted*>(c)->cursor = 0; }
    // Delivers one observation: classify() sets the design context to it, then the responses and
    // the weight are written. At the end it returns false and leaves the outputs untouched. resp
    // must have room for two values.
    static bool next(void* c, DesignContext& d, double* resp, double* w) {
        auto* f = static_cast<Fitted*>(c);
        if (f->cursor >= f->data.size()) return false;
        testkit::classify(d, f->data[f->cursor]);
        resp[0] = f->y[f->cursor];
        // An exact linear function of the first response, so results for the second follow by
        // hand: contrasts double, sums of squares about the model grow by 2 * 2 = 4, and the
        // constant goes into the intercept.
        resp[1] = 2.0 * f->y[f->cursor] + 1.0;
        *w = 1.0;
        ++f->cursor;
        return true;
    }
};

// A (3) x B (2), unbalanced; model A B A*B.
void fit_two_way(Fitted& f) {
    f.md = testkit::make_model({{"A", 3}, {"B", 2}}, {});
    EffectTerm* chain = f.terms.link(
        {testkit::make_term({0}), testkit::make_term({1}), testkit::make_term({0, 1})});
    // ASSERT_EQ returns from the function it stands in, which is why this helper returns void.
    ASSERT_EQ(build_effect_entries(f.md, chain, false, false, {}), 0);
    std::mt19937 gen(3);
    std::normal_distribution<double> noise(0, 1);
    // 13 observations with no empty cell, so every cell mean exists. The unequal counts make
    // equally weighted means of cells differ from plain means of the observations.
    const int counts[3][2] = {{1, 3}, {2, 2}, {4, 1}};
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 2; ++b)
            for (int r = 0; r < counts[a][b]; ++r) {
                f.data.push_back({{}, {a, b}});
                f.y.push_back(5 + a + 2 * b + noise(gen));
            }
    f.levelize();
}

TEST(LsmeansRows, EqualWeightMarginalMeans) {
    Fitted f;
    fit_two_way(f);
    Recorder rec;
    f.info.messages = rec.sink();
    // The model has more columns than its rank, so this solution is one of many. The rows tested
    // below are estimable, and their product with it does not depend on which solution was taken.
    const double* b = model_matrix_by_type(f.info, kMatSolution, 0);
    ASSERT_NE(b, nullptr);
    const auto rows = lsmeans_coef_rows(f.md, 1, {}, nullptr, rec.sink());
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->rows, 3);
    // Oracle: the mean over B of the cell means (saturated model).
    std::map<std::pair<int, int>, std::pair<double, int>> cells;
    for (std::size_t i = 0; i < f.data.size(); ++i) {
        // Sum and count of y for each (A, B) cell.
        auto& c = cells[{f.data[i].levels[0], f.data[i].levels[1]}];
        c.first += f.y[i];
        c.second += 1;
    }
    for (int a = 0; a < 3; ++a) {
        // Both cells weigh one half whatever their counts: for the first level of A the single
        // observation at B = 0 counts as much as the three at B = 1 together.
        const double expect = 0.5 * (cells[{a, 0}].first / cells[{a, 0}].second +
                                     cells[{a, 1}].first / cells[{a, 1}].second);
        double lb = 0;
        for (int32_t k = 0; k < f.md.column_count; ++k) lb += rows->row(a)[k] * b[k];
        EXPECT_NEAR(lb, expect, 1e-10);
        // Intercept 1, A indicator, 1/|B| on B.
        EXPECT_EQ(rows->row(a)[0], 1.0);
        EXPECT_EQ(rows->row(a)[1 + a], 1.0);
        // Column 0 is the intercept and 1 to 3 belong to A, so B has columns 4 and 5.
        EXPECT_EQ(rows->row(a)[4], 0.5);
        EXPECT_EQ(rows->row(a)[5], 0.5);
    }
    EXPECT_TRUE(rec.messages.empty());
}

TEST(LsmeansRows, NestedGroupsAndBadTarget) {
    ModelDesc md = testkit::make_model({{"A", 2}, {"B", 3}, {"C", 2}}, {"x"});
    Terms terms;
    EffectTerm* chain = terms.link(
        {testkit::make_term({2}), testkit::make_term({1}, {0}), testkit::make_term({}, {}, {0})});
    ASSERT_EQ(build_effect_entries(md, chain, false, false, {}), 0);
    std::vector<Observation> data = {
        {{1}, {0, 0, 0}}, {{2}, {0, 1, 1}}, {{3}, {1, 0, 0}}, {{4}, {1, 1, 1}}, {{5}, {1, 2, 0}}};
    testkit::levelize(md, data);
    Recorder rec;
    // One setting per effect in model order: intercept, C, B(A), x. Only the last differs from 1,
    // and it must appear unchanged in the column of x.
    const auto rows = lsmeans_coef_rows(md, 1, {1.0, 1.0, 1.0, 2.5}, nullptr, rec.sink());
    ASSERT_TRUE(rows.has_value());
    const EffectEntry& ba = md.effects[2];
    // B(A) has 2 + 3 columns in two A groups; each group normalised to 1, then
    // divided by the 2 groups.
    for (int32_t l = 0; l < ba.combination_count; ++l) {
        // The first two columns are B within the first level of A: 1/2 / 2 = 0.25. The other three
        // are B within the second: 1/3 / 2 = 1/6.
        const double expect = l < 2 ? 0.25 : 1.0 / 6.0;
        EXPECT_NEAR(rows->row(0)[ba.first_column + l], expect, 1e-15);
    }
    EXPECT_EQ(rows->row(0)[md.effects[3].first_column], 2.5);  // the covariate's value
    // An effect of a continuous variable has no levels to form means for, so it yields no rows and
    // exactly one message.
    EXPECT_FALSE(lsmeans_coef_rows(md, 3, {}, nullptr, rec.sink()).has_value());
    ASSERT_EQ(rec.messages.size(), 1u);
    EXPECT_EQ(rec.messages[0], std::make_pair(kCatalogueProcedure, 792));
}

TEST(ModelInfo, MatricesByTypeAndResponseIndexCheck) {
    Fitted f;
    fit_two_way(f);
    Recorder rec;
    f.info.messages = rec.sink();
    const int32_t p = f.md.column_count;
    // The three results are read only after further requests have been made, so a later request
    // must not move or overwrite the matrices already handed out.
    const double* raw = model_matrix_by_type(f.info, kMatResponseSscp, 0);
    const double* err = model_matrix_by_type(f.info, kMatErrorSscp, 1);
    const double* mod = model_matrix_by_type(f.info, kMatModelSscp, -1);
    ASSERT_TRUE(raw && err && mod);
    EXPECT_EQ(f.info.observations, int64_t(f.data.size()));
    // Oracle: raw sum of squares of y; error SS from the cell means.
    double yy = 0, sse = 0;
    std::map<std::pair<int, int>, std::pair<double, int>> cells;
    for (std::size_t i = 0; i < f.data.size(); ++i) {
        yy += f.y[i] * f.y[i];
        auto& c = cells[{f.data[i].levels[0], f.data[i].levels[1]}];
        c.first += f.y[i];
        c.second += 1;
    }
    for (std::size_t i = 0; i < f.data.size(); ++i) {
        const auto& c = cells[{f.data[i].levels[0], f.data[i].levels[1]}];
        // The model with A*B is saturated, so the fitted value of an observation is its cell mean.
        sse += std::pow(f.y[i] - c.first / c.second, 2);
    }
    EXPECT_NEAR(raw[0], yy, 1e-9 * yy);
    EXPECT_NEAR(err[0], 4 * sse, 1e-9 * (1 + sse));  // second response 2y + 1
    // The model sum of squares is not corrected for the mean: it is the raw sum of squares less
    // the error part.
    EXPECT_NEAR(mod[0], yy - sse, 1e-9 * yy);
    const double* b2 = model_matrix_by_type(f.info, kMatSolution, 1);
    ASSERT_NE(b2, nullptr);
    // The solutions of the two responses lie one after the other in one block, p values apart.
    EXPECT_EQ(b2 - model_matrix_by_type(f.info, kMatSolution, 0), p);
    // Response index beyond q: message and no pointer.
    for (int32_t type : {kMatSolution, kMatErrorSscp, kMatResponseSscp, kMatModelSscp})
        EXPECT_EQ(model_matrix_by_type(f.info, type, 2), nullptr);
    EXPECT_EQ(rec.messages.size(), 4u);
    EXPECT_EQ(rec.messages[0], std::make_pair(kCatalogueEffects, kMsgModelMatrixIndex));
    // Frees the cached matrices and returns no pointer. Nothing obtained earlier may be read after
    // this call.
    EXPECT_EQ(model_matrix_by_type(f.info, kMatFreeAll, 0), nullptr);
    EXPECT_TRUE(f.info.cache.empty());
}


// Dense (p+q) square of a packed matrix.
std::vector<double> dense_of(const double* M, int32_t n) {
    // The packed matrix holds the lower triangle, so j runs only up to i and each value is written
    // to both halves.
    std::vector<double> d(std::size_t(n) * std::size_t(n));
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j <= i; ++j)
            d[std::size_t(i) * n + j] = d[std::size_t(j) * n + i] = M[numeric::packed_index(i, j)];
    return d;
}

// A (3 levels) and x: full-rank design with an intercept, q = 2.
void fit_full_rank(Fitted& f) {
    // Five columns: intercept 0, A 1 to 3, x 4. The A columns add up to the intercept, so the rank
    // is 4.
    f.md = testkit::make_model({{"A", 3}}, {"x"});
    EffectTerm* chain = f.terms.link({testkit::make_term({0}), testkit::make_term({}, {}, {0})});
    ASSERT_EQ(build_effect_entries(f.md, chain, false, false, {}), 0);
    std::mt19937 gen(7);
    std::normal_distribution<double> noise(0, 1);
    for (int i = 0; i < 12; ++i) {
        const double x = 0.5 * i + noise(gen);
        // i % 3 deals the twelve observations out evenly, four to each level of A.
        f.data.push_back({{x}, {i % 3}});
        f.y.push_back(2 + (i % 3) + 0.7 * x + noise(gen));
    }
    f.levelize();
}

TEST(ModelInfo, CholeskyFactorAndItsInverse) {
    Fitted g;
    fit_full_rank(g);
    Recorder rec;
    g.info.messages = rec.sink();
    const double* M = model_matrix_by_type(g.info, kMatCrossproducts, 0);
    ASSERT_NE(M, nullptr);
    // The first request sets info.p, so it is read only after that. Here n = 5 + 2 = 7: the
    // responses take the last rows and columns.
    const int32_t p = g.info.p, n = p + g.info.q;
    const std::vector<double> A = dense_of(M, n);
    const double* L = model_matrix_by_type(g.info, kMatCholesky, 0);
    ASSERT_NE(L, nullptr);
    // The intercept and the three A columns are dependent: the factor has a
    // zero column there; L L' still gives the crossproducts.
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j <= i; ++j) {
            double s = 0;
            // Both factors are lower triangular, so terms beyond k = j are zero.
            for (int32_t k = 0; k <= j; ++k) s += L[numeric::packed_index(i, k)] * L[numeric::packed_index(j, k)];
            EXPECT_NEAR(s, A[std::size_t(i) * n + j], 1e-9 * (1 + std::fabs(A[std::size_t(i) * n + j])));
        }
    // Type 5: the inverse of the factor's nonsingular leading rows.
    const double* Li = model_matrix_by_type(g.info, kMatFactorInverse, 0);
    ASSERT_NE(Li, nullptr);
    for (int32_t i = 0; i < p; ++i) {
        // A dependent column such as A3 has a zero on the diagonal and cannot be inverted, so its
        // row and column are left out of the check.
        if (std::fabs(L[numeric::packed_index(i, i)]) <= kModelPivotFactor) continue;
        for (int32_t j = 0; j <= i; ++j) {
            if (std::fabs(L[numeric::packed_index(j, j)]) <= kModelPivotFactor) continue;
            double s = 0;
            // Entry (i, j) of the product of two lower triangular matrices gets terms only from k
            // = j to i.
            for (int32_t k = j; k <= i; ++k) s += Li[numeric::packed_index(i, k)] * L[numeric::packed_index(k, j)];
            EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-9) << i << "," << j;
        }
    }
    // The extra rows stay as the factor has them.
    for (int32_t j = 0; j <= p; ++j) EXPECT_EQ(Li[numeric::packed_index(p, j)], L[numeric::packed_index(p, j)]);
    // A repeated request is answered from the cache with the same pointer.
    EXPECT_EQ(model_matrix_by_type(g.info, kMatCholesky, 0), L);
}

TEST(ModelInfo, LinearTestOfEstimatesRankAndHypothesis) {
    Fitted f;
    fit_full_rank(f);
    Recorder rec;
    f.info.messages = rec.sink();
    // Makes info.p available, which sizes the rows of L below.
    ASSERT_NE(model_matrix_by_type(f.info, kMatSwept, 0), nullptr);
    const int32_t p = f.info.p;
    // A1 - A2, and the same row twice: rank 1.
    std::vector<double> L(std::size_t(2) * p, 0.0);
    // Rows of length p stored one after the other; columns 1 and 2 are A1 and A2, so the second
    // row starts at p.
    L[1] = 1;
    L[2] = -1;
    L[std::size_t(p) + 1] = 1;
    L[std::size_t(p) + 2] = -1;
    // The request holds only a pointer to L, so L has to live as long as the request is used.
    LinearTestRequest req{2, L.data()};
    LinearTestResult res;
    ModelMatrixArgs args;
    args.request = &req;
    // -1 asks for all responses at once. The estimates then come row by row with the responses
    // side by side: 2 rows * 2 responses = 4 values.
    args.response = -1;
    args.letters = "dsev";
    args.test = &res;
    ASSERT_NE(model_matrix_by_type(f.info, kMatLinearTest, 0, args), nullptr);
    EXPECT_EQ(res.rank, 1);
    EXPECT_EQ(res.count, 2);
    ASSERT_EQ(res.estimates.size(), 4u);
    // Estimates: L b of each response; the second response is 2y + 1.
    const double* b0 = model_matrix_by_type(f.info, kMatSolution, 0);
    // The constant of 2y + 1 cancels in a difference of two levels, so the second response gives
    // exactly twice this value.
    const double est = b0[1] - b0[2];
    EXPECT_NEAR(res.estimates[0], est, 1e-10);
    EXPECT_NEAR(res.estimates[1], 2 * est, 1e-9);
    EXPECT_NEAR(res.estimates[2], est, 1e-10);
    // L G L' (a 2 x 2 block of one value v): the hypothesis SS is est^2 / v.
    ASSERT_EQ(res.lgl.size(), 3u);
    const double v = res.lgl[0];
    EXPECT_NEAR(res.lgl[1], v, 1e-12 * v);
    ASSERT_EQ(res.hypothesis.size(), 3u);
    // The repeated row adds no rank and so nothing to the sum of squares. The matrix is packed:
    // entry 0 belongs to the first response and entry 2 to the second, where doubling the estimate
    // gives a factor of 4.
    EXPECT_NEAR(res.hypothesis[0], est * est / v, 1e-9 * (est * est / v));
    EXPECT_NEAR(res.hypothesis[2], 4 * est * est / v, 1e-9 * (est * est / v));
    // One response: one estimate per row.
    args.response = 1;
    args.letters = "e";
    model_matrix_by_type(f.info, kMatLinearTest, 0, args);
    // The result object is used again; its estimates are replaced, not appended to.
    ASSERT_EQ(res.estimates.size(), 2u);
    EXPECT_NEAR(res.estimates[0], 2 * est, 1e-9);
    // Type 9 is not cached.
    for (const auto& n : f.info.cache) EXPECT_NE(n.type, kMatLinearTest);
}

TEST(ModelInfo, TolerancesWeightsInPlaceSweepAndColumnMap) {
    // Two requests of type 1 give one pointer; in place, a later type-0
    // request computes the crossproducts again.
    Fitted f;
    fit_full_rank(f);
    f.info.flags = kModelInfoSweepInPlace;
    const double* M0 = model_matrix_by_type(f.info, kMatCrossproducts, 0);
    // Copied now because the sweep below overwrites the memory behind M0.
    const double first = M0[0];
    const double* S1 = model_matrix_by_type(f.info, kMatSwept, 0);
    EXPECT_EQ(S1, M0);
    EXPECT_EQ(model_matrix_by_type(f.info, kMatSwept, 0), S1);
    const double* again = model_matrix_by_type(f.info, kMatCrossproducts, 0);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again[0], first);
    // The intercept's crossproduct with itself: twelve observations of weight 1.
    EXPECT_EQ(again[0], 12.0);

    // The pivots: intercept, A1, A2 (A3 is dependent), x.
    Fitted g;
    fit_full_rank(g);
    ASSERT_NE(model_matrix_by_type(g.info, kMatSwept, 0), nullptr);
    EXPECT_EQ(g.info.pivot, (std::vector<int32_t>{1, 1, 1, 0, 1}));
    // A floor above every diagonal: no pivot is taken, the solution is 0.
    Fitted h;
    fit_full_rank(h);
    h.info.flags = kModelInfoToleranceFloor;
    h.info.tolerance_floor = 1e12;
    ASSERT_NE(model_matrix_by_type(h.info, kMatSwept, 0), nullptr);
    EXPECT_EQ(h.info.pivot, (std::vector<int32_t>(5, 0)));
    EXPECT_EQ(model_matrix_by_type(h.info, kMatSolution, 0)[0], 0.0);

    // A weight at the threshold counts nothing.
    Fitted w;
    fit_full_rank(w);
    // Every weight here is 1, so a weight has to exceed the threshold to count. All twelve
    // observations drop out, yet a matrix of zeros is returned, not a null pointer.
    w.info.weight_threshold = 1.0;
    const double* Mw = model_matrix_by_type(w.info, kMatCrossproducts, 0);
    ASSERT_NE(Mw, nullptr);
    EXPECT_EQ(Mw[0], 0.0);
    EXPECT_EQ(w.info.observations, 0);

    // A column map that leaves A3 out and moves x before the A columns: the
    // crossproducts of the mapped design.
    Fitted m;
    fit_full_rank(m);
    // Entry i gives the new position of column i, and -1 drops it: the intercept stays at 0, A1
    // goes to 2, A2 to 3 and x to 1. Four columns remain.
    m.design.column_map = {0, 2, 3, -1, 1};
    const double* Mm = model_matrix_by_type(m.info, kMatCrossproducts, 0);
    ASSERT_NE(Mm, nullptr);
    EXPECT_EQ(m.info.p, 4);
    double sx = 0, sxa1 = 0;
    for (const auto& o : m.data) {
        sx += o.values[0];
        if (o.levels[0] == 0) sxa1 += o.values[0];
    }
    // Row 1 is now x and row 2 is A1, so these are the sum of x, the sum of x within A1, and the
    // four observations of A1.
    EXPECT_NEAR(Mm[numeric::packed_index(1, 0)], sx, 1e-12 * std::fabs(sx));
    EXPECT_NEAR(Mm[numeric::packed_index(2, 1)], sxa1, 1e-12 * std::fabs(sxa1));
    EXPECT_EQ(Mm[numeric::packed_index(2, 2)], 4.0);

    // Too large: 172/405 and the step ends with 1012.
    Fitted big;
    fit_full_rank(big);
    Recorder rec;
    big.info.messages = rec.sink();
    // Stands in for the end of the step: it records the status and returns, so the request still
    // has to come back with a null pointer by itself.
    struct Ended {
        int32_t status = 0;
        static void end(void* o, int32_t s) { static_cast<Ended*>(o)->status = s; }
    } ended;
    big.info.end_step = &Ended::end;
    big.info.owner = &ended;
    // There are still only five columns; the highest position decides the size. Position 30000
    // means roughly 30003 * 30004 / 2, or 450 million, packed entries with the two responses.
    big.design.column_map = {0, 1, 2, 3, 30000};
    EXPECT_EQ(model_matrix_by_type(big.info, kMatCrossproducts, 0), nullptr);
    ASSERT_EQ(rec.messages.size(), 1u);
    EXPECT_EQ(rec.messages[0], std::make_pair(kCatalogueChecks, kMsgCrossproductsTooLarge));
    EXPECT_EQ(ended.status, 1012);
}

}  // namespace
}  // namespace ovr::effects

namespace ovr::effects {
namespace {

// A term crossing a with split statements s (2 members) and t (3 members):
// six entries, t's member fastest, each named after its members.
TEST(EffectList, MemberCopiesOfSplitStatements) {
    ModelDesc md = testkit::make_model({{"a", 2}}, {"x"});
    for (const char* n : {"s:1", "s:2", "t:1", "t:2", "t:3"}) {
        ConstructedVar cv;
        cv.kind = kKindSpline;
        cv.name = n;
        cv.column_count = 1;
        md.constructs.push_back(cv);
    }
    // Each pair is the first member's index in md.constructs and the number of members: s has
    // entries 0 and 1, t has 2 to 4.
    md.effect_stmt_map = {{0, 2}, {2, 3}};
    Terms terms;
    EffectTerm* chain =
        terms.link({testkit::make_term({0, effect_name_code(0), effect_name_code(1)})});
    ASSERT_EQ(build_effect_entries(md, chain, false, false, {}), 0);
    // The intercept and 2 * 3 = 6 copies of the one term.
    ASSERT_EQ(md.effects.size(), 7u);
    EXPECT_EQ(md.term_copies, (std::vector<int32_t>{6}));
    std::vector<std::string> names;
    for (std::size_t i = 1; i < md.effects.size(); ++i) names.push_back(md.effects[i].name);
    // The constructed members lead in the name although the term lists a first.
    EXPECT_EQ(names, (std::vector<std::string>{"s:1*t:1*a", "s:1*t:2*a", "s:1*t:3*a", "s:2*t:1*a",
                                               "s:2*t:2*a", "s:2*t:3*a"}));
    // The first of the six entries stands for the term itself; the later ones are marked as
    // copies.
    EXPECT_FALSE(md.effects[1].is_copy);
    EXPECT_TRUE(md.effects[2].is_copy);
    int32_t index, count;
    EXPECT_EQ(find_effect(*terms.all[0], md, nullptr, &index, &count), 1);
    EXPECT_EQ(index, 1);
    // The term is found as a run of entries: index gives the first and count the length of the
    // run.
    EXPECT_EQ(count, 6);
    std::vector<int32_t> selected(7, 0);
    // With entry 3 marked, the count falls from 6 to 2, the entries 1 and 2 ahead of the mark.
    selected[3] = 1;
    EXPECT_EQ(find_effect(*terms.all[0], md, selected.data(), &index, &count), 1);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(count, 2);
}

}  // namespace
}  // namespace ovr::effects

namespace ovr::effects {
namespace {

TEST(Containment, EffectKindChecks) {
    ModelDesc md = testkit::make_model({{"a", 2}}, {});
    ConstructedVar spl, mm, lag;
    spl.kind = kKindSpline;
    mm.kind = kKindMultimember;
    lag.kind = kKindLag;
    // Positions used by construct_refs below: 0 and 1 are splines, 2 the multimember, 3 the lag.
    md.constructs = {spl, spl, mm, lag};
    EffectEntry e;
    e.construct_refs = {0, 1};
    md.effects = {e};
    Recorder rec;
    EXPECT_EQ(check_effect_kinds(md, false, false, rec.sink()), 0);
    md.effects[0].construct_refs = {0, 2};
    // With the second argument true the effect is still refused, but no message is issued, so a
    // caller can try a combination quietly.
    EXPECT_EQ(check_effect_kinds(md, true, false, rec.sink()), 1);
    EXPECT_TRUE(rec.messages.empty());
    EXPECT_EQ(check_effect_kinds(md, false, false, rec.sink()), 1);
    EXPECT_EQ(rec.messages.back(), std::make_pair(kCatalogueProcedure, 793));
    // A lag crossed with a CLASS variable is refused with its own message, 794, unless the third
    // argument permits it, as the last call shows.
    md.effects[0].construct_refs = {3};
    md.effects[0].class_vars = {0};
    EXPECT_EQ(check_effect_kinds(md, false, false, rec.sink()), 1);
    EXPECT_EQ(rec.messages.back(), std::make_pair(kCatalogueProcedure, 794));
    EXPECT_EQ(check_effect_kinds(md, false, true, rec.sink()), 0);
}

}  // namespace
}  // namespace ovr::effects

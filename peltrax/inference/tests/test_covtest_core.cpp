// The p-values of covariance-parameter tests against closed forms of the
// chi-square tails (1, 2 and 3 df) and their mixtures: 1/2 chi2_0 + 1/2
// chi2_1, 1/2 chi2_1 + 1/2 chi2_2 and the binomial weights of a diagonal G;
// the method choice, DF=/WGHT= lists and the rows of degenerate statistics.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/numeric/numeric_status.h"
#include "peltrax/inference/covtest_core.h"

namespace {

using namespace ovr::peltrax;
using ovr::numeric::missing_value_kind;

constexpr double kPi = 3.14159265358979323846;
double tail1(double x) { return std::erfc(std::sqrt(x / 2)); }
double tail2(double x) { return std::exp(-x / 2); }
double tail3(double x) { return tail1(x) + std::sqrt(2 * x / kPi) * std::exp(-x / 2); }

TEST(CovtestMethod, BoundaryCountsChooseTheReference) {
    struct Case {
        double df;
        int32_t a, b, c;
        bool diagonal;
        int32_t method;
        std::vector<double> mix_df, mix_w;
    } cases[] = {
        {1, 1, 0, 1, true, kCovtestPlain, {}, {}},
        {2, 0, 2, 0, true, kCovtestByDf, {}, {}},
        {1, 1, 0, 0, false, kCovtestMixture, {0, 1}, {0.5, 0.5}},
        {2, 1, 1, 0, false, kCovtestMixture, {1, 2}, {0.5, 0.5}},
        {3, 3, 0, 0, true, kCovtestMixture, {0, 1, 2, 3}, {0.125, 0.375, 0.375, 0.125}},
        {3, 3, 0, 0, false, kCovtestPlain, {}, {}},
        {3, 2, 1, 0, true, kCovtestPlain, {}, {}},
    };
    for (const Case& c : cases) {
        CovtestMixture m;
        EXPECT_EQ(covtest_choose_method(c.df, c.a, c.b, c.c, c.diagonal, &m), c.method) << c.a << c.b << c.c;
        EXPECT_EQ(m.df, c.mix_df);
        ASSERT_EQ(m.weights.size(), c.mix_w.size());
        for (size_t i = 0; i < m.weights.size(); ++i) EXPECT_NEAR(m.weights[i], c.mix_w[i], 1e-15);
    }
}

TEST(CovtestStatistic, MixturePValuesAgainstClosedForms) {
    const double f = 100.0;
    for (double x : {0.3, 2.71, 5.5}) {
        CovtestMixture m;
        covtest_choose_method(1, 1, 0, 0, false, &m);
        EXPECT_NEAR(covtest_statistic(f + x, f, 1, kCovtestMixture, m, false).prob, 0.5 * tail1(x), 1e-13);
        covtest_choose_method(2, 1, 1, 0, false, &m);
        EXPECT_NEAR(covtest_statistic(f + x, f, 2, kCovtestMixture, m, false).prob,
                    0.5 * tail1(x) + 0.5 * tail2(x), 1e-13);
        covtest_choose_method(3, 3, 0, 0, true, &m);
        EXPECT_NEAR(covtest_statistic(f + x, f, 3, kCovtestMixture, m, false).prob,
                    (3 * tail1(x) + 3 * tail2(x) + tail3(x)) / 8, 1e-13);
        const CovtestRow plain = covtest_statistic(f + x, f, 2, kCovtestByDf, m, false);
        EXPECT_NEAR(plain.prob, tail2(x), 1e-13);
        EXPECT_EQ(plain.objective, f + x);
        EXPECT_NEAR(plain.chisq, x, 1e-12);
    }
}

TEST(CovtestStatistic, ListsAndUnusableWeights) {
    // DF=(1, 2) WGHT=(1, 3): weights 1/4 and 3/4; a missing df takes the
    // test's DF; without WGHT= every component weighs 1/count.
    const double x = 3.0;
    CovtestMixture m = covtest_list_mixture({1, 2}, {1, 3}, 1e-12);
    EXPECT_NEAR(covtest_statistic(10 + x, 10, 2, kCovtestMixture, m, false).prob, 0.25 * tail1(x) + 0.75 * tail2(x),
                1e-13);
    m = covtest_list_mixture({1}, {1, 1}, 1e-12);
    EXPECT_NEAR(covtest_statistic(10 + x, 10, 3, kCovtestMixture, m, false).prob, 0.5 * tail1(x) + 0.5 * tail3(x),
                1e-13);
    m = covtest_list_mixture({1, 2}, {}, 1e-12);
    EXPECT_NEAR(m.weights[0], 0.5, 0);
    // Weights that sum to about 0, or negative ones: ChiSq shown, no p-value.
    for (const std::vector<double>& w : {std::vector<double>{1, -1}, std::vector<double>{2, -1}}) {
        m = covtest_list_mixture({1, 2}, w, 1e-12);
        const CovtestRow row = covtest_statistic(10 + x, 10, 2, kCovtestMixture, m, false);
        EXPECT_NEAR(row.chisq, x, 1e-12);
        EXPECT_EQ(missing_value_kind(row.prob), '.');
    }
}

TEST(CovtestStatistic, DegenerateRows) {
    const CovtestMixture none;
    struct Case {
        double f0, f, df;
        int32_t method;
        bool limit;
        char objective, chisq, prob;
        double chisq_value, prob_value;
    } cases[] = {
        {10.0, 10.0, 0, kCovtestByDf, false, 0, 0, 0, 0.0, 1.0},       // the full estimates, DF 0
        {10.5, 10.0, 0, kCovtestByDf, false, 0, 0, 0, 0.5, 1.0},       // DF 0: ChiSq shown
        {9.0, 10.0, 1, kCovtestByDf, false, 0, '.', 0, 0, 1.0},        // restricted fit better
        {12.0, 10.0, 1, kCovtestNoP, true, 0, 0, '.', 2.0, 0},         // stopped at MAXITER
        {12.0, 10.0, 1, kCovtestStopped, false, 0, 0, '.', 2.0, 0},    // ... by its method
        {12.0, 10.0, 1, kCovtestComposite, false, 0, 0, '.', 2.0, 0},  // composite: no p-value
        {10.0, 10.0, 1, kCovtestComposite, false, 0, 0, '.', 0.0, 0},  // ... nor at ChiSq 0
        {9.0, 10.0, 1, kCovtestComposite, false, 0, '.', '.', 0, 0},   // ... restricted fit better
        {1.7976931348623157e308, 10.0, 1, kCovtestComposite, false, '.', '.', '.', 0, 0},
        {1.7976931348623157e308, 10.0, 1, kCovtestNoP, false, '.', '.', '.', 0, 0},
        {std::nan(""), 10.0, 1, kCovtestByDf, false, '.', '.', '.', 0, 0},
    };
    for (const Case& c : cases) {
        const CovtestRow r = covtest_statistic(c.f0, c.f, c.df, c.method, none, c.limit);
        EXPECT_EQ(missing_value_kind(r.objective), c.objective) << c.f0;
        EXPECT_EQ(missing_value_kind(r.chisq), c.chisq) << c.f0;
        EXPECT_EQ(missing_value_kind(r.prob), c.prob) << c.f0;
        if (c.chisq == 0) {
            EXPECT_NEAR(r.chisq, c.chisq_value, 1e-12);
        }
        if (c.prob == 0) {
            EXPECT_EQ(r.prob, c.prob_value);
        }
    }
    EXPECT_STREQ(covtest_note(kCovtestPlain), "--");
    EXPECT_STREQ(covtest_note(kCovtestMixture), "MI");
    EXPECT_STREQ(covtest_note(kCovtestComposite), "CL");
    EXPECT_STREQ(covtest_note(kCovtestStopped), "IT");
    EXPECT_STREQ(covtest_note(kCovtestNoP), "  ");
}

// One random effect taken out of an unstructured block of order n: its
// variance at 0 and the n - 1 covariances of its row at 0 read
// 1/2 chi2_{n-1} + 1/2 chi2_n; tests that fix anything else, more than the
// one variance, a variance at another value, or only part of its row do
// not. For n = 2 the earlier case already gives the same mixture.
TEST(CovtestMethod, UnstructuredBlockTakesOneEffectOut) {
    struct Case {
        CovtestUnBlock un;
        double df;
        int32_t a, b;
        int32_t method;
        std::vector<double> mix_df;
    } cases[] = {
        {{3, 1, true, 3, 0}, 3, 1, 2, kCovtestMixture, {2, 3}},
        {{4, 1, true, 4, 0}, 4, 1, 3, kCovtestMixture, {3, 4}},
        {{2, 1, true, 2, 0}, 2, 1, 1, kCovtestMixture, {1, 2}},
        {{3, 1, true, 2, 0}, 2, 1, 1, kCovtestMixture, {1, 2}},  // the earlier a = 1, b = 1 case
        {{3, 1, true, 3, 1}, 4, 1, 3, kCovtestPlain, {}},         // a parameter outside its row too
        {{3, 2, true, 5, 0}, 5, 2, 3, kCovtestPlain, {}},         // two variances
        {{3, 1, false, 3, 0}, 3, 0, 3, kCovtestByDf, {}},         // the variance at 1: nothing on a bound
        {{0, 0, false, 0, 0}, 3, 1, 2, kCovtestPlain, {}},        // no such block
    };
    for (const Case& c : cases) {
        CovtestMixture m;
        EXPECT_EQ(covtest_choose_method(c.df, c.a, c.b, 0, false, &m, &c.un), c.method) << c.un.order << c.df;
        EXPECT_EQ(m.df, c.mix_df);
    }
    // The p-value of the order-3 case against the closed forms of the tails.
    CovtestMixture m;
    const CovtestUnBlock un{3, 1, true, 3, 0};
    covtest_choose_method(3, 1, 2, 0, false, &m, &un);
    for (double x : {0.4, 4.4653370802718655, 9.0})
        EXPECT_NEAR(covtest_statistic(50 + x, 50, 3, kCovtestMixture, m, false).prob, 0.5 * tail2(x) + 0.5 * tail3(x),
                    1e-13);
}

// The footnote lines follow the notes used, DF before MI before --, the
// NOBOUND line last; CLASSICAL and refused tests add no note. The title's
// second part and the Objective header by method and model.
TEST(CovtestTable, FootnotesTitleAndObjectiveHeader) {
    EXPECT_EQ(covtest_note_bit(kCovtestPlain), 1u);
    EXPECT_EQ(covtest_note_bit(kCovtestByDf), 2u);
    EXPECT_EQ(covtest_note_bit(kCovtestMixture), 4u);
    EXPECT_EQ(covtest_note_bit(kCovtestClassical), 0u);
    EXPECT_EQ(covtest_note_bit(kCovtestNoP), 0u);
    EXPECT_EQ(covtest_note_bit(kCovtestComposite), 8u);
    EXPECT_EQ(covtest_note_bit(kCovtestStopped), 16u);
    struct Foot {
        uint32_t notes;
        bool no_bound;
        std::vector<int32_t> lines;
    } feet[] = {
        {2, false, {842}},      {6, false, {842, 843}}, {3, false, {842, 844}},
        {7, false, {842, 843, 844}}, {4, false, {843}}, {1, false, {844}},
        {5, false, {843, 844}}, {0, false, {}},         {2, true, {842, 845}},
        {0, true, {845}},       {8, false, {1995}},      {16, false, {1932}},
        {26, true, {842, 1995, 1932, 845}},
    };
    for (const Foot& f : feet) EXPECT_EQ(covtest_footnotes(f.notes, f.no_bound), f.lines) << f.notes << f.no_bound;
    struct Text {
        bool integral, composite, linear, restricted;
        int32_t title, header;
    } texts[] = {
        {true, false, false, false, 825, 832},   // Laplace, quadrature
        {true, false, true, false, 825, 832},    // ... of a linear model
        {false, false, true, true, 826, 833},    // REML of a linear model
        {false, false, true, false, 825, 832},   // ML of a linear model
        {false, false, false, true, 828, 835},   // RSPL, RMPL
        {false, false, false, false, 827, 834},  // MSPL, MMPL
        // A composite fit claims neither a (restricted) likelihood nor a
        // pseudo-likelihood: its own objective, of the pseudo-data unless
        // the model is linear.
        {false, true, false, false, 1994, 269},
        {false, true, false, true, 1994, 269},
        {false, true, true, false, 869, 269},
        {false, true, true, true, 869, 269},
    };
    for (const Text& t : texts) {
        const CovtestTexts got = covtest_texts(t.integral, t.composite, t.linear, t.restricted);
        EXPECT_EQ(got.title_part, t.title);
        EXPECT_EQ(got.objective_header, t.header);
    }
}

// The ESTIMATES headers name each parameter: a name that repeats takes the
// subject effect, one that still repeats the GROUP= level too; unique names
// stay as they are.
TEST(CovtestTable, ParameterLabels) {
    using L = std::vector<std::string>;
    struct Case {
        L names, subjects, groups, want;
    } cases[] = {
        {{"UN(1,1)", "UN(2,1)", "UN(2,2)", "Residual"}, {"Subject", "Subject", "Subject", ""}, {"", "", "", ""},
         {"UN(1,1)", "UN(2,1)", "UN(2,2)", "Residual"}},
        {{"Intercept", "Intercept", "Residual"}, {"s", "g", ""}, {"", "", ""},
         {"Intercept s", "Intercept g", "Residual"}},
        {{"Intercept", "Intercept", "Residual"}, {"Subject", "Subject", ""}, {"Sex F", "Sex M", ""},
         {"Intercept Subject Sex F", "Intercept Subject Sex M", "Residual"}},
        {{"Variance", "Variance", "Variance"}, {"a", "b", "b"}, {"", "g 1", "g 2"},
         {"Variance a", "Variance b g 1", "Variance b g 2"}},
        {{"Intercept", "Intercept"}, {}, {}, {"Intercept", "Intercept"}},  // nothing to tell them apart by
    };
    for (const Case& c : cases) EXPECT_EQ(covtest_parameter_labels(c.names, c.subjects, c.groups), c.want);
}

}  // namespace

// The data pass for constructed variables: percentile and B-spline knots,
// polynomial statistics and LAG tables.
#include <algorithm>
#include <cmath>
#include <random>

#include "common/levelize/classify.h"
#include "common/levelize/data_pass.h"
#include "common/levelize/levelize.h"
#include "common/levelize/levelize_messages.h"
#include "common/levelize/tests/harness.h"
#include "host/ext/runtime_extensions.h"

namespace ovr::levelize::testing {
namespace {

// Sample quantile of type 2 (inverse of the empirical distribution with averaging
// at discontinuities), computed from the sorted sample directly.
double type2_quantile(std::vector<double> x, double p) {
    // x is a copy, so sorting it leaves the caller's observations in their order.
    std::sort(x.begin(), x.end());
    double n = double(x.size());
    double np = n * p;
    // The tolerance makes a product such as 1.9999999999999998 count as 2. Without it, rounding
    // could pick a single value where two have to be averaged.
    double j = std::floor(np + 1e-12);
    // Ranks count from 1. The clamp matters at p = 1, where j = n and rank n + 1 does not exist,
    // so both terms become the largest value.
    auto at = [&](double k) { return x[size_t(std::clamp(k, 1.0, n) - 1)]; };
    return np - j > 1e-12 ? at(j + 1) : (at(j) + at(j + 1)) / 2;
}

class DataPassTest : public LevelizeTest {
  protected:
    // The options of the spline (the model's first constructed variable).
    SplineOpts& spline() { return model.constructs[0].spline; }
    // Adds a spline of continuous variable 0 and the effect that refers to it. Without percents
    // the knots are evenly spaced percentiles; otherwise knots has to match the length of the
    // list. The returned reference ends when another constructed variable is appended.
    ConstructedVar& add_spline(int32_t knots, std::vector<double> percents = {}) {
        ConstructedVar cv;
        cv.name = "S";
        cv.kind = kKindSpline;
        cv.cont_vars = {0};
        cv.spline.knot_method = 5;
        cv.spline.knot_count = knots;
        cv.spline.degree = 3;
        cv.spline.basis = 2;
        cv.spline.power_terms = 0;
        // Has to come before the move in the next statement, after which percents can no longer
        // tell whether a list was given.
        cv.spline.percentile_form = percents.empty() ? 2 : 1;
        cv.spline.percentiles = std::move(percents);
        model.constructs.push_back(cv);
        effect("S", {}).construct_refs = {0};
        model.model_flags |= kModelKeepRawContinuous;
        return model.constructs.back();
    }
};

TEST_F(DataPassTest, PercentileKnotsAreTypeTwoQuantiles) {
    std::mt19937 rng(3);
    std::vector<double> x;
    // Quarter steps from 0 to 12.25 leave only 50 possible values, so ties among the 37 are
    // likely.
    for (int i = 0; i < 37; ++i) x.push_back(double(rng() % 50) / 4);
    data.addNumeric("X", x);
    continuousVar(0);
    add_spline(5);
    spline().power_terms = 1;
    attach();
    ASSERT_EQ(levelize(&ctx), kLevelizeOk);
    const std::vector<double>& knots = spline().var_knots[0];
    ASSERT_EQ(knots.size(), 5u);
    // The percentiles are k/6. As 37 * k / 6 is not whole for k = 1 to 5, each knot is a single
    // sample value: k = 1 gives 6.17 and so the 7th smallest.
    for (int k = 1; k <= 5; ++k) EXPECT_DOUBLE_EQ(knots[size_t(k - 1)], type2_quantile(x, k / 6.0));
    EXPECT_EQ(model.constructs[0].column_count, 5 + 3);  // knots + degree of the polynomial part
}

TEST_F(DataPassTest, PercentileKnotsWithFrequenciesEqualTheExpandedSample) {
    std::vector<double> x = {10, 20, 30, 40, 20, 50};
    std::vector<double> f = {1, 2, 1, 3, 1, 1.7};  // 1.7 counts once
    std::vector<double> expanded;
    // Truncates a frequency as the pass is expected to. The sample becomes 10, 20, 20, 20, 30, 40,
    // 40, 40, 50, so 25% (2.25) picks the 3rd value, 20, and 60% (5.4) the 6th, 40.
    for (size_t i = 0; i < x.size(); ++i)
        for (int k = 0; k < int(f[i]); ++k) expanded.push_back(x[i]);
    data.addNumeric("X", x);
    int32_t cf = data.addNumeric("F", f);
    continuousVar(0);
    ModelVarEntry freq;
    freq.var = data.var(cf);
    // The context only holds a pointer to this local entry, which therefore has to live until
    // levelize() returns.
    ctx.freqVar = &freq;
    std::vector<double> percents = {10, 25, 50, 60, 100};
    add_spline(5, percents);
    attach();
    ASSERT_EQ(levelize(&ctx), kLevelizeOk);
    for (size_t k = 0; k < percents.size(); ++k)
        EXPECT_DOUBLE_EQ(spline().var_knots[0][k], type2_quantile(expanded, percents[k] / 100))
            << percents[k];
}

// A global, since the host slot takes a plain function that cannot carry a counter of its own. The
// test resets it before use.
int g_sorts = 0;
int32_t counting_sort(void* job) {
    ++g_sorts;
    // Passes the job on, so the values really get sorted and the knots can be checked.
    return host_svc::hostSortRun(job);
}
// Reports failure without writing. The top bit is set, so the status is negative as int32_t.
int32_t failing_write(HostUtilFile*, const void*, int64_t) { return int32_t(0x803fc00au); }

// Values of several read blocks, with frequencies (0 drops a value): each
// variable's values are sorted by the host, the knots read from the sorted file,
// and a percent list out of order reads the file again from its start.
TEST_F(DataPassTest, PercentileKnotsFromTheHostSortOverManyBlocks) {
    FAKE_SET(host, hostSortRun, &counting_sort);
    g_sorts = 0;
    // The number open beforehand is the yardstick, so files opened elsewhere do not disturb the
    // check.
    int open = host::ext::openUtilityFileCount();
    std::mt19937 rng(7);
    std::vector<double> x, f, expanded;
    for (int i = 0; i < 9001; ++i) {
        x.push_back(double(rng() % 2000) / 8);
        f.push_back(double(rng() % 3));
        for (int k = 0; k < int(f.back()); ++k) expanded.push_back(x.back());
    }
    data.addNumeric("X", x);
    int32_t cf = data.addNumeric("F", f);
    continuousVar(0);
    ModelVarEntry freq;
    freq.var = data.var(cf);
    ctx.freqVar = &freq;
    // Going from 90 to 10 and from 50 to 0.01 needs values already passed, and 50 occurs twice.
    // The knots must still come back in the order of this list.
    std::vector<double> percents = {90, 10, 50, 99.99, 0.01, 50};
    add_spline(6, percents);
    attach();
    ASSERT_EQ(levelize(&ctx), kLevelizeOk);
    // Going back in the sorted file must not cause a second sort: one variable, one sort.
    EXPECT_EQ(g_sorts, 1);
    EXPECT_EQ(host::ext::openUtilityFileCount(), open);  // closed with the pass
    for (size_t k = 0; k < percents.size(); ++k)
        EXPECT_DOUBLE_EQ(spline().var_knots[0][k], type2_quantile(expanded, percents[k] / 100))
            << percents[k];
}

TEST_F(DataPassTest, AFailedUtilityWriteEndsTheStepAndClosesTheFiles) {
    FAKE_SET(host, hostUtilWrite, &failing_write);
    int open = host::ext::openUtilityFileCount();
    data.addNumeric("X", {1, 2, 3, 4});
    continuousVar(0);
    add_spline(1);
    attach();
    // The fake host ends a step by throwing. Catching it here lets the test go on to count the
    // files still open.
    try {
        levelize(&ctx);
        FAIL() << "the step should end";
    } catch (const FakeStepExit& e) {
        EXPECT_EQ(e.status, kStatusDataPass);
    }
    EXPECT_EQ(host::ext::openUtilityFileCount(), open);
}

TEST_F(DataPassTest, UnitFrequenciesGiveTheSameKnotsAsNoFrequencies) {
    std::vector<double> x = {10, 20, 30, 40};
    data.addNumeric("X", x);
    int32_t cf = data.addNumeric("F", {1, 1, 1, 1});
    continuousVar(0);
    add_spline(3, {50, 30, 100});
    attach();
    ASSERT_EQ(levelize(&ctx), kLevelizeOk);
    // A copy, because the model that owns the knots is replaced below.
    std::vector<double> without = spline().var_knots[0];
    // In list order: 50% of 4 is exactly 2, so 20 and 30 average to 25; 30% gives 1.2 and so the
    // 2nd value, 20; 100% gives the maximum, 40.
    EXPECT_EQ(without, (std::vector<double>{25, 20, 40}));
    model = ModelDesc{};
    continuousVar(0);
    ModelVarEntry freq;
    freq.var = data.var(cf);
    ctx.freqVar = &freq;
    add_spline(3, {50, 30, 100});
    ASSERT_EQ(levelize(&ctx), kLevelizeOk);
    EXPECT_EQ(spline().var_knots[0], without);
}

TEST_F(DataPassTest, CubicBSplineKnotsWithAndWithoutDataBoundary) {
    data.addNumeric("X", {0, 1, 4, 2});
    continuousVar(0);
    ConstructedVar& cv = add_spline(3);
    (void)cv;
    spline().knot_method = 1;
    spline().basis = 1;
    // With NaN for both limits the knots follow the data range, here 0 to 4.
    spline().knot_min = std::nan("");
    spline().knot_max = std::nan("");
    attach();
    ASSERT_EQ(levelize(&ctx), kLevelizeOk);
    const std::vector<double>& k = spline().var_knots[0];
    // Three inner knots divide 0 to 4 into steps of 1, and a cubic spline adds three knots at each
    // end: 3 + 3 + 3 = 9.
    ASSERT_EQ(k.size(), 9u);
    EXPECT_EQ(k[0], -2);
    EXPECT_EQ(k[1], -1);
    // The boundary knots lie just outside the data, so that the minimum 0 and the maximum 4 fall
    // strictly between them. Only the side and a bound on the distance are tested.
    EXPECT_LT(k[2], 0);
    EXPECT_GT(k[2], -1e-6);
    EXPECT_EQ(std::vector<double>(k.begin() + 3, k.begin() + 6), (std::vector<double>{1, 2, 3}));
    EXPECT_GT(k[6], 4);
    EXPECT_LT(k[6], 4 + 1e-6);
    EXPECT_EQ(k[7], 5);
    EXPECT_EQ(k[8], 6);
    // Three inner knots + degree 3 + 1.
    EXPECT_EQ(model.constructs[0].column_count, 7);
}

TEST_F(DataPassTest, ListKnotsOutsideTheDataFail) {
    data.addNumeric("X", {0, 1, 4, 2});
    continuousVar(0);
    add_spline(2);
    spline().knot_method = 3;
    // The data starts at 0, so -1 lies outside while 2 lies inside: one bad knot is enough to
    // fail.
    spline().knots = {-1, 2};
    attach();
    EXPECT_EQ(levelize(&ctx), kLevelizeDataPassFailed);
    EXPECT_TRUE(sawMessage(kCatConstructed, kMsgKnotsOutsideData));
    EXPECT_GE(model.level_status, kStatusBadReference);
}

TEST_F(DataPassTest, PolynomialScaleNeedsTwoObservations) {
    // With one observation the divisor n - 1 of the sample variance is 0, so no scale exists.
    data.addNumeric("X", {3});
    continuousVar(0);
    PolyOpts po;
    po.standardize_method = 1;
    po.standardize = 3;  // centre and scale
    PolynomialStats stats;
    stats.variables = {0};
    model.standardize_moments = &stats;
    ConstructedVar cv;
    cv.name = "P";
    cv.kind = kKindPolynomial;
    cv.cont_vars = {0};
    cv.poly = po;
    model.constructs.push_back(cv);
    effect("P", {}).construct_refs = {0};
    attach();
    EXPECT_EQ(levelize(&ctx), kLevelizeDataPassFailed);
    EXPECT_TRUE(sawMessage(kCatConstructed, kMsgNoScale));
}

TEST_F(DataPassTest, PolynomialCentreAndScaleAreWeightedMoments) {
    std::vector<double> x = {1, 2, 4, 9};
    data.addNumeric("X", x);
    continuousVar(0);
    PolyOpts po;
    po.standardize_method = 1;
    po.standardize = 3;  // centre and scale
    PolynomialStats stats;
    stats.variables = {0};
    // The model keeps a pointer to the local stats, which must outlive the levelization.
    model.standardize_moments = &stats;
    model.model_flags |= kModelKeepRawContinuous;
    ConstructedVar cv;
    cv.name = "P";
    cv.kind = kKindPolynomial;
    cv.cont_vars = {0};
    cv.poly = po;
    model.constructs.push_back(cv);
    effect("P", {}).construct_refs = {0};
    attach();
    ASSERT_EQ(levelize(&ctx), kLevelizeOk);
    // Mean 4, sample standard deviation sqrt(((1-4)^2+(2-4)^2+0+(9-4)^2)/3).
    EXPECT_NEAR(model.constructs[0].poly.centres[0], 4.0, 1e-14);
    // The squared distances from the mean are 9, 4, 0 and 25, together 38, and the divisor is n -
    // 1 = 3.
    EXPECT_NEAR(model.constructs[0].poly.scales[0], std::sqrt(38.0 / 3), 1e-13);
}

class LagTest : public DataPassTest {
  protected:
    // Stays unused unless a test points override_table of both records at it.
    LagTable shared;
    // The options of the two LAG effects (the model's constructed variables 0 and 1).
    LagOpts& lag1() { return model.constructs[0].lag; }
    LagOpts& lag2() { return model.constructs[1].lag; }
    // Loads subject, period and two text variables as columns 0 to 3. Two LAG records share
    // subject and period: the first lags L, the second M. Tests may still change the records
    // before levelize().
    void lag_model(const std::vector<double>& subject, const std::vector<double>& period,
                   const std::vector<std::string>& value, const std::vector<std::string>& other) {
        data.addNumeric("S", subject);
        data.addNumeric("P", period);
        data.addText("L", value, 1);
        data.addText("M", other, 1);
        for (int32_t c = 0; c < 4; ++c) classVar(c, kOrderInternal).keep_position = 1;
        for (int k = 0; k < 2; ++k) {
            ConstructedVar cv;
            cv.name = k ? "LM" : "LL";
            cv.effect_name = cv.name;
            cv.kind = kKindLag;
            cv.lag.nlag = 1;
            cv.lag.within_vars = {0};
            cv.lag.period_var = 1;
            cv.lag.lag_var = k ? 3 : 2;
            model.constructs.push_back(cv);
            effect(cv.name, {}).construct_refs = {k};
        }
        // Stores addresses of elements of constructs, so it runs only after both have been
        // appended. Appending another could move them and leave these pointers dangling.
        for (ConstructedVar& cv : model.constructs) model.lag_records.push_back(&cv.lag);
        attach();
    }
};

TEST_F(LagTest, LaggedValuesWithinSubjects) {
    lag_model({1, 1, 1, 2, 2}, {1, 2, 3, 1, 2}, {"a", "b", "a", "b", "b"},
              {"x", "x", "y", "y", "x"});
    ASSERT_EQ(levelize(&ctx), kLevelizeOk);
    ASSERT_TRUE(model.lag_state_flag);
    // -2 marks the first period of a subject, which has no earlier value. Subject 1 has a, b, a
    // and so yields -2, 0, 1; subject 2 starts afresh with -2 and then 1 for its b.
    std::vector<int32_t> expect = {-2, 0, 1, -2, 1};  // level a = 0, b = 1
    for (int64_t i = 0; i < 5; ++i) {
        data.row = i;
        int32_t flags = classify_observation(&ctx, nullptr, nullptr, nullptr);
        EXPECT_EQ(lag1().lag_value, expect[size_t(i)]) << i;
        // A first period without a lagged value must not count as a missing effect.
        EXPECT_EQ(flags & kObsEffectMissing, 0);
    }
}

TEST_F(LagTest, RecordsSharingASubjectTableKeepTheirOwnValues) {
    lag_model({1, 1, 2, 2}, {1, 2, 1, 2}, {"a", "b", "b", "a"}, {"x", "y", "y", "x"});
    // Both records now use one table, yet they lag different variables, so neither may overwrite
    // the other's values.
    lag1().override_table = &shared;
    lag2().override_table = &shared;
    ASSERT_EQ(levelize(&ctx), kLevelizeOk);
    // Rows 1 and 3 are the second periods of the two subjects, the rows that have a value to look
    // back to.
    data.row = 1;
    classify_observation(&ctx, nullptr, nullptr, nullptr);
    EXPECT_EQ(lag1().lag_value, 0);  // L was a
    EXPECT_EQ(lag2().lag_value, 0);  // M was x
    data.row = 3;
    classify_observation(&ctx, nullptr, nullptr, nullptr);
    EXPECT_EQ(lag1().lag_value, 1);  // L was b
    EXPECT_EQ(lag2().lag_value, 1);  // M was y
}

TEST_F(LagTest, RepeatedPeriodWithinASubjectFails) {
    // Both observations are subject 1 in period 1, so the value for that period would be ambiguous
    // between a and b.
    lag_model({1, 1}, {1, 1}, {"a", "b"}, {"x", "y"});
    EXPECT_EQ(levelize(&ctx), kLevelizeDataPassFailed);
    EXPECT_TRUE(sawMessage(kCatConstructed, kMsgLagRepeat));
}

}  // namespace
}  // namespace ovr::levelize::testing

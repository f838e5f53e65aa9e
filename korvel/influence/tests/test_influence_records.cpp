// The records shared by the influence routes: tuple counts, the rows kept
// of the tuple search, combinations and the Tuple text.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/host/float_utils.h"
#include "korvel/influence/kor_influence.h"

namespace {

// Counts against the binomial coefficient computed exactly in integers;
// exp(log C) alone lands below the integer for many of these (C(10, 3) as
// 119.99...), so floor(T) + 1 rows would come out one short.
TEST(InfluenceRecords, TupleCountsAreExactIntegers) {
    auto exact = [](int n, int k) {
        unsigned long long c = 1;
        for (int i = 1; i <= k; ++i) c = c * unsigned(n - k + i) / unsigned(i);
        return double(c);
    };
    for (int n = 1; n <= 60; ++n)
        for (int k = 0; k <= std::min(n, 8); ++k) EXPECT_EQ(kor_tuple_count(n, k), exact(n, k)) << n << " " << k;
    EXPECT_EQ(kor_tuple_count(500, 2), 124750.0);
    EXPECT_EQ(kor_tuple_count(3, 5), 0.0);
    // Beyond 2^53 the count is approximate but of the right size; beyond the
    // range of doubles it is the largest double.
    const double big = kor_tuple_count(1000, 30);
    EXPECT_NEAR(std::log(big), std::lgamma(1001.0) - std::lgamma(31.0) - std::lgamma(971.0), 1e-9);
    EXPECT_EQ(kor_tuple_count(5000, 2500), 1.7976931348623157e308);
}

TEST(InfluenceRecords, KeptRows) {
    struct Case {
        double tuples;
        bool keep_given;
        int keep;
        int rows;
    };
    const Case cases[] = {
        {10, false, 0, 11},     {10, true, 100, 11},   {kor_tuple_count(10, 3), false, 0, 50},
        {34220, false, 0, 50},  {10, true, 5, 5},      {10, true, 0, 50},
        {10, true, 2147483647, 50}, {3e9, true, 7, 50}, {49, false, 0, 50},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kor_keep_rows(c.tuples, c.keep_given, c.keep), c.rows) << c.tuples << " " << c.keep;
}

// Subsets in lexicographic order, as R's combn() lists them.
TEST(InfluenceRecords, CombinationsInLexicographicOrder) {
    std::vector<int32_t> m(3);
    KorCombination c{m.data(), 5, 3};
    first_combination(&c);
    std::vector<std::string> seen;
    do seen.push_back(std::to_string(m[0]) + std::to_string(m[1]) + std::to_string(m[2]));
    while (next_combination(&c));
    const std::vector<std::string> want = {"123", "124", "125", "134", "135", "145",
                                           "234", "235", "245", "345"};
    EXPECT_EQ(seen, want);
}

// The kept rows: largest first, ties in order of arrival, a missing ranking
// value counted and never kept, the threshold raised once the table is full.
TEST(InfluenceRecords, KeepTableRanksAndCounts) {
    const int width = 2;
    std::vector<double> store(size_t(3 + 1) * width);
    KorKeepTable t;
    t.values = store.data();
    t.capacity = 3;
    t.width = width;
    t.rank_column = 1;
    double failed = 0;
    const double offers[][2] = {{1, 2.0}, {2, 5.0}, {3, 2.0}, {4, missing_value()}, {5, 1.0}, {6, 3.0}, {7, 2.0}};
    for (const auto& o : offers) {
        t.scratch()[0] = o[0];
        t.scratch()[1] = o[1];
        influence_keep_tuple(&t, &failed);
    }
    EXPECT_EQ(failed, 1.0);
    ASSERT_EQ(t.kept, 3);
    EXPECT_EQ(t.row(0)[0], 2.0);
    EXPECT_EQ(t.row(1)[0], 6.0);
    EXPECT_EQ(t.row(2)[0], 1.0);  // the first of the tuples tied at 2
    EXPECT_EQ(t.threshold, 2.0);
}

TEST(InfluenceRecords, IntegerAndTupleTexts) {
    char buf[16];
    struct Case {
        int32_t v;
        const char* text;
    };
    for (const Case& c : {Case{-45, "-45"}, Case{0, "0"}, Case{7, "7"}, Case{2147483647, "2147483647"},
                          Case{-2147483647 - 1, "-2147483648"}}) {
        const int32_t n = kor_int_to_text(c.v, buf);
        EXPECT_EQ(std::string(buf, size_t(n)), c.text);
    }
    // (digits + 2) k - 2 = 8 for two members of up to three digits.
    const int32_t pair[] = {7, 115};
    char text[8];
    kor_tuple_text(pair, 2, 3, text, 8);
    EXPECT_EQ(std::string(text, 8), "  7, 115");
    // A width below what the members need cuts the text and writes nothing
    // past it.
    std::vector<char> guarded(12, '#');
    const int32_t many[] = {1, 2, 3, 4, 5};
    kor_tuple_text(many, 5, 2, guarded.data(), 10);
    EXPECT_EQ(std::string(guarded.data(), 10), " 1,  2,  3");
    EXPECT_EQ(guarded[10], '#');
    EXPECT_EQ(guarded[11], '#');
}

TEST(InfluenceRecords, ResetMakesEverythingMissing) {
    double est[3] = {1, 2, 3};
    KorInfluenceResults r{};
    r.estimates = est;
    r.cook_d = 4;
    r.obs_index = 9;
    influence_results_reset(&r, 3);
    EXPECT_TRUE(std::isnan(r.cook_d));
    EXPECT_TRUE(std::isnan(r.cov_trace_cp));
    EXPECT_EQ(r.obs_index, -1);
    EXPECT_EQ(r.set_obs_count, -1);
    for (double e : est) EXPECT_TRUE(std::isnan(e));
}

}  // namespace

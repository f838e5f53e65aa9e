// Connecting letters: the worked 3-2-1 example, the extremes (one group, every
// mean its own letter, running out of letters), missing input and pairs
// without a p-value.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include "common/lsmeans/group_letters.h"
#include "common/lsmeans/tests/test_support.h"

namespace ovr::lsmeans {
namespace {

// Builds small sets of estimates and adjusted p-values, runs assign_group_letters on them and
// checks the return code and the LetterDisplay it fills. request packs the vectors into a
// SimRequest, and row reduces one line of the display to its letters. Expectations move between
// two numberings: p-values refer to means in input order, while group_end and the first and last
// of a letter are positions in display_order.
SimRequest request(const std::vector<double>& est, const std::vector<double>& p,
                   int32_t kind = kCompareAllPairs) {
    SimRequest rq{};
    rq.nestimates = int32_t(est.size());
    rq.estimates = est.data();
    // The request keeps bare pointers into both vectors, so they must outlive it. A temporary is
    // good only when the request is used in the same full expression.
    rq.adj_p = const_cast<double*>(p.data());
    rq.ncompare = int32_t(p.size());
    rq.kind = kind;
    rq.alpha = 0.05;
    return rq;
}

std::string row(const LetterDisplay& d, int32_t r) {
    std::string s(d.rows.begin() + r * kLetterColumns, d.rows.begin() + (r + 1) * kLetterColumns);
    std::string letters;
    // Dropping the blanks leaves the letters in left-to-right order, so "BA" tests their sequence
    // but not their columns.
    for (char c : s)
        if (c != ' ') letters += c;
    return letters;
}

TEST(GroupLetters, ThreeTwoOneExample) {
    const std::vector<double> est = {3, 2, 1};
    // Pairs run (0,1), (0,2), (1,2), so only 3 against 1 falls below alpha 0.05.
    const std::vector<double> p = {0.5, 0.01, 0.5};
    LetterDisplay d;
    ASSERT_EQ(assign_group_letters(request(est, p), d), 0);
    EXPECT_EQ(d.display_order, (std::vector<int32_t>{0, 1, 2}));
    // Each position holds the last position its group reaches: 0 reaches 1, and 1 reaches 2. The
    // group starting at 2 lies inside the one before it and gets no letter, hence two letters.
    EXPECT_EQ(d.group_end, (std::vector<int32_t>{1, 2, 2}));
    ASSERT_EQ(d.letter_count, 2);
    // After compaction B (physical column 8) comes first.
    EXPECT_EQ(d.letters[0].letter, 'B');
    EXPECT_EQ(d.letters[0].column, 1);
    EXPECT_EQ(d.letters[0].first, 1);
    EXPECT_EQ(d.letters[1].letter, 'A');
    EXPECT_EQ(d.letters[1].column, 2);
    EXPECT_EQ(d.letters[1].last, 1);
    // Three means take 2 * 3 - 1 = 5 lines: one per mean and one between neighbours, which carries
    // the letters joining them.
    ASSERT_EQ(d.rows.size(), std::size_t(5 * kLetterColumns));
    const char* want[] = {"A", "A", "BA", "B", "B"};
    for (int r = 0; r < 5; ++r) EXPECT_EQ(row(d, r), want[r]) << r;
    EXPECT_EQ(d.rows[15], 'A');
    EXPECT_EQ(d.rows[2 * kLetterColumns + 7], 'B');
    EXPECT_EQ(d.column_count, 2);
    EXPECT_EQ(d.column_used[7] + d.column_used[15], 2);
}

std::vector<std::vector<double>> read_csv(const std::string& name) { return testing::read_csv_numbers(name); }

// Five group means with Tukey p-values: two means share a letter exactly when
// they do in multcomp's letter display (tests/data/letters_reference.R).
TEST(GroupLetters, SharedLettersMatchMultcomp) {
    std::vector<double> est, p;
    for (const auto& r : read_csv("letters_means.csv")) est.push_back(r[1]);
    const auto pairs = read_csv("letters_pairs.csv");
    for (const auto& r : pairs) p.push_back(r[2]);
    ASSERT_EQ(est.size(), 5u);
    ASSERT_EQ(p.size(), 10u);
    LetterDisplay d;
    ASSERT_EQ(assign_group_letters(request(est, p), d), 0);
    std::vector<int32_t> position(5);
    // Inverts display_order, giving the display position of each input mean; the CSV numbers means
    // from 1, hence the - 1 below.
    for (int32_t k = 0; k < 5; ++k) position[std::size_t(d.display_order[std::size_t(k)])] = k;
    for (const auto& r : pairs) {
        const int32_t a = position[std::size_t(r[0] - 1)], b = position[std::size_t(r[1] - 1)];
        bool share = false;
        // A letter covers an unbroken run of positions, so two means share it when both the lower
        // and the higher position lie within first to last.
        for (const LetterEntry& e : d.letters)
            share = share || (e.first <= std::min(a, b) && std::max(a, b) <= e.last);
        EXPECT_EQ(share, r[3] == 1) << r[0] << " " << r[1];
    }
    EXPECT_EQ(d.letter_count, 4);
}

TEST(GroupLetters, ExtremesAndOrder) {
    {
        // One LS-mean.
        const std::vector<double> est = {4};
        LetterDisplay d;
        ASSERT_EQ(assign_group_letters(request(est, {}), d), 0);
        ASSERT_EQ(d.letter_count, 1);
        EXPECT_EQ(d.letters[0].letter, 'A');
        EXPECT_EQ(d.letters[0].column, 1);
        EXPECT_EQ(d.rows.size(), std::size_t(kLetterColumns));
        EXPECT_EQ(d.rows[15], 'A');
        EXPECT_EQ(d.column_count, 1);
    }
    {
        // Rising estimates with a tie; nothing significant: one group A.
        const std::vector<double> est = {1, 3, 2, 3};
        const std::vector<double> p(6, 0.9);
        LetterDisplay d;
        ASSERT_EQ(assign_group_letters(request(est, p), d), 0);
        // The two means of 3 tie for the first two positions; their order is left unchecked, and
        // only 2 and then 1 are pinned.
        EXPECT_EQ(d.display_order[2], 2);
        EXPECT_EQ(d.display_order[3], 0);
        EXPECT_EQ(d.letter_count, 1);
        EXPECT_EQ(d.letters[0].last, 3);
    }
    {
        // Every pair different (a p-value equal to alpha included): a letter
        // each, all in one column; 61 means run out of letters.
        for (int n : {5, 61}) {
            std::vector<double> est;
            for (int i = 0; i < n; ++i) est.push_back(100.0 - i);
            // n(n-1)/2 pairs: 10 for 5 means, 1830 for 61.
            std::vector<double> p(std::size_t(n * (n - 1) / 2), 0.05);
            LetterDisplay d;
            const int rc = assign_group_letters(request(est, p), d);
            if (n == 61) {
                // Running out returns 1 but keeps the 60 letters already given.
                EXPECT_EQ(rc, 1);
                EXPECT_EQ(d.letter_count, 60);
                EXPECT_EQ(d.letters.back().letter, 'y');
                continue;
            }
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(d.letter_count, n);
            EXPECT_EQ(d.column_count, 1);
            for (int i = 0; i < n; ++i) EXPECT_EQ(d.letters[std::size_t(i)].letter, 'A' + i);
        }
    }
}

TEST(GroupLetters, ControlKindAndBadInput) {
    // Control 0: pairs of two non-controls have no p-value and separate.
    const std::vector<double> est = {2.0, 2.1, 1.9};
    // Only the control's pairs are passed: 0 with 1, then 0 with 2.
    const std::vector<double> p = {0.8, 0.7};
    LetterDisplay d;
    ASSERT_EQ(assign_group_letters(request(est, p, kCompareControl), d), 0);
    // Order 1, 0, 2: 1~0, 0~2, 1 vs 2 has no p-value.
    EXPECT_EQ(d.display_order, (std::vector<int32_t>{1, 0, 2}));
    EXPECT_EQ(d.group_end, (std::vector<int32_t>{1, 2, 2}));
    EXPECT_EQ(d.letter_count, 2);

    const std::vector<double> nan_est = {1, std::nan("")};
    const std::vector<double> nan_p = {std::nan("")};
    EXPECT_EQ(assign_group_letters(request(nan_est, {0.5}), d), 2);
    // d still held the previous result, so this shows that a failed call clears the order.
    EXPECT_TRUE(d.display_order.empty());
    EXPECT_EQ(assign_group_letters(request({1, 2}, nan_p), d), 3);
    // These vectors are named because the requests built from them are used in later statements.
    const std::vector<double> two = {1, 2}, half = {0.5}, nothing;
    SimRequest none = request(two, half);
    // ncompare stays 1, so a null array gives the same code 3 as a missing p-value.
    none.adj_p = nullptr;
    EXPECT_EQ(assign_group_letters(none, d), 3);
    SimRequest empty = request(nothing, nothing);
    EXPECT_EQ(assign_group_letters(empty, d), 2);
}

}  // namespace
}  // namespace ovr::lsmeans

/*
 * Turns adjusted p-values of pairwise comparisons into the letter columns of a lines display. The
 * estimates are sorted downwards, then each display position gets the end of its run of not
 * significantly different estimates, and a letter is drawn for each run that reaches further than
 * the one before it. pair_p_index works on original LS-mean indices, so display_order has to move
 * with the values during the sort. Letters sit in fixed physical columns while the rows are drawn;
 * the letter entries are renumbered to dense display columns only at the end.
 */
#include "common/lsmeans/group_letters.h"

#include <algorithm>
#include <cmath>

namespace ovr::lsmeans {

namespace {

constexpr char kLetterSequence[] =
    "ZABCDEFGHIJKLMNOPQRSTUVWXY0123456789abcdefghijklmnopqrstuvwxyz";
constexpr int32_t kSequenceLength = 62;
// Physical columns (from 1) in the order new letters take them.
constexpr int32_t kColumnPreference[kLetterColumns] = {
    16, 8,  20, 12, 4,  22, 18, 14, 10, 6,  2,  23, 21, 19, 17, 15, 13, 11, 9,  7,
    5,  3,  1,  24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40,
    41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60};

}  // namespace

int32_t pair_p_index(const SimRequest& rq, int32_t a, int32_t b) {
    const int32_t n = rq.nestimates;
    if (a == b || a < 0 || b < 0 || a >= n || b >= n) return -1;
    switch (rq.kind) {
        case kCompareAllPairs: {
            const int64_t i = std::min(a, b), j = std::max(a, b);
            // Row-wise upper triangle without the diagonal: with n = 4, pair (1, 3) gives 1 * 6 /
            // 2 + 1 = 4, after 01, 02, 03 and 12. The 64-bit product keeps a large n from
            // overflowing.
            return int32_t(i * (2 * int64_t(n) - i - 1) / 2 + (j - i - 1));
        }
        case kCompareControl:
        case kCompareControlUpper:
        case kCompareControlLower: {
            const int32_t c = rq.control_level;
            const int32_t other = a == c ? b : (b == c ? a : -1);
            if (other < 0) return -1;
            // The control has no entry of its own, so levels above it move down by one: with
            // control 2, level 3 is at 2.
            return other < c ? other : other - 1;
        }
        case kCompareMean: return b;
        default: return -1;
    }
}

int assign_group_letters(const SimRequest& rq, LetterDisplay& d) {
    d.display_order.clear();
    d.column_used.clear();
    d.group_end.clear();
    d.rows.clear();
    d.letters.clear();
    d.letter_count = 0;
    d.column_count = 0;
    const int32_t n = rq.nestimates;
    if (rq.estimates == nullptr || n < 1) return 2;
    for (int32_t i = 0; i < n; ++i)
        if (std::isnan(rq.estimates[i])) return 2;
    if (rq.adj_p == nullptr && rq.ncompare > 0) return 3;
    for (int32_t i = 0; i < rq.ncompare; ++i)
        if (std::isnan(rq.adj_p[i])) return 3;

    d.display_order.resize(std::size_t(n));
    for (int32_t i = 0; i < n; ++i) d.display_order[std::size_t(i)] = i;
    std::vector<double> w(rq.estimates, rq.estimates + n);
    bool rising = false;
    for (int32_t i = 1; i < n; ++i) rising = rising || w[std::size_t(i)] > w[std::size_t(i - 1)];
    // Shell sort with halving gaps, skipped when the estimates already fall, which leaves tied
    // estimates in their given order.
    if (rising) {
        int64_t g = 2;
        while (g < n) g *= 2;
        do {
            g /= 2;
            for (int64_t i = 0; i + g < n; ++i)
                for (int64_t j = i; j >= 0 && w[std::size_t(j + g)] > w[std::size_t(j)]; j -= g) {
                    std::swap(w[std::size_t(j)], w[std::size_t(j + g)]);
                    std::swap(d.display_order[std::size_t(j)], d.display_order[std::size_t(j + g)]);
                }
        } while (g > 1);
    }

    // Group ends: the last position not significantly different from k.
    d.group_end.assign(std::size_t(n), 0);
    int32_t e = 0;
    for (int32_t k = 0; k < n; ++k) {
        // Scans up from the bottom and stops at the first pair that is not different, so pairs
        // inside the run are not tested. Starting from the previous end keeps ends from falling.
        // If only pairs 0-2 and 1-3 of four are not different, the ends are 2, 3, 3, 3 and two
        // letters result.
        for (int32_t j = n - 1; j >= std::max(k, e); --j) {
            if (j == k) {
                e = k;
                break;
            }
            const int32_t at =
                pair_p_index(rq, d.display_order[std::size_t(k)], d.display_order[std::size_t(j)]);
            // A p-value equal to alpha counts as different. The range test comes first, so a null
            // adj_p with no comparisons is not read.
            if (at >= 0 && at < rq.ncompare && rq.adj_p[at] > rq.alpha) {
                e = j;
                break;
            }
        }
        d.group_end[std::size_t(k)] = e;
    }

    d.letters.reserve(std::size_t(n));
    d.rows.reserve(std::size_t(2 * int64_t(n) - 1) * kLetterColumns);
    char line[kLetterColumns];
    std::fill(line, line + kLetterColumns, ' ');
    int32_t last[kLetterColumns];
    std::fill(last, last + kLetterColumns, -1);
    int32_t c = 0;
    for (int32_t k = 0; k < n; ++k) {
        for (int32_t col = 0; col < kLetterColumns; ++col)
            if (last[col] < k) line[col] = ' ';
        const bool fresh = k == 0 || d.group_end[std::size_t(k)] > d.group_end[std::size_t(k - 1)];
        // The spacer row goes in before the new letter is placed, so it shows only lines running
        // on from k - 1 to k.
        if (k > 0) d.rows.insert(d.rows.end(), line, line + kLetterColumns);
        if (fresh) {
            int32_t col = -1;
            for (int32_t p : kColumnPreference)
                if (line[p - 1] == ' ') {
                    col = p - 1;
                    break;
                }
            // This exit leaves column_used empty, column_count 0 and the letter columns in
            // physical numbering.
            if (col < 0 || d.letter_count >= kLetterColumns) return 1;
            // Advanced before use, so the first group takes entry 1, the letter A.
            c = (c + 1) % kSequenceLength;
            const char letter = kLetterSequence[c];
            d.letters.push_back({col + 1, k, d.group_end[std::size_t(k)], letter});
            ++d.letter_count;
            last[col] = d.group_end[std::size_t(k)];
            line[col] = letter;
        }
        d.rows.insert(d.rows.end(), line, line + kLetterColumns);
    }

    // Compaction: display columns from 1 in the left-to-right order of the
    // physical columns.
    const int32_t m = d.letter_count;
    auto less = [](const LetterEntry& a, const LetterEntry& b) {
        if (a.column != b.column) return a.column < b.column;
        if (a.first != b.first) return a.first < b.first;
        return a.last < b.last;
    };
    for (int32_t g = m / 2; g >= 1; g /= 2)
        for (int32_t i = g; i < m; ++i)
            for (int32_t j = i - g; j >= 0 && less(d.letters[std::size_t(j + g)], d.letters[std::size_t(j)]);
                 j -= g)
                std::swap(d.letters[std::size_t(j)], d.letters[std::size_t(j + g)]);
    int32_t number = 0, previous = -1;
    for (LetterEntry& le : d.letters) {
        // Groups that reused a physical column share one number: columns 8, 16, 16 become 1, 2, 2.
        // The old column must be saved before it is overwritten.
        if (le.column != previous) ++number;
        previous = le.column;
        le.column = number;
    }
    d.column_used.assign(kLetterColumns, 0);
    // Rows keep the physical columns, so these flags do not follow the renumbered entries.
    for (std::size_t r = 0; r < d.rows.size(); ++r)
        if (d.rows[r] != ' ') d.column_used[r % kLetterColumns] = 1;
    for (int32_t u : d.column_used) d.column_count += u;
    return 0;
}

}  // namespace ovr::lsmeans

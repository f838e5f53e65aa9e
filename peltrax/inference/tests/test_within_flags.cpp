// Within-subject flags and working counts on a split plot: six subjects,
// whole-plot factor A (constant within a subject), subplot factor B and A*B
// (varying), an intercept; and the rules of the reference row (a zero
// reference takes the first nonzero value, equal rows change nothing).
#include <gtest/gtest.h>

#include <vector>

#include "peltrax/inference/within_flags.h"

namespace {

using namespace ovr::peltrax;

// Columns: intercept 0, A 1-2, B 3-5, A*B 6-11.
std::vector<double> split_plot_rows(int subject) {
    std::vector<double> rows;
    const int a = subject / 3;
    for (int b = 0; b < 3; ++b) {
        std::vector<double> x(12, 0.0);
        x[0] = 1;
        x[size_t(1 + a)] = 1;
        x[size_t(3 + b)] = 1;
        x[size_t(6 + 3 * a + b)] = 1;
        rows.insert(rows.end(), x.begin(), x.end());
    }
    return rows;
}

TEST(WithinFlags, SplitPlotEffects) {
    for (bool by_rows : {false, true}) {
        WithinFlags w;
        within_flags_begin(&w, {0, 1, 3, 6}, {1, 3, 6, 12}, 12, 0);
        for (int s = 0; s < 6; ++s) {
            const std::vector<double> rows = split_plot_rows(s);
            if (by_rows) {
                // One block per row: the same flags and counts.
                for (int i = 0; i < 3; ++i)
                    within_flags_rows(&w, rows.data() + 12 * i, 1, 12, i == 2, s == 5 && i == 2, 6);
            } else {
                within_flags_rows(&w, rows.data(), 3, 12, true, s == 5, 6);
            }
        }
        EXPECT_EQ(w.within, (std::vector<int32_t>{0, 0, 1, 1}));
        // Intercept and A: one nonzero column per subject. B and A*B: the
        // zero reference columns took the later rows' values (3 per subject),
        // less the six subjects.
        EXPECT_EQ(w.working, (std::vector<double>{6, 6, 12, 12}));
    }
}

TEST(WithinFlags, ReferenceRowRules) {
    WithinFlags w;
    within_flags_begin(&w, {0}, {2}, 2, 0);
    // Equal rows: no flag. A zero reference then a value: flagged, and the
    // value becomes the reference.
    const double same[] = {1, 2, 1, 2};
    within_flags_rows(&w, same, 2, 2, true, false, 2);
    EXPECT_EQ(w.within[0], 0);
    const double zero_then[] = {0, 1, 3, 1, 3, 1};
    within_flags_rows(&w, zero_then, 3, 2, true, true, 2);
    EXPECT_EQ(w.within[0], 1);
    EXPECT_EQ(w.reference[0], 3.0);
    // 2 nonzero columns in the first subject, 2 in the second, less 2.
    EXPECT_EQ(w.working[0], 2.0);
    // An ordinal model's intercept effect counts 1 and is never compared.
    WithinFlags o;
    within_flags_begin(&o, {0, 2}, {2, 3}, 3, 1);
    const double rows[] = {1, 0, 5, 0, 1, 5};
    within_flags_rows(&o, rows, 2, 3, true, true, 1);
    EXPECT_EQ(o.within, (std::vector<int32_t>{0, 0}));
    EXPECT_EQ(o.working, (std::vector<double>{1, 1}));
}

}  // namespace

// Panels of the odds-ratio plot: how many rows each panel shows for a table
// of row counts, panel sizes, balancing and a common odds ratio.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "peltrax/graphics/odds_ratio_plot.h"

namespace ovr::peltrax {
namespace {

TEST(OddsRatioPanels, RowsPerPanelFromCountsSizesAndBalancing) {
    const struct {
        int32_t rows, size, balance, common;
        std::vector<int32_t> panels;
    } cases[] = {
        {10, 4, 1, 0, {4, 4, 2}},  // three panels; balanced they hold ceil(10/3) = 4
        {10, 4, 0, 0, {4, 4, 2}},
        {5, 4, 1, 0, {3, 2}},      // two panels, spread evenly
        {5, 4, 0, 0, {4, 1}},
        {9, 4, 1, 0, {3, 3, 3}},
        {9, 4, 0, 0, {4, 4, 1}},
        {7, 0, 0, 0, {7}},         // no panel size: all on one
        {1, 4, 1, 0, {1}},
        {0, 4, 1, 0, {}},
        // A common odds ratio is shown apart: with no other row, nothing.
        {1, 0, 0, 1, {}},
        {1, 4, 1, 1, {}},
        {6, 2, 0, 1, {2, 2, 1}},
        {2147483647, 1073741824, 1, 0, {1073741824, 1073741823}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rows << " rows, size " << c.size << ", balance " << c.balance
                                          << ", common " << c.common);
        EXPECT_EQ(orplot_panel_sizes(c.rows, c.size, c.balance, c.common), c.panels);
    }
}

// The layout of the panels: P panels of d rows, the first one's a rows, the
// spacing S and the offset unit X = 1/(2a); the last panel of 10 rows in
// panels of 4 (c = 8 rows shown, 2 left) sends "_OFFSETMIN" = X = 1/8 and
// "_OFFSETMAX" = ((c + S - a) 2 + 1) X = 5/8, so its two rows keep the
// spacing of the full panels. Row groups give one panel each.
TEST(OddsRatioPanels, LayoutAndOffsetsOfTheLastPanel) {
    const struct {
        int32_t rows, size, balance, groups;
        int64_t panels, panel_rows, first_rows, spacing;
        double unit;
    } cases[] = {
        {10, 4, 0, 0, 3, 4, 4, 4, 1.0 / 8},
        {5, 4, 1, 0, 2, 3, 3, 3, 1.0 / 6},
        {5, 4, 0, 0, 2, 4, 4, 4, 1.0 / 8},
        {7, 0, 0, 0, 1, 7, 7, 7, 1.0 / 14},
        {1, 4, 1, 0, 1, 1, 1, 1, 0.0},   // a single row: no offsets
        {6, 0, 0, 3, 3, 1, 6, 6, 1.0 / 12},
        {0, 4, 1, 0, 0, 0, 0, 0, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rows << " rows, size " << c.size << ", balance " << c.balance
                                          << ", groups " << c.groups);
        const OrPanelLayout L = orplot_layout(c.rows, c.size, c.balance, c.groups);
        EXPECT_EQ(L.panels, c.panels);
        EXPECT_EQ(L.panel_rows, c.panel_rows);
        EXPECT_EQ(L.first_rows, c.first_rows);
        EXPECT_EQ(L.spacing, c.spacing);
        EXPECT_DOUBLE_EQ(L.offset_unit, c.unit);
    }
    const OrPanelLayout L = orplot_layout(10, 4, 0, 0);
    const int64_t c = 8, a = 10;
    EXPECT_DOUBLE_EQ(double((c + L.spacing - a) * 2 + 1) * L.offset_unit, 5.0 / 8);
}

}  // namespace
}  // namespace ovr::peltrax

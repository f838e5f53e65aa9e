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

}  // namespace
}  // namespace ovr::peltrax

// Data sets built by columns and views restricted by data-set options.
#include "host/data/data_views.h"

#include <gtest/gtest.h>

#include "host/data/diagnostic.h"
#include "host/text/missing_kinds.h"

namespace host::data {
namespace {

// Builds a five-row table column by column with DataSetBuilder and checks it, then cuts views from
// it with make_view and an option string. table() makes a fresh copy for each test; bad columns
// and bad options are expected to throw DataError.
std::unique_ptr<DataSet> table() {
    return DataSetBuilder("OddsRatios")
        .numeric("Group", {0, 0, 1, 1, 1})
        .numeric("Estimate", {1.5, 0.25, text::missing_value('.'), 3, 2}, "Odds ratio")
        .text("Effect", {"a", "b  ", "c", "d", "e"})
        .finish();
}

TEST(DataViews, BuilderMakesDescribedColumns) {
    auto t = table();
    EXPECT_EQ(t->nobs, 5);
    EXPECT_EQ(t->member, "ODDSRATIOS");
    EXPECT_TRUE(t->var(1)->integer_valued);
    EXPECT_EQ(std::string(t->var(2)->desc.label, size_t(t->var(2)->desc.label_length)),
              "Odds ratio");
    EXPECT_EQ(t->var(3)->length, 1);  // trailing blanks are not kept
    // Names that differ only by case clash; the next lines refuse columns of unequal length and
    // invalid names.
    EXPECT_THROW(DataSetBuilder("x").numeric("a", {1}).numeric("A", {2}), DataError);
    EXPECT_THROW(DataSetBuilder("x").numeric("a", {1}).text("b", {"p", "q"}), DataError);
    EXPECT_THROW(DataSetBuilder("x").numeric("1a", {1}), DataError);
}

TEST(DataViews, FirstobsObsAndWhere) {
    auto t = table();
    auto v = make_view(*t, "firstobs=2 obs=4");
    // obs=4 is the last row, not a count: rows 2 to 4 make three.
    ASSERT_EQ(v->nobs, 3);
    EXPECT_EQ(v->var(3)->chr.at(0), "b");
    EXPECT_EQ(v->var(3)->chr.at(2), "d");
    auto g = make_view(*t, "where=(Group = 1)");
    ASSERT_EQ(g->nobs, 3);
    EXPECT_EQ(g->var(3)->chr.at(0), "c");
    auto e = make_view(*t, "where=(effect = 'e')");
    ASSERT_EQ(e->nobs, 1);
    EXPECT_EQ(e->var(2)->num[0], 2.0);
    // A start past the last row gives an empty view and no error.
    EXPECT_EQ(make_view(*t, "firstobs=9")->nobs, 0);
    EXPECT_EQ(make_view(*t, "")->nobs, 5);
    for (const char* bad :
         {"keep=x", "firstobs=x", "where=(nope = 1)", "where=(Group = 'a')", "obs"}) {
        EXPECT_THROW(make_view(*t, bad), DataError) << bad;
    }
}

}  // namespace
}  // namespace host::data

// Sorting observations by keys and copying ranges; in-memory data sets read
// back exactly.
#include "host/data/sort_rows.h"

#include <gtest/gtest.h>

#include <cstring>

#include "host/data/csv_load.h"
#include "host/data/output_data_set.h"
#include "host/text/missing_kinds.h"

namespace host::data {
namespace {

// Returns a copy of a numeric variable's values, so a later sort does not change a result already
// taken.
std::vector<double> column(const DataSet& ds, int32_t v) { return ds.var(v)->num; }

TEST(SortRows, StableWithDescendingKeysAndMissingFirst) {
    auto ds = load_text("g,e,id\nb,2,1\na,.,2\nb,1,3\na,5,4\nb,2,5\n");
    // The id column records the input order, so the ids alone show where each whole row went.
    ASSERT_TRUE(sort_rows(*ds, {{1, false}, {2, true}}));
    // a: 5 then missing (missing values sort lowest, so last when descending); b: 2,2 (input order
    // kept), 1.
    EXPECT_EQ(column(*ds, 3), (std::vector<double>{4, 2, 1, 5, 3}));
    EXPECT_EQ(ds->var(1)->chr.at(0), "a");
    EXPECT_TRUE(text::is_missing(ds->var(2)->num[1]));
    // This sort starts from the order the first one left (4, 2, 1, 5, 3). The missing value now
    // comes first, and the tied rows 1 and 5 keep their order.
    ASSERT_TRUE(sort_rows(*ds, {{2, false}}));
    EXPECT_EQ(column(*ds, 3), (std::vector<double>{2, 3, 1, 5, 4}));
    // A key naming a variable that does not exist makes the sort return false.
    EXPECT_FALSE(sort_rows(*ds, {{9, false}}));
}

TEST(SortRows, CopyRowsCutsToWhatExists) {
    auto ds = load_text("x,t\n1,a\n2,b\n3,c\n");
    // The start counts from 0, so 1 skips the first row; of the five rows asked for, only two are
    // left.
    auto mid = copy_rows(*ds, 1, 5);
    EXPECT_EQ(mid->nobs, 2);
    EXPECT_EQ(column(*mid, 1), (std::vector<double>{2, 3}));
    EXPECT_EQ(mid->var(2)->chr.at(1), "c");
    // A start past the end gives an empty data set, not a null pointer.
    EXPECT_EQ(copy_rows(*ds, 7, 1)->nobs, 0);
}

TEST(SortRows, InMemoryOutputReadsBackExactly) {
    OutputDataSet o("tmp", nullptr);
    o.begin(2, 1);
    double x = 0;
    char t[3];
    HostVarDescriptor dx{};
    dx.name = "x";
    dx.name_length = 1;
    dx.type = kHostVarNumeric;
    HostVarDescriptor dt{};
    dt.name = "t";
    dt.name_length = 1;
    dt.type = kHostVarCharacter;
    dt.length = 3;
    // The addresses of x and t are bound here, and gather_row reads whatever they hold at each
    // call, so the loop below only refills them.
    o.add_variable(&dx, &x);
    o.add_variable(&dt, t);
    Diagnostic err;
    ASSERT_EQ(o.end_variables(&err), 0);
    const double values[] = {0.1, 1e-300, text::missing_value('C')};
    for (double v : values) {
        x = v;
        std::memcpy(t, "a\"b", 3);
        o.gather_row();
    }
    auto back = o.to_data_set();
    ASSERT_EQ(back->nobs, 3);
    EXPECT_EQ(back->var(1)->num[0], 0.1);
    EXPECT_EQ(back->var(1)->num[1], 1e-300);
    // The missing value is checked by its kind, which shows that the letter survived.
    EXPECT_EQ(text::missing_kind(back->var(1)->num[2]), 'C');
    EXPECT_EQ(back->var(2)->chr.at(0), "a\"b");
    EXPECT_EQ(back->var(2)->length, 3);
}

}  // namespace
}  // namespace host::data

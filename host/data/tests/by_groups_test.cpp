// BY groups through the request block: sorted, DESCENDING, NOTSORTED,
// unsorted data, rewind to the group start, observation numbers.
#include <gtest/gtest.h>

#include <vector>

#include "host/data/csv_load.h"
#include "host/data/requests.h"

namespace host::data {
namespace {

// Reads the current group through the request block: the values of variable `v`.
std::vector<double> read_group(DataSet& ds, int32_t v) {
    // The end of the group is a successful request that leaves the observation null, so the loop
    // stops on that and not on the return code.
    std::vector<double> out;
    HostDataRequest rq{};
    rq.data_set = &ds.handle;
    rq.code = kHostRequestNext;
    for (;;) {
        EXPECT_EQ(data_request(&rq), 0);
        if (!rq.observation) break;
        double x;
        EXPECT_TRUE(ds.get_number(v, &x));
        out.push_back(x);
    }
    return out;
}

std::vector<std::vector<double>> all_groups(DataSet& ds, int32_t v, Diagnostic* err = nullptr) {
    std::vector<std::vector<double>> g;
    // Takes the diagnostic when the caller passes none, as next_group is given a place to report
    // in either case.
    Diagnostic local;
    while (ds.cursor.next_group(ds, err ? err : &local)) g.push_back(read_group(ds, v));
    return g;
}

using Groups = std::vector<std::vector<double>>;

// With no BY keys the first next_group call succeeds even for a file with no rows, and the second
// ends the loop. The empty file therefore gives one empty group rather than no groups.
TEST(ByGroups, WithoutByTheWholeDataSetIsOneGroupOnce) {
    auto ds = load_text("y\n1\n2\n3\n");
    EXPECT_EQ(all_groups(*ds, 1), (Groups{{1, 2, 3}}));
    auto empty = load_text("y\n");
    EXPECT_EQ(all_groups(*empty, 1), (Groups{{}}));  // one (empty) group without BY
}

TEST(ByGroups, SortedAscendingWithMissingFirst) {
    // One letter turns the whole column into text, so the keys compare as strings and the missing
    // value sorts first as an empty one.
    auto ds = load_text("g,y\n.,0\n1,1\n1,2\n2,3\nb,4\n");  // "b" makes g character
    auto num = load_text("g,y\n.,0\n1,1\n1,2\n2,3\n");
    num->cursor.set_by({{1, false}}, false);
    EXPECT_EQ(all_groups(*num, 2), (Groups{{0}, {1, 2}, {3}}));
    ds->cursor.set_by({{1, false}}, false);
    Diagnostic err;
    EXPECT_EQ(all_groups(*ds, 2, &err), (Groups{{0}, {1, 2}, {3}, {4}}));  // "" < "1" < "2" < "b"
}

TEST(ByGroups, TwoKeysWithDescendingSecond) {
    // b must fall only while a stays the same: 9 to 3 is in order within a=1, and the rise from 3
    // to 5 is allowed because a changes to 2.
    auto ds = load_text("a,b,y\n1,9,1\n1,9,2\n1,3,3\n2,5,4\n2,1,5\n");
    ds->cursor.set_by({{1, false}, {2, true}}, false);
    EXPECT_EQ(all_groups(*ds, 3), (Groups{{1, 2}, {3}, {4}, {5}}));
}

TEST(ByGroups, UnsortedDataWithoutNotsortedIsAnErrorNamingTheObservation) {
    auto ds = load_text("g,y\n1,1\n3,2\n2,3\n");
    ds->cursor.set_by({{1, false}}, false);
    Diagnostic err;
    const Groups g = all_groups(*ds, 2, &err);
    EXPECT_EQ(g, (Groups{{1}, {2}}));  // the groups before the fault are delivered
    EXPECT_EQ(err.number, DataMsg::kNotSorted);
    EXPECT_EQ(err.line, 3);
    const std::string t = err.text();
    EXPECT_NE(t.find("g is not in ascending order"), std::string::npos) << t;
    EXPECT_NE(t.find("NOTSORTED"), std::string::npos) << t;
}

TEST(ByGroups, DescendingKeyRejectsAscendingData) {
    // 3, 3, 5 would pass as ascending; the rise to 5 is what breaks the descending key.
    auto ds = load_text("g,y\n3,1\n3,2\n5,3\n");
    ds->cursor.set_by({{1, true}}, false);
    Diagnostic err;
    all_groups(*ds, 2, &err);
    EXPECT_EQ(err.number, DataMsg::kNotSorted);
    EXPECT_NE(err.text().find("descending"), std::string::npos);
}

TEST(ByGroups, NotsortedMakesRunsOfEqualValues) {
    // The second run of "b" forms a group of its own instead of joining the first, and the fall
    // from "b" to "a" is no error.
    auto ds = load_text("g,y\nb,1\nb,2\na,3\nb,4\n");
    ds->cursor.set_by({{1, false}}, true);
    EXPECT_EQ(all_groups(*ds, 2), (Groups{{1, 2}, {3}, {4}}));
}

TEST(ByGroups, RewindReturnsToTheStartOfTheCurrentGroup) {
    auto ds = load_text("g,y\n1,1\n1,2\n2,3\n2,4\n2,5\n");
    ds->cursor.set_by({{1, false}}, false);
    Diagnostic err;
    // Two calls move to the group g=2, which holds the values 3, 4 and 5.
    ASSERT_TRUE(ds->cursor.next_group(*ds, &err));
    ASSERT_TRUE(ds->cursor.next_group(*ds, &err));
    HostDataRequest rq{};
    rq.data_set = &ds->handle;
    rq.code = kHostRequestNext;
    // Two of the three rows are read, so the rewind starts from the middle of the group.
    data_request(&rq);
    data_request(&rq);
    ds->cursor.rewind_group();
    EXPECT_EQ(read_group(*ds, 2), (std::vector<double>{3, 4, 5}));
    // This time the group was read to its end, and the rewind must still return to its first row.
    ds->cursor.rewind_group();
    EXPECT_EQ(read_group(*ds, 2), (std::vector<double>{3, 4, 5}));
    EXPECT_EQ(ds->cursor.by_values_text(*ds), "g=2");
}

TEST(ByGroups, ObservationNumbersCountFromOneInTheWholeDataSet) {
    auto ds = load_text("g,y\n1,1\n2,2\n2,3\n");
    ds->cursor.set_by({{1, false}}, false);
    Diagnostic err;
    // The second group covers rows 2 and 3, so the two reads below stop at row 3. It is the second
    // row of its group, which shows that the expected number 3 counts from the start of the data
    // set.
    ds->cursor.next_group(*ds, &err);
    ds->cursor.next_group(*ds, &err);
    HostDataRequest rq{};
    rq.data_set = &ds->handle;
    rq.code = kHostRequestNext;
    data_request(&rq);
    data_request(&rq);
    double number = 0;
    HostDataRequest q7{};
    q7.data_set = &ds->handle;
    q7.code = kHostRequestObsNumber;
    // The number is delivered twice, as a double in this buffer and in the block's own field.
    q7.buffer = &number;
    EXPECT_EQ(data_request(&q7), 0);
    EXPECT_EQ(q7.observation_number, 3);
    EXPECT_EQ(number, 3.0);
    // At the end of the group no observation is current; the strict form says so.
    EXPECT_EQ(data_request_strict(&rq), 1);
    EXPECT_EQ(rq.observation, nullptr);
    // The strict read above went past the last row, so there is no observation whose number could
    // be given.
    EXPECT_NE(data_request(&q7), 0);
    // A block that names no data set of ours is refused.
    HostDataRequest bad{};
    // A bare handle structure that belongs to no DataSet.
    HostDataSet stranger{};
    bad.data_set = &stranger;
    bad.code = kHostRequestNext;
    EXPECT_NE(data_request(&bad), 0);
}

}  // namespace
}  // namespace host::data

// Output data sets: variables attached and bound, renamed names, rows across
// BY groups, CSV text that reads back exactly, and a failed step leaving no file.
#include <gtest/gtest.h>

#include <cstring>

#include "host/data/csv_load.h"
#include "host/data/data_session.h"
#include "host/data/requests.h"
#include "host/text/missing_kinds.h"
#include "temp_dir.h"

namespace host::data {
namespace {

using testing::TempDir;

HostVarDescriptor numeric_desc(const char* name, const char* label = nullptr) {
    HostVarDescriptor d{};
    d.name = name;
    d.name_length = int16_t(std::strlen(name));
    d.type = kHostVarNumeric;
    d.length = d.length2 = 8;
    if (label) {
        d.label = label;
        d.label_length = int16_t(std::strlen(label));
    }
    return d;
}

class OutputFixture : public ::testing::Test {
  protected:
    TempDir tmp;
    std::string data = tmp.sub("data");
    std::string out = tmp.sub("out");
};

// Writes one row per observation of each BY group, as the procedures do:
// the BY variable attached, a bound prediction and a bound text. A second
// "pred" is renamed with unique names, and otherwise replaces "Pred".
void write_by_groups(StepData& step, DataSet& in, OutputDataSet& o, bool unique) {
    in.cursor.set_by({{1, false}}, false);
    double pred = 0;
    char tag[6];
    ASSERT_EQ(o.begin(4, unique ? 33 : 1), 0);
    const int32_t by_list[] = {1};
    ASSERT_EQ(o.attach(&in, by_list, 1), 0);
    HostVarDescriptor p = numeric_desc("Pred", "Predicted, \"mean\"");
    EXPECT_EQ(o.add_variable(&p, &pred), kHostStatusOk);
    HostVarDescriptor again = numeric_desc("pred");
    EXPECT_EQ(uint32_t(o.add_variable(&again, &pred)) & kHostStatusMask,
              uint32_t(unique ? kHostStatusRenamed : kHostStatusOk));
    HostVarDescriptor t{};
    t.name = "tag";
    t.name_length = 3;
    t.type = kHostVarCharacter;
    t.length = t.length2 = 6;
    EXPECT_EQ(o.add_variable(&t, tag), 0);
    Diagnostic err;
    ASSERT_EQ(o.end_variables(&err), 0) << err.text();
    const int32_t count = unique ? 4 : 3;
    EXPECT_EQ(o.var_count(), count);
    const HostVarDescriptor* second = o.descriptor(count - 1);
    EXPECT_EQ(std::string(second->name, size_t(second->name_length)), unique ? "pred1" : "pred");
    int group = 0;
    while (in.cursor.next_group(in, &err)) {
        ++group;
        HostDataRequest rq{};
        rq.data_set = &in.handle;
        rq.code = kHostRequestNext;
        while (data_request(&rq) == 0 && rq.observation) {
            double y;
            in.get_number(2, &y);
            pred = group == 2 ? text::missing_value('M') : y / 3;
            std::memcpy(tag, group == 1 ? "a,\"b\" " : "plain ", 6);
            ASSERT_EQ(o.gather_row(), 0);
        }
        // The definitions are made once; later groups only write rows.
        EXPECT_EQ(o.begin(4, 1), 0);
        EXPECT_EQ(o.var_count(), count);
    }
    (void)step;
}

TEST_F(OutputFixture, OneDataSetAcrossByGroupsReadsBackExactly) {
    tmp.write("data/in.csv", "g,y\n1,1\n1,2\n2,3\n3,0.1\n");
    {
        DataSession session(data, out);
        StepData step(session);
        DataSet& in = step.open_input("in", "DATA=");
        OutputDataSet& o = step.create_output("Res", "OUT=");
        write_by_groups(step, in, o, true);
        EXPECT_FALSE(tmp.exists("out/res.csv"));  // only the temporary file while the step runs
        std::vector<Diagnostic> errs;
        ASSERT_TRUE(step.finish(true, &errs));
    }
    const std::string csv = tmp.read("out/res.csv");
    EXPECT_EQ(csv,
              "g,Pred,pred1,tag\n"
              "1,0.3333333333333333,0.3333333333333333,\"a,\"\"b\"\"\"\n"
              "1,0.6666666666666666,0.6666666666666666,\"a,\"\"b\"\"\"\n"
              "2,.M,.M,\"plain\"\n"
              "3,0.03333333333333333,0.03333333333333333,\"plain\"\n");
    // Read back through the reader with its sidecar: same values, bit for bit.
    DataSession session(out, tmp.sub("out2"));
    StepData step(session);
    DataSet& back = step.open_input("res", "DATA=");
    ASSERT_EQ(back.nobs, 4);
    EXPECT_EQ(back.var(2)->num[0], 1.0 / 3);
    EXPECT_EQ(back.var(2)->num[3], 0.1 / 3);
    EXPECT_EQ(text::missing_kind(back.var(2)->num[2]), 'M');
    EXPECT_EQ(back.var(4)->chr.at(0), "a,\"b\"");
    EXPECT_EQ(back.var(4)->length, 6);
    EXPECT_EQ(back.var(2)->label, "Predicted, \"mean\"");
    EXPECT_EQ(tmp.read("out/.res.csv.tmp"), "");
}

TEST_F(OutputFixture, FailedStepLeavesNoFile) {
    tmp.write("data/in.csv", "g,y\n1,1\n2,2\n");
    tmp.write("out/res.csv", "old,contents\n");  // an earlier run's result is kept as it was
    {
        DataSession session(data, out);
        StepData step(session);
        DataSet& in = step.open_input("in", "DATA=");
        OutputDataSet& o = step.create_output("res", "OUT=");
        write_by_groups(step, in, o, true);
        step.finish(false, nullptr);
    }
    EXPECT_EQ(tmp.read("out/res.csv"), "old,contents\n");
    EXPECT_FALSE(tmp.exists("out/.res.csv.tmp"));
    EXPECT_FALSE(tmp.exists("out/res.csv.meta"));
    {
        // A step that never finishes (its data released on the way out) leaves nothing either.
        DataSession session(data, out);
        StepData step(session);
        DataSet& in = step.open_input("in", "DATA=");
        OutputDataSet& o = step.create_output("other", "OUT=");
        write_by_groups(step, in, o, false);
    }
    EXPECT_FALSE(tmp.exists("out/other.csv"));
    EXPECT_FALSE(tmp.exists("out/.other.csv.tmp"));
}

// A step its procedure ended with a BY group's status keeps the data sets
// whose variables were defined (the other groups' rows), each named in a
// warning; one never defined is removed.
TEST_F(OutputFixture, GroupStatusKeepsTheDefinedDataSets) {
    tmp.write("data/in.csv", "g,y\n1,1\n2,2\n");
    {
        DataSession session(data, out);
        StepData step(session);
        DataSet& in = step.open_input("in", "DATA=");
        OutputDataSet& o = step.create_output("res", "OUT=");
        step.create_output("never", "OUT=");
        write_by_groups(step, in, o, true);
        std::vector<Diagnostic> errs;
        EXPECT_TRUE(step.finish(false, &errs, StepData::keeps_defined_outputs(108), 108));
        ASSERT_EQ(errs.size(), 1u);
        EXPECT_EQ(errs[0].number, DataMsg::kKeptAfterFailure);
        EXPECT_EQ(errs[0].subject, "RES");
        EXPECT_EQ(errs[0].detail, "108");
    }
    EXPECT_TRUE(tmp.exists("out/res.csv"));
    EXPECT_FALSE(tmp.exists("out/never.csv"));
    EXPECT_FALSE(tmp.exists("out/.never.csv.tmp"));
}

TEST(OutputStepStatus, OnlyGroupStatusesKeepDataSets) {
    const struct {
        int32_t status;
        bool keeps;
    } cases[] = {{0, false},    {4, false},    {5, true},     {108, true},  {120, false},
                 {999, true},   {1008, false}, {1016, false}, {1020, false}, {3000, false}};
    for (const auto& c : cases) EXPECT_EQ(StepData::keeps_defined_outputs(c.status), c.keeps) << c.status;
}

TEST_F(OutputFixture, NamesAreCheckedAndTheOutputDirectoryIsNotTheDataDirectory) {
    DataSession session(data, out);
    StepData step(session);
    for (const char* bad : {"../x", "/etc/passwd", "a/b", "", "x.y.z", "1abc", "lib..x"}) {
        try {
            step.create_output(bad, "OUT=");
            ADD_FAILURE() << bad;
        } catch (const DataError& e) {
            EXPECT_EQ(e.diag.number, DataMsg::kInvalidName) << bad;
            EXPECT_NE(e.diag.text().find("OUT="), std::string::npos) << e.diag.text();
        }
    }
    try {
        DataSession same(data, data);
        ADD_FAILURE() << "output into the data directory";
    } catch (const DataError& e) {
        EXPECT_EQ(e.diag.number, DataMsg::kOutputIntoInput);
    }
}

}  // namespace
}  // namespace host::data

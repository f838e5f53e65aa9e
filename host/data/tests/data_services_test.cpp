// The data-set services as a module reaches them: through the host's service
// tables, inside a step of the in-process host.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <sstream>

#include "host/core/run_config.h"
#include "host/core/service_table.h"
#include "host/data/data_context.h"
#include "host/data/data_views.h"
#include "host/messages/catalogue.h"
#include "host/out/output_session.h"
#include "host/testkit/test_host.h"
#include "host/text/missing_value.h"
#include "temp_dir.h"

namespace {

using host::data::testing::TempDir;

// Writes small CSV files to a temporary directory, opens them as data sets and drives them through
// function pointers that entry() takes from the host's service table, casting to the signature
// named at the call. A read goes through open_option_data_set, optionally set_by_variables, then
// one service to move to a BY group and another to fetch its observations. For an output the
// variables are attached first, the definition is closed, and then the rows are gathered one by
// one; the CSV file appears when the step ends with status 0.
template <class Fn>
Fn* entry(int ext, int slot) {
    return reinterpret_cast<Fn*>(host::serviceEntry(ext, slot));
}

// Calls the variadic information service the way a module stub does.
int32_t data_set_info(void* ds, int32_t item, void* out, ...) {
    va_list ap;
    // The service takes a va_list instead of "...", so the extra arguments are packed here;
    // va_start needs out because it is the last named parameter.
    va_start(ap, out);
    const int32_t rc = entry<hostDataSetInfo_t>(212, 50)(ds, item, out, ap);
    va_end(ap);
    return rc;
}

class DataServices : public ::testing::Test {
  protected:
    DataServices() {
        host::runConfig().dataDir = tmp.sub("data");
        host::runConfig().outDir = tmp.path() + "/out";
        host::data::reset_session();
    }
    // The body of a destructor runs before the members go, so the session is reset while the
    // directory and the host still exist.
    ~DataServices() override { host::data::reset_session(); }
    TempDir tmp;
    host::testkit::TestHost host;
};

TEST_F(DataServices, ReadingByGroupsRecordsDescriptorsAndInformation) {
    tmp.write("data/trial.csv", "center,dose,y\nA,1,1.5\nA,2,2.5\nB,1,.A\n");
    std::vector<double> seen;
    std::vector<std::string> levels;
    // An ASSERT in the lambda returns from the lambda only, so the checks after runStep still run.
    const auto r = host.runStep([&] {
        HostDataSet* ds = host::data::open_option_data_set("trial", "DATA=");
        ASSERT_NE(ds, nullptr);
        EXPECT_TRUE(ds->flags & kHostDataSetHostRequests);
        ASSERT_TRUE(host::data::set_by_variables(ds, {{"Center", false}}, false));
        int32_t y = 0;
        // The name matches in another case and with trailing blanks; the 3 passed in is the length
        // of "Y  ".
        ASSERT_EQ(entry<hostFindVariable_t>(212, 60)(ds, "Y  ", 3, &y, 0), 0);
        EXPECT_EQ(y, 3);
        int32_t none = 7;
        EXPECT_NE(entry<hostFindVariable_t>(212, 60)(ds, "nope", 4, &none, 0), 0);
        EXPECT_EQ(none, 0);
        HostVarDescriptor* d = nullptr;
        ASSERT_EQ(entry<hostGetVariableDescriptor_t>(48, 42)(ds, 1, &d), 0);
        EXPECT_EQ(std::string(d->name, size_t(d->name_length)), "center");
        EXPECT_EQ(d->type, kHostVarCharacter);
        HostVarDescriptor* again = nullptr;
        entry<hostGetVariableDescriptor_t>(48, 42)(ds, 1, &again);
        EXPECT_EQ(again, d);  // a pointer to the host's own descriptor

        int32_t list[] = {3, 1};
        EXPECT_EQ(entry<hostExt39Slot3_t>(39, 3)(ds, kHostPrepareVariables, list, 2), 0);
        list[1] = 4;
        EXPECT_NE(entry<hostExt39Slot3_t>(39, 3)(ds, kHostPrepareVariables, list, 2), 0);

        void* rec = nullptr;
        ASSERT_EQ(entry<hostRecordOpen_t>(212, 63)(ds, 2, &rec), 0);
        double cell = 0;
        char text[4];
        // The record is told once where its fields go: variable 3 as a stored double in cell,
        // variable 2 as formatted text in text. Later loads write to these addresses, so both must
        // live as long as the record is loaded.
        entry<hostRecordGetValue_t>(212, 61)(rec, 3, 0, &cell, 8, kHostFieldStored, 0, 0);
        entry<hostRecordGetValue_t>(212, 61)(rec, 2, 0, text, 4, kHostFieldFormatted, 0, 0);
        entry<hostRecordClose_t>(212, 62)(rec);

        while (entry<hostNextByGroup_t>(212, 4)(ds)) {
            for (int pass = 0; pass < 2;
                 ++pass) {  // the second pass after a rewind sees the same rows
                EXPECT_EQ(entry<hostDataSetRewind_t>(212, 5)(ds, kHostRewindGroup), 0);
                HostDataRequest rq{};
                rq.data_set = ds;
                rq.code = kHostRequestNext;
                while (entry<hostDataSetRequest_t>(212, 26)(&rq, ds) == 0 && rq.observation) {
                    // Only the first pass collects, which is why seen ends with three values and
                    // not six.
                    if (pass == 1) continue;
                    ASSERT_EQ(entry<hostRecordLoad_t>(212, 27)(rec, nullptr), 0);
                    seen.push_back(cell);
                    // The length is given because the field is blank-padded to four bytes with no
                    // terminating null: dose 1 comes as "1   ".
                    levels.emplace_back(text, 4);
                    char center[3];
                    entry<hostGetCharValue_t>(212, 22)(ds, 1, 3, center);
                    levels.emplace_back(center, 3);
                }
            }
        }
        EXPECT_EQ(entry<hostDataSetRelease_t>(212, 23)(rec, 1, nullptr), 0);

        int64_t nobs = 0;
        EXPECT_EQ(data_set_info(ds, kInfoObsCountAlt, &nobs), 0);
        EXPECT_EQ(nobs, 3);
        char lib[8];
        EXPECT_EQ(data_set_info(ds, kInfoLibrary, lib), 0);
        EXPECT_EQ(std::string(lib, 8), "WORK    ");
        char member[40];
        EXPECT_EQ(data_set_info(ds, kInfoMember, member), 0);
        // The member name comes as a two-byte length followed by the characters, five for TRIAL.
        // memcpy reads the length without assuming alignment.
        int16_t len;
        std::memcpy(&len, member, 2);
        EXPECT_EQ(std::string(member + 2, size_t(len)), "TRIAL");
        int32_t flag = 0;
        EXPECT_EQ(data_set_info(ds, kInfoObsNumbers, &flag), 0);
        EXPECT_EQ(flag, 1);
        EXPECT_NE(data_set_info(ds, 4242, &flag), 0);
        HostDataSetInfoBlock info{};
        EXPECT_EQ(entry<hostDataSetGetInfo_t>(212, 59)(ds, &info), 0);
        EXPECT_EQ(info.variable_count, 3);
        EXPECT_EQ(info.filled, 1);
    });
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], 1.5);
    EXPECT_EQ(seen[1], 2.5);
    EXPECT_TRUE(std::isnan(seen[2]));
    EXPECT_EQ(levels, (std::vector<std::string>{"1   ", "A  ", "2   ", "A  ", "1   ", "B  "}));
}

// The observation-number request answers the data set's own number of the
// current observation (its row in the file), not the count read in the BY
// group; a rewind starts the group again with the same numbers, and with no
// observation current the request fails.
TEST_F(DataServices, ObservationNumbersAreTheDataSetsOwnInEveryByGroup) {
    tmp.write("data/grp.csv", "g,y\n1,5\n1,6\n2,7\n2,8\n2,9\n3,1\n");
    std::vector<std::vector<int64_t>> groups;
    host.runStep([&] {
        HostDataSet* ds = host::data::open_option_data_set("grp", "DATA=");
        ASSERT_NE(ds, nullptr);
        ASSERT_TRUE(host::data::set_by_variables(ds, {{"g", false}}, false));
        // The caller leaves code unset and the service fills it in, on failure as well, as the
        // check below shows. The buffer may be null; if given, it gets the number as a double. A
        // failure comes back as -1, which no observation number here can be.
        auto number = [&](double* buffer) {
            HostDataRequest rq{};
            rq.data_set = ds;
            rq.buffer = buffer;
            const int32_t rc = entry<hostExt212Slot17_t>(212, 17)(&rq, ds);
            EXPECT_EQ(rq.code, kHostRequestObsNumber);
            return rc == 0 ? rq.observation_number : int64_t(-1);
        };
        while (entry<hostNextByGroup_t>(212, 4)(ds)) {
            std::vector<int64_t> seen;
            for (int pass = 0; pass < 2; ++pass) {
                EXPECT_EQ(entry<hostDataSetRewind_t>(212, 5)(ds, kHostRewindGroup), 0);
                // Rewinding leaves no observation current, so the number request has to fail until
                // the first fetch.
                EXPECT_EQ(number(nullptr), -1);  // before the group's first observation
                HostDataRequest rq{};
                rq.data_set = ds;
                rq.code = kHostRequestNext;
                while (entry<hostDataSetRequest_t>(212, 26)(&rq, ds) == 0 && rq.observation) {
                    double as_double = 0;
                    const int64_t n = number(&as_double);
                    EXPECT_EQ(as_double, double(n));
                    seen.push_back(n);
                }
                EXPECT_EQ(number(nullptr), -1);  // past the group's end
            }
            groups.push_back(seen);
        }
    });
    // Group 2 holds rows 3 to 5 of the data, so two passes give 3, 4, 5, 3, 4, 5; numbers
    // restarting in each group would give 1, 2, 3.
    EXPECT_EQ(groups, (std::vector<std::vector<int64_t>>{{1, 2, 1, 2}, {3, 4, 5, 3, 4, 5}, {6, 6}}));
}

// Unsorted BY values end the groups with a message and mark the handle, so
// the caller can tell them from the end of the data (which leaves no mark).
TEST_F(DataServices, UnsortedDataEndTheGroupsWithAMessage) {
    tmp.write("data/u.csv", "g\n2\n1\n");
    tmp.write("data/s.csv", "g\n1\n1\n2\n");
    host.runStep([&] {
        HostDataSet* ds = host::data::open_option_data_set("u", "DATA=");
        ASSERT_TRUE(host::data::set_by_variables(ds, {{"g", false}}, false));
        // The first group is delivered before the disorder is met: the value 2 in row 1 is fine by
        // itself, and the mark appears when the next call finds 1 after it.
        EXPECT_EQ(entry<hostNextByGroup_t>(212, 4)(ds), 1);
        EXPECT_EQ(ds->flags & kHostDataSetNotSorted, 0);
        EXPECT_EQ(entry<hostNextByGroup_t>(212, 4)(ds), 0);
        EXPECT_NE(ds->flags & kHostDataSetNotSorted, 0);

        HostDataSet* sorted = host::data::open_option_data_set("s", "DATA=");
        ASSERT_TRUE(host::data::set_by_variables(sorted, {{"g", false}}, false));
        int groups = 0;
        while (entry<hostNextByGroup_t>(212, 4)(sorted)) ++groups;
        EXPECT_EQ(groups, 2);
        EXPECT_EQ(sorted->flags & kHostDataSetNotSorted, 0);
    });
    EXPECT_TRUE(host.logContains("not sorted at observation 2")) << host.log().back();
}

TEST_F(DataServices, BadNamesAndMissingFilesAreMessagesNotCrashes) {
    host.runStep([&] {
        // A name that is a path is refused with a message naming the option; a proper name without
        // a file gets one naming the file.
        EXPECT_EQ(host::data::open_option_data_set("../etc", "PDATA="), nullptr);
        EXPECT_EQ(host::data::open_option_data_set("absent", "LDATA="), nullptr);
        // A failed open can be passed straight on: a null handle gives false.
        EXPECT_FALSE(host::data::set_by_variables(nullptr, {}, false));
    });
    EXPECT_TRUE(host.logContains("given for PDATA="));
    EXPECT_TRUE(host.logContains("absent.csv cannot be opened"));
}

// The rows a procedure writes in one step; status is the step's.
void write_output(host::testkit::TestHost& host, int32_t status) {
    host.runStep([&] {
        HostDataSet* in = host::data::open_option_data_set("trial", "DATA=");
        ASSERT_TRUE(host::data::set_by_variables(in, {{"center", false}}, false));
        HostDataSet* out = host::data::create_output_data_set("pred", "OUT=");
        ASSERT_NE(out, nullptr);
        double value = 0;
        void* rec = nullptr;
        bool defined = false;
        while (entry<hostNextByGroup_t>(212, 4)(in)) {
            // The output is laid out once, in the first group, because the one record collects
            // rows from every group.
            if (!defined) {
                defined = true;
                EXPECT_EQ(entry<hostDefineOutVar_t>(212, 71)(out, 3, 33, &rec), 0);
                ASSERT_NE(rec, nullptr);
                const int32_t by[] = {1};
                EXPECT_EQ(entry<hostAttachVars_t>(212, 68)(rec, in, const_cast<int32_t*>(by), 1, 0),
                          0);
                HostVarDescriptor d{};
                entry<hostInitVariableDescriptor_t>(212, 66)(&d);
                // The name clashes with the attached center. The host keeps both by renaming the
                // new one to center1 and reports it in the return code, which is masked before
                // comparing.
                d.name = "center";
                d.name_length = 6;
                d.type = kHostVarNumeric;
                d.length = 8;
                // The record keeps the address of value and reads it at each gather, so value has
                // to outlive the record and be filled before the gather.
                const int32_t rc =
                    entry<hostWriteObs_t>(212, 69)(rec, &d, 0, &value, 0, nullptr, nullptr);
                EXPECT_EQ(uint32_t(rc) & kHostStatusMask, uint32_t(kHostStatusRenamed));
                EXPECT_EQ(entry<hostOutDataSetClose_t>(212, 70)(rec, nullptr), 0);
                HostVarDescriptor* fin = nullptr;
                entry<hostGetVariableDescriptor_t>(48, 42)(out, 2, &fin);
                EXPECT_EQ(std::string(fin->name, size_t(fin->name_length)), "center1");
                HostVarDescriptor* by_record = nullptr;
                // The record can stand in for its data set here: both handles lead to the same
                // descriptor.
                entry<hostGetVariableDescriptor_t>(48, 42)(static_cast<HostDataSet*>(rec), 2,
                                                           &by_record);
                EXPECT_EQ(by_record, fin);
            }
            entry<hostDataSetRewind_t>(212, 5)(in, kHostRewindGroup);
            HostDataRequest rq{};
            rq.data_set = in;
            rq.code = kHostRequestNext;
            while (entry<hostDataSetRequest_t>(212, 26)(&rq, in) == 0 && rq.observation) {
                entry<hostGetNumValue_t>(212, 21)(in, 2, 0, &value);
                EXPECT_EQ(entry<hostOutRecordRelease_t>(212, 28)(rec, 0, nullptr), 0);
                EXPECT_EQ(out->write_routine(&rq), 0);  // the row went out at the gather
            }
        }
        // exitStep is called after the rows have been gathered, so the failing run shows that rows
        // alone do not make a file.
        if (status) host::exitStep(status);
    });
}

TEST_F(DataServices, OutputDataSetIsWrittenOnlyWhenTheStepSucceeds) {
    tmp.write("data/trial.csv", "center,dose\nA,1\nA,2\nB,3\n");
    write_output(host, 1012);
    EXPECT_FALSE(tmp.exists("out/pred.csv"));
    EXPECT_FALSE(tmp.exists("out/.pred.csv.tmp"));
}

TEST_F(DataServices, OutputDataSetSpansEveryByGroup) {
    tmp.write("data/trial.csv", "center,dose\nA,1\nA,2\nB,3\n");
    write_output(host, 0);
    // center1 holds dose, since value was filled from variable 2. Character values are quoted,
    // header names and numbers are not.
    EXPECT_EQ(tmp.read("out/pred.csv"), "center,center1\n\"A\",1\n\"A\",2\n\"B\",3\n");
}

TEST_F(DataServices, FormatsShapeFormattedValues) {
    tmp.write("data/f.csv", "x,c\n0.123456,abcdef\n");
    host.runStep([&] {
        HostDataSet* ds = host::data::open_option_data_set("f", "DATA=");
        HostVarDescriptor* d = nullptr;
        entry<hostGetVariableDescriptor_t>(48, 42)(ds, 1, &d);
        EXPECT_EQ(entry<hostExt212Slot115_t>(212, 115)(ds, d, "6.2", 3), 0);
        EXPECT_EQ(d->format_width, 6);
        EXPECT_EQ(d->format_decimals, 2);
        EXPECT_NE(entry<hostExt212Slot115_t>(212, 115)(ds, d, "$5.", 3),
                  0);  // text format on a number
        EXPECT_NE(entry<hostExt212Slot115_t>(212, 115)(ds, d, "ZZ5.", 4), 0);
        HostDataRequest rq{};
        rq.data_set = ds;
        rq.code = kHostRequestNext;
        entry<hostDataSetRequest_t>(212, 26)(&rq, ds);
        char buf[8];
        entry<hostGetCharValue_t>(212, 22)(ds, 1, 8, buf);
        // 0.123456 under 6.2 is "  0.12"; the leading blanks are dropped and the text is padded on
        // the right to eight bytes. The two refused formats above have left 6.2 in place.
        EXPECT_EQ(std::string(buf, 8), "0.12    ");

        HostVarDescriptor* c = nullptr;
        entry<hostGetVariableDescriptor_t>(48, 42)(ds, 2, &c);
        char out[10];
        EXPECT_EQ(entry<hostFormatText_t>(162, 4)("abcdef", 6, c, out),
                  6);  // $w. from the descriptor
        EXPECT_EQ(std::string(out, 6), "abcdef");
        // The third argument is either a descriptor or a small integer passed as a pointer, which
        // is then the width: 3 cuts "abcdef" to "abc".
        EXPECT_EQ(entry<hostFormatText_t>(162, 4)("abcdef", 6, reinterpret_cast<void*>(3), out), 3);
        EXPECT_EQ(std::string(out, 3), "abc");
        std::memset(out, '#', sizeof out);
        // A length of -1 stands for text ending in a null. Width 5 pads "ab" with blanks, and the
        // '#' in the sixth byte shows that nothing is written just past the width.
        EXPECT_EQ(entry<hostFormatText_t>(162, 4)("ab", -1, reinterpret_cast<void*>(5), out), 5);
        EXPECT_EQ(std::string(out, 6), "ab   #");
    });
}

TEST_F(DataServices, NumbersRightAlignedInAField) {
    auto format_number = entry<hostFormatNumber_t>(39, 63);
    char buf[8];
    EXPECT_EQ(format_number(3.25, 6, 2, buf), 6);
    EXPECT_EQ(std::string(buf, 6), "  3.25");
    // The 99 decimals cannot fit in six characters, so as many as fit are shown: "0." and four
    // digits.
    EXPECT_EQ(format_number(1.0 / 3.0, 6, 99, buf), 6);
    EXPECT_EQ(std::string(buf, 6), "0.3333");
    EXPECT_EQ(format_number(host::text::missingValue('.'), 3, 2, buf), 3);
    EXPECT_EQ(std::string(buf, 3), "  .");
    // A number too wide for w.d falls back to the best form that fits.
    EXPECT_EQ(format_number(123456.0, 3, 0, buf), 3);
    EXPECT_EQ(std::string(buf, 3), "1E5");
}

TEST_F(DataServices, TemporaryDataSetsAndKeyedSorts) {
    tmp.write("data/or.csv", "label,est\nA,2.5\nB,0.5\nC,1.5\n");
    std::vector<double> read_back;
    std::vector<std::string> sorted;
    host.runStep([&] {
        HostDataSet* in = host::data::open_option_data_set("or", "DATA=");
        // A temporary copy written row by row, then read through the same handle.
        HostDataSet* merged = nullptr;
        char name[8];
        // The name is eight bytes with no terminating null, so memcpy copies just the letters.
        std::memcpy(name, "OUTMERGE", 8);
        ASSERT_EQ(entry<hostExt212Slot53_t>(212, 53)(&merged, name, 8), 0);
        void* rec = nullptr;
        entry<hostDefineOutVar_t>(212, 71)(merged, 2, 1, &rec);
        // With a null list the count alone selects: both variables of the input are attached in
        // their order.
        entry<hostAttachVars_t>(212, 68)(rec, in, nullptr, 2, 0);
        entry<hostOutDataSetClose_t>(212, 70)(rec, nullptr);
        HostDataRequest rq{};
        rq.data_set = in;
        rq.code = kHostRequestNext;
        while (entry<hostDataSetRequest_t>(212, 26)(&rq, in) == 0 && rq.observation) {
            entry<hostOutRecordRelease_t>(212, 28)(rec, 0, nullptr);
        }
        ASSERT_EQ(entry<hostExt212Slot45_t>(212, 45)(merged, kHostTempOpenRead), 0);
        char buf[16];
        // Rows come packed, without padding: one byte of label and eight of est make 9, within the
        // 16 of buf. The double starts at offset 1, so it is copied out with memcpy.
        while (entry<hostExt212Slot25_t>(212, 25)(merged, buf) == 0) {
            double e;
            std::memcpy(&e, buf + 1, sizeof e);  // "label" is 1 byte, then the double
            read_back.push_back(e);
        }
        // Sorted by the estimate, descending, into another temporary data set.
        HostDataSet* sorted_ds = nullptr;
        std::memcpy(name, "OUTSORTD", 8);
        ASSERT_EQ(entry<hostExt212Slot53_t>(212, 53)(&sorted_ds, name, 8), 0);
        HostSortBlock block{merged, sorted_ds};
        // One key takes two entries, the order and then the variable number. est is 2.5, 0.5, 1.5
        // for A, B, C, so the descending result is A, C, B.
        int32_t keys[2] = {kHostSortDescending, 2};
        ASSERT_EQ(entry<hostExt481Slot4_t>(481, 4)(&block, 0, 2, keys), 0);
        HostDataRequest sq{};
        sq.data_set = sorted_ds;
        sq.code = kHostRequestNext;
        while (entry<hostDataSetRequest_t>(212, 26)(&sq, sorted_ds) == 0 && sq.observation) {
            EXPECT_EQ(sorted_ds->current_observation, sq.observation);
            char label[1];
            entry<hostGetCharValue_t>(212, 22)(sorted_ds, 1, 1, label);
            sorted.emplace_back(label, 1);
        }
        // A view the output system makes of a table, handed to the step.
        HostDataSet* view = host::data::adopt_data_set(host::data::make_view(
            *host::data::DataSet::from_handle(sorted_ds), "firstobs=2 obs=3"));
        ASSERT_NE(view, nullptr);
        int64_t n = 0;
        EXPECT_EQ(data_set_info(view, kInfoObsCountAlt, &n), 0);
        // obs=3 is the number of the last row, not a count: rows 2 to 3 make two.
        EXPECT_EQ(n, 2);
        EXPECT_TRUE(host::data::release_data_set(view));
        EXPECT_EQ(entry<hostExt212Slot11_t>(212, 11)(merged, 0), 0);
        EXPECT_NE(entry<hostExt212Slot11_t>(212, 11)(merged, 0), 0);  // already released
        char bad[8];
        std::memcpy(bad, "../x    ", 8);
        EXPECT_NE(entry<hostExt212Slot53_t>(212, 53)(&merged, bad, 8), 0);
    });
    EXPECT_EQ(read_back, (std::vector<double>{2.5, 0.5, 1.5}));
    EXPECT_EQ(sorted, (std::vector<std::string>{"A", "C", "B"}));
}

}  // namespace

namespace {

TEST_F(DataServices, EachByGroupHeadsTheTablesOfItsGroup) {
    tmp.write("data/trial.csv", "center,y\nA,1\nA,2\nB,3\n");
    std::vector<std::string> lines;
    const auto r = host.runStep([&] {
        HostDataSet* ds = host::data::open_option_data_set("trial", "DATA=");
        ASSERT_NE(ds, nullptr);
        ASSERT_TRUE(host::data::set_by_variables(ds, {{"center", false}}, false));
        // The BY line is read from the step's output session, so it is collected inside the
        // lambda, right after the move to a group.
        ASSERT_NE(host::out::current_session(), nullptr);
        while (entry<hostNextByGroup_t>(212, 4)(ds)) lines.push_back(host::out::current_session()->by_line());
    });
    EXPECT_EQ(r.status, 0);
    // Three rows but two groups, so two lines; the size is asserted first because lines is indexed
    // below.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("A"), std::string::npos);
    EXPECT_NE(lines[1].find("B"), std::string::npos);
    EXPECT_NE(lines[0].find("center"), std::string::npos);
}

}  // namespace

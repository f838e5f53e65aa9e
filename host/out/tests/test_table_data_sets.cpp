// Published tables as data sets: MAKE requests and --save-tables write every
// cell at full precision, one file per table and BY group, and a data set
// that cannot take the table is refused with a message.
#include <gtest/gtest.h>

#include <filesystem>

#include "host/core/run_config.h"
#include "host/data/data_context.h"
#include "host/data/output_data_set.h"
#include "host/out/table_data_sets.h"
#include "host/out/tests/request_fixture.h"
#include "host/text/missing_value.h"

namespace host::out {
namespace {

using testing::Args;
using testing::OutputFixture;
using testing::read_file;

// Builds a two-row table with one column for each of four cell kinds, each kind filling its own
// storage member. The tests rely on the exact values and on the column order.
Table fit_table() {
    Table t;
    t.name = "CovParms";
    Column parm;
    parm.name = "CovParm";
    parm.kind = CellKind::kChars;
    parm.width = 8;
    // Character cells lie end to end in one string, each exactly width bytes long. "UN(1,1)" needs
    // its trailing blank to reach 8, or the second cell would start one byte early.
    parm.chars = std::string("UN(1,1) ") + "Residual";
    Column est;
    est.name = "Estimate";
    est.kind = CellKind::kDouble;
    // The sum 0.1 + 0.2 is not the double nearest to 0.3; it takes 17 significant digits to write
    // it so that it reads back unchanged.
    est.doubles = {0.1 + 0.2, 654.9410008590231};
    Column n;
    n.name = "N";
    n.kind = CellKind::kInt32;
    n.ints = {18, 180};
    Column reason;
    reason.name = "Reason";
    reason.kind = CellKind::kHostString;
    reason.texts = {"ok", "a, \"quoted\" text"};
    t.columns = {parm, est, n, reason};
    // Must equal the number of cells given in each column above.
    t.set_row_count(2);
    return t;
}

TEST(TableDataSets, RowsKeepEveryDigitAndEveryKindOfCell) {
    host::data::OutputDataSet out("covparms", nullptr);
    TableRowCells cells;
    std::string error;
    ASSERT_TRUE(append_table_rows(fit_table(), out, cells, &error)) << error;
    // A second table of the same shape appends its rows.
    ASSERT_TRUE(append_table_rows(fit_table(), out, cells, &error)) << error;
    EXPECT_EQ(out.rows(), 4);
    const std::string& csv = out.text();
    EXPECT_NE(csv.find("CovParm,Estimate,N,Reason"), std::string::npos) << csv;
    // The padding blank of the character cell is gone, text is quoted and numbers are not.
    EXPECT_NE(csv.find("\"UN(1,1)\",0.30000000000000004,18,\"ok\""), std::string::npos) << csv;
    // Quotes inside a text cell are doubled, and its comma stays within the quoted field.
    EXPECT_NE(csv.find("\"Residual\",654.9410008590231,180,\"a, \"\"quoted\"\" text\""),
              std::string::npos)
        << csv;
    // A table of another shape does not go into the same data set.
    Table other = fit_table();
    // Dropping Reason leaves three columns against the four already in the data set, and the error
    // message has to state that count.
    other.columns.pop_back();
    EXPECT_FALSE(append_table_rows(other, out, cells, &error));
    EXPECT_NE(error.find("3 columns"), std::string::npos) << error;
}

// A data set keeps each special missing value as its code, whatever a
// listing shows for it: ".I" for an infinite df, "._" where a value does not
// apply, "." where none was computed.
TEST(TableDataSets, SpecialMissingValuesKeepTheirCodes) {
    // The values are filled by column but checked by row: the first row takes the first cell of
    // DF, Mu and Lower and reads ".I,._,.M", the second reads "12,.,1.5".
    Table t;
    t.name = "Estimates";
    Column df;
    df.name = "DF";
    df.kind = CellKind::kDouble;
    df.doubles = {host::text::missingValue('I'), 12};
    Column mu;
    mu.name = "Mu";
    mu.kind = CellKind::kDouble;
    mu.doubles = {host::text::missingValue('_'), host::text::missingValue('.')};
    Column lower;
    lower.name = "Lower";
    lower.kind = CellKind::kDouble;
    lower.doubles = {host::text::missingValue('M'), 1.5};
    t.columns = {df, mu, lower};
    t.set_row_count(2);
    host::data::OutputDataSet out("estimates", nullptr);
    TableRowCells cells;
    std::string error;
    ASSERT_TRUE(append_table_rows(t, out, cells, &error)) << error;
    const std::string& csv = out.text();
    // The search text spans the header and both full rows, so a changed code, an added quote or a
    // different order makes it fail.
    EXPECT_NE(csv.find("DF,Mu,Lower\n.I,._,.M\n12,.,1.5\n"), std::string::npos) << csv;
}

// The cases fix the naming rule: the group suffix appears only for a nonzero group and the repeat
// suffix only above 1, in that order. Blanks and hyphens in the table name turn into underscores,
// so "Odd name-1" in step 4, group 1, third time, becomes "s4_Odd_name_1_g1_3".
TEST(TableDataSets, SavedTablesAreNamedByStepTableAndGroup) {
    struct Case {
        int step;
        const char* table;
        int group, repeat;
        const char* member;
    } cases[] = {
        {1, "CovParms", 0, 1, "s1_CovParms"},
        {2, "SolutionF", 3, 1, "s2_SolutionF_g3"},
        {2, "LSMeans", 0, 2, "s2_LSMeans_2"},
        {4, "Odd name-1", 1, 3, "s4_Odd_name_1_g1_3"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(saved_table_member(c.step, c.table, c.group, c.repeat), c.member);
}

class SavedTables : public OutputFixture {
  public:
    // The base SetUp runs first because dir_ and session_ are used right after it. The run
    // configuration is shared by the whole process, and the data session is reset once the new
    // directories are in place.
    void SetUp() override {
        OutputFixture::SetUp();
        std::filesystem::create_directories(dir_ / "out");
        host::runConfig().dataDir = dir_.string();
        host::runConfig().outDir = (dir_ / "out").string();
        host::runConfig().saveTables = true;
        host::data::reset_session();
        // Step 3 is where the "s3_" prefix of the expected file names comes from.
        session_->set_step_number(3);
    }
    // Turns table saving off again so that it does not carry over into later tests, then resets
    // the data session before the base class cleans up.
    void TearDown() override {
        host::runConfig().saveTables = false;
        host::data::reset_session();
        OutputFixture::TearDown();
    }

    // Publishes a one-column table "Fit" with the given values.
    void publish_fit(OutputObject* manager, const std::vector<double>& values) {
        OutputObject* t = new_table(manager, "Fit", "Fit Statistics");
        // The column is bound to this local, so all rows have to be emitted before the function
        // returns.
        double cell = 0;
        Args col;
        col.i(kPropDataKind, 5).buf(kPropDataBuffer, &cell).s(kPropName, "Value");
        ASSERT_EQ(call(t, kMethodDefineColumn, col), 0);
        ASSERT_EQ(call(t, kMethodEndColumns), 0);
        Args bind;
        bind.out(kPropTemplateObject).obj(kPropTemplateObject, t).s(kPropTemplatePath,
                                                                     "Vell.Korvel.Fit");
        ASSERT_EQ(call(manager, kMethodBindTemplate, bind), 0);
        for (double v : values) {
            cell = v;
            ASSERT_EQ(call(t, kMethodEmitRow), 0);
        }
        ASSERT_EQ(call(t, kMethodClose), 0);
        Args pub;
        // Publishing takes the object returned by the bind request, not the table itself.
        pub.obj(kPropTemplateObject, bind.object(0));
        ASSERT_EQ(call(manager, kMethodPublish, pub), 0);
    }
};

// Both tables carry the same name within one step, so the second goes to a file with the suffix _2
// instead of adding to the first. The file names are in lower case although the table is created
// as "Fit".
TEST_F(SavedTables, EveryPublishedTableGetsItsOwnFile) {
    OutputObject* manager = make_manager();
    publish_fit(manager, {1743.6282251629, 1.0 / 3});
    publish_fit(manager, {2.5});
    const std::string first = read_file(dir_ / "out" / "s3_fit.csv");
    EXPECT_NE(first.find("1743.6282251629"), std::string::npos) << first;
    EXPECT_NE(first.find("0.3333333333333333"), std::string::npos) << first;
    EXPECT_NE(read_file(dir_ / "out" / "s3_fit_2.csv").find("2.5"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(dir_ / "out" / "s3_fit.csv.meta"));
}

TEST_F(SavedTables, MakeRequestsCollectTheRowsOfEveryTableOfTheirName) {
    // SetUp switched saving on; with it off, the data set named in the request is the only place
    // the rows should go.
    host::runConfig().saveTables = false;
    host::data::begin_data_step();
    HostDataSet* ds = host::data::create_output_data_set("fitstats", "OUT=");
    ASSERT_NE(ds, nullptr);
    OutputObject* manager = make_manager();
    Args make;
    make.s(kPropName, "fit").buf(kPropBuffer307, ds);
    // The request comes before the tables are published and names "fit" in lower case, while the
    // tables are created as "Fit".
    ASSERT_EQ(call(manager, kMethodNamedBuffer, make), 0);
    publish_fit(manager, {1.0, 2.0});
    publish_fit(manager, {0.1 + 0.2});
    // Ends the data step before the file is read back.
    host::data::end_data_step(0);
    const std::string csv = read_file(dir_ / "out" / "fitstats.csv");
    // The exact comparison shows one header followed by the rows of both tables in publishing
    // order: 1 and 2 from the first, the 17-digit sum from the second.
    EXPECT_EQ(csv, "Value\n1\n2\n0.30000000000000004\n") << csv;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out" / "s3_fit.csv"));
}

}  // namespace
}  // namespace host::out

// Reading CSV files in blocks: records that straddle block boundaries.
#include <gtest/gtest.h>

#include <string>

#include "host/data/csv_load.h"
#include "temp_dir.h"

using host::data::testing::TempDir;

namespace host::data {
namespace {

// Reading a file in blocks gives what reading the same text at once gives,
// also for records that straddle block boundaries (quoted line breaks, CRLF).
TEST(FileReading, BlockedFileEqualsTextInMemory) {
    TempDir tmp;
    tmp.sub("data");
    std::string csv = "id,t,x\r\n";
    for (int r = 0; csv.size() < (size_t(9) << 20); ++r) {
        csv += std::to_string(r) + ",\"line " + std::to_string(r) + "\nnext \"\"q\"\"\"," +
               std::to_string(r * 0.25) + "\r\n";
    }
    tmp.write("data/big.csv", csv);
    Directory dir = Directory::open(tmp.path() + "/data", "--data");
    auto from_file = load_member(dir, "WORK", "big", "DATA=");
    auto from_text = load_text(csv, {}, "big");
    ASSERT_EQ(from_file->nobs, from_text->nobs);
    for (int64_t r = 0; r < from_file->nobs; ++r) {
        ASSERT_EQ(from_file->var(1)->num[size_t(r)], double(r));
        ASSERT_EQ(from_file->var(2)->chr.at(size_t(r)), from_text->var(2)->chr.at(size_t(r))) << r;
        ASSERT_EQ(from_file->var(3)->num[size_t(r)], r * 0.25);
    }
    EXPECT_EQ(from_file->var(2)->chr.at(7), "line 7\nnext \"q\"");
    // An error past the first block still names the right line.
    csv += "oops\r\n";
    tmp.write("data/big.csv", csv);
    const int64_t lines = 1 + 2 * from_text->nobs + 1;
    try {
        load_member(dir, "WORK", "big", "DATA=");
        ADD_FAILURE() << "no error";
    } catch (const DataError& e) {
        EXPECT_EQ(e.diag.line, lines);
        EXPECT_EQ(e.diag.column, 2);
    }
}

}  // namespace
}  // namespace host::data

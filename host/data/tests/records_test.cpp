// Records and value getters: fields by offset or storage, stored and
// formatted kinds, a record still usable after close, descriptors.
#include "host/data/records.h"

#include <gtest/gtest.h>

#include <cstring>

#include "host/data/csv_load.h"
#include "host/data/requests.h"
#include "host/text/missing_kinds.h"

namespace host::data {
namespace {

// Moves the data set's cursor to its next observation by the same kind of request a module sends.
// It returns void because the ASSERT macros need that, and a failed assertion leaves only this
// helper, not the calling test.
void next(DataSet& ds) {
    HostDataRequest rq{};
    rq.data_set = &ds.handle;
    rq.code = kHostRequestNext;
    ASSERT_EQ(data_request(&rq), 0);
    // A zero status alone does not prove that a row was read, so the observation pointer is
    // checked too.
    ASSERT_NE(rq.observation, nullptr);
}

TEST(Records, FieldsByOffsetAndStorageStayBoundAfterClose) {
    auto ds = load_text("name,x,y\nann,1.5,10\nbob,.B,20\n");
    Record rec(ds.get(), 4);
    double y = 0;
    char buf[32];
    std::memset(buf, '#', sizeof buf);
    // The caller's buffer is laid out as bytes 0-7 for x as a double, 8-12 for the name and 13-18
    // for x as text. The field for y has its own storage, so its offset of 0 does not collide with
    // x.
    ASSERT_EQ(rec.declare(2, 0, nullptr, 8, kHostFieldStored), 0);
    ASSERT_EQ(rec.declare(1, 8, nullptr, 5, kHostFieldStored), 0);
    ASSERT_EQ(rec.declare(2, 13, nullptr, 6, kHostFieldFormatted), 0);
    ASSERT_EQ(rec.declare(3, 0, &y, 8, kHostFieldStored), 0);
    EXPECT_NE(rec.declare(9, 0, nullptr, 8, kHostFieldStored), 0);  // no such variable
    // Closing comes before any load on purpose: the loads below must still find the fields
    // declared above.
    rec.close();
    EXPECT_EQ(rec.load(buf), -1);  // nothing current yet
    next(*ds);
    ASSERT_EQ(rec.load(buf), 0);
    double x;
    // The double is copied out bytewise because buf is a plain char array with no alignment
    // promised for a double.
    std::memcpy(&x, buf, 8);
    EXPECT_EQ(x, 1.5);
    EXPECT_EQ(std::string(buf + 8, 5), "ann  ");
    EXPECT_EQ(std::string(buf + 13, 6), "1.5   ");
    EXPECT_EQ(y, 10.0);
    next(*ds);
    // A null argument selects the buffer behind rec.handle, with the same offsets as before, while
    // y still goes to its bound variable.
    ASSERT_EQ(rec.load(nullptr), 0);  // the record's own buffer
    const char* own = static_cast<const char*>(rec.handle.buffer);
    std::memcpy(&x, own, 8);
    EXPECT_EQ(text::missing_kind(x), 'B');
    EXPECT_EQ(std::string(own + 13, 6), ".B    ");
    EXPECT_EQ(y, 20.0);
}

TEST(Records, ValueGettersReadAtTheCursor) {
    auto ds = load_text("c,n\nxy,12345678901\n");
    double v;
    char out[14];
    // The getters take the row from the cursor, so before the first next() they report failure
    // through their result.
    EXPECT_FALSE(ds->get_number(2, &v));  // no observation current
    next(*ds);
    EXPECT_TRUE(ds->get_number(2, &v));
    EXPECT_EQ(v, 12345678901.0);
    EXPECT_FALSE(ds->get_number(1, &v));  // character
    ASSERT_TRUE(ds->get_formatted(2, 14, out));
    EXPECT_EQ(std::string(out, 14), "12345678901   ");  // left-justified, blank-padded
    ASSERT_TRUE(ds->get_formatted(1, 4, out));
    EXPECT_EQ(std::string(out, 4), "xy  ");
    std::string_view t;
    // Unlike get_formatted, get_text returns the value without blank padding.
    ASSERT_TRUE(ds->get_text(1, &t));
    EXPECT_EQ(t, "xy");
}

TEST(Records, DescriptorsCarryWhatModulesRead) {
    auto ds = load_text("Grp,dose,w\nA,1,0.5\nB,2,1.25\n");
    ds->library = "WORK";
    for (int32_t n = 1; n <= ds->var_count(); ++n) {
        const HostVarDescriptor& d = ds->var(n)->desc;
        EXPECT_EQ(d.var_number, n);
        // The name is taken by its stated length, so the check does not rely on a terminating
        // zero.
        EXPECT_EQ(std::string(d.name, size_t(d.name_length)), ds->var(n)->name);
        EXPECT_EQ(d.length, d.length2);
        EXPECT_EQ(d.format_attribute, 0);  // no format attached without a sidecar
    }
    EXPECT_EQ(ds->var(1)->desc.type, kHostVarCharacter);
    // The length comes from the data: both values of Grp are one byte long.
    EXPECT_EQ(ds->var(1)->desc.length, 1);
    EXPECT_EQ(ds->var(2)->desc.type, kHostVarNumeric);
    EXPECT_EQ(ds->var(2)->desc.length, 8);
    EXPECT_EQ(ds->var(2)->desc.default_width, 8);   // whole numbers: BEST8.
    EXPECT_EQ(ds->var(3)->desc.default_width, 12);  // BEST12.
    // The lookup ignores case. Variables are numbered from 1, which leaves 0 free to mean not
    // found.
    EXPECT_EQ(ds->find("GRP"), 1);
    EXPECT_EQ(ds->find("nope"), 0);
}

}  // namespace
}  // namespace host::data

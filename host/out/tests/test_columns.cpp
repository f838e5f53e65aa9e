// Columns of every kind through request 338: descriptor-made columns, hidden
// columns, one-character and host-string cells, formats from the request,
// labels given as catalogue numbers.
#include <cstring>

#include "host/out/tests/request_fixture.h"

namespace host::out::testing {
namespace {

// A stand-in for the host's variable descriptor: the reader below is the
// only code that knows its layout.
struct FakeDescriptor {
    const char* name;
    const char* label;
    int type;
    int length;
    const char* format;
    int width, decimals;
};

// Returning false for types other than 1 and 2 is what makes the column request fail. The name,
// label and format are passed on as pointers into the descriptor, which must still exist while the
// request reads them.
bool read_fake(const void* p, VarDescriptorInfo* out) {
    const auto* d = static_cast<const FakeDescriptor*>(p);
    if (d->type != 1 && d->type != 2) return false;
    out->name = d->name;
    out->label = d->label;
    out->type = d->type;
    out->length = d->length;
    out->format_name = d->format;
    out->format_width = d->width;
    out->format_decimals = d->decimals;
    return true;
}

struct ColumnTest : OutputFixture {
    void configure(OutputSettings& s) override {
        s.read_descriptor = &read_fake;
        // Without this the last check of the test, that no prog.html exists, would not hold.
        s.html = false;
    }
};

TEST_F(ColumnTest, EveryColumnKindShowsAsDeclared) {
    OutputObject* manager = make_manager();
    OutputObject* t = new_table(manager, "Kinds", "Kinds");
    FakeDescriptor dose{"Dose", "Dose (mg)", 1, 8, "", 0, 0};
    FakeDescriptor site{"Site", "", 2, 6, "", 0, 0};
    FakeDescriptor rate{"Rate", "Rate", 1, 8, "E", 10, 0};
    FakeDescriptor bad{"Bad", "", 7, 8, "", 0, 0};
    // The columns are bound to the addresses of these variables, so they must stay alive until the
    // last row is emitted.
    double dose_v = 0, rate_v = 0, weight = 0;
    char site_v[6];
    char flag = ' ';
    void* label = nullptr;
    int32_t count = 0, secret = 0;
    Args c1, c2, c3, c4, c5, c6, c7, c8;
    // The empty label in the request does not win: the heading is "Dose (mg)", from the
    // descriptor.
    c1.buf(kPropDataBuffer, &dose_v)
        .s(kPropLabel, "")
        .obj(kPropFormatDescriptor, &dose, kTagFormat)
        .i(kPropDecimals, 99)
        .i(kPropFormatWidth, 6)
        .s(kPropTemplatePath, "NumVar");
    // Neither the request nor the descriptor has a label, so the heading is the name, Site. An
    // attribute value belongs to the name before it: prt 1 keeps the column, while prt 0 on c7
    // hides it.
    c2.buf(kPropDataBuffer, site_v)
        .obj(kPropFormatDescriptor, &site, kTagFormat)
        .i(kPropCharLength, 6)
        .s(kPropAttributeName, "prt")
        .i(kPropAttributeValue, 1);
    // The format comes from the descriptor alone: E with width 10 shows 12345.678 as 1.235E+04.
    c3.buf(kPropDataBuffer, &rate_v).obj(kPropFormatDescriptor, &rate, kTagFormat);
    c4.i(kPropDataKind, 1).buf(kPropDataBuffer, &flag).s(kPropName, "Control").s(kPropLabel, " ");
    // The cell is a pointer to a host string. The numeric label is shown with the manager's
    // catalogue number in front: 337 and 7001 give 337-7001.
    c5.i(kPropDataKind, 66).buf(kPropDataBuffer, &label).s(kPropName, "Reason").i(kPropLabel, 7001);
    c6.i(kPropDataKind, 4)
        .buf(kPropDataBuffer, &count)
        .s(kPropName, "N")
        .i(kPropFormatWidth, 5)
        .i(kPropDecimals, 99);
    c7.i(kPropDataKind, 3)
        .buf(kPropDataBuffer, &secret)
        .s(kPropName, "Secret")
        .s(kPropAttributeName, "prt")
        .i(kPropAttributeValue, 0);
    c8.i(kPropDataKind, 5)
        .buf(kPropDataBuffer, &weight)
        .s(kPropName, "W")
        .s(kPropFormatName, "")
        .i(kPropFormatWidth, 7)
        .i(kPropDecimals, 3);
    for (Args* c : {&c1, &c2, &c3, &c4, &c5, &c6, &c7, &c8})
        ASSERT_EQ(call(t, kMethodDefineColumn, *c), 0) << log_.back();
    Args wrong;
    wrong.buf(kPropDataBuffer, &dose_v).obj(kPropFormatDescriptor, &bad, kTagFormat);
    // The refused column leaves the table usable; the columns end and rows follow as usual.
    EXPECT_LT(call(t, kMethodDefineColumn, wrong), 0);
    EXPECT_TRUE(logged("property 2224 does not hold a readable variable descriptor"));
    ASSERT_EQ(call(t, kMethodEndColumns), 0);
    // A column after the end of the columns.
    EXPECT_LT(call(t, kMethodDefineColumn, c7), 0);
    EXPECT_TRUE(logged("a column is defined after the end of the columns (298)"));

    const char* sites[] = {"North ", "South "};
    for (int r = 0; r < 2; ++r) {
        dose_v = 2.5 * (r + 1);
        // Copies 6 characters without a terminator; the declared length of 6 bounds the cell.
        std::memcpy(site_v, sites[r], 6);
        rate_v = 12345.678 * (r + 1);
        flag = r == 0 ? ' ' : '-';
        label = host::text::makeString(r == 0 ? "Converged" : "Stopped <early>");
        count = 41 + r;
        secret = 999;
        // Gives 1/3 and 2/3, shown with three decimals as 0.333 and 0.667.
        weight = 1.0 / 3 * (r + 1);
        ASSERT_EQ(call(t, kMethodEmitRow), 0);
    }
    // A host-string cell that is not a string object fails the row and adds nothing.
    label = &count;
    EXPECT_LT(call(t, kMethodEmitRow), 0);
    finish_table(manager, t, "Vell.Korvel.Kinds");
    const std::string expected =
        "\n"
        "                              The KORVEL Procedure\n"
        "                                     Kinds\n"
        "\n"
        "           Dose (mg)  Site        Rate     337-7001          N      W\n"
        "                 2.5  North  1.235E+04     Converged        41  0.333\n"
        "                   5  South  2.469E+04  -  Stopped <early>  42  0.667\n"
        "\n";
    // Compared in full, so centring counts too: the table is 58 characters wide and starts after
    // (80 - 58) / 2 = 11 blanks.
    EXPECT_EQ(doc_->listing(), expected);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out" / "prog.html"));
}

}  // namespace
}  // namespace host::out::testing

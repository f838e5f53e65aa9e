// The output-table layer through the host's output service: a table made,
// filled row by row from the bound buffers and published into the listing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"
#include "common/host/step_startup.h"
#include "host/out/output_session.h"
#include "host/testkit/test_host.h"
#include "peltrax/driver/driver.h"
#include "peltrax/records/table_layer.h"

namespace ovr::peltrax {
namespace {

// The columns are given the addresses of name, n and v, and tbl_emit_row is passed no values, so a
// row can only hold what the buffers contain at that call. The buffers start empty or zero and the
// loop overwrites them: finding "first" shows that row one was captured before row two replaced
// it.
TEST(TableLayer, RowsComeFromTheBoundBuffersWhenEmitted) {
    host::testkit::TestHost h;
    bind_host(h.object(), nullptr);
    std::string listing;
    const host::StepResult r = h.runStep([&] {
        begin_procedure_step();
        PelFitContext* ctx = new_fit_context();
        OutputTableContext out{};
        out.owner = ctx;
        // A failed ASSERT returns from this lambda only, so the step body ends there and the
        // checks after runStep still run, against an empty listing.
        ASSERT_GE(hostOutputInit(&out, 0), 0);
        tbl_create_manager(&out);
        int32_t n = 0;
        double v = 0;
        // Eight characters and a closing zero; the copies below write 8 bytes and leave the zero
        // in place.
        char name[9] = {};
        tbl_new_table(&out, "Layer Check", 11, "LayerCheck", 0);
        tbl_add_text_column(&out, 8, name, 3, "Name");
        tbl_add_int_column(&out, &n, 0, "Count");
        tbl_add_num_column(&out, &v, 3, "Value");
        tbl_end_columns(&out);
        tbl_bind_template(&out, "Vell.Peltrax.LayerCheck");
        // Padded with blanks to exactly 8 characters, because memcpy reads 8 bytes from each
        // whatever the length of the word.
        const char* names[] = {"first   ", "second  "};
        for (int i = 0; i < 2; ++i) {
            std::memcpy(name, names[i], 8);
            // The passes give 10 with 0.25, then 20 with 1.25; the checks look for the second
            // pair.
            n = 10 * (i + 1);
            v = 0.25 + i;
            tbl_emit_row(&out);
        }
        tbl_close_table(&out);
        tbl_text_line(&out, 9, "one line.", 0);
        // Read inside the step, while the session is current and before the manager is released,
        // into a string that outlives the lambda.
        listing = host::out::current_session()->document().listing();
        tbl_release_manager(&out);
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(listing.find("Layer Check"), std::string::npos) << listing;
    EXPECT_NE(listing.find("first"), std::string::npos) << listing;
    EXPECT_NE(listing.find("20"), std::string::npos) << listing;
    EXPECT_NE(listing.find("1.25"), std::string::npos) << listing;
    EXPECT_NE(listing.find("one line."), std::string::npos) << listing;
}

// Columns from variables and descriptors, templated and attributed columns,
// and a table published under a title.
TEST(TableLayer, VariableDescriptorAndTitledColumns) {
    host::testkit::TestHost h;
    bind_host(h.object(), nullptr);
    std::string listing;
    const host::StepResult r = h.runStep([&] {
        begin_procedure_step();
        PelFitContext* ctx = new_fit_context();
        OutputTableContext out{};
        out.owner = ctx;
        ASSERT_GE(hostOutputInit(&out, 0), 0);
        tbl_create_manager(&out);
        // These variables are bound by address, so they must stay in scope until the last row is
        // emitted.
        double dose = 0, mean = 0, share = 0;
        int32_t count = 0, rank = 0;
        char group[6] = {}, secret[6] = {};
        tbl_new_table(&out, nullptr, 0, "ColumnKinds", 0);
        // A numeric variable without a number in the data set: a descriptor of
        // its own (length 8, BEST8.); a character one is defined directly.
        tbl_add_variable_column(&out, {"Dose", 4, 'n', nullptr, 0, 0, 0, 0}, 8, &dose, nullptr, "NumVar");
        tbl_add_variable_column(&out, {"Group", 5, 'c', nullptr, 0, 0, 0, 0}, 5, group, nullptr, "Var");
        HostVarDescriptor d{};
        d.name = "Hidden";
        d.name_length = 6;
        d.type = kHostVarCharacter;
        // The same 5 as the width given to the column and the characters copied into secret.
        d.length = d.length2 = 5;
        tbl_add_descriptor_column(&out, secret, &d, 5, "Var", 0);
        tbl_add_int_column_t(&out, &count, "Cases", 5, 0, "Cases", "Count");
        tbl_add_kind4_column(&out, &rank, 3, "Rank");
        tbl_add_num_column_t(&out, &mean, "Mean Value", 10, 0, "Mean", "Estimate");
        tbl_add_num_column_attrs2(&out, &share, "Share", 5, 0, "Share", "Estimate", "digits", 3);
        // Set after the last column and before tbl_end_columns, the order write_cov_parms also
        // keeps.
        tbl_set_value_attr(&out, "Footnote", hostString("A footnote.", -1));
        tbl_end_columns(&out);
        tbl_bind_template(&out, "Vell.Peltrax.ColumnKinds");
        // Assigned only after the columns are defined and the template is bound, so the values
        // found in the listing were read at the emit.
        dose = 2.5;
        std::memcpy(group, "alpha", 5);
        std::memcpy(secret, "zzzzz", 5);
        count = 17;
        rank = 4;
        mean = 1.75;
        share = 0.125;
        tbl_emit_row(&out);
        tbl_close_table_titled(&out, hostString("Titled Table", -1), 'c');
        // Without a title the table is published alone.
        tbl_new_table(&out, "Plain", 5, "Plain", 0);
        // Bound a second time, mean still holds 1.75, so this row needs no new assignment.
        tbl_add_num_column(&out, &mean, 3, "Value");
        tbl_end_columns(&out);
        tbl_bind_template(&out, "Vell.Peltrax.Plain");
        tbl_emit_row(&out);
        // The same call write_cov_parms makes when its title text comes out empty.
        tbl_close_table_titled(&out, nullptr, 'c');
        listing = host::out::current_session()->document().listing();
        tbl_release_manager(&out);
    });
    EXPECT_EQ(r.status, 0);
    for (const char* shown : {"Titled Table", "Dose", "2.5", "Group", "alpha", "Cases", "17", "Mean Value",
                              "1.75", "Share", "0.125", "A footnote.", "Plain"})
        EXPECT_NE(listing.find(shown), std::string::npos) << shown << "\n" << listing;
    // The descriptor column printed with flag 0 is hidden.
    EXPECT_EQ(listing.find("Hidden"), std::string::npos) << listing;
    // The buffer was filled before the emit, so the missing value is due to the flag and not to an
    // empty column.
    EXPECT_EQ(listing.find("zzzzz"), std::string::npos) << listing;
}

}  // namespace
}  // namespace ovr::peltrax

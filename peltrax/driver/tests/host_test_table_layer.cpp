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
#include "peltrax/driver/table_layer.h"

namespace ovr::peltrax {
namespace {

// One host step runs the whole sequence: the column calls take the addresses of three locals, each
// row is made by changing those locals before an emit, and the listing text is searched once the
// step is over.
TEST(TableLayer, RowsComeFromTheBoundBuffersWhenEmitted) {
    host::testkit::TestHost h;
    bind_host(h.object(), nullptr);
    std::string listing;
    const host::StepResult r = h.runStep([&] {
        begin_procedure_step();
        PelFitContext* ctx = new_fit_context();
        OutputTableContext out{};
        out.owner = ctx;
        // A failure here returns from the lambda only, so the checks below still run, on an empty
        // listing.
        ASSERT_GE(hostOutputInit(&out, 0), 0);
        tbl_create_manager(&out);
        int32_t n = 0;
        double v = 0;
        // Eight characters and a terminating zero, which the 8-byte copies below leave in place.
        char name[9] = {};
        tbl_new_table(&out, "Layer Check", 11, "LayerCheck", 0);
        tbl_add_text_column(&out, 8, name, 3, "Name");
        tbl_add_int_column(&out, &n, 0, "Count");
        tbl_add_num_column(&out, &v, 3, "Value");
        tbl_end_columns(&out);
        tbl_bind_template(&out, "Vell.Peltrax.LayerCheck");
        const char* names[] = {"first   ", "second  "};
        for (int i = 0; i < 2; ++i) {
            std::memcpy(name, names[i], 8);
            // The second pass sets n = 10 * 2 = 20 and v = 0.25 + 1 = 1.25.
            n = 10 * (i + 1);
            v = 0.25 + i;
            tbl_emit_row(&out);
        }
        tbl_close_table(&out);
        tbl_text_line(&out, 9, "one line.", 0);
        // Read before the manager is released, into a string that outlives the step.
        listing = host::out::current_session()->document().listing();
        tbl_release_manager(&out);
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(listing.find("Layer Check"), std::string::npos) << listing;
    EXPECT_NE(listing.find("first"), std::string::npos) << listing;
    // Only the second row sets 20 and 1.25, so values read once at binding would not give them.
    EXPECT_NE(listing.find("20"), std::string::npos) << listing;
    EXPECT_NE(listing.find("1.25"), std::string::npos) << listing;
    EXPECT_NE(listing.find("one line."), std::string::npos) << listing;
}

}  // namespace
}  // namespace ovr::peltrax

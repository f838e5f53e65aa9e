// Inside a test step of the in-process host: a new fit context with an
// output manager on its table handle, and what the step adds to the listing.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/host/abi/service_stubs.h"
#include "common/host/step_startup.h"
#include "host/out/output_session.h"
#include "peltrax/driver/driver.h"
#include "peltrax/records/table_layer.h"

namespace ovr::peltrax::testing {

class GraphicsStep {
  public:
    // Call inside the step body.
    void open() {
        begin_procedure_step();
        // The document outlives the step: keep only what this step adds.
        start_ = host::out::current_session()->document().listing().size();
        ctx = new_fit_context();
        out.owner = ctx;
        ASSERT_GE(hostOutputInit(&out, 0), 0);
        tbl_create_manager(&out);
    }
    std::string listing() const { return host::out::current_session()->document().listing().substr(start_); }
    void close() { tbl_release_manager(&out); }

    PelFitContext* ctx = nullptr;
    OutputTableContext out{};

  private:
    size_t start_ = 0;
};

}  // namespace ovr::peltrax::testing

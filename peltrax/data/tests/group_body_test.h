// A test that runs the procedure in a test host and hands each BY group, once
// the data pass has laid it out, to a body instead of the estimation; the
// group's fit then stops. Result tables are not printed.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/host/host_context.h"
#include "host/core/run_config.h"
#include "host/testkit/test_host.h"
#include "peltrax/driver/driver.h"
#include "peltrax/driver/peltrax_main.h"
#include "peltrax/driver/stages.h"

namespace ovr::peltrax::testing {

class GroupBodyTest : public ::testing::Test {
  protected:
    host::testkit::TestHost host;
    // Set by each test: the data sets' folder.
    virtual std::string data_folder() const = 0;

    void SetUp() override {
        host::runConfig().dataDir = data_folder();
        bind_host(host.object(), nullptr);
        peltrax_stages() = default_stages();
        peltrax_stages().estimate_model = &run_body;
        peltrax_stages().print_result_tables = &no_tables;
        route_groups_to_estimate_model(peltrax_stages());
        ran() = false;
    }
    void TearDown() override {
        peltrax_stages() = default_stages();
        body() = nullptr;
    }
    // Runs `program`; every BY group goes to `b`. Whether a group reached it.
    bool run_groups(const std::string& program, const std::function<void(PelFitContext*)>& b) {
        body() = b;
        ran() = false;
        host.runStep([] { peltrax_main(nullptr, nullptr, 0, 0); }, program);
        return ran();
    }
    std::string log() const {
        std::string s;
        for (const std::string& l : host.log()) s += l + "\n";
        return s;
    }

  private:
    static std::function<void(PelFitContext*)>& body() {
        static std::function<void(PelFitContext*)> f;
        return f;
    }
    static bool& ran() {
        static bool r = false;
        return r;
    }
    static int32_t run_body(PelFitContext* ctx) {
        ran() = true;
        if (body()) body()(ctx);
        return 1012;
    }
    static int32_t no_tables(PelFitContext*, int32_t) { return 0; }
};

}  // namespace ovr::peltrax::testing

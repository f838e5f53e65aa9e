// An in-process host for GoogleTest. Module code under test binds to
// object() (as duz_main would) and calls its real stubs; the services answer
// as in the ovr program. The log is kept in memory.
//
//   host::testkit::TestHost host;
//   bind_host(host.object(), nullptr);          // module side
//   host.spy().install();
//   auto r = host.runStep([] { peltrax_main(...); });
//   EXPECT_EQ(r.status, 1012);
//   EXPECT_TRUE(host.logContains("ERROR: ..."));
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/host/abi/host_abi.h"
#include "host/core/step_exit.h"
#include "host/core/step_runner.h"
#include "host/testkit/service_spy.h"

namespace host::testkit {

class TestHost {
  public:
    TestHost();  // a fresh run: empty log, default options, no macro variables, preset store
    ~TestHost();
    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

    HostObject* object();
    ServiceSpy& spy() { return spy_; }

    // Runs body as one procedure step: a hostExitStep inside it ends the step
    // with its status, the termination callback runs once, the step's pools go.
    StepResult runStep(const std::function<void()>& body, const std::string& statementText = "");

    // Between steps the host keeps a step's records and pools ready, so module
    // code can also be called outside runStep (a hostExitStep there throws
    // host::StepExit, which the test may expect).
    std::vector<std::string> log() const;
    bool logContains(std::string_view text) const;
    void setOption(const std::string& name, const std::string& value);

  private:
    ServiceSpy spy_;
};

}  // namespace host::testkit

// Output delivery inside a procedure step of the in-process host: output
// initialisation through the service table, requests, and the listing and
// report written when the step ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/core/run_config.h"
#include "host/core/service_table.h"
#include "host/out/output_objects.h"
#include "host/testkit/test_host.h"
#include "host/text/string_object.h"

namespace {

// Runs whole procedure steps in a test host and checks the files they leave behind. The
// initialisation function comes from the service table and gives the step a root object; a manager
// is created from that root and asked for one good and one bad text line. The listing and report
// are read only after runStep returns, since they are written when the step ends. Later steps on
// the same host cover initialisation outside a step and a step without output.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

OutputRequestArg entry(uint16_t p, uint8_t tag) {
    OutputRequestArg e{};
    e.property = p;
    e.tag = tag;
    return e;
}

TEST(StepOutput, ServiceInitialisesTheHandleAndTheStepWritesTheReport) {
    auto dir =
        std::filesystem::temp_directory_path() / ("hostout_step_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    host::testkit::TestHost host;
    host::runConfig().outDir = dir.string();
    host::runConfig().programName = "steps";
    host::runConfig().quiet = true;

    // Initialisation gets just the address of this struct and leaves the root in its first member;
    // the test fills in the manager itself.
    struct Handle {
        OutputObject* root;
        OutputObject* manager;
    } handle{};
    auto init = reinterpret_cast<hostOutputInit_t*>(
        host::serviceEntry(hostOutputInit_ext, hostOutputInit_slot));
    ASSERT_NE(init, nullptr);
    auto r = host.runStep([&] {
        // An ASSERT that fails in here leaves only the lambda, so the checks after runStep still
        // run.
        ASSERT_EQ(init(&handle, 0), 0);
        ASSERT_NE(handle.root, nullptr);
        OutputRequestArg create[2] = {entry(kPropClassName, kTagCountedText),
                                      entry(kPropCreatedObject, kTagObject)};
        create[0].text = "manager";
        // Counted without the terminating zero: "manager" has 7 characters.
        create[0].text_length = 7;
        ASSERT_EQ(host::out::invoke_object(handle.root, nullptr, kMethodCreate, 2, create), 0);
        handle.manager = static_cast<OutputObject*>(create[1].value.ptr);
        OutputRequestArg line[1] = {entry(kPropTitleText, kTagString)};
        line[0].value.ptr = host::text::makeString("Model fitted <quickly> & well.");
        ASSERT_EQ(host::out::invoke_object(handle.manager, nullptr, kMethodTextLine, 1, line), 0);
        // A bad request is logged through the host's log.
        EXPECT_LT(host::out::invoke_object(handle.manager, nullptr, kMethodTextLine, 0, nullptr),
                  0);
    });
    // The rejected request logs an error but does not change the status of the step.
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(host.logContains(
        "ERROR: Output request 358 on the output manager: property 577 is required but missing."));
    std::string lst = read_file(dir / "steps.lst");
    std::string html = read_file(dir / "steps.html");
    // The same line is plain in the listing and escaped in the report, where < becomes &lt; and &
    // becomes &amp;.
    EXPECT_NE(lst.find("Model fitted <quickly> & well.\n"), std::string::npos) << lst;
    EXPECT_NE(html.find("<p class=\"text\">Model fitted &lt;quickly&gt; &amp; well.</p>"),
              std::string::npos)
        << html;
    // Outside a step there is no session: initialisation fails cleanly.
    EXPECT_LT(init(&handle, 0), 0);
    // A step that publishes nothing writes no files.
    auto quiet_dir = dir / "none";
    // Set between steps, so the next step works with a folder in which the first one left nothing.
    host::runConfig().outDir = quiet_dir.string();
    EXPECT_EQ(host.runStep([&] { ASSERT_EQ(init(&handle, 0), 0); }).status, 0);
    EXPECT_FALSE(std::filesystem::exists(quiet_dir / "steps.lst"));
    EXPECT_FALSE(std::filesystem::exists(quiet_dir / "steps.html"));
    std::filesystem::remove_all(dir);
}

}  // namespace

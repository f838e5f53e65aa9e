/*
 * Puts the host's shared state into a known condition for a test and runs step bodies against it.
 * The constructor resets options, macro variables, the store and the pools, then opens step
 * records so that module code can run before the first step. runStep closes that in-between state,
 * hands the body to host::runStep and opens records again afterwards.
 */
#include "host/testkit/test_host.h"

#include <filesystem>

#include "host/core/run_config.h"

#include "host/core/host_runtime.h"
#include "host/core/log.h"
#include "host/core/macro_vars.h"
#include "host/core/name_value_store.h"
#include "host/core/pool.h"
#include "host/core/system_options.h"
#include "host/messages/catalogue.h"
#include "host/text/string_object.h"

namespace host::testkit {

TestHost::TestHost() {
    // Steps of tests never write into the source tree: output goes to a
    // scratch folder unless the test chose one.
    if (runConfig().outDir == RunConfig().outDir)
        runConfig().outDir = (std::filesystem::temp_directory_path() / "ovr-testkit-out").string();
    msg::loadHostCatalogues();
    hostLog().open("");
    systemOptions() = SystemOptions();
    macroVariables().clear();
    nameValueStore().reset();
    setPoolSettings({});
    resetAllocationFailureCount();
    beginStepRecords();
}

// The spy comes off first, so the real entries are back before records, pools and strings are
// released.
TestHost::~TestHost() {
    spy_.uninstall();
    clearStepRecords();
    destroyStepPools();
    text::releaseAllStrings();
}

HostObject* TestHost::object() { return hostObject(); }

StepResult TestHost::runStep(const std::function<void()>& body, const std::string& statementText) {
    clearStepRecords();
    destroyStepPools();
    // The two pointers the runner passes are ignored; the body reaches the host through object().
    StepResult r = host::runStep("TEST", statementText, [&](void*, void*) { body(); });
    beginStepRecords();
    return r;
}

std::vector<std::string> TestHost::log() const { return hostLog().lines(); }

bool TestHost::logContains(std::string_view text) const {
    for (const std::string& l : hostLog().lines())
        if (l.find(text) != std::string::npos) return true;
    return false;
}

void TestHost::setOption(const std::string& name, const std::string& value) {
    systemOptions().set(name, value);
    // The log keeps its own debug switch, so it is updated along with the option. Any non-empty
    // value turns it on, even "0".
    if (upperAscii(name) == "DEBUG") hostLog().setDebug(!value.empty());
}

}  // namespace host::testkit

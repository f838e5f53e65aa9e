// The module loader against a good stand-in module and one faulty library
// per check, and a whole step through a loaded module.
#include <gtest/gtest.h>

#include "host/core/host_runtime.h"
#include "host/core/log.h"
#include "host/core/macro_vars.h"
#include "host/core/module_loader.h"
#include "host/core/step_runner.h"

using namespace host;

namespace {

std::string fixture(const std::string& dir) {
    return std::string(OVR_FIXTURE_DIR) + "/" + dir + "/libovrkorvl.so";
}

}  // namespace

// The release text travels from the first word of the record that the fixture's qxvercn1 fills.
TEST(Loader, AcceptsAGoodModuleAndKeepsItsMainEntry) {
    std::string error;
    int context = 0;
    auto m = openModule(fixture("good"), "ovrkorvl", &context, &error);
    ASSERT_TRUE(m.has_value()) << error;
    EXPECT_NE(m->main, nullptr);
    EXPECT_EQ(m->releaseText, "fixture release");
    EXPECT_EQ(m->image->magic, kImageMagic);
}

// Each directory holds the fixture built with one defect, except "nowhere", which stands for a
// library that cannot be opened. Matching on part of the message shows that the intended check
// refused it, not an earlier one.
TEST(Loader, RefusesEachFaultWithAReason) {
    struct Case {
        const char* dir;
        const char* reason;
    } cases[] = {
        {"badtag", "wrong tag"},
        {"badmagic", "wrong magic number"},
        {"badname", "names another module"},
        {"noexport", "does not export duz_main"},
        {"nowhere", "cannot load"},
    };
    for (const Case& c : cases) {
        std::string error;
        auto m = openModule(fixture(c.dir), "ovrkorvl", nullptr, &error);
        EXPECT_FALSE(m.has_value()) << c.dir;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.dir << ": " << error;
    }
}

// The path "../ovrkorvl" ends in a known name and must still be refused. Procedure names match in
// any case, as "korvel" and "Peltrax" show.
TEST(Loader, OnlyAllowListedNamesAndProceduresAreKnown) {
    std::string error;
    EXPECT_EQ(loadModule("libc", &error), nullptr);
    EXPECT_NE(error.find("not a module this host loads"), std::string::npos);
    EXPECT_EQ(loadModule("../ovrkorvl", &error), nullptr);
    EXPECT_EQ(moduleForProcedure("korvel").value_or(""), "ovrkorvl");
    EXPECT_EQ(moduleForProcedure("Peltrax").value_or(""), "ovrpeltr");
    EXPECT_FALSE(moduleForProcedure("means").has_value());
}

TEST(Loader, AStepRunsThroughTheLoadedMainEntry) {
    setModuleDirectoryForTests(std::string(OVR_FIXTURE_DIR) + "/good");
    std::string error;
    const LoadedModule* m = loadModule("ovrkorvl", &error);
    ASSERT_NE(m, nullptr) << error;
    EXPECT_EQ(loadModule("ovrkorvl", &error), m);  // loaded once
    hostLog().open("");
    // The fixture reads this through the macro variable service and passes it to hostExitStep, so
    // 1012 has to come back as the step's status. FIXTURE_RETURN is not set here, so the main
    // entry exits instead of returning.
    macroVariables().setNumber("FIXTURE_STATUS", 1012);
    StepResult r = runStep("KORVEL", "korvel;",
                           [&](void* task, void* record) { m->main(task, record, 0, 0); });
    EXPECT_EQ(r.status, 1012);
    const auto lines = hostLog().lines();
    // Comparing the whole log also proves that the termination callback ran exactly once, after
    // the main entry's line.
    EXPECT_EQ(lines,
              (std::vector<std::string>{"fixture main ran", "fixture termination status 1012"}));
    // The fixture sets this flag for each extension it calls through, which shows that the calls
    // went by the service tables.
    EXPECT_EQ(hostObject()->extension_used[39], 1);
    // Variables and the module directory outlive the test, so both are reset for the tests that
    // follow.
    macroVariables().clear();
    setModuleDirectoryForTests("");
}

// Registration with the item-store bridge and the hand-over after a fit,
// through a stand-in bridge module that logs every call it receives.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/host/host_context.h"
#include "host/core/module_loader.h"
#include "host/core/run_config.h"
#include "host/testkit/test_host.h"
#include "peltrax/driver/driver.h"
#include "peltrax/driver/peltrax_main.h"
#include "peltrax/driver/stages.h"

namespace ovr::peltrax {
namespace {

std::string data_dir() {
    static const std::string dir = [] {
        const auto p = std::filesystem::temp_directory_path() / "ovr-peltrax-item-store";
        std::filesystem::create_directories(p);
        std::ofstream d(p / "d.csv");
        d << "g,x,y\n";
        // Rows 0 to 3 get g=1 and rows 4 to 7 get g=2, so the table is already in the order that
        // BY g needs and yields exactly two groups.
        for (int i = 0; i < 8; ++i) d << (i < 4 ? 1 : 2) << ',' << i << ',' << (i % 3) << '\n';
        return p.string();
    }();
    return dir;
}

// Static storage, because the inference stub stores pointers to it in the hand-over record, and
// these must outlive the stub's call.
double g_solution[4] = {1.5, 2, 3, 4};

class ItemStore : public ::testing::Test {
  protected:
    void SetUp() override {
        host::runConfig().dataDir = data_dir();
        host::setModuleDirectoryForTests(OVR_FAKE_BRIDGE_DIR);
        PeltraxStages& st = peltrax_stages();
        // The defaults go in first and the stubs on top; the other way round this assignment would
        // wipe the stubs.
        st = default_stages();
        st.estimate_model = [](PelFitContext* ctx) {
            // The bridge logs this as "typed 25 ... first 0.75". The second BY group has y = 1, 2,
            // 0, 1 with mean 1, so 0.75 there shows that the value comes from the fit context and
            // not from the data.
            ctx->mean_response = 0.75;
            return 0;
        };
        route_groups_to_estimate_model(st);
        st.init_inference = [](PelFitContext*, PelHandoverRecord* r) {
            *r = PelHandoverRecord{};
            r->solution = g_solution;
            r->covariance = g_solution;
        };
    }
    void TearDown() override {
        host::setModuleDirectoryForTests("");
        // The stage table is shared by all tests in the process, and some tests replace entries in
        // it; without this reset a replaced stage would leak into the next test.
        peltrax_stages() = default_stages();
    }
    std::vector<std::string> run(const std::string& text, int* status) {
        host::testkit::TestHost h;
        bind_host(h.object(), nullptr);
        *status = h.runStep([] { peltrax_main(nullptr, nullptr, 0, 0); }, text).status;
        std::vector<std::string> calls;
        for (const std::string& line : h.log()) {
            const auto at = line.find("bridge: ");
            // The tag is eight characters long including its blank, so only the text of the call
            // itself is kept.
            if (at != std::string::npos) calls.push_back(line.substr(at + 8));
            // Either wording yields the same marker, and a line holding both still adds one entry,
            // so the number of markers equals the number of refused lines.
            if (line.find("[505-388]") != std::string::npos || line.find("cannot store or score") != std::string::npos)
                calls.push_back("505/388");
        }
        return calls;
    }
};

TEST_F(ItemStore, StoreHandsTheFitOverOncePerGroup) {
    int status = -1;
    const std::vector<std::string> calls = run("peltrax data=d; by g; model y = x; store out=s1;", &status);
    EXPECT_EQ(status, 0);
    // The data pass hands over the group's means (items 13 to 15) before the fit.
    const std::vector<std::string> group = {"begin group", "item 13", "item 14", "item 15", "item 3", "item 6",
                                            "typed 25 count 1 first 0.75", "store dist 1 link 1 seed 0"};
    std::vector<std::string> want = {"entry", "title -1 PROC PELTRAX"};
    // The step-level calls appear once and the eight group calls twice: 2 + 2 * 8 + 1 = 19
    // entries. Comparing whole vectors also catches extra or reordered calls.
    for (int g = 0; g < 2; ++g) want.insert(want.end(), group.begin(), group.end());
    want.push_back("close 0");
    EXPECT_EQ(calls, want);
}

// Kenward-Roger degrees of freedom hand over their terms (item 21) and the
// per-effect degrees of freedom (item 18), and finish the terms after the store.
TEST_F(ItemStore, KenwardRogerHandsOverItsTerms) {
    int status = -1;
    const std::vector<std::string> calls = run("peltrax data=d; model y = x / ddfm=kr; store out=s1;", &status);
    EXPECT_EQ(status, 0);
    // Without a BY statement there is a single group. The terms of item 21 must be finished after
    // the store call but before the bridge closes.
    const std::vector<std::string> want = {"entry",   "title -1 PROC PELTRAX",       "begin group",
                                           "item 13", "item 14", "item 15", "item 3",  "item 6",
                                           "typed 25 count 1 first 0.75",        "item 21",
                                           "item 18", "store dist 1 link 1 seed 0", "finish 21",
                                           "close 0"};
    EXPECT_EQ(calls, want);
}

// The response profile holds the level proportions of a CLASS response
// whether or not a FREQ variable weighs the observations: y takes 0, 1, 2 on
// 3, 3 and 2 of the eight rows (FREQ x weighs them 9, 12 and 7 of 28).
TEST_F(ItemStore, ResponseProfileOfACategoricalResponse) {
    const struct {
        const char* text;
        const char* profile;
    } cases[] = {
        {"peltrax data=d; class y; model y = x / dist=multinomial; store out=s1;", "typed 25 count 3 first 0.375"},
        {"peltrax data=d; class y; model y = x / dist=multinomial link=glogit; store out=s1;",
         "typed 25 count 3 first 0.375"},
        {"peltrax data=d; class y; model y = x / dist=multinomial; freq x; store out=s1;",
         "typed 25 count 3 first 0.321429"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        int status = -1;
        const std::vector<std::string> calls = run(c.text, &status);
        // Statuses below 1012 are tolerated here, since only the profile matters; the refusal test
        // expects 1012 or more.
        EXPECT_LT(status, 1012);
        EXPECT_NE(std::find(calls.begin(), calls.end(), c.profile), calls.end());
    }
}

// Without DDF= the effects' degrees of freedom of the fit go to the store.
TEST_F(ItemStore, EffectDegreesOfFreedomOfTheFit) {
    // Static, so the lambda can name it without a capture and the pointer left in the record stays
    // valid after the stage returns.
    static double df[2] = {6, 6};
    peltrax_stages().init_inference = [](PelFitContext*, PelHandoverRecord* r) {
        *r = PelHandoverRecord{};
        r->solution = g_solution;
        r->covariance = g_solution;
        r->df_source = df;
    };
    int status = -1;
    const std::vector<std::string> calls =
        run("peltrax data=d; class g; model y = x; random intercept / subject=g; store out=s1;", &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(std::find(calls.begin(), calls.end(), "item 18"), calls.end());
}

TEST_F(ItemStore, UnsupportedDistributionIsRefusedPerStatementKind) {
    int status = -1;
    const std::vector<std::string> calls = run("peltrax data=d; model y = x / dist=t; store out=s1; code;", &status);
    EXPECT_GE(status, 1012);
    // One refusal comes from STORE and one from CODE. No group is begun and nothing is stored, yet
    // the bridge is still closed.
    const std::vector<std::string> want = {"entry", "title -1 PROC PELTRAX", "505/388", "505/388", "close 0"};
    EXPECT_EQ(calls, want);
}

TEST_F(ItemStore, NofitClosesTheBridgeAfterItsNotes) {
    int status = -1;
    const std::vector<std::string> calls = run("peltrax data=d nofit; model y = x; store out=s1;", &status);
    EXPECT_EQ(status, 0);
    // With NOFIT neither the title nor a group reaches the bridge; it is entered and closed, and
    // the step still succeeds.
    const std::vector<std::string> want = {"entry", "close 0"};
    EXPECT_EQ(calls, want);
}

TEST_F(ItemStore, MissingBridgeIsLoggedAndTheStepGoesOn) {
    host::setModuleDirectoryForTests("/nonexistent");
    // The host is built here and not through run, because the check needs the host's log itself
    // and run returns only the bridge calls.
    host::testkit::TestHost h;
    bind_host(h.object(), nullptr);
    peltrax_stages().estimate_model = [](PelFitContext*) { return 0; };
    const int status = h.runStep([] { peltrax_main(nullptr, nullptr, 0, 0); },
                                 "peltrax data=d; model y = x; store out=s1;")
                           .status;
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(h.logContains("Failed to load ovrlmrbr bridge."));
}

}  // namespace
}  // namespace ovr::peltrax

// Which value of a binary CLASS response is the event: the first level by
// default, the last with EVENT=LAST, the one EVENT='value' names, and with
// DESCENDING the first of the turned-round order. The logit fit of the
// other event has every coefficient negated and the same standard errors
// and -2 log likelihood; the fit of event 1 is R's glm
// (examples/tests/reference/peltrax_glm_reference.csv). The Response
// Profile's note names the event modelled. An EVENT= value that is not a
// level stops the group with its message.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::load_table;
using examples_test::Table;

double ref(const std::string& quantity, const std::string& name) {
    static const std::map<std::string, double> all = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_glm_reference.csv"});
    return examples_test::reference_value(all, "binary", quantity, name);
}

examples_test::ProgramRuns& runs() { return examples_test::program_runs("ovr_peltrax_events"); }

using examples_test::table_number;
double number(const Table& t, std::size_t row, const std::string& column) { return table_number(t, row, column); }

std::string log_of(const fs::path& out) {
    std::ifstream in(out / (out.filename().string() + ".log"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(PeltraxBinaryEvent, TheNamedLevelIsModelled) {
    const struct {
        const char* option;
        double sign;  // +1: event 1 modelled, -1: event 0
    } cases[] = {
        {"", -1},  // the first level, 0
        {"(event='1')", 1},
        {"(event='0')", -1},
        {"(event=last)", 1},
        {"(event=first)", -1},
        {"(descending)", 1},
        {"(desc event=first)", 1},
    };
    const char* rows[] = {"(Intercept)", "grpa", "grpb", "x"};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        const std::string program = std::string("proc peltrax data=glmcounts; class grp event; model event") +
                                    c.option + " = grp x / dist=binary solution; nloptions absgconv=1e-10 gconv=0; run;";
        int status = 0;
        const fs::path out = runs().run("event" + std::to_string(n++), program, &status);
        ASSERT_EQ(status, 0) << "see " << out;
        const Table pe = load_table(out / "s1_parameterestimates.csv");
        ASSERT_TRUE(pe.exists);
        ASSERT_EQ(pe.rows.size(), 5u);
        for (std::size_t i = 0, r = 0; i < 5; ++i) {
            if (pe.cell(i, "grp") == "c") continue;
            SCOPED_TRACE(rows[r]);
            EXPECT_NEAR(number(pe, i, "Estimate"), c.sign * ref("estimate", rows[r]), 1e-6);
            EXPECT_NEAR(number(pe, i, "StdErr"), ref("stderr", rows[r]), 1e-6);
            ++r;
        }
        const Table fit = load_table(out / "s1_fitstatistics.csv");
        ASSERT_TRUE(fit.exists);
        EXPECT_NEAR(number(fit, 0, "Value"), ref("m2ll", ""), 1e-6);
        const std::string note = c.sign > 0 ? "The modelled probability is that of event='1'."
                                            : "The modelled probability is that of event='0'.";
        EXPECT_NE(log_of(out).find(note), std::string::npos) << log_of(out);
    }
}

TEST(PeltraxBinaryEvent, AValueThatIsNoLevelStopsTheGroup) {
    int status = 0;
    const fs::path out = runs().run(
        "no_level", "proc peltrax data=glmcounts; class event; model event(event='7') = x / dist=binary; run;",
        &status);
    EXPECT_EQ(status, ::host::cli::kExitStepFailed) << "see " << out;
    EXPECT_NE(log_of(out).find("The EVENT= value 7 is not a level of the response."), std::string::npos)
        << log_of(out);
    EXPECT_FALSE(fs::exists(out / "s1_parameterestimates.csv"));
}

}  // namespace

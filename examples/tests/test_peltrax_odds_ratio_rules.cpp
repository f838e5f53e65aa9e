// MODEL ODDSRATIO, or the PROC statement's, forms odds ratios only where exp
// of a difference is one: under a logit link and without constructed fixed
// effects. Otherwise the request is dropped with its note, and no OddsRatios
// table is written. The PROC statement's request gives the table of the
// MODEL option.
#include <gtest/gtest.h>

#include <string>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

struct Case {
    const char* name;
    const char* proc;      // PROC statement options
    const char* model;     // the MODEL statement and what precedes it after CLASS
    const char* message;   // nullptr: the table has rows
};

TEST(PeltraxOddsRatioRules, OnlyLogitsWithoutConstructedEffectsGiveOddsRatios) {
    const Case cases[] = {
        {"logit", "", "  model event(event='1') = grp x / dist=binary oddsratio;\n", nullptr},
        {"proc_logit", " oddsratio", "  model event(event='1') = grp x / dist=binary;\n", nullptr},
        {"proc_logit_or", " or", "  model event(event='1') = grp x / dist=binary;\n", nullptr},
        {"probit", "", "  model event(event='1') = grp x / dist=binary link=probit oddsratio;\n",
         "Odds and odds ratios need a logit link"},
        {"proc_probit", " oddsratios", "  model event(event='1') = grp x / dist=binary link=probit;\n",
         "Odds and odds ratios need a logit link"},
        {"poisson", "", "  model count = grp x / dist=poisson oddsratio;\n", "Odds and odds ratios need a logit link"},
        {"spline", "", "  effect sp = spline(x);\n  model event(event='1') = grp sp / dist=binary oddsratio;\n",
         "A fixed effect has constructed columns"},
    };
    examples_test::Table model_option;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const examples_test::ProgramRun r =
            examples_test::program_runs("ovr_peltrax_odds_ratio_rules")
                .once(c.name, std::string("proc peltrax data=glmcounts") + c.proc + ";\n  class grp;\n" + c.model +
                                  "run;\n");
        const examples_test::Table t = examples_test::load_table(r.out / "s1_oddsratios.csv");
        ASSERT_LE(r.status, ::host::cli::kExitWarnings) << r.log;
        if (c.message == nullptr) {
            ASSERT_TRUE(t.exists) << r.log;
            EXPECT_GE(t.rows.size(), 2u);
            if (!model_option.exists) model_option = t;
            EXPECT_EQ(t.rows, model_option.rows);
        } else {
            EXPECT_FALSE(t.exists) << r.log;
            EXPECT_NE(r.log.find(c.message), std::string::npos) << r.log;
        }
        // Fixed effects are estimated whatever happens to the request.
        EXPECT_TRUE(examples_test::load_table(r.out / "s1_parameterestimates.csv").exists) << r.log;
    }
}

}  // namespace

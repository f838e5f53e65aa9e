// The denominator-df methods of PELTRAX fits.
//
// DDFM=BETWITHIN, chosen or by default: each fixed effect
// takes the between-subject or the within-subject df of the split of the
// residual df, the same df as nlme's lme gives for one level of subjects
// (examples/tests/reference/peltrax_betwithin_reference.{R,csv}); the
// ESTIMATE and LSMEANS rows of an effect take its df. A single unstructured
// R-side block gives every effect the between-subject df (hand-counted: 27
// subjects less the intercept and Sex, 25). R-side statements with SUBJECT=
// and no G-side statement default to BETWITHIN; G-side ones to CONTAIN.
//
// METHOD=LAPLACE and QUAD form no derivatives of the marginal variance, so
// DDFM=SATTERTHWAITE, KENWARDROGER and KENWARDROGER2 are refused at the
// statements (status 3000, no tables); the other methods fit.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace ex = examples_test;
namespace fs = std::filesystem;

double nlme_df(const std::string& model, const std::string& effect) {
    return ex::reference_in(fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_betwithin_reference.csv", model,
                            "dendf", effect);
}

struct Case {
    const char* name;
    const char* program;            // one PROC PELTRAX step
    const char* reference;          // model of the reference file, or "" for `own`
    std::vector<const char*> effects;
    std::vector<double> own;        // hand-counted df where no reference applies
    const char* method;             // the DDFM row of ModelInfo
};

const std::vector<Case> kCases = {
    {"splitplot",
     "proc peltrax data=splitplot_balanced;\n  class wp A B;\n  model y = A B A*B / ddfm=bw;\n"
     "  random intercept / subject=wp;\n  lsmeans B;\n  estimate 'A1-A2' A 1 -1 0;\nrun;\n",
     "splitplot", {"A", "B", "A*B"}, {}, "Between-Within"},
    {"orthodont",
     "proc peltrax data=orthodont;\n  class Subject Sex;\n  model distance = age Sex age*Sex / ddfm=betwithin;\n"
     "  random intercept / subject=Subject;\nrun;\n",
     "orthodont", {"age", "Sex", "age*Sex"}, {}, "Between-Within"},
    {"cbpp_laplace",
     "proc peltrax data=cbpp method=laplace;\n  class herd period;\n  model incidence/size = period / ddfm=bw;\n"
     "  random intercept / subject=herd;\nrun;\n",
     "cbpp", {"period"}, {}, "Between-Within"},
    {"rside_cs",
     "proc peltrax data=orthodont;\n  class Subject Sex;\n  model distance = age Sex / ddfm=bw;\n"
     "  random _residual_ / subject=Subject type=cs;\nrun;\n",
     "orthodont_cs", {"age", "Sex"}, {}, "Between-Within"},
    {"rside_cs_default",
     "proc peltrax data=orthodont;\n  class Subject Sex;\n  model distance = age Sex;\n"
     "  random _residual_ / subject=Subject type=cs;\nrun;\n",
     "orthodont_cs", {"age", "Sex"}, {}, "Between-Within"},
    {"rside_un",
     "proc peltrax data=orthodont;\n  class Subject Sex;\n  model distance = age Sex age*Sex / ddfm=bw;\n"
     "  random _residual_ / subject=Subject type=un;\nrun;\n",
     "", {"age", "Sex", "age*Sex"}, {25, 25, 25}, "Between-Within"},
    {"gside_default",
     "proc peltrax data=splitplot_balanced;\n  class wp A B;\n  model y = A B A*B;\n"
     "  random intercept / subject=wp;\nrun;\n",
     "", {"A", "B", "A*B"}, {18, 18, 18}, "Containment"},
};

bool names_method(const ex::Table& info, const std::string& method) {
    for (const auto& row : info.rows)
        for (const std::string& cell : row)
            if (ex::trim(cell) == method) return true;
    return false;
}

TEST(PeltraxBetWithin, DenominatorDfByDesign) {
    std::string text;
    for (const Case& c : kCases) text += c.program;
    const ex::ProgramRun r = ex::program_runs("ovr_peltrax_ddfm").once("betwithin", text);
    const std::vector<int> statuses = ex::step_statuses(r.log);
    ASSERT_EQ(statuses.size(), kCases.size()) << r.log;
    for (size_t i = 0; i < kCases.size(); ++i) {
        const Case& c = kCases[i];
        SCOPED_TRACE(c.name);
        const int step = int(i) + 1;
        EXPECT_LE(statuses[i], ::host::cli::kExitWarnings);
        EXPECT_TRUE(names_method(ex::step_table(r.out, step, "modelinfo"), c.method));
        const ex::Table t = ex::step_table(r.out, step, "tests3");
        ASSERT_EQ(t.rows.size(), c.effects.size());
        for (size_t e = 0; e < c.effects.size(); ++e) {
            const double want = *c.reference ? nlme_df(c.reference, c.effects[e]) : c.own[e];
            EXPECT_EQ(ex::trim(t.cell(e, "Effect")), c.effects[e]);
            EXPECT_EQ(ex::table_number(t, e, "DenDF"), want) << c.effects[e];
        }
    }
    // The LS-means of B and the estimate over A take their effects' df.
    const ex::Table lsm = ex::step_table(r.out, 1, "lsmeans");
    ASSERT_EQ(lsm.rows.size(), 3u);
    for (size_t k = 0; k < 3; ++k) EXPECT_EQ(ex::table_number(lsm, k, "DF"), nlme_df("splitplot", "B"));
    const ex::Table est = ex::step_table(r.out, 1, "estimates");
    ASSERT_EQ(est.rows.size(), 1u);
    EXPECT_EQ(ex::table_number(est, 0, "DF"), nlme_df("splitplot", "A"));
}

TEST(PeltraxDdfm, IntegralMethodsRefuseSatterthwaiteAndKenwardRoger) {
    struct Step {
        const char* method;
        const char* ddfm;
        bool refused;
    };
    std::vector<Step> steps;
    for (const char* m : {"laplace", "quad"}) {
        for (const char* d : {"satterthwaite", "kr", "kr2"}) steps.push_back({m, d, true});
        for (const char* d : {"contain", "bw", "residual", "none"}) steps.push_back({m, d, false});
    }
    std::string text;
    for (const Step& s : steps)
        text += std::string("proc peltrax data=cbpp method=") + s.method +
                ";\n  class herd period;\n  model incidence/size = period / ddfm=" + s.ddfm +
                ";\n  random intercept / subject=herd;\nrun;\n";
    const ex::ProgramRun r = ex::program_runs("ovr_peltrax_integral_ddfm").once("integral_ddfm", text);
    const std::vector<int> statuses = ex::step_statuses(r.log);
    ASSERT_EQ(statuses.size(), steps.size()) << r.log;
    const std::string refused = "ERROR: DDFM=SATTERTHWAITE, KENWARDROGER and KENWARDROGER2 are not available with METHOD=";
    EXPECT_EQ(ex::count_of(r.log, refused + "LAPLACE"), 3u) << r.log;
    EXPECT_EQ(ex::count_of(r.log, refused + "QUAD"), 3u) << r.log;
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(std::string(steps[i].method) + " " + steps[i].ddfm);
        const ex::Table tests = ex::step_table(r.out, int(i) + 1, "tests3");
        if (steps[i].refused) {
            EXPECT_EQ(statuses[i], 3000);
            EXPECT_FALSE(tests.exists);
            EXPECT_FALSE(ex::step_table(r.out, int(i) + 1, "modelinfo").exists);
        } else {
            EXPECT_LE(statuses[i], ::host::cli::kExitWarnings);
            EXPECT_TRUE(tests.exists);
        }
    }
}

}  // namespace

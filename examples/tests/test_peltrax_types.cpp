// Every TYPE= keyword and spatial kind of the RANDOM statement, G-side and
// R-side on the orthodontic growth data: a structure whose elements the fit
// cannot form (ARMAH(1,1), GANTE, SP(LINPOW)) is refused at statement time
// with status 3000, and no other keyword leaves a structure without
// parameters. TYPE=LIN, RSMOOTH and PSPLINE need inputs of their own and
// have examples of their own (peltrax_spatial.ovr, peltrax_smooth.ovr); the
// direct products have peltrax_products.ovr.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"

namespace {

TEST(PeltraxTypes, EveryKeywordFitsWithParametersOrIsRefused) {
    const std::vector<std::string> refused = {"armah(1,1)", "gante(1)", "sp(linpow)(age)"};
    const std::vector<std::string> types = {
        "vc",           "simple",      "cs",           "compound",     "un",           "unstructured",
        "ar(1)",        "autoreg(1)",  "arh(1)",       "toep",         "toeplitz",     "sp(pow)(age)",
        "sp(sph)(age)", "sp(exp)(age)", "sp(gau)(age)", "sp(linear)(age)", "sp(linl)(age)", "sp(linlog)(age)",
        "sp(powa)(age)", "sp(powera)(age)", "sp(mathsw)(age)", "sp(mat)(age)", "sp(lear)(age)", "arma(1,1)",
        "fa(1)",        "fa0(1)",      "fa1(1)",       "hf",           "huynh",        "feldt",
        "csh",          "toeph",       "ante(1)",      "unr",          "chol",         "cholesky",
        "root",         "armah(1,1)",  "gante(1)",     "sp(linpow)(age)"};
    examples_test::ProgramRuns& runs = examples_test::program_runs("ovr_peltrax_types");
    int at = 0;
    for (const bool r_side : {false, true})
        for (const std::string& t : types) {
            const bool spatial = t.rfind("sp(", 0) == 0;
            const std::string statement = r_side    ? "random _residual_ / subject=Subject type=" + t + ";"
                                          : spatial ? "random intercept / subject=Subject type=" + t + ";"
                                                    : "random intercept age / subject=Subject type=" + t + ";";
            SCOPED_TRACE(statement);
            const std::string text = "proc peltrax data=orthodont;\n  class Subject Sex;\n  model distance = age Sex;\n  " +
                                     statement + "\nrun;\n";
            const examples_test::ProgramRun run = runs.once("type" + std::to_string(at++), text);
            const std::vector<int> statuses = examples_test::step_statuses(run.log);
            ASSERT_EQ(statuses.size(), 1u) << run.log;
            EXPECT_EQ(run.log.find("has no parameters"), std::string::npos);
            const bool refuse = std::find(refused.begin(), refused.end(), t) != refused.end();
            if (refuse) {
                EXPECT_EQ(statuses[0], 3000);
                EXPECT_NE(run.log.find("does not take this order or parameter"), std::string::npos);
            } else {
                EXPECT_LT(statuses[0], 3000) << run.log;
            }
        }
}

}  // namespace

// The PELTRAX example of level weights under adaptive quadrature
// (examples/peltrax_quad_weights.ovr) runs through the whole host. Herd
// weights (WEIGHT= of RANDOM) and observation weights (OBSWEIGHT=) agree with
// the weighted marginal likelihood written out in R
// (examples/tests/reference/peltrax_quad_weights_reference.{R,csv}: seven
// adaptive Gauss-Hermite points, nlminb, standard errors from numDeriv's
// Hessian): -2 log likelihood, estimates and standard errors. Weights that
// are all 1 give the unweighted fit, and whole herd weights the fit of the
// herds repeated as often.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::Table;

double number(const Table& t, std::size_t row, const std::string& column) {
    return examples_test::table_number(t, row, column);
}

struct Case {
    int step;
    const char* model;
};

class PeltraxQuadWeights : public ::testing::TestWithParam<Case> {};

TEST_P(PeltraxQuadWeights, AgreesWithTheWeightedMarginalLikelihoodWrittenOutInR) {
    const Case& c = GetParam();
    const fs::path file = fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_quad_weights_reference.csv";
    const auto want = [&](const std::string& quantity, const std::string& name = "") {
        return examples_test::reference_in(file, c.model, quantity, name);
    };
    const fs::path out = examples_test::example_output("peltrax_quad_weights");
    const Table conv = examples_test::step_table(out, c.step, "convergencestatus");
    ASSERT_TRUE(conv.exists);
    EXPECT_EQ(conv.cell(0, "Status"), "0") << conv.cell(0, "Reason");

    const Table fit = examples_test::step_table(out, c.step, "fitstatistics");
    ASSERT_TRUE(fit.exists);
    EXPECT_NEAR(number(fit, 0, "Value"), want("neg2loglik"), 1e-9 * want("neg2loglik"));

    const std::vector<std::string> names = {"Intercept", "period1", "period2", "period3"};
    const Table pe = examples_test::step_table(out, c.step, "parameterestimates");
    ASSERT_TRUE(pe.exists);
    ASSERT_EQ(pe.rows.size(), names.size() + 1);
    for (std::size_t r = 0; r < names.size(); ++r) {
        SCOPED_TRACE(names[r]);
        EXPECT_NEAR(number(pe, r, "Estimate"), want("estimate", names[r]), 2e-5);
        EXPECT_NEAR(number(pe, r, "StdErr"), want("stderr", names[r]), 1e-4 * want("stderr", names[r]));
    }
    const Table cp = examples_test::step_table(out, c.step, "covparms");
    ASSERT_TRUE(cp.exists);
    ASSERT_EQ(cp.rows.size(), 1u);
    const double s2 = want("estimate", "s2"), se = want("stderr", "s2");
    EXPECT_NEAR(number(cp, 0, "Estimate"), s2, 2e-5);
    EXPECT_NEAR(number(cp, 0, "StdErr"), se, 1e-4 * se);
}

INSTANTIATE_TEST_SUITE_P(Weights, PeltraxQuadWeights,
                         ::testing::Values(Case{1, "herd_obs"}, Case{2, "herd"}, Case{3, "obs"}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.model); });

// Weights that are all 1 give the unweighted fit, and whole herd weights the
// fit of the herds repeated as often as their weight (each copy a herd of its
// own): the same -2 log likelihood, estimates and standard errors.
TEST(PeltraxQuadWeights, UnitWeightsAndWholeHerdWeightsGiveTheirUnweightedFits) {
    const fs::path out = examples_test::example_output("peltrax_quad_weights");
    const auto near = [](double a, double b, double tol) { return std::fabs(a - b) <= tol * std::max(1.0, std::fabs(b)); };
    for (const auto& [weighted, plain, tol] : {std::tuple{4, 5, 1e-12}, std::tuple{2, 6, 1e-6}}) {
        SCOPED_TRACE(weighted);
        const Table fa = examples_test::step_table(out, weighted, "fitstatistics");
        const Table fb = examples_test::step_table(out, plain, "fitstatistics");
        ASSERT_TRUE(fa.exists && fb.exists);
        EXPECT_TRUE(near(number(fa, 0, "Value"), number(fb, 0, "Value"), 1e-12));
        for (const char* name : {"parameterestimates", "covparms"}) {
            const Table a = examples_test::step_table(out, weighted, name);
            const Table b = examples_test::step_table(out, plain, name);
            ASSERT_TRUE(a.exists && b.exists) << name;
            ASSERT_EQ(a.rows.size(), b.rows.size()) << name;
            for (std::size_t r = 0; r < a.rows.size(); ++r)
                for (const char* column : {"Estimate", "StdErr"}) {
                    if (a.cell(r, column) == ".") continue;
                    EXPECT_TRUE(near(number(a, r, column), number(b, r, column), tol))
                        << name << " row " << r << " " << column << ": " << a.cell(r, column) << " "
                        << b.cell(r, column);
                }
        }
    }
}

// Level weights are taken only by adaptive quadrature, never on an R-side
// statement, and the outermost level's weight only when its statement names
// the subjects of the fit.
TEST(PeltraxQuadWeights, LevelWeightsOutsideQuadratureAreRefused) {
    const struct {
        const char* name;
        const char* program;
        const char* message;
    } cases[] = {
        {"laplace",
         "proc peltrax data=cbpp_weights method=laplace;\n  class herd period;\n  model incidence/size = period;\n"
         "  random intercept / subject=herd weight=hw;\nrun;\n",
         "are applied only with METHOD=QUAD"},
        {"pseudo_likelihood",
         "proc peltrax data=cbpp_weights;\n  class herd period;\n  model incidence/size = period / obsweight=ow;\n"
         "  random intercept / subject=herd;\nrun;\n",
         "are applied only with METHOD=QUAD"},
        {"residual",
         "proc peltrax data=cbpp_weights;\n  class herd period;\n  model incidence/size = period;\n"
         "  random _residual_ / subject=herd weight=hw;\nrun;\n",
         "WEIGHT= is not allowed in a RANDOM statement with the RESIDUAL option"},
        // Statements of crossed subjects leave quadrature no subject to
        // integrate over one at a time: refused with the statements.
        {"one_subject",
         "proc peltrax data=cbpp_weights method=quad(qpoints=3);\n  class herd period;\n"
         "  model incidence/size = period;\n  random intercept / subject=herd weight=hw;\n"
         "  random intercept / subject=period;\nrun;\n",
         "with one SUBJECT= effect contained in all the others"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const examples_test::ProgramRun r = examples_test::program_runs("ovr_peltrax_quad_weights").once(c.name, c.program);
        EXPECT_NE(r.status, 0) << r.log;
        EXPECT_NE(r.log.find(c.message), std::string::npos) << r.log;
        EXPECT_FALSE(examples_test::step_table(r.out, 1, "parameterestimates").exists);
    }
}

// An observation whose level weight is 0 or missing is left out and counted
// in the note of observations not used, as a WEIGHT of 0 is.
TEST(PeltraxQuadWeights, ObservationsWithoutAPositiveLevelWeightAreLeftOut) {
    const examples_test::ProgramRun r = examples_test::program_runs("ovr_peltrax_quad_weights")
                                            .once("bad_weights",
                                                  "proc peltrax data=cbpp_weights method=quad(qpoints=7);\n"
                                                  "  class herd period;\n"
                                                  "  model incidence/size = period / obsweight=owbad;\n"
                                                  "  random intercept / subject=herd weight=hw;\nrun;\n");
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_NE(r.log.find("Observations not used: 1 with a weight not above 0, 1 with a missing weight."),
              std::string::npos)
        << r.log;
    const Table nobs = examples_test::step_table(r.out, 1, "nobs");
    ASSERT_TRUE(nobs.exists);
    EXPECT_EQ(number(nobs, 0, "N"), 56.0);
    EXPECT_EQ(number(nobs, 1, "N"), 54.0);
    EXPECT_TRUE(examples_test::step_table(r.out, 1, "parameterestimates").exists);
}

}  // namespace

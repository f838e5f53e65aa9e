// The PELTRAX example of a distribution taken from the data
// (examples/peltrax_byobs.ovr): a normal measurement and a Poisson count of
// each subject sharing one random intercept, in long form with a variable
// naming each row's distribution. Its fits by the Laplace approximation and
// by adaptive quadrature agree with the criterion written out in R and
// maximised there (examples/tests/reference/peltrax_byobs_reference.{R,csv}):
// estimates, standard errors from the Hessian of -2 log L, and -2 log L. A
// numeric code gives the fit of the names, and a data set of one
// distribution (and link) gives the fit of that distribution (and link)
// given by name.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::load_table;
using examples_test::Table;

double ref(const std::string& model, const std::string& quantity, const std::string& name = "") {
    return examples_test::reference_in(fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_byobs_reference.csv",
                                       model, quantity, name);
}

double number(const Table& t, std::size_t row, const std::string& column) {
    return examples_test::table_number(t, row, column);
}

Table table(int step, const std::string& name) {
    return load_table(examples_test::example_output("peltrax_byobs") / ("s" + std::to_string(step) + "_" + name +
                                                                          ".csv"));
}

double rel(double got, double want) { return std::fabs(got - want) / std::max(std::fabs(want), 1e-300); }

struct JointFit {
    int step;
    const char* model;
};

class PeltraxJointModel : public ::testing::TestWithParam<JointFit> {};

// The four fixed effects (intercept and slope of each response), the
// variance of the shared intercept and the residual variance of the normal
// rows, with their standard errors (the reference differentiates -2 log L
// numerically), and -2 log L with every constant of both distributions.
TEST_P(PeltraxJointModel, EstimatesAreThoseOfTheWrittenOutCriterion) {
    const JointFit& f = GetParam();
    const Table pe = table(f.step, "parameterestimates");
    ASSERT_TRUE(pe.exists) << "no ParameterEstimates";
    const char* fixed[] = {"inorm", "ipois", "xn", "xp"};
    ASSERT_EQ(pe.rows.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(fixed[i]);
        EXPECT_EQ(pe.cell(i, "Effect"), fixed[i]);
        EXPECT_NEAR(number(pe, i, "Estimate"), ref(f.model, "estimate", fixed[i]), 1e-5);
        EXPECT_LT(rel(number(pe, i, "StdErr"), ref(f.model, "stderr", fixed[i])), 1e-4);
    }
    const Table cp = table(f.step, "covparms");
    ASSERT_TRUE(cp.exists) << "no CovParms";
    ASSERT_EQ(cp.rows.size(), 2u);
    const char* covparms[] = {"Intercept", "Residual"};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(covparms[i]);
        EXPECT_EQ(cp.cell(i, "CovParm"), covparms[i]);
        EXPECT_NEAR(number(cp, i, "Estimate"), ref(f.model, "estimate", covparms[i]), 1e-5);
        EXPECT_LT(rel(number(cp, i, "StdErr"), ref(f.model, "stderr", covparms[i])), 1e-3);
    }
    examples_test::expect_converged_fit(table(f.step, "convergencestatus"), table(f.step, "fitstatistics"),
                                        ref(f.model, "m2ll"), 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Fits, PeltraxJointModel,
                         ::testing::Values(JointFit{1, "joint_laplace"}, JointFit{2, "joint_quad5"}),
                         [](const ::testing::TestParamInfo<JointFit>& info) { return std::string(info.param.model); });

// Pairs of steps that must give the same fit: the distribution named by a
// numeric code and by its name; every row of one distribution and the
// distribution given by name (counts, then normal measurements); binary
// outcomes whose distribution and complementary log-log link both come
// from the data, and both given by name.
TEST(PeltraxJointModelSame, CodesAndSingleDistributionsGiveTheSameFit) {
    const struct {
        int a, b;
    } pairs[] = {{1, 3}, {4, 5}, {6, 7}, {8, 9}};
    for (const auto& p : pairs) {
        SCOPED_TRACE("steps " + std::to_string(p.a) + " and " + std::to_string(p.b));
        for (const char* name : {"parameterestimates", "covparms", "fitstatistics"}) {
            SCOPED_TRACE(name);
            const Table x = table(p.a, name), y = table(p.b, name);
            ASSERT_TRUE(x.exists && y.exists);
            ASSERT_EQ(x.rows.size(), y.rows.size());
            const std::string column = std::string(name) == "fitstatistics" ? "Value" : "Estimate";
            for (std::size_t i = 0; i < x.rows.size(); ++i) {
                EXPECT_NEAR(number(x, i, column), number(y, i, column), 1e-8 * std::max(1.0, std::fabs(number(y, i, column))));
                if (column == "Estimate")
                    EXPECT_NEAR(number(x, i, "StdErr"), number(y, i, "StdErr"), 1e-6 * number(y, i, "StdErr"));
            }
        }
    }
}

// The OUTPUT data set takes each row's own inverse link and variance: the
// mean is the linear predictor on the normal rows and its exponential on the
// counts, the Pearson residual (y - mu) / sqrt(phi V(mu)) with phi V the
// normal rows' residual variance and the counts' mu. A data set of one
// distribution gives the data set of that distribution by name.
TEST(PeltraxJointModelSame, PredictionsTakeEachRowsOwnLink) {
    const fs::path out = examples_test::example_output("peltrax_byobs");
    const Table p = load_table(out / "joint_pred.csv");
    ASSERT_TRUE(p.exists) << "no joint_pred in " << out;
    ASSERT_EQ(p.rows.size(), 320u);
    const Table cp = examples_test::step_table(out, 1, "covparms");
    ASSERT_TRUE(cp.exists);
    ASSERT_EQ(cp.cell(1, "CovParm"), "Residual");
    const double residual = number(cp, 1, "Estimate");
    for (std::size_t i = 0; i < p.rows.size(); ++i) {
        const double eta = number(p, i, "eta"), mu = number(p, i, "mu"), y = number(p, i, "y");
        const bool normal = p.cell(i, "kind") == "Normal";
        const double want = normal ? eta : std::exp(eta);
        ASSERT_NEAR(mu, want, 1e-12 * std::max(1.0, want)) << "row " << i;
        ASSERT_NEAR(number(p, i, "pr"), (y - want) / std::sqrt(normal ? residual : want), 1e-10) << "row " << i;
    }
    for (const auto& [a, b] : {std::pair{"counts_byobs", "counts_named"}, std::pair{"normal_byobs", "normal_named"}}) {
        SCOPED_TRACE(a);
        const Table x = load_table(out / (std::string(a) + ".csv")), y = load_table(out / (std::string(b) + ".csv"));
        ASSERT_TRUE(x.exists && y.exists);
        ASSERT_EQ(x.rows.size(), y.rows.size());
        for (std::size_t i = 0; i < x.rows.size(); ++i)
            for (const char* c : {"mu", "pr"})
                ASSERT_NEAR(number(x, i, c), number(y, i, c), 1e-7 * std::max(1.0, std::fabs(number(y, i, c))))
                    << c << " row " << i;
    }
}

// An estimate has no row of its own: under the links of the rows, which
// differ, it has no mean; under one complementary log-log link taken from
// the data, its mean 1 - exp(-exp(estimate)) and limits are those of the
// link given by name.
TEST(PeltraxJointModelSame, EstimatesTakeTheLinkEveryRowShares) {
    const Table mixed = table(1, "estimates");
    ASSERT_TRUE(mixed.exists);
    ASSERT_EQ(mixed.rows.size(), 1u);
    EXPECT_EQ(mixed.cell(0, "Mu"), ".");
    EXPECT_EQ(mixed.cell(0, "StdErrMu"), ".");
    const Table x = table(8, "estimates"), y = table(9, "estimates");
    ASSERT_TRUE(x.exists && y.exists);
    ASSERT_EQ(x.rows.size(), 1u);
    ASSERT_EQ(y.rows.size(), 1u);
    EXPECT_NEAR(number(x, 0, "Mu"), 1 - std::exp(-std::exp(number(x, 0, "Estimate"))), 1e-12);
    for (const char* c : {"Mu", "StdErrMu", "LowerMu", "UpperMu"}) EXPECT_NEAR(number(x, 0, c), number(y, 0, c), 1e-7) << c;
}

// What stays refused, each with its message, an error status and no
// estimates: distributions with a scale fitted by pairwise composite
// likelihood (1903), a geometric distribution by the Laplace
// approximation (1911); a distribution value that cannot be read (a missing code), a
// character variable too short to name a distribution or a link, and a link
// that cannot vary by observation end the step.
TEST(PeltraxJointModelRefused, StopWithTheirMessage) {
    const struct {
        const char* program;
        const char* message;
    } cases[] = {
        {"proc peltrax data=joint_scales method=composite; class s;"
         " model y = inn ig ip xn xg xp / noint dist=byobs(kind); random intercept / subject=s; run;",
         "whose distributions have a scale parameter are fitted in this build by pseudo-likelihood"},
        {"proc peltrax data=joint method=laplace; class s; model y = inorm ipois xn xp / noint dist=byobs(c2);"
         " c2 = code; if s = 3 then c2 = .; random intercept / subject=s; run;",
         "The distribution UNKNOWN cannot be taken from the data"},
        {"proc peltrax data=joint method=laplace; class s; model y = inorm ipois xn xp / noint dist=byobs(d3);"
         " d3 = 'Poi'; random intercept / subject=s; run;",
         "A character DIST= variable must be at least 4 characters long"},
        {"proc peltrax data=joint_binary method=laplace; class s; model y = x / dist=byobs(dk) link=byobs(l3);"
         " l3 = 'log'; random intercept / subject=s; run;",
         "A character LINK= variable must be at least 4 characters long"},
        {"proc peltrax data=joint_binary method=laplace; class s; model y = x / dist=byobs(dk) link=byobs(l5);"
         " l5 = 'power'; random intercept / subject=s; run;",
         "The link UNKNOWN cannot be taken from the data"},
    };
    examples_test::ProgramRuns& runs = examples_test::program_runs("ovr_peltrax_byobs_refused");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        const examples_test::ProgramRun r = runs.once("refused" + std::to_string(n++), c.program);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.log.find(c.message), std::string::npos) << r.log;
        for (const char* name : {"covparms", "parameterestimates", "fitstatistics"})
            EXPECT_FALSE(fs::exists(r.out / ("s1_" + std::string(name) + ".csv"))) << name;
    }
}

}  // namespace

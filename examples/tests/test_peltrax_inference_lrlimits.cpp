// The PELTRAX example of likelihood-ratio limits of covariance parameters
// (examples/peltrax_inference_lrlimits.ovr) runs through the whole host with
// its tables saved. A maximum-likelihood fit of the sleep study with a
// random intercept and slope per subject, G unstructured, its residual
// variance profiled: CL(TYPE=ELR) holds the other ratio at its estimate and shows the
// limits on the data's scale, CL(TYPE=PLR) refits it and shows the ratios;
// both against lme4's deviance function searched by uniroot
// (examples/tests/reference/peltrax_inference_lrlimits_reference.{R,csv}).
// LOWER asks for the lower limits alone. The residual scale is held at each
// value tried: its estimated limits keep G at its estimate, its profile
// limits refit G (against -2 log L profiled over G in R).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

double ref(const std::string& kind, const std::string& name) {
    static const std::map<std::string, double> all = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_inference_lrlimits_reference.csv"});
    return examples_test::reference_value(all, "sleep", kind, name);
}

const examples_test::ProgramRun& example() {
    const examples_test::ProgramRun& r = examples_test::example_run("peltrax_inference_lrlimits");
    EXPECT_LE(r.status, ::host::cli::kExitWarnings) << "see " << r.out;
    return r;
}

double err(double got, double want) { return std::fabs(got - want) / std::max(std::fabs(want), 1e-12); }

struct Case {
    int step;
    const char* kind;  // reference quantity
    double alpha;
    bool upper;        // upper limits asked for too
};

class PeltraxLrLimits : public ::testing::TestWithParam<Case> {};

// The search stops within its tolerance of the level: the limits agree to a
// few parts in 10^4 and the p-value at each limit is alpha to 0.2 percent.
TEST_P(PeltraxLrLimits, LimitsAndTheirPValuesMatchTheSearchedDeviance) {
    const Case& c = GetParam();
    const examples_test::Table cp = examples_test::step_table(example().out, c.step, "covparms");
    ASSERT_TRUE(cp.exists) << "no CovParms in " << example().out;
    // The two variances and their covariance, whose limits the refits of
    // the profile reach only by stepping back from trials where the
    // variances they start from leave G not positive definite.
    const char* names[] = {"UN11", "UN21", "UN22"};
    for (std::size_t r : {std::size_t(0), std::size_t(1), std::size_t(2)}) {
        SCOPED_TRACE(names[r]);
        EXPECT_EQ(examples_test::table_number(cp, r, "Alpha"), c.alpha);
        EXPECT_LT(err(examples_test::table_number(cp, r, "LowerLRCL"), ref(c.kind, std::string("lower:") + names[r])),
                  5e-4);
        EXPECT_LT(err(examples_test::table_number(cp, r, "probLRLower"), c.alpha), 2e-3);
        if (c.upper) {
            EXPECT_LT(
                err(examples_test::table_number(cp, r, "UpperLRCL"), ref(c.kind, std::string("upper:") + names[r])),
                5e-4);
            EXPECT_LT(err(examples_test::table_number(cp, r, "probLRUpper"), c.alpha), 2e-3);
        } else {
            EXPECT_TRUE(std::isnan(examples_test::table_number(cp, r, "UpperLRCL")));
        }
    }
    // The residual variance, profiled out of the objective, is held at each
    // value tried, where -2 log L is read at that variance: its estimated
    // limits keep G at its estimate on the data's scale, its profile limits
    // refit G there.
    SCOPED_TRACE("Residual");
    EXPECT_LT(err(examples_test::table_number(cp, 3, "LowerLRCL"), ref(c.kind, "lower:Residual")), 5e-4);
    EXPECT_LT(err(examples_test::table_number(cp, 3, "probLRLower"), c.alpha), 2e-3);
    if (c.upper) {
        EXPECT_LT(err(examples_test::table_number(cp, 3, "UpperLRCL"), ref(c.kind, "upper:Residual")), 5e-4);
        EXPECT_LT(err(examples_test::table_number(cp, 3, "probLRUpper"), c.alpha), 2e-3);
    } else {
        EXPECT_TRUE(std::isnan(examples_test::table_number(cp, 3, "UpperLRCL")));
    }
}

INSTANTIATE_TEST_SUITE_P(Types, PeltraxLrLimits,
                         ::testing::Values(Case{1, "plr0.050000000000000003", 0.05, true},
                                           Case{2, "elr0.10000000000000001", 0.1, true},
                                           Case{3, "plr0.050000000000000003", 0.05, false}),
                         [](const ::testing::TestParamInfo<Case>& info) { return "step" + std::to_string(info.param.step); });

// The profile and estimated limits of a parameter differ, so neither case
// above passes by computing the other kind.
TEST(PeltraxLrLimitsChecks, ProfileAndEstimatedLimitsDiffer) {
    const double s2 = ref("fit", "s2");
    EXPECT_GT(err(ref("plr0.10000000000000001", "lower:UN11") * s2, ref("elr0.10000000000000001", "lower:UN11")),
              1e-2);
    EXPECT_GT(err(ref("plr0.050000000000000003", "lower:Residual"), ref("elr0.050000000000000003", "lower:Residual")),
              1e-3);
}

// A table with likelihood limits is published under a title naming the
// kind of limits and the objective they belong to, when it is not the
// likelihood itself, and, when profile limits are ratios to a profiled
// scale, a line saying so beside the "Ratio Estimate" and its note "R". The
// example's normal model fitted by maximum likelihood (MMPL) maximises the
// likelihood: its profile limits get the ratio line alone, its estimated
// limits no title. RSPL of the same model maximises the restricted
// likelihood; a binomial model the pseudo-likelihood of its linearised
// model.
TEST(PeltraxLrLimitsChecks, TitleNamesTheKindOfLimits) {
    const std::string ratio_line = "R: the likelihood limits are for the Ratio Estimate";
    for (const char* file : {"peltrax_inference_lrlimits.lst", "peltrax_inference_lrlimits.html"}) {
        SCOPED_TRACE(file);
        std::ifstream in(example().out / file);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_FALSE(text.empty()) << example().out;
        std::size_t lines = 0;
        for (std::size_t at = text.find(ratio_line); at != std::string::npos; at = text.find(ratio_line, at + 1))
            ++lines;
        EXPECT_EQ(lines, 2u);  // the two steps with profile limits
        EXPECT_EQ(text.find("Likelihood Confidence Limits of the"), std::string::npos);
    }
    for (int step : {1, 3}) {
        const examples_test::Table t = examples_test::step_table(example().out, step, "covparms");
        ASSERT_TRUE(t.exists);
        EXPECT_EQ(t.cell(0, "Note"), "R");
        EXPECT_EQ(t.cell(3, "Note"), "");
        EXPECT_NEAR(examples_test::table_number(t, 0, "RatioEstimate"),
                    examples_test::table_number(t, 0, "Estimate") / examples_test::table_number(t, 3, "Estimate"),
                    1e-9);
        EXPECT_EQ(examples_test::table_number(t, 3, "RatioEstimate"), 1.0);
    }
    EXPECT_EQ(examples_test::step_table(example().out, 2, "covparms").col("RatioEstimate"), -1);

    const struct {
        const char* name;
        const char* program;
        const char* title;  // null: none
        bool ratio;
    } cases[] = {
        {"restricted_normal",
         "proc peltrax data=sleepstudy method=rspl;\n  class Subject;\n  model Reaction = Days;\n"
         "  random intercept / subject=Subject;\n  covtest zerog / cl(type=plr);\nrun;\n",
         "Profile Likelihood Confidence Limits of the Restricted Likelihood", true},
        {"binomial_pseudo",
         "proc peltrax data=cbpp;\n  class herd period;\n  model incidence/size = period / dist=binomial;\n"
         "  random intercept / subject=herd;\n  covtest zerog / cl(type=elr);\nrun;\n",
         "Estimated Likelihood Confidence Limits of the Restricted Pseudo-Likelihood", false},
        {"binomial_laplace",
         "proc peltrax data=cbpp method=laplace;\n  class herd period;\n"
         "  model incidence/size = period / dist=binomial;\n"
         "  random intercept / subject=herd;\n  covtest zerog / cl(type=plr);\nrun;\n",
         nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const examples_test::ProgramRun r =
            examples_test::program_runs("ovr_peltrax_inference_lrlimits_titles").once(c.name, c.program);
        EXPECT_LE(r.status, ::host::cli::kExitWarnings) << r.log;
        std::ifstream in(r.out / (std::string(c.name) + ".lst"));
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (c.title != nullptr) EXPECT_NE(text.find(c.title), std::string::npos) << text;
        else EXPECT_EQ(text.find("Likelihood Confidence Limits of the"), std::string::npos) << text;
        EXPECT_EQ(text.find(ratio_line) != std::string::npos, c.ratio) << text;
        const examples_test::Table t = examples_test::load_table(r.out / "s1_covparms.csv");
        ASSERT_TRUE(t.exists) << r.out;
        EXPECT_EQ(t.col("Note") >= 0, c.ratio);
    }
}

// The p-value of each side has its own header, and the limits print like
// the estimates, to four decimals. LOWER prints the lower limits alone: the
// upper ones stay missing in the table's data set and are not printed.
TEST(PeltraxLrLimitsChecks, EachSidePrintsUnderItsOwnHeaders) {
    const struct {
        const char* file;
        const char* lower_p;
        const char* upper_p;
    } files[] = {{"peltrax_inference_lrlimits.lst", "Lower Pr > ChiSq", "Upper Pr > ChiSq"},
                 {"peltrax_inference_lrlimits.html", "Lower Pr &gt; ChiSq", "Upper Pr &gt; ChiSq"}};
    for (const auto& f : files) {
        SCOPED_TRACE(f.file);
        std::ifstream in(example().out / f.file);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_FALSE(text.empty()) << example().out;
        auto count = [&](const std::string& what) {
            std::size_t n = 0;
            for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
            return n;
        };
        EXPECT_EQ(count(f.lower_p), 3u);  // every step
        EXPECT_EQ(count(f.upper_p), 2u);  // not the step with LOWER
        EXPECT_EQ(count("Chisq"), 0u);
        // The profile limits of UN(1,1) (ratios) and the estimated ones (the
        // data's scale), rounded to four decimals (lme4's 242.32649 is the
        // estimated one of a fit converged further).
        for (const char* limit : {"0.2930", "-0.1651", "0.1646", "242.3273"})
            EXPECT_NE(text.find(limit), std::string::npos) << limit;
        EXPECT_EQ(text.find("0.29305"), std::string::npos);
    }
    const examples_test::Table lower_only = examples_test::step_table(example().out, 3, "covparms");
    ASSERT_TRUE(lower_only.exists);
    for (const char* column : {"UpperLRCL", "probLRUpper"}) {
        SCOPED_TRACE(column);
        ASSERT_GE(lower_only.col(column), 0);
        for (std::size_t r = 0; r < 4; ++r) EXPECT_TRUE(std::isnan(examples_test::table_number(lower_only, r, column)));
    }
}

// The CovParms table of the sleep study with an unstructured G, fitted
// with the PROC options given (maximum likelihood with method=mmpl) and
// COVTEST ZEROG with the options given; the run ends without errors.
examples_test::Table sleep_covparms(const char* name, const std::string& proc_options,
                                    const std::string& covtest_options) {
    examples_test::ProgramRuns& runs = examples_test::program_runs("ovr_peltrax_inference_lrlimits");
    int status = 0;
    const fs::path out = runs.run(name,
                                  "proc peltrax data=sleepstudy" + proc_options +
                                      ";\n"
                                      "  class Subject;\n"
                                      "  model Reaction = Days;\n"
                                      "  random intercept Days / subject=Subject type=un;\n"
                                      "  covtest zerog / " +
                                      covtest_options +
                                      ";\n"
                                      "run;\n",
                                  &status, fs::path(OVR_EXAMPLES_DIR) / "data");
    EXPECT_EQ(status, 0) << "see " << out;
    const examples_test::Table cp = examples_test::step_table(out, 1, "covparms");
    EXPECT_TRUE(cp.exists) << "no CovParms in " << out;
    return cp;
}

// Both kinds asked for in one step: an error, and the step ends with a
// failing status; the fit's other tables are still written.
TEST(PeltraxLrLimitsChecks, BothKindsAreRefused) {
    examples_test::ProgramRuns& runs = examples_test::program_runs("ovr_peltrax_inference_lrlimits");
    int status = 0;
    const fs::path out = runs.run("lr_both",
                                  "proc peltrax data=sleepstudy;\n"
                                  "  class Subject;\n"
                                  "  model Reaction = Days;\n"
                                  "  random intercept / subject=Subject;\n"
                                  "  covtest zerog / cl(type=plr);\n"
                                  "  covtest zerog / cl(type=elr);\n"
                                  "run;\n",
                                  &status, fs::path(OVR_EXAMPLES_DIR) / "data");
    EXPECT_GT(status, ::host::cli::kExitWarnings) << "see " << out;
    std::ifstream log(out / "lr_both.log");
    const std::string messages((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(messages.find("asks for profile likelihood limits and another for estimated"), std::string::npos)
        << messages;
}

// The profile limits of the covariance by the restricted likelihood (the
// default method of a normal model), against lme4's REML deviance profiled
// over the variances.
TEST(PeltraxLrLimitsChecks, ProfileLimitsOfTheCovarianceByTheRestrictedLikelihood) {
    const examples_test::Table cp = sleep_covparms("lr_reml_covariance", "", "cl(type=plr)");
    ASSERT_TRUE(cp.exists);
    EXPECT_EQ(cp.cell(1, "CovParm"), "UN(2,1)");
    EXPECT_LT(err(examples_test::table_number(cp, 1, "LowerLRCL"), ref("reml_plr0.050000000000000003", "lower:UN21")),
              5e-4);
    EXPECT_LT(err(examples_test::table_number(cp, 1, "UpperLRCL"), ref("reml_plr0.050000000000000003", "upper:UN21")),
              5e-4);
    for (const char* p : {"probLRLower", "probLRUpper"})
        EXPECT_LT(err(examples_test::table_number(cp, 1, p), 0.05), 2e-3) << p;
}

// The second search of estimated limits, the optimiser's minimisation of
// (rise - quantile)^2 over the bracket of each side, which runs when the
// level search fails for a side; OSDEBUG=4 runs it alone. Its limits meet
// R's uniroot on the same estimated likelihood, and the p-value at each
// limit is alpha.
TEST(PeltraxLrLimitsChecks, SecondSearchOfEstimatedLimitsMeetsTheDeviance) {
    const examples_test::Table cp =
        sleep_covparms("lr_second_search", " method=mmpl osdebug=4", "cl(type=elr alpha=0.1)");
    ASSERT_TRUE(cp.exists);
    // The covariance's limits to 1e-5: they lie where the estimated
    // likelihood is flatter, so the small difference of the fit from lme4's
    // moves them more.
    const char* names[] = {"UN11", "UN21", "UN22"};
    for (std::size_t r : {std::size_t(0), std::size_t(1), std::size_t(2)}) {
        SCOPED_TRACE(names[r]);
        for (const char* side : {"lower", "upper"}) {
            const std::string column = std::string(side) == "lower" ? "LowerLRCL" : "UpperLRCL";
            const std::string p = std::string(side) == "lower" ? "probLRLower" : "probLRUpper";
            EXPECT_LT(err(examples_test::table_number(cp, r, column),
                          ref("elr0.10000000000000001", std::string(side) + ":" + names[r])),
                      r == 1 ? 1e-5 : 2e-6)
                << side;
            EXPECT_LT(err(examples_test::table_number(cp, r, p), 0.1), 2e-6) << side;
        }
    }
}

}  // namespace

namespace {

// Profile limits of the variances themselves (examples/peltrax_inference_profile.ovr):
// dyestuff by maximum likelihood under NOPROFILE, where the residual
// variance is a parameter like the batch variance and both get limits; and
// the herd variance of a binomial fit by the Laplace approximation, its
// fixed effects refitted at each trial. Against the profiles written out
// in R and searched by uniroot, and lme4's confint(profile()) squared
// (examples/tests/reference/peltrax_inference_profile_reference.{R,csv}).
double profile_ref(const std::string& model, const std::string& kind, const std::string& name) {
    static const std::map<std::string, double> all = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_inference_profile_reference.csv"});
    return examples_test::reference_value(all, model, kind, name);
}

const examples_test::ProgramRun& profile_example() {
    const examples_test::ProgramRun& r = examples_test::example_run("peltrax_inference_profile");
    EXPECT_LE(r.status, ::host::cli::kExitWarnings) << "see " << r.out;
    return r;
}

struct ProfileCase {
    int step;
    const char* model;
    std::size_t row;
    const char* name;
    double tolerance;  // against the written-out profile
};

class PeltraxProfileLimits : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(PeltraxProfileLimits, LimitsOfTheVarianceMatchItsProfile) {
    const ProfileCase& c = GetParam();
    const examples_test::Table cp = examples_test::step_table(profile_example().out, c.step, "covparms");
    ASSERT_TRUE(cp.exists) << "no CovParms in " << profile_example().out;
    EXPECT_EQ(cp.cell(c.row, "CovParm"), c.name);
    EXPECT_LT(err(examples_test::table_number(cp, c.row, "Estimate"), profile_ref(c.model, "fit", c.name)),
              c.tolerance);
    for (const char* side : {"lower", "upper"}) {
        SCOPED_TRACE(side);
        const bool lower = std::string(side) == "lower";
        const double got = examples_test::table_number(cp, c.row, lower ? "LowerLRCL" : "UpperLRCL");
        const std::string key = std::string(side) + ":" + c.name;
        EXPECT_LT(err(got, profile_ref(c.model, "plr", key)), c.tolerance);
        // lme4 interpolates its profile of the standard deviation.
        EXPECT_LT(err(got, profile_ref(c.model, "lme4", key)), 1e-3);
        EXPECT_LT(err(examples_test::table_number(cp, c.row, lower ? "probLRLower" : "probLRUpper"), 0.05), 2e-3);
    }
}

// The Laplace fit's variance converges to about 1e-3 of glmer's on its flat
// likelihood; its limits, where the likelihood is steep, to 2e-4.
INSTANTIATE_TEST_SUITE_P(Variances, PeltraxProfileLimits,
                         ::testing::Values(ProfileCase{1, "dyestuff", 0, "Intercept", 1e-5},
                                           ProfileCase{1, "dyestuff", 1, "Residual", 1e-5},
                                           ProfileCase{2, "cbpp", 0, "Intercept", 1e-3}),
                         [](const ::testing::TestParamInfo<ProfileCase>& info) {
                             return std::string(info.param.model) + "_" + info.param.name;
                         });

}  // namespace

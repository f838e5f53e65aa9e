// The PELTRAX example of empirical covariances by subjects
// (examples/peltrax_inference_sandwich.ovr) runs through the whole host with
// its tables saved. After a REML fit of the sleep study and a binomial fit of
// the cbpp herds by restricted pseudo-likelihood, the standard errors, the
// CovB table and an ESTIMATE row read the sandwich of the subjects' scores
// on the final linear mixed model, for every kind (plain, DF, ROOT,
// FIRORES, FIROEEQ(0.5), MBN), against a dense computation in R
// (examples/tests/reference/peltrax_inference_sandwich_reference.{R,csv};
// its plain sandwich also agrees with clubSandwich's CR0). A model whose
// herds would form one subject is refused at its statements.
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

double ref(const std::string& model, const std::string& kind, const std::string& name) {
    static const std::map<std::string, double> all = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_inference_sandwich_reference.csv"});
    return examples_test::reference_value(all, model, kind, name);
}

const examples_test::ProgramRun& example() {
    const examples_test::ProgramRun& r = examples_test::example_run("peltrax_inference_sandwich");
    EXPECT_LE(r.status, ::host::cli::kExitWarnings) << "see " << r.out;
    return r;
}

double err(double got, double want) {
    return std::fabs(got - want) / std::max(std::fabs(want), 1e-12);
}

struct Param {
    std::size_t row;   // of ParameterEstimates
    const char* name;  // in the reference
};

struct Kind {
    int step;
    const char* model;
    const char* kind;
};

const std::vector<Param>& params(const std::string& model) {
    static const std::vector<Param> sleep{{0, "Intercept"}, {1, "Days"}};
    // cbpp: Intercept, period 1, 2, 3 and the singular period 4.
    static const std::vector<Param> cbpp{
        {0, "Intercept"}, {1, "period1"}, {2, "period2"}, {3, "period3"}};
    return model == "sleep" ? sleep : cbpp;
}

class PeltraxSandwich : public ::testing::TestWithParam<Kind> {};

TEST_P(PeltraxSandwich, StandardErrorsCovarianceAndEstimatesReadTheSubjectsSandwich) {
    const Kind& k = GetParam();
    const fs::path& out = example().out;
    const examples_test::Table pe = examples_test::step_table(out, k.step, "parameterestimates");
    ASSERT_TRUE(pe.exists) << "no ParameterEstimates in " << out;
    const std::vector<Param>& ps = params(k.model);
    for (const Param& p : ps) {
        SCOPED_TRACE(p.name);
        EXPECT_LT(err(examples_test::table_number(pe, p.row, "StdErr"),
                      ref(k.model, k.kind, std::string("se:") + p.name)),
                  1e-6);
    }
    const examples_test::Table covb = examples_test::step_table(out, k.step, "covb");
    ASSERT_TRUE(covb.exists) << "no CovB";
    for (std::size_t a = 0; a < ps.size(); ++a)
        for (std::size_t b = 0; b <= a; ++b) {
            SCOPED_TRACE(std::string(ps[a].name) + "," + ps[b].name);
            const double got =
                examples_test::table_number(covb, ps[a].row, "Col" + std::to_string(ps[b].row + 1));
            const double want =
                ref(k.model, k.kind, std::string("cov:") + ps[a].name + "," + ps[b].name);
            const double scale = std::sqrt(ref(k.model, k.kind, std::string("se:") + ps[a].name) *
                                           ref(k.model, k.kind, std::string("se:") + ps[b].name));
            EXPECT_NEAR(got, want, 1e-6 * scale * scale);
        }
    const examples_test::Table est = examples_test::step_table(out, k.step, "estimates");
    ASSERT_TRUE(est.exists) << "no Estimates";
    const std::string label =
        std::string("se:") + (std::string(k.model) == "sleep" ? "day 5" : "period 1 vs 2");
    EXPECT_LT(err(examples_test::table_number(est, 0, "StdErr"), ref(k.model, k.kind, label)),
              1e-6);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PeltraxSandwich,
                         ::testing::Values(Kind{1, "sleep", "CR0"}, Kind{2, "sleep", "CR1p"},
                                           Kind{3, "sleep", "ROOT"}, Kind{4, "sleep", "FIRORES"},
                                           Kind{5, "sleep", "FIROEEQ"}, Kind{6, "sleep", "MBN"},
                                           Kind{7, "cbpp", "CR0"}, Kind{8, "cbpp", "CR1p"},
                                           Kind{9, "cbpp", "ROOT"}, Kind{10, "cbpp", "FIRORES"},
                                           Kind{11, "cbpp", "FIROEEQ"}, Kind{12, "cbpp", "MBN"}),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             return std::string(info.param.model) + "_" + info.param.kind;
                         });

// The sandwich differs from the model-based covariance (which the reference
// also holds): the test above cannot pass by reading the model-based one.
TEST(PeltraxSandwichChecks, SandwichIsNotTheModelBasedCovariance) {
    for (const char* model : {"sleep", "cbpp"}) {
        const std::string name = std::string("se:") + params(model)[1].name;
        EXPECT_GT(err(ref(model, "CR0", name), ref(model, "model", name)), 1e-2) << model;
    }
}

// Without SUBJECT= the herds would form one subject, from which no
// sandwich can be formed: the step is refused at its statements, never
// fitted with a model-based matrix in the sandwich's place.
TEST(PeltraxSandwichChecks, OneSubjectIsRefusedAtTheStatements) {
    const examples_test::ProgramRun r = examples_test::program_runs("ovr_peltrax_inference_sandwich")
                                            .once("one_subject",
                                                  "proc peltrax data=cbpp empirical;\n  class herd period;\n"
                                                  "  model incidence/size = period / dist=binomial solution covb;\n"
                                                  "  random herd;\nrun;\n");
    EXPECT_EQ(examples_test::step_statuses(r.log), std::vector<int>{3000}) << r.log;
    EXPECT_NE(r.log.find("EMPIRICAL needs the subjects of the RANDOM statements"), std::string::npos) << r.log;
    EXPECT_FALSE(examples_test::step_table(r.out, 1, "parameterestimates").exists) << r.out;
}

// BY groups: a first group of one subject cannot form the sandwich (a note
// of the data pass says so, and the late warning is not needed); the group
// after it still forms its own.
TEST(PeltraxSandwichChecks, LaterByGroupsStillFormTheSandwich) {
    // The sleep study's first subject (its rows come first) as group "0",
    // the other subjects as group "A".
    std::ifstream in(fs::path(OVR_EXAMPLES_DIR) / "data/sleepstudy.csv");
    std::string line, text = "\"g\",";
    std::getline(in, line);
    text += line + "\n";
    while (std::getline(in, line))
        text += (line.find("\"308\"") != std::string::npos ? "\"0\"," : "\"A\",") + line + "\n";
    examples_test::ProgramRuns& runs =
        examples_test::program_runs("ovr_peltrax_inference_sandwich");
    const fs::path data = runs.root() / "by_data";
    fs::create_directories(data);
    std::ofstream(data / "sleepby.csv") << text;
    int status = 0;
    const fs::path out = runs.run("sandwich_by",
                                  "proc peltrax data=sleepby empirical;\n"
                                  "  by g;\n"
                                  "  class Subject;\n"
                                  "  model Reaction = Days / covb;\n"
                                  "  random intercept / subject=Subject;\n"
                                  "run;\n",
                                  &status, data);
    EXPECT_LE(status, ::host::cli::kExitWarnings) << "see " << out;
    std::ifstream lst(out / "sandwich_by.lst"), log(out / "sandwich_by.log");
    const std::string listing((std::istreambuf_iterator<char>(lst)),
                              std::istreambuf_iterator<char>());
    const std::string messages((std::istreambuf_iterator<char>(log)),
                               std::istreambuf_iterator<char>());
    auto count = [](const std::string& s, const std::string& what) {
        int n = 0;
        for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(messages, "The BY group has one subject; the empirical covariance needs more than one"), 1)
        << messages;
    EXPECT_EQ(count(messages, "The empirical covariance of the estimates could not be formed"), 0) << messages;
    EXPECT_EQ(count(listing, "Adjusted Covariance Matrix for Fixed Effects"), 1) << listing;
    EXPECT_EQ(count(listing, "Covariance Matrix for Fixed Effects"), 2) << listing;
}

// COVB(DETAILS) with the sandwich by subjects after a pseudo-likelihood fit:
// CovBModelBased holds the model-based covariance of the final linear mixed
// model on the data's scale, and CovBDetails the traces of both matrices.
TEST(PeltraxSandwichChecks, DetailsShowTheModelBasedMatrixBesideTheSandwich) {
    const fs::path& out = example().out;
    const examples_test::Table model = examples_test::step_table(out, 1, "covbmodelbased");
    ASSERT_TRUE(model.exists) << "no CovBModelBased in " << out;
    const char* names[] = {"Intercept", "Days"};
    double trace_model = 0, trace_sandwich = 0;
    for (int a = 0; a < 2; ++a) {
        const std::string diag = std::string("cov:") + names[a] + "," + names[a];
        trace_model += ref("sleep", "model", diag);
        trace_sandwich += ref("sleep", "CR0", diag);
        for (int b = 0; b <= a; ++b) {
            const std::string key = std::string("cov:") + names[a] + "," + names[b];
            const double scale = std::sqrt(ref("sleep", "model", diag) *
                                           ref("sleep", "model", std::string("cov:") + names[b] + "," + names[b]));
            EXPECT_NEAR(examples_test::table_number(model, std::size_t(a), "Col" + std::to_string(b + 1)),
                        ref("sleep", "model", key), 1e-6 * scale)
                << key;
        }
    }
    const examples_test::Table d = examples_test::step_table(out, 1, "covbdetails");
    ASSERT_TRUE(d.exists) << "no CovBDetails in " << out;
    ASSERT_EQ(d.cell(2, "Descr"), "Trace");
    EXPECT_LT(err(examples_test::table_number(d, 2, "ModelBased"), trace_model), 1e-6);
    EXPECT_LT(err(examples_test::table_number(d, 2, "Adjusted"), trace_sandwich), 1e-6);
}

}  // namespace

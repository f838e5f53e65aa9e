// The data sets of a PELTRAX step with BY groups (examples/peltrax_results.ovr)
// run through the whole host: the design matrices of OUTDESIGN=, the
// gradients of SUBGRADIENT= and the predictions of the OUTPUT statement
// against R (examples/tests/reference/peltrax_results_reference.{R,csv}):
// model.matrix and lme4's Z, glm's per-observation score and, per herd, the
// derivative of the final linearised model's restricted criterion; and the
// fit tables of the models R fits the same way (a logistic regression, the
// Laplace fits of the herds) against glm and the Laplace approximation. The
// batch without responses fails; every data set keeps the rows of the
// others, and the OUTPUT data set its rows with missing statistics.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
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

using examples_test::load_table;
using examples_test::Table;

const examples_test::ProgramRun& run() { return examples_test::example_run("peltrax_results"); }

const Table& reference() {
    static const Table t = load_table(fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_results_reference.csv");
    return t;
}

double number(const Table& t, std::size_t row, const std::string& column) {
    return examples_test::table_number(t, row, column);
}

// The reference's name of a data-set variable: without the underscores
// the procedure puts around its own names ("_X1" is "X1", "_SubjectID_"
// is "SubjectID").
std::string reference_name(std::string name) {
    while (!name.empty() && name.front() == '_') name.erase(name.begin());
    while (!name.empty() && name.back() == '_') name.pop_back();
    return name;
}

struct DataSet {
    const char* name;
    std::size_t rows;
    double tolerance;  // absolute, against max(1, |value|)
};

class PeltraxResultsDataSets : public ::testing::TestWithParam<DataSet> {};

// Every variable that R gives, row by row; a value R leaves missing is
// missing in the data set too.
TEST_P(PeltraxResultsDataSets, MatchR) {
    const DataSet& ds = GetParam();
    ASSERT_TRUE(fs::exists(run().out / "design.csv")) << run().out;
    const Table out = load_table(run().out / (std::string(ds.name) + ".csv"));
    ASSERT_TRUE(out.exists) << run().out;
    ASSERT_EQ(out.rows.size(), ds.rows);
    std::size_t compared = 0;
    for (std::size_t k = 0; k < reference().rows.size(); ++k) {
        if (reference().cell(k, "data") != ds.name) continue;
        const std::size_t i = std::size_t(number(reference(), k, "obs")) - 1;
        ASSERT_LT(i, out.rows.size());
        for (const std::string& column : out.columns) {
            const std::string name = reference_name(column);
            if (reference().col(name) < 0 || name == "obs" || name == "herd") continue;
            const double want = number(reference(), k, name);
            const double got = number(out, i, column);
            if (std::isnan(want)) {
                EXPECT_TRUE(std::isnan(got)) << column << " of row " << i + 1 << ": " << got;
                continue;
            }
            EXPECT_NEAR(got, want, ds.tolerance * std::max(1.0, std::fabs(want))) << column << " of row " << i + 1;
            ++compared;
        }
    }
    EXPECT_GE(compared, ds.rows);
}

INSTANTIATE_TEST_SUITE_P(DataSets, PeltraxResultsDataSets,
                         ::testing::Values(DataSet{"design", 56, 0}, DataSet{"design_glm", 56, 0},
                                           DataSet{"obs_gradients", 56, 1e-7}, DataSet{"herd_gradients", 15, 1e-6},
                                           DataSet{"statistics", 59, 1e-6}),
                         [](const ::testing::TestParamInfo<DataSet>& info) { return std::string(info.param.name); });

// The batch without responses ends the step with its status; the data sets
// the step defined keep the other batches' rows, each named in a warning.
TEST(PeltraxResultsStatus, FailedBatchKeepsTheOtherBatchesRows) {
    EXPECT_EQ(run().status, ::host::cli::kExitStepFailed) << run().out;
    EXPECT_NE(run().log.find("No observation can be used"), std::string::npos) << run().log;
    for (const char* name : {"DESIGN", "HERD_GRADIENTS", "STATISTICS"})
        EXPECT_NE(run().log.find(std::string("Output data set ") + name + " is kept although the step ended with status 108"),
                  std::string::npos)
            << name << "\n" << run().log;
}

// The variables of each data set in order: the input variables (all of
// them, or the BY variables and the SUBJECT= variables of a model with
// random effects), the subject's number, then the design columns or the
// gradients; a prefix of OUTDESIGN names the X columns.
TEST(PeltraxResultsVariables, EachDataSetInItsOrder) {
    ASSERT_TRUE(fs::exists(run().out / "design.csv")) << run().out;
    const struct {
        const char* data_set;
        std::vector<std::string> columns;
    } cases[] = {
        {"design",
         {"batch", "herd", "incidence", "size", "period", "_SubjectID_", "_X1", "_X2", "_X3", "_X4", "_X5", "_Z1"}},
        {"design_glm", {"herd", "incidence", "size", "period", "col_1", "col_2", "col_3", "col_4", "col_5"}},
        {"herd_gradients", {"batch", "herd", "Gradient1"}},
        {"obs_gradients", {"herd", "incidence", "size", "period", "Gradient1", "Gradient2", "Gradient3", "Gradient4"}},
    };
    for (const auto& c : cases) {
        const Table t = load_table(run().out / (std::string(c.data_set) + ".csv"));
        EXPECT_EQ(t.columns, c.columns) << c.data_set;
    }
}

// The herds of each batch in order, with their own level texts; the
// gradients of a converged fit add up to the gradient the optimiser stopped
// at (about 1e-6 here) within each batch, and the observations' gradients
// of the fixed-effects model to zero.
TEST(PeltraxResultsVariables, GradientsAddUpToZero) {
    ASSERT_TRUE(fs::exists(run().out / "design.csv")) << run().out;
    const Table herds = load_table(run().out / "herd_gradients.csv");
    ASSERT_EQ(herds.rows.size(), 15u);
    double sum_a = 0, sum_b = 0;
    for (std::size_t i = 0; i < herds.rows.size(); ++i) {
        EXPECT_EQ(herds.cell(i, "herd"), std::to_string(i + 1));
        EXPECT_EQ(herds.cell(i, "batch"), i < 8 ? "A" : "B");
        (i < 8 ? sum_a : sum_b) += number(herds, i, "Gradient1");
    }
    EXPECT_NEAR(sum_a, 0.0, 1e-5);
    EXPECT_NEAR(sum_b, 0.0, 1e-5);
    const Table obs = load_table(run().out / "obs_gradients.csv");
    for (const char* g : {"Gradient1", "Gradient2", "Gradient3", "Gradient4"}) {
        double sum = 0;
        for (std::size_t i = 0; i < obs.rows.size(); ++i) sum += number(obs, i, g);
        EXPECT_NEAR(sum, 0.0, 1e-8) << g;
    }
}

// WEIGHT and FREQ: each observation's gradient is -w f (y - mu) x over the
// non-singular columns at glm's weighted fit
// (peltrax_results_weights_reference.{R,csv}); the gradients add up to 0; the
// design data set has one row per observation (60, not the 115 the
// frequencies count) with the observation's own columns.
TEST(PeltraxResultsVariables, WeightedGradientsAndDesignRows) {
    const Table grads = load_table(run().out / "weighted_gradients.csv");
    const Table design = load_table(run().out / "weighted_design.csv");
    const Table data = load_table(fs::path(OVR_EXAMPLES_DIR) / "data/freqweights.csv");
    ASSERT_TRUE(grads.exists && design.exists && data.exists) << run().out;
    ASSERT_EQ(grads.rows.size(), 60u);
    ASSERT_EQ(design.rows.size(), 60u);
    const auto ref = [](const std::string& name) {
        return examples_test::reference_in(
            fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_results_weights_reference.csv", "weighted",
            "gradient", name);
    };
    double sums[3] = {0, 0, 0};
    for (std::size_t i = 0; i < 60; ++i) {
        for (int k = 1; k <= 3; ++k) {
            const std::string g = "Gradient" + std::to_string(k);
            const double want = ref("obs" + std::to_string(i + 1) + ":" + g);
            EXPECT_NEAR(number(grads, i, g), want, 1e-7 * std::max(1.0, std::fabs(want))) << i + 1 << " " << g;
            sums[k - 1] += number(grads, i, g);
        }
        const bool a = data.cell(i, "trt") == "a";
        EXPECT_EQ(number(design, i, "_X1"), 1.0);
        EXPECT_EQ(number(design, i, "_X2"), a ? 1.0 : 0.0);
        EXPECT_EQ(number(design, i, "_X3"), a ? 0.0 : 1.0);
        EXPECT_EQ(number(design, i, "_X4"), number(data, i, "x"));
    }
    for (double sum : sums) EXPECT_NEAR(sum, 0.0, 1e-8);
}

// The listing shows, per fitted batch, the odds ratios and the ColumnNames
// table of the design columns with each column's data-set name (odds
// ratios also of the logistic regression and of the two Laplace fits).
TEST(PeltraxResultsListing, OddsRatiosAndColumnNamesPerBatch) {
    ASSERT_TRUE(fs::exists(run().out / "design.csv")) << run().out;
    std::ifstream in(run().out / "peltrax_results.lst");
    const std::string listing((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto count = [&](const std::string& text) {
        std::size_t n = 0;
        for (std::size_t at = listing.find(text); at != std::string::npos; at = listing.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("Odds Ratio Estimates"), 5u) << run().out;
    EXPECT_EQ(count("Fixed-Effects Design Columns"), 2u) << run().out;
    EXPECT_GE(count("_X5"), 2u);
}

// Per fitted batch the odds ratios of the periods against the last are
// exp of the differences of R's marginal linear predictors of the same
// fit (the reference's PredPA of an observation of each period); the HTML
// report shows every table the step saved, one result table each.
TEST(PeltraxResultsListing, OddsRatiosAgreeWithRAndTheReportHoldsEveryTable) {
    const Table stats = load_table(run().out / "statistics.csv");
    ASSERT_TRUE(stats.exists) << run().out;
    for (const auto& [batch, group] : {std::pair{"A", 1}, std::pair{"B", 2}}) {
        SCOPED_TRACE(batch);
        double eta[5] = {NAN, NAN, NAN, NAN, NAN};
        for (std::size_t k = 0; k < reference().rows.size(); ++k) {
            if (reference().cell(k, "data") != "statistics") continue;
            const std::size_t i = std::size_t(number(reference(), k, "obs")) - 1;
            if (i >= stats.rows.size() || stats.cell(i, "batch") != batch) continue;
            eta[int(number(stats, i, "period"))] = number(reference(), k, "PredPA");
        }
        const Table ors = examples_test::step_table(run().out, 1, "oddsratios_g" + std::to_string(group));
        ASSERT_TRUE(ors.exists);
        ASSERT_EQ(ors.rows.size(), 3u);
        for (int k = 1; k <= 3; ++k) {
            EXPECT_EQ(ors.cell(std::size_t(k - 1), "Label"), "period " + std::to_string(k) + " versus 4");
            const double want = std::exp(eta[k] - eta[4]);
            EXPECT_NEAR(number(ors, std::size_t(k - 1), "Estimate"), want, 1e-6 * want) << k;
        }
    }
    std::size_t saved = 0;
    for (const fs::directory_entry& e : fs::directory_iterator(run().out)) {
        const std::string name = e.path().filename().string();
        saved += name.size() > 4 && name[0] == 's' && std::isdigit(static_cast<unsigned char>(name[1])) &&
                 name.substr(name.size() - 4) == ".csv";
    }
    std::ifstream in(run().out / "peltrax_results.html");
    const std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t tables = 0;
    for (std::size_t at = html.find("<table class=\"result\""); at != std::string::npos;
         at = html.find("<table class=\"result\"", at + 1))
        ++tables;
    EXPECT_GT(saved, 40u);
    EXPECT_EQ(tables, saved);
}

// The fit tables where R fits the same model: the logistic regression of
// step 2 against glm and the Laplace fits of step 4, batch by batch,
// against the Laplace approximation written out in R
// (examples/tests/reference/peltrax_results_fit_reference.{R,csv}):
// estimates, standard errors, the variance of the herds and its standard
// error, -2 log L, the odds ratios with their limits and df, and the
// predictions of OUTPUT ALLSTATS, each to 1e-6 (relative, or absolute
// below 1).
TEST(PeltraxResultsFit, TablesOfTheModelsRFitsAgreeWithR) {
    static const std::map<std::string, double> ref = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_results_fit_reference.csv"});
    auto want = [&](const std::string& model, const std::string& quantity, const std::string& name) {
        return examples_test::reference_value(ref, model, quantity, name);
    };
    auto near = [](double got, double expected) { return std::fabs(got - expected) / std::max(1.0, std::fabs(expected)); };
    const char* names[] = {"Intercept", "period1", "period2", "period3"};
    const struct {
        const char* model;
        std::string suffix;  // of the saved tables: the BY group
    } fits[] = {{"glm", ""}, {"laplace_A", "_g1"}, {"laplace_B", "_g2"}};
    for (const auto& f : fits) {
        SCOPED_TRACE(f.model);
        const int step = f.suffix.empty() ? 2 : 4;
        const Table pe = examples_test::step_table(run().out, step, "parameterestimates" + f.suffix);
        ASSERT_TRUE(pe.exists) << run().out;
        ASSERT_EQ(pe.rows.size(), 5u);  // period 4 is the reference: 0
        for (std::size_t k = 0; k < 4; ++k) {
            SCOPED_TRACE(names[k]);
            EXPECT_LT(near(number(pe, k, "Estimate"), want(f.model, "estimate", names[k])), 1e-6);
            EXPECT_LT(near(number(pe, k, "StdErr"), want(f.model, "stderr", names[k])), 1e-6);
        }
        EXPECT_EQ(number(pe, 4, "Estimate"), 0.0);
        const Table fit = examples_test::step_table(run().out, step, "fitstatistics" + f.suffix);
        ASSERT_TRUE(fit.exists);
        EXPECT_EQ(fit.cell(0, "Descr"), "-2 Log Likelihood");
        EXPECT_NEAR(number(fit, 0, "Value"), want(f.model, "m2logl", ""), 1e-6);
        if (step == 2) {
            // The Pearson statistic of events/trials counts each row's trials.
            std::size_t at = 0;
            while (at < fit.rows.size() && fit.cell(at, "Descr") != "Pearson Chi-Square") ++at;
            ASSERT_LT(at, fit.rows.size());
            EXPECT_LT(near(number(fit, at, "Value"), want(f.model, "pearson", "")), 1e-6);
        }
        const Table ors = examples_test::step_table(run().out, step, "oddsratios" + f.suffix);
        ASSERT_EQ(ors.rows.size(), 3u);
        for (std::size_t k = 0; k < 3; ++k) {
            SCOPED_TRACE(names[k + 1]);
            EXPECT_EQ(ors.cell(k, "period"), std::to_string(k + 1));
            EXPECT_EQ(ors.cell(k, "_period"), "4");
            EXPECT_EQ(number(ors, k, "DF"), want(f.model, "df", "period"));
            EXPECT_LT(near(number(ors, k, "Estimate"), want(f.model, "oddsratio", names[k + 1])), 1e-6);
            EXPECT_LT(near(number(ors, k, "Lower"), want(f.model, "oddsratio_lower", names[k + 1])), 1e-6);
            EXPECT_LT(near(number(ors, k, "Upper"), want(f.model, "oddsratio_upper", names[k + 1])), 1e-6);
        }
        if (step == 2) continue;
        const Table cp = examples_test::step_table(run().out, step, "covparms" + f.suffix);
        ASSERT_EQ(cp.rows.size(), 1u);
        EXPECT_LT(near(number(cp, 0, "Estimate"), want(f.model, "covparm", "Intercept")), 1e-6);
        EXPECT_LT(near(number(cp, 0, "StdErr"), want(f.model, "covparm_stderr", "Intercept")), 1e-6);
    }
    // OUTPUT ALLSTATS of the Laplace fits, observation by observation within
    // its batch; the batch without responses keeps its rows, all missing.
    const Table stats = load_table(run().out / "statistics_laplace.csv");
    ASSERT_TRUE(stats.exists) << run().out;
    ASSERT_EQ(stats.rows.size(), 59u);
    std::map<std::string, int> within;
    std::size_t compared = 0;
    for (std::size_t i = 0; i < stats.rows.size(); ++i) {
        const std::string batch = stats.cell(i, "batch");
        const int obs = ++within[batch];
        for (const char* column : {"PredPA", "Pred", "PredMuPA", "PredMu", "StdErrPA"}) {
            if (batch == "C") {
                EXPECT_TRUE(std::isnan(number(stats, i, column))) << column << " of row " << i + 1;
                continue;
            }
            EXPECT_LT(near(number(stats, i, column), want("laplace_" + batch, column, std::to_string(obs))), 1e-6)
                << column << " of row " << i + 1;
            ++compared;
        }
    }
    EXPECT_EQ(compared, 56u * 5u);
}

// SCORING=n: the expected information stands for the Hessian in the first n
// iterations of a Newton-type fit, and a note under the iteration history
// says for how many (or that it was every one); the fit ends where the
// plain fit does. Other techniques drop the request without a note; the
// models whose expected information is not formed refuse it. The fits start
// at unit variances (PARMS), far enough from the optimum for several
// iterations: the starting solution of the defaults is already close to it.
TEST(PeltraxResultsScoring, NoteOfTheIterationsThatScored) {
    const std::string sleep = "proc peltrax data=sleepstudy%s;\n  class Subject;\n  model Reaction = Days;\n"
                              "  random intercept Days / subject=Subject;\n  parms (1) (1) (1);\n%srun;\n";
    auto program = [&](const char* proc, const char* extra) {
        char text[512];
        std::snprintf(text, sizeof text, sleep.c_str(), proc, extra);
        return std::string(text);
    };
    const struct {
        const char* name;
        std::string text;
        const char* note;  // null: none
        bool refused;
    } cases[] = {
        {"first_three", program(" scoring=3", "  nloptions technique=nrridg;\n"),
         "Fisher scoring was used for the first 3 iterations.", false},
        {"every", program(" scoring=50", "  nloptions technique=newrap;\n"), "Fisher scoring was used in every iteration.",
         false},
        {"other_technique", program(" scoring=3", ""), nullptr, false},
        {"plain", program("", "  nloptions technique=nrridg;\n"), nullptr, false},
        {"laplace",
         "proc peltrax data=cbpp method=laplace scoring=2;\n  class herd period;\n"
         "  model incidence/size = period / dist=binomial;\n  random intercept / subject=herd;\nrun;\n",
         "SCORING= cannot be used with METHOD=LAPLACE.", true},
        {"exphessian_laplace",
         "proc peltrax data=cbpp method=laplace exphessian;\n  class herd period;\n"
         "  model incidence/size = period / dist=binomial;\n  random intercept / subject=herd;\nrun;\n",
         "EXPHESSIAN cannot be used with METHOD=LAPLACE.", true},
        {"glogit",
         "proc peltrax data=verbagg_want scoring=2;\n  class Gender btype;\n"
         "  model resp = Anger Gender btype / dist=multinomial link=glogit;\nrun;\n",
         "SCORING= cannot be used with generalized logits", true},
    };
    double plain_days = NAN, scored_days = NAN;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const examples_test::ProgramRun r = examples_test::program_runs("ovr_peltrax_results_scoring").once(c.name, c.text);
        std::ifstream in(r.out / (std::string(c.name) + ".lst"));
        const std::string listing((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const bool any_note = listing.find("Fisher scoring was used") != std::string::npos;
        if (c.refused) {
            EXPECT_GT(r.status, ::host::cli::kExitWarnings) << r.log;
            EXPECT_NE(r.log.find(c.note), std::string::npos) << r.log;
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.log;
        EXPECT_EQ(any_note, c.note != nullptr) << listing;
        if (c.note != nullptr) {
            EXPECT_NE(listing.find(c.note), std::string::npos) << listing;
            EXPECT_NE(r.log.find(c.note), std::string::npos) << r.log;
        }
        const Table cp = load_table(r.out / "s1_covparms.csv");
        ASSERT_TRUE(cp.exists) << r.out;
        if (std::string(c.name) == "plain") plain_days = number(cp, 1, "Estimate");
        if (std::string(c.name) == "first_three") scored_days = number(cp, 1, "Estimate");
    }
    EXPECT_NEAR(scored_days, plain_days, 1e-6 * plain_days);
    // EXPHESSIAN where the expected information is not formed: a warning,
    // and the fit goes on with the observed one.
    const examples_test::ProgramRun g = examples_test::program_runs("ovr_peltrax_results_scoring")
                                            .once("exphessian_glogit",
                                                  "proc peltrax data=verbagg_want exphessian;\n  class Gender btype;\n"
                                                  "  model resp = Anger Gender btype / dist=multinomial link=glogit;\n"
                                                  "run;\n");
    EXPECT_LE(g.status, ::host::cli::kExitWarnings) << g.log;
    EXPECT_NE(g.log.find("EXPHESSIAN is ignored with generalized logits of a multinomial response."), std::string::npos)
        << g.log;
    EXPECT_TRUE(load_table(g.out / "s1_parameterestimates.csv").exists) << g.out;
}

// A fit without random effects notes its scoring in the listing too, not
// only in the log.
TEST(PeltraxResultsScoring, TheFitWithoutRandomEffectsNotesItInTheListing) {
    const examples_test::ProgramRun r = examples_test::program_runs("ovr_peltrax_results_scoring")
                                            .once("glm_scoring",
                                                  "proc peltrax data=glmcounts scoring=2;\n  class grp;\n"
                                                  "  model count = grp x / dist=poisson;\n"
                                                  "  nloptions technique=newrap;\nrun;\n");
    EXPECT_EQ(r.status, 0) << r.log;
    std::ifstream in(r.out / "glm_scoring.lst");
    const std::string listing((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string note = "Fisher scoring was used for the first 2 iterations.";
    EXPECT_NE(listing.find(note), std::string::npos) << listing;
    EXPECT_NE(r.log.find(note), std::string::npos) << r.log;
}

// STORE OUT= writes the item store of the fit as a data set, one row per
// element of each item and BY group: read back, the solution (item 3) is
// the ParameterEstimates column, its packed covariance (item 6) the CovB
// table's lower triangle, the pivot mask (item 11, added with the letter
// C) marks period 4 singular, and the response profile (item 25) is 1 - p
// and p of the batch's events over its trials. A multinomial response
// without random effects also stores the packed matrix of its fit (item
// 22) over its generalized logits' estimates.
TEST(PeltraxResultsItemStore, StoredItemsReadBackAsTheFitsTables) {
    const examples_test::ProgramRun r = examples_test::program_runs("ovr_peltrax_results_store")
                                            .once("store", R"(
proc peltrax data=cbpp_batches;
  by batch;
  class herd period;
  model incidence/size = period / dist=binomial covb;
  random intercept / subject=herd;
  store out=herd_store;
run;
proc peltrax data=verbagg_want;
  class Gender btype;
  model resp = Anger Gender btype / dist=multinomial link=glogit;
  store out=answer_store;
run;
)");
    const Table store = load_table(r.out / "herd_store.csv");
    ASSERT_TRUE(store.exists) << r.out;
    EXPECT_EQ(store.columns, (std::vector<std::string>{"Group", "Item", "Flag", "Element", "Value", "Statement"}));
    // item -> elements in order, per group
    std::map<int, std::map<int, std::vector<double>>> items;
    std::map<int, std::map<int, double>> flags;
    for (std::size_t i = 0; i < store.rows.size(); ++i) {
        const int group = int(number(store, i, "Group")), item = int(number(store, i, "Item"));
        auto& v = items[group][item];
        EXPECT_EQ(number(store, i, "Element"), double(v.size() + 1)) << "row " << i + 1;
        v.push_back(number(store, i, "Value"));
        flags[group][item] = number(store, i, "Flag");
    }
    // Events and trials of each batch, from the data.
    const Table data = load_table(fs::path(OVR_EXAMPLES_DIR) / "data/cbpp_batches.csv");
    ASSERT_TRUE(data.exists);
    for (const auto& [batch, group] : {std::pair{"A", 1}, std::pair{"B", 2}}) {
        SCOPED_TRACE(batch);
        const Table pe = examples_test::step_table(r.out, 1, "parameterestimates_g" + std::to_string(group));
        const Table covb = examples_test::step_table(r.out, 1, "covb_g" + std::to_string(group));
        ASSERT_TRUE(pe.exists && covb.exists) << r.out;
        const std::vector<double>& b = items[group][3];
        ASSERT_EQ(b.size(), 5u);
        for (std::size_t j = 0; j < 5; ++j) EXPECT_DOUBLE_EQ(b[j], number(pe, j, "Estimate")) << j;
        const std::vector<double>& c = items[group][6];
        ASSERT_EQ(c.size(), 15u);
        for (std::size_t i = 0, k = 0; i < 5; ++i)
            for (std::size_t j = 0; j <= i; ++j, ++k)
                EXPECT_DOUBLE_EQ(c[k], number(covb, i, "Col" + std::to_string(j + 1))) << i << "," << j;
        EXPECT_EQ(items[group][11], (std::vector<double>{1, 1, 1, 1, 0}));
        EXPECT_EQ(flags[group][11], double('C'));
        double events = 0, trials = 0;
        for (std::size_t i = 0; i < data.rows.size(); ++i)
            if (data.cell(i, "batch") == batch) {
                events += number(data, i, "incidence");
                trials += number(data, i, "size");
            }
        const std::vector<double>& profile = items[group][25];
        ASSERT_EQ(profile.size(), 2u);
        EXPECT_DOUBLE_EQ(profile[1], events / trials);
        EXPECT_DOUBLE_EQ(profile[0], 1 - events / trials);
    }
    // The effects' denominator degrees of freedom of the fit (item 18), one
    // per effect: the DenDF of period in Type III tests.
    for (int group : {1, 2}) {
        SCOPED_TRACE(group);
        const Table tests = examples_test::step_table(r.out, 1, "tests3_g" + std::to_string(group));
        ASSERT_TRUE(tests.exists) << r.out;
        const std::vector<double>& df = items[group][18];
        ASSERT_EQ(df.size(), 2u);
        EXPECT_EQ(df[1], number(tests, 0, "DenDF"));
    }
    // The batch without responses is not fitted: nothing of it is stored.
    EXPECT_EQ(items.count(3), 0u);

    const Table answers = load_table(r.out / "answer_store.csv");
    ASSERT_TRUE(answers.exists) << r.out;
    std::map<int, std::size_t> counts;
    std::size_t kept = 0;  // the mask's non-singular estimates
    for (std::size_t i = 0; i < answers.rows.size(); ++i) {
        const int item = int(number(answers, i, "Item"));
        ++counts[item];
        if (item == 11) kept += number(answers, i, "Value") == 1;
    }
    // Intercept, Anger, Gender (2), btype (3): 7 columns, 2 generalized
    // logits; a level of Gender and one of btype are singular.
    const std::size_t n = 14;
    EXPECT_EQ(counts[3], n);
    EXPECT_EQ(counts[6], n * (n + 1) / 2);
    EXPECT_EQ(counts[11], n);
    EXPECT_EQ(kept, 10u);
    EXPECT_EQ(counts[22], kept * (kept + 1) / 2);
    // The response profile of the nominal response without a FREQ variable:
    // the proportions of its levels, as the Response Profile counts them.
    const Table rp = examples_test::step_table(r.out, 2, "responseprofile");
    ASSERT_TRUE(rp.exists) << r.out;
    double total = 0;
    for (std::size_t i = 0; i < rp.rows.size(); ++i) total += number(rp, i, "Count");
    std::vector<double> profile;
    for (std::size_t i = 0; i < answers.rows.size(); ++i)
        if (number(answers, i, "Item") == 25) profile.push_back(number(answers, i, "Value"));
    ASSERT_EQ(profile.size(), rp.rows.size());
    for (std::size_t i = 0; i < profile.size(); ++i) EXPECT_DOUBLE_EQ(profile[i], number(rp, i, "Count") / total) << i;
    const Table pe = examples_test::step_table(r.out, 2, "parameterestimates");
    ASSERT_TRUE(pe.exists);
    std::size_t row = 0;
    for (std::size_t i = 0; i < answers.rows.size(); ++i)
        if (number(answers, i, "Item") == 3) EXPECT_DOUBLE_EQ(number(answers, i, "Value"), number(pe, row++, "Estimate"));
}

}  // namespace

namespace {

// The logistic mixed model of examples/intro.ovr (Laplace, random
// intercept per classroom(school)) takes the containment df by default: the
// counts by hand in the reference file, and the SUBJECT= effect in the
// covariance parameters. (The linear mixed model of the same example asks
// for Kenward-Roger df, which a test of its own checks.)
TEST(PeltraxResultsContainment, IntroductionExampleDfAreTheContainmentCounts) {
    const examples_test::ProgramRun& intro = examples_test::example_run("intro");
    const Table pe = load_table(intro.out / "s2_parameterestimates.csv");
    ASSERT_TRUE(pe.exists) << intro.out;
    ASSERT_GE(pe.rows.size(), 2u);
    std::size_t compared = 0;
    for (std::size_t k = 0; k < reference().rows.size(); ++k) {
        if (reference().cell(k, "data") != "intro_df") continue;
        const std::size_t i = std::size_t(number(reference(), k, "obs")) - 1;
        EXPECT_EQ(number(pe, i, "DF"), number(reference(), k, "DF")) << "row " << i + 1;
        ++compared;
    }
    EXPECT_EQ(compared, 2u);
    const Table cp = load_table(intro.out / "s2_covparms.csv");
    ASSERT_TRUE(cp.exists);
    EXPECT_EQ(cp.cell(0, "Subject"), "classroom(school)");
}

// The numeric binary response of the same model has its profile: the
// values in ascending order with their counts (table(scores$passed) in R:
// 20 and 25), the event the value 1.
TEST(PeltraxResultsContainment, NumericBinaryResponseProfile) {
    const examples_test::ProgramRun& intro = examples_test::example_run("intro");
    const Table rp = load_table(intro.out / "s2_responseprofile.csv");
    ASSERT_TRUE(rp.exists) << intro.out;
    ASSERT_EQ(rp.rows.size(), 2u);
    EXPECT_EQ(rp.cell(0, "_Var"), "0");
    EXPECT_EQ(rp.cell(1, "_Var"), "1");
    EXPECT_EQ(number(rp, 0, "Count"), 20.0);
    EXPECT_EQ(number(rp, 1, "Count"), 25.0);
    EXPECT_NE(intro.log.find("The modelled probability is that of passed='1'."), std::string::npos) << intro.log;
}

}  // namespace

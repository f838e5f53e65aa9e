// The data pass of PELTRAX through the whole host, on CSV data:
// - the observations outside the fit keep the subject they belong to, so the
//   OUTPUT statement predicts them with their subject's random effects,
//   whether the subjects are levels of a CLASS variable or changes of a
//   numeric one in input order; against lme4's predictions from the fit to
//   the observed days (examples/tests/reference/korvel_missing_reference.R);
// - a CLASS response without a value is a missing response, not a missing
//   value of the model: the note counts it so, no warning about observations
//   missing in every part, and OUTPUT predicts the observation;
// - every BY group goes through the pass: the exclusion note, the subject
//   listing of OSDEBUG$=3, and the status of a group with no usable
//   observation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::load_table;
using examples_test::Table;

double number(const Table& t, std::size_t row, const std::string& column) {
    return examples_test::table_number(t, row, column);
}

// The data of the runs below, written once into a folder of their own: the
// sleep study with 20 days unrecorded and its subjects as plain numbers; a
// binary CLASS response with some values absent; two BY groups, the second
// without any response.
const fs::path& data_dir() {
    static const fs::path dir = [] {
        const fs::path d = examples_test::program_runs("ovr_peltrax_data_pass").root() / "data";
        fs::create_directories(d);
        std::ifstream in(fs::path(OVR_EXAMPLES_DIR) / "data/sleepstudy_missing.csv");
        std::ofstream out(d / "sleep.csv");
        std::string line;
        while (std::getline(in, line)) {
            std::string plain;
            for (char c : line)
                if (c != '"') plain += c;
            out << plain << "\n";
        }
        std::ofstream bin(d / "outcome.csv");
        bin << "herd,x,sick\n";
        const char* sick[] = {"yes", "no", "", "yes", "no", "no", "yes", "", "no", "yes", "yes", "no"};
        for (int i = 0; i < 24; ++i)
            bin << "h" << i % 4 + 1 << "," << (i * 7) % 11 << "," << sick[i % 12] << "\n";
        std::ofstream by(d / "batches.csv");
        by << "batch,unit,x,y\n";
        const double y1[] = {3.1, 4.0, -1, 5.2, 2.9, 6.1, 4.4, -1, 5.0, 3.8, 4.9, 6.3};
        for (int i = 0; i < 12; ++i) {
            by << "1,u" << i % 3 + 1 << "," << i << ",";
            if (y1[i] >= 0) by << y1[i];
            by << "\n";
        }
        for (int i = 0; i < 6; ++i) by << "2,u" << i % 2 + 1 << "," << i << ",\n";
        // The counts as they stand, and with x multiplied by 10 beforehand.
        std::ifstream counts(fs::path(OVR_EXAMPLES_DIR) / "data/glmcounts.csv");
        std::ofstream plain(d / "counts.csv"), times10(d / "counts10.csv");
        std::getline(counts, line);
        plain << "grp,x,count\n";
        times10 << "grp,x,count\n";
        while (std::getline(counts, line)) {
            std::string grp, x, count;
            std::stringstream cells(line);
            std::getline(cells, grp, ',');
            std::getline(cells, x, ',');
            std::getline(cells, count, ',');
            grp.erase(std::remove(grp.begin(), grp.end(), '"'), grp.end());
            char ten[40];
            std::snprintf(ten, sizeof ten, "%.17g", std::stod(x) * 10);
            plain << grp << "," << x << "," << count << "\n";
            times10 << grp << "," << ten << "," << count << "\n";
        }
        return d;
    }();
    return dir;
}

const examples_test::ProgramRun& run(const std::string& name, const std::string& text) {
    static std::map<std::string, examples_test::ProgramRun> runs;
    auto it = runs.find(name);
    if (it == runs.end()) {
        examples_test::ProgramRun r;
        r.out = examples_test::program_runs("ovr_peltrax_data_pass").run(name, text, &r.status, data_dir());
        std::ifstream in(r.out / (name + ".log"));
        r.log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        it = runs.emplace(name, r).first;
    }
    return it->second;
}

// lme4's conditional and marginal predictions of the unrecorded days, by
// row of the data (from 1).
std::map<int, std::pair<double, double>> sleep_reference() {
    const Table t = load_table(fs::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_missing_reference.csv");
    std::map<int, std::pair<double, double>> ref;
    for (std::size_t k = 0; k < t.rows.size(); ++k) {
        const std::string q = t.cell(k, "quantity");
        const int row = std::stoi(t.cell(k, "name"));
        if (q == "pred") ref[row].first = number(t, k, "value");
        if (q == "predm") ref[row].second = number(t, k, "value");
    }
    return ref;
}

// An unrecorded day is predicted with its subject's random effects, as lme4
// predicts it from the fit to the recorded days: subjects as levels of a
// CLASS variable (a subject tree) and as changes of a numeric variable in
// input order give the same predictions. Without SOLUTION the recorded days
// are predicted with the random effects too.
TEST(PeltraxDataPass, ObservationsOutsideTheFitKeepTheirSubject) {
    const std::string model = R"(
  model Reaction = Days / ddfm=none;
  random intercept Days / subject=Subject type=un;
  output out=OUT pred=p pred(noblup)=pm;
  nloptions gconv=1e-12;
run;
)";
    const std::map<int, std::pair<double, double>> ref = sleep_reference();
    ASSERT_EQ(ref.size(), 20u);
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"tree", "proc peltrax data=sleep;\n  class Subject;" + model},
        {"input_order", "proc peltrax data=sleep;" + model},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.text;
        text.replace(text.find("OUT"), 3, c.name);
        const examples_test::ProgramRun& r = run(c.name, text);
        ASSERT_LE(r.status, ::host::cli::kExitWarnings) << r.log;
        const Table out = load_table(r.out / (std::string(c.name) + ".csv"));
        ASSERT_EQ(out.rows.size(), 180u) << r.out;
        std::size_t outside = 0;
        for (std::size_t i = 0; i < out.rows.size(); ++i) {
            const double p = number(out, i, "p"), pm = number(out, i, "pm");
            ASSERT_FALSE(std::isnan(p)) << "row " << i + 1;
            // Every day is predicted with its subject's random effects.
            EXPECT_GT(std::fabs(p - pm), 1e-3) << "row " << i + 1;
            const auto it = ref.find(int(i) + 1);
            if (it == ref.end()) continue;
            ++outside;
            EXPECT_TRUE(std::isnan(number(out, i, "Reaction"))) << "row " << i + 1;
            EXPECT_NEAR(p, it->second.first, 1e-6 * std::fabs(it->second.first)) << "row " << i + 1;
            EXPECT_NEAR(pm, it->second.second, 1e-6 * std::fabs(it->second.second)) << "row " << i + 1;
        }
        EXPECT_EQ(outside, 20u);
    }
}

// A binary CLASS response without a value: counted as a missing response in
// the note, no warning that observations miss a value in every part of the
// model, and the observation is predicted from its own design values and
// its herd's random effect.
TEST(PeltraxDataPass, ClassResponseWithoutValueIsAMissingResponse) {
    const examples_test::ProgramRun& r = run("outcome", R"(
proc peltrax data=outcome;
  class herd sick;
  model sick(event='yes') = x / dist=binary;
  random intercept / subject=herd;
  output out=outcome_pred pred=p pred(noblup)=pm;
run;
)");
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_NE(r.log.find("Observations not used: 4 with a missing response"), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("missing value in every part"), std::string::npos) << r.log;
    const Table out = load_table(r.out / "outcome_pred.csv");
    ASSERT_EQ(out.rows.size(), 24u) << r.out;
    std::size_t outside = 0;
    for (std::size_t i = 0; i < out.rows.size(); ++i) {
        EXPECT_FALSE(std::isnan(number(out, i, "p"))) << "row " << i + 1;
        EXPECT_FALSE(std::isnan(number(out, i, "pm"))) << "row " << i + 1;
        outside += out.cell(i, "sick").empty() || out.cell(i, "sick") == ".";
    }
    EXPECT_EQ(outside, 4u);
}

// Both BY groups go through the pass: the first with its exclusion note and
// its subjects listed at OSDEBUG$=3 (key, then the observations of the
// subject in the group), the second without any response skipped with
// status 108 after its NObs table.
TEST(PeltraxDataPass, EveryByGroupGoesThroughThePass) {
    const examples_test::ProgramRun& r = run("batches", R"(
proc peltrax data=batches osdebug=3;
  by batch;
  class unit;
  model y = x;
  random intercept / subject=unit;
run;
)");
    EXPECT_NE(r.log.find("PELTRAX     108"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("Observations not used: 2 with a missing response"), std::string::npos) << r.log;
    std::vector<std::string> keys;
    std::istringstream lines(r.log);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("Key = ", 0) == 0) keys.push_back(line);
    const std::vector<std::string> want = {"Key = 0 1 4 7 10", "Key = 1 2 5 8 11", "Key = 2 3 6 9 12"};
    EXPECT_EQ(keys, want) << r.log;
    EXPECT_TRUE(fs::exists(r.out / "s1_nobs_g2.csv")) << r.out;
    EXPECT_TRUE(fs::exists(r.out / "s1_covparms_g1.csv")) << r.out;
    EXPECT_FALSE(fs::exists(r.out / "s1_covparms_g2.csv")) << r.out;
}

// The values of a reference file of examples/tests/reference by quantity
// and name.
struct Reference {
    Table t;
    explicit Reference(const char* file) : t(load_table(fs::path(OVR_EXAMPLES_DIR) / "tests/reference" / file)) {
        EXPECT_TRUE(t.exists) << file;
    }
    double operator()(const std::string& quantity, const std::string& name) const {
        for (std::size_t k = 0; k < t.rows.size(); ++k)
            if (t.cell(k, "quantity") == quantity && t.cell(k, "name") == name) return number(t, k, "value");
        ADD_FAILURE() << quantity << " " << name;
        return 0.0;
    }
};

// A fit to the nested data against its reference: the covariance parameters
// (the reference's names of the rows in order), the fixed effects and their
// standard errors.
void expect_nested_fit(const fs::path& out, const Reference& want, const std::vector<std::string>& names) {
    const Table cp = load_table(out / "s1_covparms.csv");
    ASSERT_EQ(cp.rows.size(), names.size()) << out;
    for (std::size_t k = 0; k < names.size(); ++k)
        EXPECT_NEAR(number(cp, k, "Estimate"), want("covparm", names[k]), 1e-5 * want("covparm", names[k]))
            << names[k];
    const Table fe = load_table(out / "s1_parameterestimates.csv");
    ASSERT_EQ(fe.rows.size(), 2u);
    const char* fixed[] = {"(Intercept)", "x"};
    for (std::size_t k = 0; k < 2; ++k) {
        EXPECT_NEAR(number(fe, k, "Estimate"), want("fixed", fixed[k]), 1e-6 * std::fabs(want("fixed", fixed[k])));
        EXPECT_NEAR(number(fe, k, "StdErr"), want("fixed_se", fixed[k]), 1e-5 * want("fixed_se", fixed[k]));
    }
}

// A SUBJECT= effect nested in the subjects (plot within block): the subjects
// are the blocks, and each plot of a block has a replicate of its statement's
// block inside the subject; written nested or crossed, the fit is lme4's REML
// fit (examples/tests/reference/peltrax_nested_subjects_reference.R):
// covariance parameters, fixed effects with their standard errors and the
// plots' predictions; by the Laplace approximation lme4's maximum likelihood
// fit. An R-side SUBJECT= effect that neither is the subjects' nor nests in
// them cannot form the residual blocks: the group is not fitted and the log
// says why.
TEST(PeltraxDataPass, NestedSubjectEffects) {
    const Reference want("peltrax_nested_subjects_reference.csv");
    const examples_test::ProgramRuns& runs = examples_test::program_runs("ovr_peltrax_data_pass");
    for (const char* inner : {"plot(block)", "block*plot"}) {
        SCOPED_TRACE(inner);
        examples_test::ProgramRun r;
        r.out = runs.run("nested", std::string(R"(
proc peltrax data=nested;
  class block plot;
  model y = x / ddfm=none;
  random intercept / subject=block;
  random intercept / subject=)") + inner + R"( solution;
  nloptions gconv=1e-12;
run;
)",
                         &r.status);
        const Table cp = load_table(r.out / "s1_covparms.csv");
        ASSERT_EQ(cp.rows.size(), 3u) << r.out;
        EXPECT_EQ(cp.cell(1, "Subject"), inner);
        expect_nested_fit(r.out, want, {"block", "plot", "residual"});
        const Table sr = load_table(r.out / "s1_solutionr.csv");
        ASSERT_EQ(sr.rows.size(), 24u);
        for (std::size_t k = 0; k < sr.rows.size(); ++k) {
            // "plot(block) B1P2 B1": the plot's level first.
            std::string plot = sr.cell(k, "Subject").substr(std::string(inner).size() + 1);
            plot = plot.substr(0, plot.find(' '));
            if (std::string(inner) == "block*plot") {
                plot = sr.cell(k, "Subject").substr(std::string(inner).size() + 1);
                plot = plot.substr(plot.find(' ') + 1);
            }
            EXPECT_NEAR(number(sr, k, "Estimate"), want("plot", plot), 1e-5) << plot;
        }
    }
    // By the Laplace approximation: the normal model's maximum likelihood.
    examples_test::ProgramRun ml;
    ml.out = runs.run("nested_laplace", R"(
proc peltrax data=nested method=laplace;
  class block plot;
  model y = x;
  random intercept / subject=block;
  random intercept / subject=plot(block);
  nloptions gconv=1e-12;
run;
)",
                      &ml.status);
    const Table mcp = load_table(ml.out / "s1_covparms.csv");
    ASSERT_EQ(mcp.rows.size(), 3u) << ml.out;
    const char* names[] = {"block", "plot", "residual"};
    for (std::size_t k = 0; k < 3; ++k)
        EXPECT_NEAR(number(mcp, k, "Estimate"), want("ml_covparm", names[k]), 1e-5 * want("ml_covparm", names[k]))
            << names[k];
    const Table mfe = load_table(ml.out / "s1_parameterestimates.csv");
    ASSERT_EQ(mfe.rows.size(), 2u);
    EXPECT_NEAR(number(mfe, 0, "Estimate"), want("ml_fixed", "(Intercept)"), 1e-6 * 10);
    EXPECT_NEAR(number(mfe, 1, "Estimate"), want("ml_fixed", "x"), 1e-6 * 2);
    const Table fit = load_table(ml.out / "s1_fitstatistics.csv");
    ASSERT_FALSE(fit.rows.empty());
    EXPECT_EQ(fit.cell(0, fit.columns.front()), "-2 Log Likelihood");
    EXPECT_NEAR(number(fit, 0, fit.columns.back()), want("ml_m2ll", "-2 Log Likelihood"), 1e-6);

    // An R-side SUBJECT= effect that is not the subjects' and does not nest
    // in them: the group is one subject whose residual blocks are the plot
    // numbers (each pooling the plots of that number over the blocks), and
    // its compound symmetry with a positive covariance is the random
    // intercept of the plot numbers crossed with the blocks.
    examples_test::ProgramRun r, crossed;
    r.out = runs.run("nested_rside", R"(
proc peltrax data=nested;
  class block plot;
  model y = x;
  random intercept / subject=block;
  random _residual_ / subject=plot type=cs;
  nloptions gconv=1e-12;
run;
)",
                     &r.status);
    crossed.out = runs.run("nested_crossed", R"(
proc peltrax data=nested;
  class block plot;
  model y = x;
  random intercept / subject=block;
  random intercept / subject=plot;
  nloptions gconv=1e-12;
run;
)",
                           &crossed.status);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(crossed.status, 0) << crossed.out;
    const Table rcp = load_table(r.out / "s1_covparms.csv"), ccp = load_table(crossed.out / "s1_covparms.csv");
    ASSERT_EQ(rcp.rows.size(), 3u) << r.out;
    ASSERT_EQ(ccp.rows.size(), 3u) << crossed.out;
    EXPECT_EQ(rcp.cell(1, "CovParm"), "CS");
    for (std::size_t k = 0; k < 3; ++k)
        EXPECT_NEAR(number(rcp, k, "Estimate"), number(ccp, k, "Estimate"), 1e-6 * std::fabs(number(ccp, k, "Estimate")))
            << k;
    const Table rfit = load_table(r.out / "s1_fitstatistics.csv"), cfit = load_table(crossed.out / "s1_fitstatistics.csv");
    ASSERT_FALSE(rfit.rows.empty() || cfit.rows.empty());
    EXPECT_NEAR(number(rfit, 0, rfit.columns.back()), number(cfit, 0, cfit.columns.back()), 1e-7);
}

// An R-side SUBJECT= effect nested in the subjects: R is block-diagonal over
// the plots of each block, the rows of a plot in their order (first-order
// autoregressive), beside the blocks' random intercepts; nlme's REML fit
// (examples/tests/reference/peltrax_nested_rside_reference.R). The plots'
// rows are interleaved in the data as given and in a copy sorted by plot:
// the same fit.
TEST(PeltraxDataPass, ResidualBlocksOfNestedSubjects) {
    const Reference want("peltrax_nested_rside_reference.csv");
    const std::string program = R"(
proc peltrax data=nested;
  class block plot;
  model y = x / solution;
  random intercept / subject=block;
  random _residual_ / subject=plot(block) type=ar(1);
  nloptions gconv=1e-12;
run;
)";
    const examples_test::ProgramRuns& runs = examples_test::program_runs("ovr_peltrax_data_pass");
    examples_test::ProgramRun r;
    r.out = runs.run("nested_ar1", program, &r.status);
    EXPECT_EQ(r.status, 0);
    const Table cp = load_table(r.out / "s1_covparms.csv");
    ASSERT_EQ(cp.rows.size(), 3u) << r.out;
    EXPECT_EQ(cp.cell(0, "Subject"), "block");
    EXPECT_EQ(cp.cell(1, "Subject"), "plot(block)");
    expect_nested_fit(r.out, want, {"block", "ar1", "residual"});
    const Table fit = load_table(r.out / "s1_fitstatistics.csv");
    ASSERT_FALSE(fit.rows.empty());
    EXPECT_NEAR(number(fit, 0, fit.columns.back()), want("m2rll", "-2 Res Log Likelihood"), 1e-6);

    // The same rows with each plot's rows together, in their order.
    {
        std::ifstream in(fs::path(OVR_EXAMPLES_DIR) / "data/nested.csv");
        std::string header, line;
        std::getline(in, header);
        std::map<std::string, std::vector<std::string>> by_plot;
        std::vector<std::string> order;
        while (std::getline(in, line)) {
            const std::string plot = line.substr(line.find(',') + 1, line.find(',', line.find(',') + 1) - line.find(',') - 1);
            if (by_plot[plot].empty()) order.push_back(plot);
            by_plot[plot].push_back(line);
        }
        std::ofstream out(data_dir() / "nested_sorted.csv");
        out << header << "\n";
        for (auto it = order.rbegin(); it != order.rend(); ++it)
            for (const std::string& l : by_plot[*it]) out << l << "\n";
    }
    std::string sorted = program;
    sorted.replace(sorted.find("data=nested"), 11, "data=nested_sorted");
    examples_test::ProgramRun s;
    s.out = runs.run("nested_ar1_sorted", sorted, &s.status, data_dir());
    const Table scp = load_table(s.out / "s1_covparms.csv");
    ASSERT_EQ(scp.rows.size(), 3u) << s.out;
    for (std::size_t k = 0; k < 3; ++k)
        EXPECT_NEAR(number(scp, k, "Estimate"), number(cp, k, "Estimate"), 1e-8 * number(cp, k, "Estimate"));
    const Table sfit = load_table(s.out / "s1_fitstatistics.csv");
    EXPECT_NEAR(number(sfit, 0, sfit.columns.back()), number(fit, 0, fit.columns.back()), 1e-8);
}

}  // namespace

namespace {

// A statement that assigns a model variable from itself acts once on each
// observation's value (and a response the statements compute takes each
// observation's own): the fit is the fit to the data multiplied beforehand,
// by the fixed-effects route (no random effects), by pseudo-likelihood and by
// the Laplace approximation with random effects. The statement ran again on
// every pass before: x grew until the arithmetic overflowed and the fit
// failed, or the design kept the data set's x.
TEST(PeltraxDataPass, StatementAssigningAModelVariableActsOncePerObservation) {
    const char* models[] = {
        "model count = grp x / dist=poisson link=log solution;\n",
        "model count = grp x / dist=poisson link=log solution;\n  random intercept / subject=grp;\n",
        "model count = x / dist=poisson link=log solution;\n  random intercept / subject=grp;\n",
    };
    const char* methods[] = {"", "", " method=laplace"};
    for (int m = 0; m < 3; ++m) {
        SCOPED_TRACE(models[m]);
        const std::string name = "assign" + std::to_string(m);
        const auto& once = run(name, std::string("proc peltrax data=counts") + methods[m] +
                                         ";\n  class grp;\n  x = x * 10;\n  " + models[m] + "run;\n");
        const auto& before = run(name + "_data", std::string("proc peltrax data=counts10") + methods[m] +
                                                     ";\n  class grp;\n  " + models[m] + "run;\n");
        EXPECT_EQ(once.status, 0) << once.log;
        EXPECT_EQ(once.log.find("overflow"), std::string::npos) << once.log;
        const Table a = load_table(once.out / "s1_parameterestimates.csv");
        const Table b = load_table(before.out / "s1_parameterestimates.csv");
        ASSERT_FALSE(b.rows.empty()) << before.out;
        ASSERT_EQ(a.rows.size(), b.rows.size()) << once.out;
        for (std::size_t k = 0; k < a.rows.size(); ++k)
            for (const char* column : {"Estimate", "StdErr"}) {
                const double want = number(b, k, column);
                if (std::isnan(want)) continue;
                EXPECT_NEAR(number(a, k, column), want, 1e-10 * std::max(1.0, std::fabs(want))) << k << column;
            }
        const Table fa = load_table(once.out / "s1_fitstatistics.csv");
        const Table fb = load_table(before.out / "s1_fitstatistics.csv");
        ASSERT_FALSE(fb.rows.empty());
        EXPECT_NEAR(number(fa, 0, fa.columns.back()), number(fb, 0, fb.columns.back()), 1e-10 * 100);
    }
    // A response the statements compute from a data-set variable: each run
    // reads the observation's own value. Before, every run of the fit without
    // random effects saw the last observation's count, and the fit stopped at
    // its start with every estimate 0.
    const auto& computed = run("computed_response", "proc peltrax data=counts;\n  class grp;\n  c2 = count;\n"
                                                    "  model c2 = grp x / dist=poisson link=log solution;\nrun;\n");
    const auto& direct = run("direct_response", "proc peltrax data=counts;\n  class grp;\n"
                                                "  model count = grp x / dist=poisson link=log solution;\nrun;\n");
    const Table a = load_table(computed.out / "s1_parameterestimates.csv");
    const Table b = load_table(direct.out / "s1_parameterestimates.csv");
    ASSERT_EQ(a.rows.size(), b.rows.size()) << computed.out;
    ASSERT_FALSE(b.rows.empty());
    for (std::size_t k = 0; k < a.rows.size(); ++k)
        EXPECT_NEAR(number(a, k, "Estimate"), number(b, k, "Estimate"), 1e-10) << k;
    EXPECT_GT(std::fabs(number(a, a.rows.size() - 1, "Estimate")), 0.5);
}

}  // namespace

namespace {

// A residual AR(1) in each subject of the sleep study with some reaction
// times missing: a day without a reaction time keeps its place in its
// subject, so the days beside it are two steps apart. nlme's REML fit with
// the days as the positions (examples/tests/reference/peltrax_rside_missing.R)
// is met by the subjects as levels of a CLASS variable and as changes of a
// numeric variable in input order; the fit that closes the gaps (row order)
// is far from it.
TEST(PeltraxDataPass, ResidualPositionsKeepTheRowsMissingTheResponse) {
    const fs::path file = fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_rside_missing.csv";
    auto want = [&](const char* model, const char* quantity) {
        return examples_test::reference_in(file, model, quantity);
    };
    ASSERT_GT(std::fabs(want("positions", "m2reslogl") - want("rows", "m2reslogl")), 1.0);
    std::string tree = examples_test::ProgramRuns::program_text("peltrax_rside_missing");
    ASSERT_NE(tree.find("data=sleepstudy_missing"), std::string::npos);
    std::string input_order = tree;
    input_order.replace(input_order.find("data=sleepstudy_missing"), 23, "data=sleep");
    input_order.erase(input_order.find("  class Subject;\n"), 17);
    struct Case {
        const char* name;
        std::string text;
        fs::path data;
    } cases[] = {{"rside_positions_tree", tree, {}}, {"rside_positions_input_order", input_order, data_dir()}};
    // Beside a random intercept per subject (nlme's lme).
    {
        std::string mixed = tree;
        mixed.replace(mixed.find("  random _residual_"), 0, "  random intercept / subject=Subject;\n");
        examples_test::ProgramRun r;
        r.out = examples_test::program_runs("ovr_peltrax_data_pass").run("rside_positions_mixed", mixed, &r.status);
        EXPECT_LE(r.status, ::host::cli::kExitWarnings) << r.out;
        const Table fit = load_table(r.out / "s1_fitstatistics.csv");
        ASSERT_FALSE(fit.rows.empty()) << r.out;
        EXPECT_NEAR(number(fit, 0, "Value"), want("lme", "m2reslogl"), 1e-5);
        const Table cp = load_table(r.out / "s1_covparms.csv");
        ASSERT_EQ(cp.rows.size(), 3u) << r.out;
        const char* names[] = {"intercept_var", "rho", "residual"};
        for (std::size_t k = 0; k < 3; ++k)
            EXPECT_NEAR(number(cp, k, "Estimate"), want("lme", names[k]), 1e-5 * want("lme", names[k])) << names[k];
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        examples_test::ProgramRun r;
        r.out = examples_test::program_runs("ovr_peltrax_data_pass").run(c.name, c.text, &r.status, c.data);
        EXPECT_EQ(r.status, 0) << r.out;
        const Table fit = load_table(r.out / "s1_fitstatistics.csv");
        ASSERT_FALSE(fit.rows.empty()) << r.out;
        EXPECT_EQ(fit.cell(0, "Descr"), "-2 Res Log Likelihood");
        EXPECT_NEAR(number(fit, 0, "Value"), want("positions", "m2reslogl"), 1e-6);
        const Table cp = load_table(r.out / "s1_covparms.csv");
        ASSERT_EQ(cp.rows.size(), 2u) << r.out;
        EXPECT_NEAR(number(cp, 0, "Estimate"), want("positions", "rho"), 1e-5 * want("positions", "rho"));
        EXPECT_NEAR(number(cp, 1, "Estimate"), want("positions", "residual"), 1e-5 * want("positions", "residual"));
        const Table fe = load_table(r.out / "s1_parameterestimates.csv");
        ASSERT_EQ(fe.rows.size(), 2u) << r.out;
        EXPECT_NEAR(number(fe, 0, "Estimate"), want("positions", "intercept"), 1e-6 * want("positions", "intercept"));
        EXPECT_NEAR(number(fe, 1, "Estimate"), want("positions", "days"), 1e-6 * want("positions", "days"));
    }
}

// A heterogeneous AR(1) over patients' visits, some without a response: a
// row's variance is that of its place, which an unrecorded visit keeps, so
// each day has its own variance (nlme's gls with a variance per day).
TEST(PeltraxDataPass, ResidualVariancesByPlaceKeepTheRowsMissingTheResponse) {
    const fs::path file = fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_rside_missing.csv";
    examples_test::ProgramRun r;
    r.out = examples_test::program_runs("ovr_peltrax_data_pass").run("rside_positions_arh", R"(
proc peltrax data=arms_missing noprofile;
  class id arm;
  model y = day / solution;
  random _residual_ / subject=id type=arh(1);
  nloptions gconv=1e-12;
run;
)", &r.status);
    EXPECT_EQ(r.status, 0) << r.out;
    const Table fit = load_table(r.out / "s1_fitstatistics.csv");
    ASSERT_FALSE(fit.rows.empty()) << r.out;
    EXPECT_NEAR(number(fit, 0, "Value"), examples_test::reference_in(file, "arh", "m2reslogl"), 1e-6);
    const Table cp = load_table(r.out / "s1_covparms.csv");
    ASSERT_EQ(cp.rows.size(), 7u) << r.out;
    for (std::size_t k = 0; k < 6; ++k) {
        const double want = examples_test::reference_in(file, "arh", "var", std::to_string(k + 1));
        EXPECT_EQ(cp.cell(k, "CovParm"), "Var(" + std::to_string(k + 1) + ")");
        EXPECT_NEAR(number(cp, k, "Estimate"), want, 1e-5 * want) << "day " << k + 1;
    }
    const double rho = examples_test::reference_in(file, "arh", "rho");
    EXPECT_NEAR(number(cp, 6, "Estimate"), rho, 1e-5 * rho);
}

}  // namespace
